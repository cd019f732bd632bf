// bench_org_python: runs bench/org_python.py, which prints organisation call round trips from
// Python (p50, calls/s) beside a plain unprotected MeshRpc unary call of the same size in the
// same run, and their ratio.
#include "python_launcher.h"

int main() { return run_python_bench("bench_org_python", "org_python.py"); }
