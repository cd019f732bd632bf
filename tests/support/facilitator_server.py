"""A local x402 facilitator for the payment engine tests: plain HTTP on loopback.

Routes:
  POST /verify, /settle   {"x402Version":2,"paymentPayload":...,"paymentRequirements":...}
  GET  /supported         {"kinds":[...]} (the configured kinds)
  POST /_control          JSON object of switches (below), merged into the current ones
  GET  /_requests         JSON list of the requests served: path, authorization, body, answer

The payment checks: the payload's "accepted" equals the requirements; EVM payloads carry an
EIP-3009 authorization whose recovered signer is "from", "to" is payTo, "value" the amount,
the window holds now, and whose nonce settles once; mock payloads hold "mock_authorization"
and "nonce". Answers of /settle: "transaction" is the nonce's keccak for EVM and "tx-" plus
the payload hash otherwise, "amount" the requirements' amount, "payer" the signer.

Switches (each one a text; "ok" is the plain behaviour):
  verify   ok | invalid:<reason> | no_reason | status:<n> | big500 | declared | exact_cap |
           slow | break_body | close | hang (no answer while the switch stays, at most 120 s) |
           trickle (a 64-byte body one byte a second) | not_json | redirect:<location> (307 there)
  settle   ok | short | over | network:<net> | fail | fail_no_reason | tx:<text> | status:<n> |
           close | big500 (the answer lost, nothing settled) | hang, settled_hang (as verify's
           hang, before settling or after) |
           settled_close | settled_big500 | settled_long_header (a header line over 100 KiB) |
           settled_many_headers (over 300 KiB of short header lines): settled, then the answer lost
  supported  JSON list of [scheme, network, version] triples, or "status:<n>" / "no_kinds" /
             "redirect:<location>" (302 there, with a short body)

Run as a program it serves until killed and prints {"port": P} first; a port given as its
argument is the one it binds (a facilitator started again where a killed one was).
"""

import hashlib
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evm_oracle  # noqa: E402

CAP = 4_194_304


class _Quiet(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class Facilitator:
    def __init__(self, port=0):
        self.switches = {"verify": "ok", "settle": "ok",
                         "supported": [["mock", "mock:vyx", 2], ["exact", "eip155:8453", 2]]}
        self.requests = []
        self.settled_nonces = set()
        self.lock = threading.Lock()
        self.httpd = _Quiet(("127.0.0.1", port), self._handler())
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def hang(self, route, mode):
        """Holds the request while `route`'s switch is still `mode` (at most 120 s)."""
        deadline = time.monotonic() + 120
        while self.switches[route] == mode and time.monotonic() < deadline:
            time.sleep(0.02)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def check(self, payload, requirements, settling):
        """None when the payment holds, else the reason."""
        if payload.get("accepted") != requirements:
            return "payload_requirements_mismatch"
        inner = payload.get("payload")
        if requirements["network"].startswith("eip155:"):
            auth, sig = inner["authorization"], inner["signature"]
            signer = evm_oracle.recover(requirements, auth, sig)
            now = int(time.time())
            if signer.lower() != auth["from"].lower():
                return "invalid_signature"
            if auth["to"] != requirements["payTo"]:
                return "wrong_recipient"
            if auth["value"] != requirements["amount"]:
                return "wrong_amount"
            if not int(auth["validAfter"]) <= now < int(auth["validBefore"]):
                return "expired_authorization"
            with self.lock:
                if auth["nonce"] in self.settled_nonces:
                    return "payload_replayed"
                if settling:
                    self.settled_nonces.add(auth["nonce"])
            return None
        if not isinstance(inner, dict) or sorted(inner) != ["mock_authorization", "nonce"]:
            return "invalid_payload"
        return None

    def _handler(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, status, body, length=None):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body) if length is None else length))
                self.end_headers()
                self.wfile.write(body)

            def note(self, body, answer):
                with server.lock:
                    server.requests.append({"path": self.path, "authorization": self.headers.get("authorization"),
                                            "content_type": self.headers.get("content-type"),
                                            "body": body.decode("utf-8", "replace"), "answer": answer})

            def do_GET(self):  # noqa: N802
                if self.path == "/_requests":
                    with server.lock:
                        return self.send(200, json.dumps(server.requests).encode())
                if self.path.endswith("/supported"):
                    mode = server.switches["supported"]
                    self.note(b"", "supported")
                    if isinstance(mode, str) and mode.startswith("status:"):
                        return self.send(int(mode[7:]), b"nope")
                    if isinstance(mode, str) and mode.startswith("redirect:"):
                        self.send_response(302)
                        self.send_header("Location", mode[9:])
                        self.send_header("Content-Length", "5")
                        self.end_headers()
                        return self.wfile.write(b"moved")
                    if mode == "no_kinds":
                        return self.send(200, b'{"extensions":[]}')
                    kinds = [{"x402Version": v, "scheme": s, "network": n} for s, n, v in mode]
                    return self.send(200, json.dumps({"kinds": kinds, "signers": {"eip155:*": ["0x1"]}}).encode())
                return self.send(404, b"no such route")

            def do_POST(self):  # noqa: N802
                body = self.rfile.read(int(self.headers.get("content-length", "0")))
                if self.path == "/_control":
                    with server.lock:
                        server.switches.update(json.loads(body))
                    return self.send(200, b"{}")
                if self.path.endswith("/verify"):
                    return self.verify(body)
                if self.path.endswith("/settle"):
                    return self.settle(body)
                return self.send(404, b"no such route")

            def verify(self, body):
                mode = server.switches["verify"]
                self.note(body, mode)
                if mode.startswith("status:"):
                    return self.send(int(mode[7:]), b"no")
                if mode == "big500":
                    return self.send(500, b"x" * (5 * 1024 * 1024))
                if mode == "declared":
                    return self.send(200, b"{}", length=CAP + 1)
                if mode == "exact_cap":
                    doc = b'{"isValid":true}'
                    return self.send(200, doc + b" " * (CAP - len(doc)))
                if mode == "slow":
                    time.sleep(3)
                    return self.send(200, b'{"isValid":true}')
                if mode == "break_body":
                    self.send_response(200)
                    self.send_header("Content-Length", "100")
                    self.end_headers()
                    self.wfile.write(b'{"isVa')
                    self.wfile.flush()
                    self.close_connection = True
                    return None
                if mode == "close":
                    self.close_connection = True
                    return None
                if mode == "trickle":
                    return self.trickle("verify", b'{"isValid":true}' + b" " * 48)
                if mode == "not_json":
                    return self.send(200, b"<html>busy</html>")
                if mode.startswith("redirect:"):
                    self.send_response(307)
                    self.send_header("Location", mode[9:])
                    self.send_header("Content-Length", "5")
                    self.end_headers()
                    return self.wfile.write(b"moved")
                if mode == "hang":
                    server.hang("verify", mode)
                    self.close_connection = True
                    return None
                if mode == "no_reason":
                    return self.send(200, b'{"isValid":false}')
                if mode.startswith("invalid:"):
                    return self.send(200, json.dumps({"isValid": False, "invalidReason": mode[8:]}).encode())
                request = json.loads(body)
                problem = server.check(request["paymentPayload"], request["paymentRequirements"], False)
                if problem:
                    return self.send(200, json.dumps({"isValid": False, "invalidReason": problem}).encode())
                return self.send(200, b'{"isValid":true}')

            def trickle(self, route, doc):
                """The answer's head at once, then its body one byte a second while the switch
                stays (at most 120 s)."""
                self.send_response(200)
                self.send_header("Content-Length", str(len(doc)))
                self.end_headers()
                self.wfile.flush()
                deadline = time.monotonic() + 120
                for byte in doc:
                    if server.switches[route] != "trickle" or time.monotonic() > deadline:
                        break
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(1)
                self.close_connection = True
                return None

            def lose_answer(self, mode):
                if mode == "settled_hang":
                    server.hang("settle", mode)
                    self.close_connection = True
                    return None
                if mode.endswith("close"):
                    self.close_connection = True
                    return None
                if mode.endswith("header") or mode.endswith("headers"):
                    self.close_connection = True
                    self.send_response(200)
                    if mode.endswith("long_header"):
                        self.send_header("X-Filler", "y" * (200 * 1024))
                    else:
                        for i in range(8000):
                            self.send_header(f"X-Filler-{i}", "y" * 40)
                    self.end_headers()
                    return None
                return self.send(500, b"x" * (5 * 1024 * 1024))

            def settle(self, body):
                mode = server.switches["settle"]
                self.note(body, mode)
                if mode.startswith("status:"):
                    return self.send(int(mode[7:]), b"no")
                if mode in ("close", "big500"):
                    return self.lose_answer(mode)
                if mode == "hang":
                    server.hang("settle", mode)
                    self.close_connection = True
                    return None
                request = json.loads(body)
                payload, req = request["paymentPayload"], request["paymentRequirements"]
                problem = server.check(payload, req, True)
                if mode.startswith("settled_"):
                    return self.lose_answer(mode)
                if problem or mode == "fail":
                    answer = {"success": False, "errorReason": problem or "insufficient_funds",
                              "transaction": "", "network": req["network"]}
                    return self.send(200, json.dumps(answer).encode())
                if mode == "fail_no_reason":
                    return self.send(200, json.dumps({"success": False, "transaction": "",
                                                      "network": req["network"]}).encode())
                inner = payload["payload"]
                if req["network"].startswith("eip155:"):
                    tx = "0x" + evm_oracle.keccak256(bytes.fromhex(inner["authorization"]["nonce"][2:])).hex()
                    payer = inner["authorization"]["from"]
                else:
                    tx = "tx-" + hashlib.sha256(json.dumps(payload, sort_keys=True).encode()).hexdigest()
                    payer = "mock-payer"
                amount = int(req["amount"])
                network = req["network"]
                if mode == "short":
                    amount -= 1
                if mode == "over":
                    amount += 1
                if mode.startswith("network:"):
                    network = mode[8:]
                if mode.startswith("tx:"):
                    tx = mode[3:]
                answer = {"success": True, "payer": payer, "transaction": tx, "network": network, "amount": str(amount)}
                return self.send(200, json.dumps(answer).encode())

        return Handler


def main():
    with Facilitator(int(sys.argv[1]) if len(sys.argv) > 1 else 0) as f:
        print(json.dumps({"port": f.port}), flush=True)
        threading.Event().wait()


if __name__ == "__main__":
    main()
