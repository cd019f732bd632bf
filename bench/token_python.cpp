// bench_token_python: runs bench/token_python.py, which prints `vyx.verify_token` per second
// beside python3-cryptography's Ed25519 verify of the same 105 signed bytes in the same run,
// and their ratio.
#include "python_launcher.h"

int main() { return run_python_bench("bench_token_python", "token_python.py"); }
