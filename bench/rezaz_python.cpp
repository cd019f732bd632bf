// bench_rezaz_python: runs bench/rezaz_python.py, which prints log appends per second from
// Python (single and batched) beside the figures bench_storage_rezaz measures in C++ in the
// same run.
#include "python_launcher.h"

int main() { return run_python_bench("bench_rezaz_python", "rezaz_python.py"); }
