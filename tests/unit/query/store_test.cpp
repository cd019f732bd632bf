// The in-memory chain store against an ordered map of the same appends: in order, in reverse,
// at random and over taken positions, across many blocks, every read agrees.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "fixtures.h"

namespace {

using namespace derira_test;

using Model = std::map<std::uint64_t, std::map<std::uint64_t, std::string>>;

// Compares the store with the model through each kind of read, 50 random ranges and 50 single seqs
// per chain. The random generator is passed by reference, so successive calls draw different
// ranges.
void expect_agrees(const InMemoryStore& store, const Model& model, std::mt19937_64& rng, const std::string& what) {
  EXPECT_EQ(store.chain_count(), model.size()) << what;
  for (const auto& [origin, chain] : model) {
    // The map is sorted, so its last key is the highest seq. A chain exists in the model only once
    // something was appended, so it is never empty here.
    ASSERT_EQ(store.latest_seq(origin), SeqNum{chain.rbegin()->first}) << what;
    for (int k = 0; k < 50; ++k) {
      // Starts run from 0 to 4999 and widths from 0 to 2999, so empty ranges and ranges past the
      // last seq also occur.
      const std::uint64_t a = rng() % 5000, b = a + rng() % 3000;
      const auto shared = store.share_range(origin, SeqNum{a}, SeqNum{b});
      const auto copied = store.read_range(origin, SeqNum{a}, SeqNum{b});
      auto it = chain.lower_bound(a);
      std::size_t i = 0;
      for (; it != chain.end() && it->first < b; ++it, ++i) {
        // Checked before indexing, so a result that is too short stops here with a message.
        ASSERT_LT(i, shared.size()) << what;
        ASSERT_EQ(shared[i].first, SeqNum{it->first}) << what;
        ASSERT_EQ(*shared[i].second, bytes(it->second)) << what;
        ASSERT_EQ(copied[i].second, bytes(it->second)) << what;
      }
      // After the walk i is the number of rows expected; comparing sizes catches extra rows at the
      // end, which the loop cannot see.
      ASSERT_EQ(shared.size(), i) << what << " range " << a << ".." << b;
      ASSERT_EQ(copied.size(), i) << what;
      const std::uint64_t probe = rng() % 5000;
      const auto one = store.read_one(origin, SeqNum{probe});
      const auto found = chain.find(probe);
      ASSERT_EQ(one.has_value(), found != chain.end()) << what << " seq " << probe;
      if (one) {
        ASSERT_EQ(*one, bytes(found->second)) << what;
      }
    }
  }
}

TEST(InMemoryStore, ReadsAgreeWithAnOrderedMapWhateverTheOrderOfAppends) {
  // A fixed seed makes the random seqs and ranges the same on each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(5);
  struct Order {
    const char* name;
    std::function<std::uint64_t(std::uint64_t)> seq_of;  // the i-th append's seq
  };
  const std::vector<Order> orders = {
      {"ascending", [](std::uint64_t i) { return i; }},
      {"descending", [](std::uint64_t i) { return 4999 - i; }},
      {"random, with repeats", [&](std::uint64_t) { return rng() % 5000; }},
      {"ascending with gaps, then filled", [](std::uint64_t i) { return i < 2500 ? 2 * i : 2 * (i - 2500) + 1; }},
  };
  for (const Order& order : orders) {
    InMemoryStore store;
    Model model;
    for (std::uint64_t i = 0; i < 5000; ++i) {
      // Appends alternate between origins 1 and 2, so each chain gets half of them and two chains
      // grow at the same time.
      const std::uint64_t origin = 1 + i % 2, seq = order.seq_of(i);
      // The payload names the append, so when a seq is taken twice an old value left in place
      // would differ from the model.
      const std::string payload = "p" + std::to_string(i);
      store.append(origin, SeqNum{seq}, bytes(payload));
      // A repeated seq overwrites the entry, so the store must also keep the last append at a
      // position.
      model[origin][seq] = payload;
    }
    expect_agrees(store, model, rng, order.name);
  }
  InMemoryStore empty;
  // An unknown origin gives no latest seq and an empty range, not an error.
  EXPECT_EQ(empty.latest_seq(1), std::nullopt);
  EXPECT_TRUE(empty.share_range(1, SeqNum{0}, SeqNum{10}).empty());
}

}  // namespace
