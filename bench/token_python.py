"""Token verification from Python, three rounds, each figure as min / median / max.

`vyx.verify_token(token)` on one 169-byte token (the issuer's key decoded and the signature
checked strictly over the 105-byte body) beside python3-cryptography verifying the same
signature over the same 105 bytes with an Ed25519PublicKey built once, as a caller holding the
issuer's key would. Both loops are plain Python `for` loops over the same count, run
alternately in one process, so the interpreter's call overhead is in both figures."""

import statistics
import subprocess
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import vyx

CALLS = 20_000
ROUNDS = 3


def rate(fn):
    start = time.perf_counter()
    fn()
    return CALLS / (time.perf_counter() - start)


def main():
    issuer = vyx.Identity.from_seed(bytes(range(32)))
    token = issuer.issue_token(bytes(32), ["subscribe"], "bench.tokens", 3600)
    body, signature = token[:105], token[105:]
    key = Ed25519PublicKey.from_public_bytes(issuer.entity_id)
    verify = vyx.verify_token

    def ours():
        for _ in range(CALLS):
            verify(token)

    def theirs():
        for _ in range(CALLS):
            key.verify(signature, body)

    assert verify(token)
    key.verify(signature, body)
    ours_rates, theirs_rates, ratios = [], [], []
    for _ in range(ROUNDS):
        a = rate(ours)
        b = rate(theirs)
        ours_rates.append(a)
        theirs_rates.append(b)
        ratios.append(a / b)

    def line(name, values, unit):
        print(f"{name:<48} min {min(values):>10.{2 if unit == 'x' else 0}f}  median "
              f"{statistics.median(values):>10.{2 if unit == 'x' else 0}f}  max {max(values):>10.{2 if unit == 'x' else 0}f} {unit}")

    print(f"bench_token_python: {CALLS} calls per round, {ROUNDS} rounds")
    line("vyx.verify_token (169-byte token)", ours_rates, "verifies/s")
    line("cryptography Ed25519PublicKey.verify (105 B)", theirs_rates, "verifies/s")
    line("ratio vyx / cryptography (goal >= 1.5x)", ratios, "x")
    print(f"ratio verify_token over cryptography Ed25519 verify: {statistics.median(ratios):.2f}")
    print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
