// bench_gateway_python: runs bench/gateway_python.py, which prints CapabilityGateway.invoke of
// an approved echo tool beside MeshRpc.call of the same body to the same tool service (latency
// ratio), and CapabilityGateway.search over 8 providers of 50 tools each beside 8 sequential
// catalog fetches of the same providers, all nodes in one process over loopback.
#include "python_launcher.h"

int main() { return run_python_bench("bench_gateway_python", "gateway_python.py"); }
