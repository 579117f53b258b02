"""Cloud emulator: JSON over HTTP on the loopback interface.

    python -m _belmora_sim.emulator --host 127.0.0.1 --port 0 --tokens-file FILE

prints ``listening on 127.0.0.1:<port>`` as its first line. Endpoints (POST,
JSON bodies, token in ``Authorization: Bearer ...``): /login, /submit
{programs, shots, chip_id, pending_polls} -> {task_id}, /query {task_id} ->
{status, results, error}. Tasks run in order on one worker thread; the body
size, the width of a program, the shots of a task and the statements it may
simulate shot by shot are bounded (flags or the settings of ``settings``).
"""

import argparse
import hmac
import ipaddress
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from _belmora_sim import settings, tasks


def _read_tokens(path):
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


class _Handler(BaseHTTPRequestHandler):
    server_version = "belmora-emulator"

    def log_message(self, format, *args):  # noqa: A002  (no request line reaches a log)
        pass

    def _reply(self, code, body):
        data = json.dumps(body).encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _token(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None
        token = header[len("Bearer "):]
        ok = False
        for known in self.server.tokens:
            ok |= hmac.compare_digest(token.encode("utf-8"), known.encode("utf-8"))
        return token if ok else None

    def do_GET(self):  # noqa: N802
        self._reply(405, {"error": "use POST"})

    def do_POST(self):  # noqa: N802
        try:
            self._serve_post()
        except Exception as err:  # noqa: BLE001  (every request gets an answer; none stops the server)
            self.close_connection = True
            self._reply(500, {"error": f"the emulator failed on this request ({type(err).__name__})"})

    def _serve_post(self):
        endpoint = self.path.strip("/")
        if endpoint not in ("login", "submit", "query"):
            return self._reply(404, {"error": f"no endpoint {endpoint!r}"})
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return self._reply(411, {"error": "a request needs a Content-Length"})
        if length < 0 or length > self.server.max_body:
            self.close_connection = True
            return self._reply(413, {"error": f"request body over {self.server.max_body} bytes"})
        raw = self.rfile.read(length)
        token = self._token()
        if token is None:
            return self._reply(401, {"error": "unknown token"})
        try:
            body = json.loads(raw.decode("utf-8")) if raw else {}
        except (UnicodeDecodeError, ValueError, RecursionError):  # RecursionError: deeply nested arrays
            return self._reply(400, {"error": "the body is not JSON"})
        if not isinstance(body, dict):
            return self._reply(400, {"error": "the body is not a JSON object"})
        owner = tasks.owner_of(token)
        store = self.server.store
        try:
            if endpoint == "login":
                return self._reply(200, {"ok": True})
            if endpoint == "submit":
                texts = body.get("programs")
                if isinstance(texts, list):
                    for text in texts:
                        self._check_width(text)
                task_id = store.submit(owner, texts, body.get("shots"), body.get("chip_id", tasks.FULL_AMPLITUDE),
                                       body.get("pending_polls", 0))
                return self._reply(200, {"task_id": task_id})
            status, results, error = store.query(owner, body.get("task_id"))
            return self._reply(200, {"status": status, "results": results, "error": error})
        except KeyError as err:
            return self._reply(404, {"error": str(err.args[0]) if err.args else "unknown task id"})
        except (TypeError, ValueError) as err:
            return self._reply(400, {"error": str(err)})

    def _check_width(self, text):
        """ValueError for a text that declares more qubits than the limit."""
        if not isinstance(text, str):
            return
        for line in text.split("\n"):
            if line.strip():
                parts = line.split()
                if len(parts) == 2 and parts[0] == "QINIT" and parts[1].isdigit() \
                        and int(parts[1]) > self.server.max_qubits:
                    raise ValueError(f"the program declares {parts[1]} qubits, over the limit "
                                     f"{self.server.max_qubits}")
                return


def _worker(store):
    while True:
        record = store.next_waiting()
        if record is not None:
            store.execute(record)


class _Server6(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def _whole(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"should be a whole number, got {text!r}") from None


def _port(text):
    value = _whole(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"a port is 0 to 65535, got {value}")
    return value


def _at_least_one(text):
    value = _whole(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"should be at least 1, got {value}")
    return value


def _loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m _belmora_sim.emulator",
        description="The SDK's cloud emulator: serves logins, task submissions and queries as JSON over HTTP "
                    "on the loopback interface, and prints \"listening on HOST:PORT\" once it is ready. "
                    "Point the SDK at it with PYBELMORA_CLOUD_URL=http://HOST:PORT (cloud runs only). "
                    "Stop it with Ctrl-C.")
    parser.add_argument("--host", default="127.0.0.1",
                        help="loopback address to listen on, e.g. 127.0.0.1, ::1 or localhost (default: %(default)s)")
    parser.add_argument("--port", type=_port, default=0,
                        help="TCP port to listen on; 0 picks a free one, printed on the first line (default: 0)")
    parser.add_argument("--tokens-file", required=True, metavar="FILE",
                        help="text file of the accepted API tokens, one a line (blank lines ignored); required")
    parser.add_argument("--max-body", type=_at_least_one, default=None, metavar="BYTES",
                        help=f"largest request body read, in bytes (default: {settings.MAX_BODY_ENV} "
                             f"or {settings.DEFAULT_MAX_BODY})")
    parser.add_argument("--max-qubits", type=_at_least_one, default=None, metavar="N",
                        help=f"widest program a submitted text may declare (QINIT), in qubits (default: "
                             f"{settings.MAX_QUBITS_ENV} or {settings.DEFAULT_MAX_QUBITS})")
    parser.add_argument("--max-shots", type=_at_least_one, default=None, metavar="N",
                        help=f"most shots one task may ask for (default: {settings.MAX_SHOTS_ENV} "
                             f"or {settings.DEFAULT_MAX_SHOTS})")
    parser.add_argument("--max-shot-steps", type=_at_least_one, default=None, metavar="N",
                        help="most statements one task may simulate shot by shot (shots x statements of every "
                             "program whose measurements are not all at the end); past it the task fails "
                             f"(default: {settings.MAX_SHOT_STEPS_ENV} or {settings.DEFAULT_MAX_SHOT_STEPS})")
    args = parser.parse_args(argv)
    if not _loopback(args.host):
        parser.error(f"the emulator serves the loopback interface only, not {args.host!r}")
    try:
        tokens = _read_tokens(args.tokens_file)
    except (OSError, UnicodeDecodeError) as err:
        parser.error(f"cannot read the tokens file {args.tokens_file!r}: {getattr(err, 'strerror', None) or err}")
    if not tokens:
        parser.error("the tokens file lists no token")
    ipv6 = ":" in args.host
    try:
        server = (_Server6 if ipv6 else ThreadingHTTPServer)((args.host, args.port), _Handler)
    except OSError as err:
        parser.error(f"cannot listen on {args.host} port {args.port}: {err.strerror or err}")
    server.daemon_threads = True
    server.tokens = tokens
    server.max_body = args.max_body or settings.max_body()
    server.max_qubits = args.max_qubits or settings.max_qubits()
    server.store = tasks.TaskStore(run_now=False, max_shots=args.max_shots or settings.max_shots(),
                                   max_shot_steps=args.max_shot_steps or settings.max_shot_steps())
    threading.Thread(target=_worker, args=(server.store,), daemon=True).start()
    host, port = server.server_address[:2]
    print(f"listening on {f'[{host}]' if ipv6 else host}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
