// bench_stream_python: runs bench/stream_python.py, which prints the events/s of a reliable
// mesh stream from Python (64 KiB and 256 KiB windows), of a fire-and-forget one, and of pyzmq
// PUSH/PULL with CURVE, sender and receiver in two processes over loopback, 1 KiB and 100 B events.
#include "python_launcher.h"

int main() { return run_python_bench("bench_stream_python", "stream_python.py"); }
