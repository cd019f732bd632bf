// The runtime's own costs, each inside tasks on a runtime of two workers (pin the program to two
// processors to compare runs):
//  - a receive that completes at once (an item queued) and a yield, in one task;
//  - a hand-off between two tasks over two channels (one round trip: two parked waits);
//  - spawning a task from a task and waiting for it.
#include <benchmark/benchmark.h>

#include "core/rt/channel.h"
#include "core/rt/runtime.h"

#include <cstdint>

using namespace vyx::rt;

namespace {

constexpr int kOps = 10'000;

Runtime& runtime() {
  static Runtime rt = [] {
    RuntimeOptions o;
    o.worker_threads = 2;
    o.thread_name = "bench-rt";
    return std::move(Runtime::create(std::move(o)).value());
  }();
  return rt;
}

void BM_ReadyRecv(benchmark::State& state) {
  auto [tx, rx] = channel<int>(4);
  for (auto _ : state) {
    runtime()
        .spawn([](Sender<int>& tx, Receiver<int>& rx) -> awaitable<void> {
          for (int i = 0; i < kOps; ++i) {
            (void)tx.try_send(i);
            benchmark::DoNotOptimize(co_await rx.recv());
          }
        }(tx, rx))
        .join();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}

void BM_Yield(benchmark::State& state) {
  for (auto _ : state) {
    runtime()
        .spawn([]() -> awaitable<void> {
          for (int i = 0; i < kOps; ++i) co_await yield_now();
        }())
        .join();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}

awaitable<void> echo(Receiver<int> in, Sender<int> out) {
  while (auto v = co_await in.recv()) (void)out.try_send(*v + 1);
}

void BM_PingPong(benchmark::State& state) {
  for (auto _ : state) {
    auto [to_echo, echo_in] = unbounded_channel<int>();
    auto [to_main, main_in] = unbounded_channel<int>();
    auto e = runtime().spawn(echo(std::move(echo_in), std::move(to_main)));
    runtime()
        .spawn([](Sender<int> tx, Receiver<int> rx) -> awaitable<void> {
          int v = 0;
          for (int i = 0; i < kOps; ++i) {
            (void)tx.try_send(v);
            v = (co_await rx.recv()).value();
          }
        }(std::move(to_echo), std::move(main_in)))
        .join();
    e.join();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}

void BM_SpawnWait(benchmark::State& state) {
  for (auto _ : state) {
    runtime()
        .spawn([](Handle h) -> awaitable<void> {
          for (int i = 0; i < kOps / 10; ++i) {
            co_await h.spawn([]() -> awaitable<int> { co_return 1; }()).wait();
          }
        }(runtime().handle()))
        .join();
  }
  state.SetItemsProcessed(state.iterations() * (kOps / 10));
}

}  // namespace

BENCHMARK(BM_ReadyRecv)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Yield)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpawnWait)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
