"""Another local user's connections to /run/quorvane.sock, run inside the container.

    python3 crowd.py loop SECONDS LOOPS   LOOPS connections at a time, each made again as soon
                                          as the run closes it, for SECONDS
    python3 crowd.py burst COUNT          COUNT connections at once, then closes them all

Prints how many connections it tried (the socket's permissions may refuse them all).
"""

import socket
import sys
import threading
import time

PATH = "/run/quorvane.sock"


def connect_and_read():
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(30)
        connection.connect(PATH)
        while connection.recv(4096):
            pass


def loop(seconds, loops):
    end = time.monotonic() + seconds
    made = []

    def one_loop():
        while time.monotonic() < end:
            try:
                connect_and_read()
            except OSError:
                pass  # refused or reset: straight on
            made.append(1)

    threads = [threading.Thread(target=one_loop) for _ in range(loops)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return len(made)


def burst(count):
    connections = []
    for _ in range(count):
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            connection.connect(PATH)
        except PermissionError:  # the socket keeps this user out
            pass
        connections.append(connection)
    for connection in connections:
        connection.close()
    return count


if __name__ == "__main__":
    print(loop(float(sys.argv[2]), int(sys.argv[3])) if sys.argv[1] == "loop" else burst(int(sys.argv[2])))
