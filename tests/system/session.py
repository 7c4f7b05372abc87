"""A scripted student's session: the other end of /run/quorvane.sock, run inside the container.

    python3 session.py yes|no|hangup|hold

connects, answers an `ask` with yes or no (or, for hangup, closes the connection
instead of answering; for hold, answers nothing), dismisses a `notice` with ok, and
reads until the run closes the connection. A connection closed before anything
arrived is tried again for 10 s, as quorvane --ask does (the socket's slots may be
busy). It prints how the connection ended (closed, hungup, timeout, or denied when
the socket's permissions keep this user out) and, on the
next line, every byte it received in hex, so that the test judges the bytes
themselves. The container has python3-minimal only: no json.
"""

import socket
import sys
import time

PLAN = sys.argv[1]
received = b""
buffered = b""
ending = "closed"
give_up = time.monotonic() + 10
while True:
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(60)
    try:
        connection.connect("/run/quorvane.sock")
    except PermissionError:  # the socket is not this user's to use
        ending = "denied"
        break
    # Failing to connect otherwise is the test's failure, not a way to end.
    try:
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            received += chunk
            buffered += chunk
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                kind = line.split(b"\t", 1)[0]
                if kind == b"ask" and PLAN == "hangup":
                    raise SystemExit
                if kind == b"ask" and PLAN != "hold":
                    connection.sendall(PLAN.encode() + b"\n")
                elif kind == b"notice":
                    connection.sendall(b"ok\n")
    except SystemExit:
        ending = "hungup"
    except socket.timeout:
        ending = "timeout"
    except ConnectionError:
        pass  # a reset is a close too
    finally:
        connection.close()
    if received or time.monotonic() > give_up:
        break
    time.sleep(0.25)
print(ending)
print(received.hex())
