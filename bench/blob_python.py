"""Blob figures from Python, each beside its baseline, with the ratio of each pair:

- publish and resolve of 4 KiB payloads per second through a Python-implemented adapter
  (blob_publish then blob_resolve), beside calling the same adapter object's store and fetch
  directly from Python with a reference made beforehand (goal: ratio at least 0.3);
- MeshBlobAdapter store and fetch of 256 MiB from Python, beside the same work in C++
  (bench_blob_python --cpp, a Google Benchmark run in a child process) (goal: at least 0.9).

Each Python figure is the best of three rounds; the C++ figure the best of its three
repetitions."""

import json
import os
import subprocess
import sys
import time

import vyx

PAYLOAD = os.urandom(4096)
ROUND = 3000
BIG = 256 << 20


class DictAdapter:
    def __init__(self):
        self.blobs = {}

    def store(self, blob_ref, data):
        self.blobs[blob_ref.hash] = data

    def fetch(self, blob_ref):
        return self.blobs[blob_ref.hash]

    def fetch_range(self, blob_ref, start, end):
        return self.blobs[blob_ref.hash][start:end]

    def exists(self, blob_ref):
        return blob_ref.hash in self.blobs


def best(rounds, run):
    fastest = float("inf")
    for _ in range(rounds):
        started = time.perf_counter()
        run()
        fastest = min(fastest, time.perf_counter() - started)
    return fastest


def adapter_figures():
    store = DictAdapter()
    vyx.register_blob_adapter("bench-py", store)
    try:
        def through_binding():
            for _ in range(ROUND):
                vyx.blob_resolve("bench-py", vyx.blob_publish("bench-py", "mem://p", PAYLOAD))

        ref = vyx.BlobRef.from_encoded(vyx.blob_publish("bench-py", "mem://p", PAYLOAD))

        def direct():
            for _ in range(ROUND):
                store.store(ref, PAYLOAD)
                store.fetch(ref)

        return ROUND / best(3, through_binding), ROUND / best(3, direct)
    finally:
        vyx.unregister_blob_adapter("bench-py")


def mesh_store_figure():
    data = os.urandom(BIG)
    vyx.register_blob_adapter("bench-ref", DictAdapter())
    ref = vyx.BlobRef.from_encoded(vyx.blob_publish("bench-ref", "mesh://bench", data))
    vyx.unregister_blob_adapter("bench-ref")

    def once():
        a = vyx.MeshBlobAdapter(vyx.Rezaz(), "bench")  # fresh: storing held bytes is a no-op
        a.store(ref, data)
        assert len(a.fetch(ref)) == BIG

    return (BIG / (1 << 20)) / best(3, once)


def cpp_figure():
    exe = os.path.join(os.environ.get("VYX_BUILD_DIR", "build"), "bench", "bench_blob_python")
    out = subprocess.run([exe, "--cpp", "--benchmark_format=json"], capture_output=True, text=True, check=True)
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    return max(b["bytes_per_second"] for b in runs) / (1 << 20)


def main():
    binding, direct = adapter_figures()
    print(f"Python adapter, 4 KiB payloads: publish+resolve {binding:,.0f}/s through the module, "
          f"store+fetch {direct:,.0f}/s called directly: ratio {binding / direct:.3f} (goal >= 0.3)")
    py = mesh_store_figure()
    cpp = cpp_figure()
    print(f"MeshBlobAdapter store+fetch 256 MiB: {py:,.0f} MiB/s from Python, {cpp:,.0f} MiB/s in C++: "
          f"ratio {py / cpp:.3f} (goal >= 0.9)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
