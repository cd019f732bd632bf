"""Python daemons through the compute runtime, three rounds, each figure as min / median / max.

1. `DaemonRuntime.deliver` to a Python echo daemon, events per second, beside a plain Python
   call of the same `process` method with a `CausalEvent` (the ratio deliver / direct).
2. Sequential `await AsyncDaemonRuntime.deliver` beside the synchronous call (the ratio
   awaited / sync).
"""

import asyncio
import statistics
import time

import _vyx
import vyx

EVENTS = 20000
ASYNC_EVENTS = 5000
ROUNDS = 3


class Echo:
    def process(self, event):
        return [event.payload]


def per_second(n, fn):
    start = time.perf_counter()
    fn(n)
    return n / (time.perf_counter() - start)


def figures(name, values, unit):
    lo, mid, hi = min(values), statistics.median(values), max(values)
    print(f"{name:34s} {lo:12.0f} {mid:12.0f} {hi:12.0f} {unit}")
    return mid


def main():
    mesh = vyx.VyxMesh("127.0.0.1:0", "ab" * 32)
    rt = _vyx.DaemonRuntime(mesh)
    rt.register_factory("echo", Echo)
    rt.start()
    origin = rt.spawn("echo", vyx.Identity.generate()).origin_hash
    art = _vyx.AsyncDaemonRuntime(rt)
    ev = _vyx.CausalEvent(1, 1, b"x" * 64)
    direct_daemon = Echo()

    def direct(n):
        for _ in range(n):
            direct_daemon.process(_vyx.CausalEvent(ev.origin_hash, ev.sequence, ev.payload))

    def sync(n):
        for _ in range(n):
            rt.deliver(origin, ev)

    async def awaited_loop(n):
        for _ in range(n):
            await art.deliver(origin, ev)

    def awaited(n):
        asyncio.run(awaited_loop(n))

    rounds = {"direct": [], "sync": [], "async": [], "sync_small": []}
    for _ in range(ROUNDS):
        rounds["direct"].append(per_second(EVENTS, direct))
        rounds["sync"].append(per_second(EVENTS, sync))
        rounds["sync_small"].append(per_second(ASYNC_EVENTS, sync))
        rounds["async"].append(per_second(ASYNC_EVENTS, awaited))
    print(f"{'':34s} {'min':>12s} {'median':>12s} {'max':>12s}")
    d = figures("direct process() call", rounds["direct"], "events/s")
    s = figures("DaemonRuntime.deliver", rounds["sync"], "events/s")
    s2 = figures("DaemonRuntime.deliver (short run)", rounds["sync_small"], "events/s")
    a = figures("await AsyncDaemonRuntime.deliver", rounds["async"], "events/s")
    print(f"deliver / direct: {s / d:.2f} (goal 0.25); awaited / sync: {a / s2:.2f} (goal 0.3)")
    rt.shutdown()
    mesh.shutdown()


if __name__ == "__main__":
    main()
