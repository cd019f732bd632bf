// bench_aggregate_python: runs bench/aggregate_python.py, which prints `capability_aggregate`
// over 10,000 staged capability entries beside a plain Python loop counting the same buckets
// over the same tag lists, and their ratio.
#include "python_launcher.h"

int main() { return run_python_bench("bench_aggregate_python", "aggregate_python.py"); }
