#!/usr/bin/env python3
"""Stand-in for the lab platform, so Quorvane can be tested without the real one.

A real HTTPS server on 127.0.0.1 with a throw-away CA (DIR/ca.pem is what the
client should trust). This script is the one launcher every user goes through:

    python3 standin.py [--dir DIR] [--cert good|wronghost|wrongcn|expired]

prints one line, "ready BASE DIR" (BASE is https://127.0.0.1:PORT), once it
listens, and serves until SIGTERM or SIGINT, or until the process that started
it ends. Without --dir it works in a fresh temporary directory that it removes
when it stops. --cert picks the server's certificate: a good one, one for
another host (named in its alternative names, or in its common name alone),
or an expired one.

With QUORVANE_STANDIN_CERTS=CERTS in its environment, it takes the CA and its
certificates from the directory CERTS (copying CERTS/ca.pem to DIR/ca.pem)
instead of making its own: what a whole test run shares, made once by

    python3 standin.py --make-certs CERTS

which replaces whatever CERTS held with a new CA and a certificate of every
mode. A CERTS without them is filled in by the first stand-in that needs it.

    python3 standin.py [--dir DIR] [--cert MODE] -- COMMAND [ARG...]

serves while COMMAND runs, with QUORVANE_STANDIN_BASE, QUORVANE_STANDIN_DIR and
QUORVANE_STANDIN_CA in its environment, then stops and exits with COMMAND's
status: for callers that are not Python (scripts/demo).

Tests script the replies by writing DIR/script.json, an object mapping an
endpoint name (metadata, class, token, trainings, unknown) to

    {"status": 200, "json": ... | "body": "text" | "body_size": N,
     "content_type": "...", "header_size": N, "retry_after": "...",
     "delay": 0.5, "action": "hang" | "close_mid", "times": N, "then": {...}}

with every member optional ("header_size" adds one header line of N bytes;
"times" makes the reply serve only the first N requests to the endpoint, and
"then" the ones after, by default the endpoint's usual reply). A member
"rate_limit": {"per_second": R, "burst": B, "status": 429, "retry_after": "1"}
of the script itself limits the platform's three endpoints (class, token,
trainings) together, as a platform limits one client: a request over the rate
gets that refusal. The file is re-read on each request. Every request is appended to
DIR/requests.jsonl as one JSON object (endpoint, method, raw path, raw query,
lower-cased headers, body, the time it arrived in seconds since the epoch, and
the status of the reply chosen for it), before any delay or hang.
"""

import argparse
import fcntl
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from launcher import end_on_signal_or_parent_exit, run

DEFAULTS = {
    "metadata": {"json": {"class-id": "cls42"}},
    "class": {"json": {"name": "Intro to AI"}},
    "token": {"json": {"access_token": "tok-standin-0123456789",
                       "token_type": "Bearer", "expires_in": 900}},
    "trainings": {"json": {"items": [{"name": "Intro to AI, spring term",
                                      "description": "OpenAI key=sk-standin-key-123"}]}},
    "unknown": {"status": 404, "json": {"error": "not found"}},
}

# The names each certificate holds; "wrongcn" has none but its subject's
# common name, which clients then check.
SAN = {"good": "IP:127.0.0.1,DNS:localhost", "wronghost": "DNS:wrong.example", "wrongcn": None,
       "expired": "IP:127.0.0.1,DNS:localhost"}

# One config serves both the CA self-signing and "openssl ca", which is the
# only way in OpenSSL 3.0 to issue a certificate with validity in the past.
OPENSSL_CNF = """\
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ca]
default_ca = standin
[standin]
dir = {work}
database = $dir/index.txt
new_certs_dir = $dir
rand_serial = yes
unique_subject = no
default_md = sha256
policy = any_name
copy_extensions = none
email_in_dn = no
[any_name]
commonName = supplied
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
{san_line}
"""

NEW_EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


def openssl(*args):
    done = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"standin: openssl {args[0]} failed:\n{done.stderr}")


def ensure_certs(d, mode):
    """Return (cert, key) for the mode, reusing earlier files: restarts stay fast."""
    ca_pem, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    cert, key = os.path.join(d, f"server-{mode}.pem"), os.path.join(d, f"server-{mode}.key")
    have_ca = os.path.exists(ca_pem)
    if have_ca and os.path.exists(cert):
        return cert, key
    with tempfile.TemporaryDirectory(dir=d) as work:
        cnf = os.path.join(work, "openssl.cnf")
        with open(cnf, "w") as f:
            f.write(OPENSSL_CNF.format(work=work, san_line=f"subjectAltName = {SAN[mode]}" if SAN[mode] else ""))
        open(os.path.join(work, "index.txt"), "w").close()
        def w(name):
            return os.path.join(work, name)
        if not have_ca:
            openssl("req", "-x509", *NEW_EC_KEY, "-keyout", w("ca.key"), "-out", w("ca.pem"),
                    "-days", "3650", "-subj", "/CN=Quorvane stand-in CA",
                    "-config", cnf, "-extensions", "ca_ext")
            ca_key, ca_pem = w("ca.key"), w("ca.pem")
        host = "wrong.example" if mode.startswith("wrong") else "127.0.0.1"
        openssl("req", "-new", *NEW_EC_KEY, "-keyout", w("server.key"), "-out", w("server.csr"),
                "-subj", f"/CN={host}", "-config", cnf)
        dates = (["-startdate", "20200101000000Z", "-enddate", "20200102000000Z"]
                 if mode == "expired" else ["-days", "30"])
        openssl("ca", "-batch", "-notext", "-config", cnf, "-extensions", "server_ext",
                "-cert", ca_pem, "-keyfile", ca_key, "-in", w("server.csr"),
                "-out", w("server.pem"), *dates)
        # Keys before certificates: an existing certificate then implies its key.
        if not have_ca:
            # Certificates from an earlier CA would no longer verify against ca.pem.
            for name in os.listdir(d):
                if name.startswith("server-"):
                    os.remove(os.path.join(d, name))
            os.replace(w("ca.key"), os.path.join(d, "ca.key"))
            os.replace(w("ca.pem"), os.path.join(d, "ca.pem"))
        os.replace(w("server.key"), key)
        os.replace(w("server.pem"), cert)
    return cert, key


def shared_certs(certs, mode, renew=False):
    """ensure_certs in the directory that a test run shares, one stand-in at a time; with
    `renew`, a new CA first."""
    os.makedirs(certs, exist_ok=True)
    with open(os.path.join(certs, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if renew:
            for name in ("ca.pem", "ca.key"):
                if os.path.exists(os.path.join(certs, name)):
                    os.remove(os.path.join(certs, name))
        return ensure_certs(certs, mode)


def route(method, path):
    if method == "GET" and path == "/api/v3/unauthenticated/metadata":
        return "metadata"
    if method == "GET" and path.startswith("/api/v3/class/") and len(path) > len("/api/v3/class/"):
        return "class"
    if method == "POST" and path == "/v4/oauth/token":
        return "token"
    if method == "GET" and path == "/v4/trainings":
        return "trainings"
    return "unknown"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"   # keep-alive, so the client can reuse its connection
    disable_nagle_algorithm = True  # else each request on a reused connection waits ~40 ms
    timeout = 120                   # idle keep-alive connections do not pin a thread forever

    def log_message(self, *args):
        pass

    def handle_any(self):
        path, _, query = self.path.partition("?")
        endpoint = route(self.command, path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        headers = {}
        for name, value in self.headers.items():
            name = name.lower()
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        arrived = time.time()
        seen = self.server.count(endpoint)
        try:
            script = self.server.script()
            reply = script.get(endpoint, DEFAULTS[endpoint])
            if "times" in reply and seen > int(reply["times"]):
                reply = reply.get("then", DEFAULTS[endpoint])
            limit = script.get("rate_limit")
            if limit and endpoint in ("class", "token", "trainings") and not self.server.admit(limit):
                reply = {"status": limit.get("status", 429), "json": {"error": "rate limited"},
                         **({"retry_after": limit["retry_after"]} if "retry_after" in limit else {})}
        except (OSError, ValueError, AttributeError) as e:
            # A broken script is a test bug; make it loud rather than a silent default.
            print(f"standin: bad script.json: {e}", file=sys.stderr)
            reply = {"status": 500, "json": {"error": "bad script.json"}}
        self.server.record({"endpoint": endpoint, "method": self.command, "path": path,
                            "query": query, "headers": headers,
                            "body": body.decode("utf-8", errors="replace"),
                            "time": arrived, "status": int(reply.get("status", 200))})
        time.sleep(float(reply.get("delay", 0)))
        if reply.get("action") == "hang":
            return self.hang()
        if "json" in reply:
            payload = json.dumps(reply["json"]).encode()
        elif "body" in reply:
            payload = reply["body"].encode()
        elif "body_size" in reply:
            payload = b"a" * int(reply["body_size"])
        else:
            payload = json.dumps(DEFAULTS[endpoint]["json"]).encode()
        close_mid = reply.get("action") == "close_mid"
        self.send_response(int(reply.get("status", 200)))
        self.send_header("Content-Type", reply.get("content_type", "application/json"))
        if "retry_after" in reply:
            self.send_header("Retry-After", str(reply["retry_after"]))
        if "header_size" in reply:
            # "X-Filler: " and the line's CR LF count towards the size.
            self.send_header("X-Filler", "a" * max(int(reply["header_size"]) - 12, 0))
        self.send_header("Content-Length", str(max(len(payload), 2) if close_mid else len(payload)))
        self.end_headers()
        if close_mid:
            self.wfile.write(payload[:len(payload) // 2])
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

    def hang(self):
        """Hold the connection without answering until the client leaves or 120 s pass."""
        self.close_connection = True
        deadline = time.monotonic() + 120
        while (left := deadline - time.monotonic()) > 0:
            try:
                self.connection.settimeout(left)
                if not self.connection.recv(4096):
                    return
            except OSError:  # includes the timeout
                return


class Server(http.server.ThreadingHTTPServer):
    # A real platform queues bursts of connections; Python's default of 5
    # would make the stand-in refuse a fleet starting at once.
    request_queue_size = 256

    def __init__(self, directory, context):
        self.directory, self.context = directory, context
        self.log_lock = threading.Lock()
        self.counts = {}
        self.bucket = None
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's thread, so a slow or
        # rejecting client cannot stall the accept loop.
        request.settimeout(10)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except OSError:
            request.close()
            return
        try:
            Handler(conn, client_address, self)
        finally:
            conn.close()

    def handle_error(self, request, client_address):
        pass  # clients dropping connections or rejecting our certificate are expected

    def script(self):
        try:
            with open(os.path.join(self.directory, "script.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def record(self, entry):
        """Appends `entry` to the requests."""
        line = json.dumps(entry) + "\n"
        with self.log_lock:
            with open(os.path.join(self.directory, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(line)

    def count(self, endpoint):
        """Counts one more request to `endpoint`; returns how many it has had since the
        script was last replaced, this one included."""
        with self.log_lock:
            try:
                # A new script is a new file (written beside it, then renamed over it).
                stat = os.stat(os.path.join(self.directory, "script.json"))
                script = (stat.st_ino, stat.st_mtime_ns)
            except FileNotFoundError:
                script = None
            if self.counts.get("script") != script:
                self.counts = {"script": script}
            self.counts[endpoint] = self.counts.get(endpoint, 0) + 1
            return self.counts[endpoint]

    def admit(self, limit):
        """A token bucket of `limit`: whether one more request fits now."""
        with self.log_lock:
            now = time.monotonic()
            rate, burst = float(limit["per_second"]), float(limit.get("burst", limit["per_second"]))
            tokens, then = self.bucket or (burst, now)
            tokens = min(burst, tokens + (now - then) * rate)
            admitted = tokens >= 1
            self.bucket = (tokens - 1 if admitted else tokens, now)
            return admitted


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     usage="%(prog)s [--dir DIR] [--cert MODE] [-- COMMAND [ARG...]] | --make-certs CERTS")
    parser.add_argument("--dir", help="where the files live (default: a fresh temporary directory, "
                                      "removed at the end)")
    parser.add_argument("--cert", choices=sorted(SAN), default="good")
    parser.add_argument("--make-certs", metavar="CERTS",
                        help="make a new CA and a certificate of every mode in CERTS, then exit")
    parser.add_argument("command", nargs="*", help="serve while COMMAND runs, then stop")
    args = parser.parse_args()

    if args.make_certs:
        # A new CA with the first certificate, then the others from it.
        shared_certs(args.make_certs, "good", renew=True)
        for mode in SAN:
            shared_certs(args.make_certs, mode)
        return

    end_on_signal_or_parent_exit()

    own_dir = args.dir is None
    d = tempfile.mkdtemp(prefix="quorvane-standin-") if own_dir else os.path.abspath(args.dir)
    try:
        os.makedirs(d, exist_ok=True)
        certs = os.environ.get("QUORVANE_STANDIN_CERTS")
        if certs:
            cert, key = shared_certs(certs, args.cert)
            shutil.copyfile(os.path.join(certs, "ca.pem"), os.path.join(d, "ca.pem"))
        else:
            cert, key = ensure_certs(d, args.cert)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = Server(d, context)
        base = f"https://127.0.0.1:{server.server_address[1]}"
        try:
            if args.command:
                threading.Thread(target=server.serve_forever, daemon=True).start()
                status = run(args.command, {**os.environ, "QUORVANE_STANDIN_BASE": base,
                                            "QUORVANE_STANDIN_DIR": d,
                                            "QUORVANE_STANDIN_CA": os.path.join(d, "ca.pem")})
                server.shutdown()
                sys.exit(status)
            print("ready", base, d, flush=True)
            server.serve_forever()
        finally:
            server.server_close()
    finally:
        if own_dir:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
