"""A local x402 server for the paid-fetch tests: plain HTTP, or TLS under a trustme test CA.

Routes:
  /plain                 200 "hello"
  /status/<n>            <n> with the body "status <n>" (a Location for 3xx only under /redirect)
  /redirect              302 to /plain;  /redirect-none: 304 without a Location
  /big                   200 with a body of 32 MiB + 1 byte
  /big-declared          200 declaring a length of 32 MiB + 1 byte, sending little
  /slow                  200 whose body trickles for longer than the client's time-out
  /pay/<name>            402 with the demand registered under <name> until paid; the paid
                         retry is checked and answered per the demand's options

A demand is registered with `server.demands[name] = Demand(accepts=[...], ...)`. A paid retry
must carry "payment-signature": standard Base64 of a PaymentPayload whose "accepted" is one of
the offers. Mock payloads must hold exactly "mock_authorization" and "nonce"; EVM payloads are
checked by recovering the signer from the EIP-712 digest (secp256k1, keccak) and comparing from,
to, value, the validity window and a nonce used only once.

Run as a program it serves until killed and prints {"port": P, "ca": path-or-null} first.
"""

import base64
import json
import os
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evm_oracle  # noqa: E402

BODY_CAP = 33_554_432


@dataclass
class Demand:
    accepts: list
    # What the paid retry is answered with: "ok", "refuse" (402 + body), "no_settlement",
    # "bad_settlement", "big" (200 with a body over the cap), "refuse_body" (402 with `body`),
    # "redirect" (302 to `body` as the Location, no body), "unavailable" (503 without a body).
    outcome: str = "ok"
    body: bytes = b"paid content"
    raw_header: str = None  # sent as is instead of the encoded demand
    header_name: str = "payment-required"
    paid: list = field(default_factory=list)  # decoded payloads accepted, in order


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


class _Quiet(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that stop reading (a skipped body, a capped one) reset the connection.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


class X402Server:
    def __init__(self, tls_dir=None, names=("localhost", "127.0.0.1", "x402.test")):
        self.demands = {}
        self.seen_nonces = set()
        self.errors = []
        self.lock = threading.Lock()
        self.ca_path = None
        self.httpd = _Quiet(("127.0.0.1", 0), self._handler())
        if tls_dir is not None:
            import trustme

            ca = trustme.CA()
            cert = ca.issue_cert(*names)
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            cert.configure_cert(ctx)
            self.ca_path = os.path.join(tls_dir, "x402-ca.pem")
            ca.cert_pem.write_to_path(self.ca_path)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def url(self, path, host="127.0.0.1"):
        scheme = "https" if self.ca_path else "http"
        return f"{scheme}://{host}:{self.port}{path}"

    def _check_payment(self, demand, header):
        try:
            payload = json.loads(base64.b64decode(header, validate=True))
        except Exception as e:  # noqa: BLE001
            return f"payment-signature does not decode: {e}"
        if payload.get("x402Version") != 2 or payload.get("accepted") not in demand.accepts:
            return "payload does not accept an offered entry"
        accepted, inner = payload["accepted"], payload.get("payload")
        if accepted["network"].startswith("mock:"):
            if not isinstance(inner, dict) or sorted(inner) != ["mock_authorization", "nonce"]:
                return f"mock payload members {sorted(inner or {})}"
        elif accepted["network"].startswith("eip155:"):
            auth, sig = inner["authorization"], inner["signature"]
            signer = evm_oracle.recover(accepted, auth, sig)
            now = int(time.time())
            if signer.lower() != auth["from"].lower():
                return f"signature recovers {signer}, not {auth['from']}"
            if auth["to"] != accepted["payTo"] or auth["value"] != accepted["amount"]:
                return "authorization to/value differ from the offer"
            if not int(auth["validAfter"]) <= now < int(auth["validBefore"]):
                return "authorization window does not hold now"
            with self.lock:
                if auth["nonce"] in self.seen_nonces:
                    return "nonce reused"
                self.seen_nonces.add(auth["nonce"])
        else:
            return f"unsupported network {accepted['network']}"
        demand.paid.append(payload)
        return None

    def _handler(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, status, body=b"", headers=(), length=None):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body) if length is None else length))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):  # noqa: N802
                path = self.path.split("?")[0]
                if path == "/plain":
                    return self.send(200, b"hello")
                if path.startswith("/status/"):
                    n = int(path.rsplit("/", 1)[1])
                    return self.send(n, f"status {n}".encode())
                if path == "/redirect":
                    return self.send(302, headers=[("Location", "/plain")])
                if path == "/redirect-none":
                    self.send_response(304)
                    self.end_headers()
                    return None
                if path == "/big":
                    return self.send(200, b"x" * (BODY_CAP + 1))
                if path == "/big-declared":
                    return self.send(200, b"x" * 10, length=BODY_CAP + 1)
                if path == "/slow":
                    self.send_response(200)
                    self.send_header("Content-Length", "1000")
                    self.end_headers()
                    for _ in range(40):
                        self.wfile.write(b"x")
                        self.wfile.flush()
                        time.sleep(1)
                    return None
                if path.startswith("/pay/"):
                    return self.pay(path[len("/pay/"):])
                return self.send(404, b"no such route")

            def pay(self, name):
                demand = server.demands[name]
                header = self.headers.get("payment-signature")
                if header is None:
                    value = demand.raw_header
                    if value is None:
                        doc = {"x402Version": 2, "accepts": demand.accepts}
                        value = b64(json.dumps(doc).encode())
                    return self.send(402, b"payment required", headers=[(demand.header_name, value)])
                problem = server._check_payment(demand, header)
                if problem is not None:
                    server.errors.append(problem)
                    return self.send(400, problem.encode())
                accepted = demand.paid[-1]["accepted"]
                settlement = {"success": True, "transaction": f"tx-{len(demand.paid)}",
                              "network": accepted["network"], "payer": "payer"}
                response = [("payment-response", b64(json.dumps(settlement).encode()))]
                if demand.outcome == "refuse":
                    return self.send(402, b"payment refused by the server")
                if demand.outcome == "refuse_body":
                    return self.send(402, demand.body)
                if demand.outcome == "redirect":
                    return self.send(302, headers=[("Location", demand.body.decode())])
                if demand.outcome == "unavailable":
                    return self.send(503)
                if demand.outcome == "no_settlement":
                    response = []
                if demand.outcome == "bad_settlement":
                    response = [("payment-response", b64(b'{"success":true,"transaction":"","network":"x"}'))]
                if demand.outcome == "big":
                    return self.send(200, b"x" * (BODY_CAP + 1), headers=response)
                return self.send(200, demand.body, headers=response)

        return Handler


def main():
    import tempfile

    tls = "--tls" in sys.argv
    tls_dir = tempfile.mkdtemp() if tls else None
    spec = json.loads(sys.argv[sys.argv.index("--demands") + 1]) if "--demands" in sys.argv else {}
    server = X402Server(tls_dir)
    for name, d in spec.items():
        server.demands[name] = Demand(**d)
    with server:
        print(json.dumps({"port": server.port, "ca": server.ca_path}), flush=True)
        try:
            threading.Event().wait()  # serves until killed
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
