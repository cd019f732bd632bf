// bench_python_bus: runs bench/python_bus.py with Debian's interpreter against the _vyx module
// of this build directory, so that `make bench` reports the Python figure beside the others.
#include "python_launcher.h"

int main() { return run_python_bench("bench_python_bus", "python_bus.py"); }
