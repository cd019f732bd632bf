// bench_sdk_pins: runs bench/pins.py, which prints pin-store approvals per second (PinStore and
// AsyncPinStore) beside a plain Python loop doing the same transaction on the same file, and the
// watcher's latency from another process's approval to the delivered change, beside its 120 ms
// quiet period.
#include "python_launcher.h"

int main() { return run_python_bench("bench_sdk_pins", "pins.py"); }
