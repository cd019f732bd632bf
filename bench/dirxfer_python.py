"""A file between two processes from Python: `fetch_dir` of a directory holding one file of
64 MiB and of 256 MiB from a holder process over loopback, beside an HTTP download of the
same file to a file (`python3 -m http.server` serving, `curl -o` fetching), and beside one
TCP stream of `iperf3` (when installed) as the ceiling of loopback.

Each figure is the median of PASSES passes, fetch_dir and the download alternating; a pass
writes a fresh destination (removed before the next one, outside the clock). fetch_dir's
clock covers the call (manifest, chunk pulls, writes, the staged tree swapped in); the
download's covers the curl process. Ratios are throughputs, ours over the baseline.

Each timed fetch_dir pass counts the processor time of the two node processes (the fetcher,
this one, and the holder), to the clock's tick. Each timed pass also counts the processor
time that other work took on the processors this bench may use (its affinity): their busy
time in /proc/stat less the time of the bench's own processes (this one, the holder,
http.server, curl), to the clock's tick (10 ms a processor).
fetch_dir keeps some 2.6 of three processors busy where the download keeps two, so a thread of
other work on one of three processors slows the fetch and leaves the download as it was: such
a pass shows here rather than passing for the fetch's own.
"""

import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import vyx

PSK = "5d" * 32
SIZES_MIB = (64, 256)
PASSES = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def holder(root):
    """The serving process: stores every directory below `root` and serves its chunks."""
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
    adapter = vyx.MeshBlobAdapter(vyx.Rezaz(), "holder")
    vyx.serve_blob_transfer(mesh, adapter)
    tokens = {name: vyx.store_dir(mesh, adapter, os.path.join(root, name)).encode().hex()
              for name in sorted(os.listdir(root))}
    print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id,
                      "tokens": tokens}), flush=True)
    peer = int(sys.stdin.readline())
    mesh.accept(peer)
    mesh.start()
    print("ready", flush=True)
    sys.stdin.readline()  # until the fetcher is done
    mesh.shutdown()


def set_busy_ticks(cpus):
    """Clock ticks the processors `cpus` spent on anything but idling, from /proc/stat."""
    busy = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
                ticks = [int(x) for x in fields]
                busy += sum(ticks[:8]) - ticks[3] - ticks[4]  # less idle and iowait
    return busy


def process_ticks(pid):
    """Clock ticks of processor time of process `pid`, all of its threads."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    return int(fields[11]) + int(fields[12])  # utime, stime


class OthersClock:
    """The processor time other work takes on this bench's processors between start() and
    stop(): their busy ticks less those of the bench's processes `pids` and of its waited
    children (curl)."""

    def __init__(self, pids):
        self.cpus = os.sched_getaffinity(0)
        self.pids = pids
        self.ms_per_tick = 1000 / os.sysconf("SC_CLK_TCK")

    def _ours(self):
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        return sum(process_ticks(p) for p in self.pids), children.ru_utime + children.ru_stime

    def start(self):
        self.busy, (self.ticks, self.children) = set_busy_ticks(self.cpus), self._ours()

    def stop(self):
        busy, (ticks, children) = set_busy_ticks(self.cpus), self._ours()
        ours_ms = (ticks - self.ticks) * self.ms_per_tick + (children - self.children) * 1000
        return max(0.0, (busy - self.busy) * self.ms_per_tick - ours_ms)


def timed_fetch(mesh, source, token, dest):
    t = time.perf_counter()
    files, size = vyx.fetch_dir(mesh, source, token, dest)
    elapsed = time.perf_counter() - t
    return elapsed, size


def timed_download(url, dest):
    t = time.perf_counter()
    subprocess.run(["curl", "-s", "-f", "-o", dest, url], check=True)
    return time.perf_counter() - t


def iperf3_mib_s():
    exe = shutil.which("iperf3")
    if exe is None:
        return None
    port = free_port()
    server = subprocess.Popen([exe, "-s", "-1", "-B", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        # The probe above took the server's one test: start it again for the real one.
        server.wait(10)
        server = subprocess.Popen([exe, "-s", "-1", "-B", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        out = subprocess.run([exe, "-c", "127.0.0.1", "-p", str(port), "-t", "3", "-J"], capture_output=True, text=True,
                             check=True, timeout=60)
        bits = json.loads(out.stdout)["end"]["sum_received"]["bits_per_second"]
        return bits / 8 / (1 << 20)
    finally:
        if server.poll() is None:
            server.kill()
        server.wait()


def cpu_list(cpus):
    """`cpus` as taskset writes a list: 0-2,5."""
    runs, out = [], []
    for c in sorted(cpus):
        if runs and c == runs[-1][1] + 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    for lo, hi in runs:
        out.append(str(lo) if lo == hi else f"{lo}-{hi}")
    return ",".join(out)


def main():
    print(f"python {sys.version.split()[0]}, {PASSES} passes per figure (median), two processes over loopback")
    with tempfile.TemporaryDirectory(dir=os.environ.get("VYX_BENCH_TMP")) as tmp:
        served = os.path.join(tmp, "served")
        for mib in SIZES_MIB:
            os.makedirs(os.path.join(served, f"d{mib}"))
            with open(os.path.join(served, f"d{mib}", "file.bin"), "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
        env = dict(os.environ)
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "holder", served], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, env=env)
        port = free_port()
        http = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory",
                                 served], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mesh = None
        try:
            info = json.loads(proc.stdout.readline())
            mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
            vyx.serve_blob_transfer(mesh, vyx.MeshBlobAdapter(vyx.Rezaz(), "fetcher"))
            proc.stdin.write(f"{mesh.node_id}\n")
            proc.stdin.flush()
            mesh.connect(info["addr"], info["key"], info["id"])
            mesh.start()
            assert proc.stdout.readline().strip() == "ready"
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            out = os.path.join(tmp, "out")
            others = OthersClock([os.getpid(), proc.pid, http.pid])
            ceiling = iperf3_mib_s()
            for mib in SIZES_MIB:
                token = vyx.BlobRef.from_encoded(bytes.fromhex(info["tokens"][f"d{mib}"]))
                url = f"http://127.0.0.1:{port}/d{mib}/file.bin"
                ours, theirs = [], []
                ours_others, theirs_others = [], []
                ours_cpu = []
                for i in range(PASSES + 1):  # the first pass of each warms up, untimed
                    dest = f"{out}-{mib}-{i}"
                    others.start()
                    ticks = process_ticks(os.getpid()) + process_ticks(proc.pid)
                    elapsed, size = timed_fetch(mesh, info["id"], token, dest)
                    ticks = process_ticks(os.getpid()) + process_ticks(proc.pid) - ticks
                    taken = others.stop()
                    assert size == mib << 20, size
                    shutil.rmtree(dest)
                    if i:
                        ours.append(elapsed)
                        ours_others.append(taken)
                        ours_cpu.append(ticks * others.ms_per_tick)
                    others.start()
                    elapsed = timed_download(url, dest + ".http")
                    taken = others.stop()
                    assert os.path.getsize(dest + ".http") == mib << 20
                    os.remove(dest + ".http")
                    if i:
                        theirs.append(elapsed)
                        theirs_others.append(taken)
                a = mib / statistics.median(ours)
                b = mib / statistics.median(theirs)
                print(f"  {mib:3d} MiB file, fetch_dir            median {a:8.1f} MiB/s"
                      f"   (passes {', '.join(f'{mib / x:.0f}' for x in ours)})")
                print(f"  {mib:3d} MiB file, http.server + curl   median {b:8.1f} MiB/s"
                      f"   (passes {', '.join(f'{mib / x:.0f}' for x in theirs)})")
                print(f"  {mib:3d} MiB, other work's processor time on {cpu_list(others.cpus)}: fetch_dir passes"
                      f" {', '.join(f'{x:.0f}' for x in ours_others)} ms; download passes"
                      f" {', '.join(f'{x:.0f}' for x in theirs_others)} ms")
                print(f"  {mib:3d} MiB, processor time of the fetcher and the holder a fetch_dir: passes"
                      f" {', '.join(f'{x:.0f}' for x in ours_cpu)} ms")
                print(f"ratio fetch_dir / HTTP download, {mib} MiB: {a / b:.2f} (goal >= 1.00)")
                if mib == max(SIZES_MIB):
                    if ceiling is None:
                        print("  iperf3: skipped (not installed)")
                    else:
                        print(f"  iperf3, one TCP stream              {ceiling:8.1f} MiB/s")
                        print(f"ratio fetch_dir {mib} MiB / iperf3 one stream: {a / ceiling:.2f} (goal >= 0.25)")
        finally:
            http.kill()
            http.wait()
            try:
                proc.stdin.write("done\n")
                proc.stdin.flush()
            except OSError:
                pass
            proc.wait(30)
            if mesh is not None:
                mesh.shutdown()
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "holder":
        holder(sys.argv[2])
        sys.exit(0)
    sys.exit(main())
