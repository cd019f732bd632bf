"""Daemon log lines from Python, three rounds, each figure as min / median / max.

`ZiveVoDaemonHandle.publish_log("info", line)` of one 40-byte line into a running supervisor
(inbox large enough that no line is refused; the loop folds them into its log ring as they
arrive) beside `queue.SimpleQueue.put` of the same line, the cheapest hand-over between Python
threads. Both loops are plain Python `for` loops over the same count, run alternately in one
process."""

import queue
import statistics
import time

import vyx

CALLS = 200_000
ROUNDS = 3
LINE = "daemon line of forty bytes, give or take"


def rate(fn):
    start = time.perf_counter()
    fn()
    return CALLS / (time.perf_counter() - start)


def main():
    sdk = vyx.ZiveVoDaemonSdk.start({"event_queue_capacity": 1 << 22, "tick_interval_ms": 500})

    class Quiet:
        name = "bench"

        def process(self, event):
            return None

    handle = sdk.register_daemon(Quiet(), vyx.Identity.generate())
    publish = handle.publish_log
    q = queue.SimpleQueue()
    put = q.put

    def ours():
        for _ in range(CALLS):
            publish("info", LINE)

    def theirs():
        for _ in range(CALLS):
            put(LINE)

    ours_rates, theirs_rates, ratios = [], [], []
    for _ in range(ROUNDS):
        a = rate(ours)
        b = rate(theirs)
        while not q.empty():
            q.get_nowait()
        ours_rates.append(a)
        theirs_rates.append(b)
        ratios.append(a / b)
    handle.graceful_shutdown(0)
    sdk.shutdown()

    def line(name, values, unit):
        digits = 2 if unit == "x" else 0
        print(f"{name:<48} min {min(values):>12.{digits}f}  median {statistics.median(values):>12.{digits}f}  "
              f"max {max(values):>12.{digits}f} {unit}")

    print(f"bench_zivevo_python: {CALLS} calls per round, {ROUNDS} rounds")
    line("ZiveVoDaemonHandle.publish_log", ours_rates, "lines/s")
    line("queue.SimpleQueue.put", theirs_rates, "lines/s")
    line("ratio publish_log / put (goal >= 0.5)", ratios, "x")


if __name__ == "__main__":
    main()
