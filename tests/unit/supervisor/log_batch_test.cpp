#include <gtest/gtest.h>

#include "supervisor/log_batch.h"

namespace log_batch_cases {

using namespace vyx::supervisor;

struct Line {
  std::optional<std::uint64_t> id;
  LogLevel level;
  std::string text;
};

std::vector<Line> read_all(const LogBatch& b) {
  std::vector<Line> out;
  auto r = b.reader();
  while (auto l = r.next()) out.push_back({l->daemon_id, l->level, l->message});
  return out;
}

void expect_same(const std::vector<Line>& got, const std::vector<Line>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << "line " << i;
    EXPECT_EQ(got[i].level, want[i].level) << "line " << i;
    EXPECT_EQ(got[i].text, want[i].text) << "line " << i;
  }
}

// Lines come back as they went in: ids that change from line to line, lines without an id
// between lines with one (and id 0, which is an id), every level, empty texts, texts with
// zero bytes, and texts that do not fit the rest of a chunk, a whole chunk or the short form.
TEST(LogBatch, LinesReadBackInOrderWithTheirIdsLevelsAndTexts) {
  const std::string chunk_sized(LogBatch::kChunkBytes, 'c');
  const std::string longer(std::size_t{16} << 20 | 5, 'L');
  const std::vector<std::vector<Line>> cases = {
      {{7, LogLevel::Info, "one"}, {7, LogLevel::Warn, "two"}, {9, LogLevel::Error, "three"}, {7, LogLevel::Trace, ""}},
      {{std::nullopt, LogLevel::Debug, "embedder"}, {0, LogLevel::Info, "id zero"}, {std::nullopt, LogLevel::Info, "again"}},
      {{1, LogLevel::Info, std::string("nul\0inside", 10)}, {1, LogLevel::Info, chunk_sized}, {1, LogLevel::Warn, "after"}},
      {{2, LogLevel::Error, longer}, {3, LogLevel::Info, "small"}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    LogBatch b;
    for (const auto& l : cases[c]) b.append(l.id, l.level, l.text);
    EXPECT_EQ(b.size(), cases[c].size());
    expect_same(read_all(b), cases[c]);
  }
}

// Enough lines to fill several chunks, read, cleared and refilled through the swap the
// senders and the loop make: nothing of the earlier batch shows again.
TEST(LogBatch, ABatchSwappedAndClearedIsFilledAgainFromTheStart) {
  const std::string text(1000, 'x');
  const std::size_t n = 3 * LogBatch::kChunkBytes / 1000;
  LogBatch pending, loop;
  std::vector<Line> want;
  for (std::size_t i = 0; i < n; ++i) {
    want.push_back({i % 3, LogLevel::Info, std::to_string(i) + text});
    pending.append(want.back().id, want.back().level, want.back().text);
  }
  pending.swap(loop);
  EXPECT_TRUE(pending.empty());
  expect_same(read_all(loop), want);

  loop.clear();
  EXPECT_TRUE(loop.empty());
  EXPECT_TRUE(read_all(loop).empty());
  loop.swap(pending);  // the read batch goes back to the senders, its chunks with it
  const std::vector<Line> second = {{std::nullopt, LogLevel::Warn, "first of the next batch"}, {5, LogLevel::Info, "then"}};
  for (const auto& l : second) pending.append(l.id, l.level, l.text);
  expect_same(read_all(pending), second);
}

// A batch over a stock fills ready chunks before it allocates any (a line larger than a chunk
// excepted), and gives back at clear the chunks it no longer fills, as far as the stock is
// short of its fill.
TEST(LogBatch, ChunksComeFromTheStockAndThoseNoLongerFilledGoBack) {
  LogChunkStock stock;
  stock.fill();
  ASSERT_EQ(stock.ready(), LogChunkStock::kReady);
  LogBatch b(&stock);
  const std::string text(1000, 'x');
  const std::size_t two_chunks = LogBatch::kChunkBytes / 1000 + 10;
  std::vector<Line> want;
  for (std::size_t i = 0; i < two_chunks; ++i) {
    want.push_back({1, LogLevel::Info, std::to_string(i) + text});
    b.append(want.back().id, want.back().level, want.back().text);
  }
  EXPECT_EQ(stock.ready(), LogChunkStock::kReady - 2);
  want.push_back({1, LogLevel::Warn, std::string(LogBatch::kChunkBytes + 1, 'L')});
  b.append(want.back().id, want.back().level, want.back().text);
  EXPECT_EQ(stock.ready(), LogChunkStock::kReady - 2);  // a chunk of its own
  expect_same(read_all(b), want);

  b.clear();  // every chunk was filled: both stay, the large one goes
  b.append(2, LogLevel::Info, "one line");
  b.clear();  // the second chunk was not filled this time
  EXPECT_EQ(stock.ready(), LogChunkStock::kReady - 1);

  // The stock keeps no more than its fill: chunks beyond it are freed.
  LogBatch many(&stock);
  for (std::size_t i = 0; i < (LogChunkStock::kReady + 2) * (LogBatch::kChunkBytes / 1000); ++i) many.append(1, LogLevel::Info, text);
  many.clear();
  many.clear();
  EXPECT_EQ(stock.ready(), LogChunkStock::kReady);
}

}  // namespace log_batch_cases
