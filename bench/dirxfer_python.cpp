// bench_dirxfer_python: runs bench/dirxfer_python.py, which prints fetch_dir of one file of 64 MiB
// and of 256 MiB from a holder process beside an HTTP download of the same file to a file
// (python3 -m http.server, curl), and beside one iperf3 TCP stream, over loopback.
#include "python_launcher.h"

int main() { return run_python_bench("bench_dirxfer_python", "dirxfer_python.py"); }
