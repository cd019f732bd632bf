#pragma once

// Fixtures of the model tests: a runtime to fold on, a manager, and raw access to a model's
// log file for planting foreign or corrupt events.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/channel/channel_name.h"
#include "storage/rezaz/manager.h"
#include "storage/zuzove/adapter.h"

namespace vyx::zuzove::test {

struct ModelFixture : ::testing::Test {
  rt::Runtime runtime = [] {
    auto r = rt::Runtime::create({.worker_threads = 2, .thread_name = "zuzove-test"});
    if (!r) std::abort();
    return std::move(*r);
  }();
  std::shared_ptr<rezaz::Rezaz> rz = rezaz::Rezaz::create();

  template <class F>
  auto run(F&& f) {
    return rt::block_on(runtime, f());
  }
  rezaz::RezazFile raw_file(std::string_view channel) {
    auto n = mesh::channel::ChannelName::create(channel);
    return *rz->open_file(*n, {});
  }
  template <class A>
  void wait_seq(const A& a, std::uint64_t seq) {
    auto r = run([&]() { return a.core().wait_for_seq(seq); });
    ASSERT_TRUE(r) << r.error().message();
  }
};

}  // namespace vyx::zuzove::test
