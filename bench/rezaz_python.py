"""Log appends per second from Python (RezazFile.append and append_batch of 64, 128-byte
payloads, in memory and on disk without a flush policy), beside the C++ figures of
bench_storage_rezaz run in the same process tree, with the ratio of each pair."""

import os
import re
import subprocess
import sys
import tempfile
import time

import vyx

PAYLOAD = b"\x07" * 128
BATCH = 64
ROUNDS = 5


def best_rate(run, events):
    best = float("inf")
    for _ in range(ROUNDS):
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return events / best


def cpp_figures():
    """The in-memory single and batch rates that bench_storage_rezaz prints first."""
    exe = os.path.join(os.environ.get("VYX_BUILD_DIR", "build"), "bench", "bench_storage_rezaz")
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    memory = out.split("On disk")[0]
    rates = [float(m) for m in re.findall(r"([0-9]+) appends/s", memory)]
    return rates[0], rates[1]


def main():
    counter = iter(range(1 << 30))

    def fresh(rz, **kw):
        return rz.open_file("bench/py%d" % next(counter), **kw)

    singles = 200_000
    batches = 20_000
    rz = vyx.Rezaz()

    def single_run():
        append = fresh(rz).append
        for _ in range(singles):
            append(PAYLOAD)

    batch = [PAYLOAD] * BATCH

    def batch_run():
        append_batch = fresh(rz).append_batch
        for _ in range(batches):
            append_batch(batch)

    py_single = best_rate(single_run, singles)
    py_batch = best_rate(batch_run, batches * BATCH)

    with tempfile.TemporaryDirectory(prefix="vyx-bench-rezaz-py") as d:
        disk = vyx.Rezaz(d)

        def disk_run():
            f = fresh(disk, persistent=True)
            append = f.append
            for _ in range(singles // 4):
                append(PAYLOAD)
            f.close()

        py_disk = best_rate(disk_run, singles // 4)

    cpp_single, cpp_batch = cpp_figures()
    print("Log appends from Python (128-byte payloads)")
    print(f"  {'in memory, single append':<58} {py_single:12.0f} appends/s")
    print(f"  {'in memory, batch of 64':<58} {py_batch:12.0f} appends/s")
    print(f"  {'on disk (no flush policy), single append':<58} {py_disk:12.0f} appends/s")
    print(f"  {'C++ in memory, single append (bench_storage_rezaz)':<58} {cpp_single:12.0f} appends/s")
    print(f"  {'C++ in memory, batch of 64 (bench_storage_rezaz)':<58} {cpp_batch:12.0f} appends/s")
    print("  (bench_storage_rezaz opens its files without the 64 MiB pre-sized payload buffer that open_file")
    print("   gives a Python file, so its single appends include the buffer's growth)")
    print(f"  ratio Python / C++ single append: {py_single / cpp_single:.2f}")
    print(f"  ratio Python / C++ batch of 64: {py_batch / cpp_batch:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
