// bench_zivevo_python: runs bench/zivevo_python.py, which prints the daemon handle's
// publish_log lines per second beside queue.SimpleQueue.put of the same lines in the same run,
// and their ratio.
#include "python_launcher.h"

int main() { return run_python_bench("bench_zivevo_python", "zivevo_python.py"); }
