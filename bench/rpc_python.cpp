// bench_rpc_python: runs bench/rpc_python.py, which prints unary round trips (p50, p99, calls/s
// with 1 and 8 caller threads) and server-streaming chunks/s of MeshRpc between two nodes of
// one process, beside grpcio serving the same calls on raw bytes over loopback and pyzmq
// answering the unary echo over REQ/REP with CURVE.
#include "python_launcher.h"

int main() { return run_python_bench("bench_rpc_python", "rpc_python.py"); }
