#include "storage/zuzove/workflow/shard_group.h"

#include <fmt/format.h>

namespace vyx::zuzove::workflow {

std::string_view to_string(JoinResult::Kind k) noexcept {
  switch (k) {
    case JoinResult::Kind::Submitted:
      return "submitted";
    case JoinResult::Kind::AlreadySubmitted:
      return "already_submitted";
    case JoinResult::Kind::Pending:
      return "pending";
    case JoinResult::Kind::Failed:
      return "failed";
  }
  return "pending";
}

std::string describe(const FanOutStop& stop, const ShardGroup& group) {
  const auto shard = stop.index < group.shards.size() ? group.shards[stop.index] : 0;
  if (stop.linking) {
    return fmt::format("at the link of shard {} under parent {}, index {} of {}: it and the shards before it were "
                       "submitted",
                       shard, group.parent.value_or(0), stop.index, group.shards.size());
  }
  return fmt::format("at shard {}, index {} of {}: the shards before it were submitted", shard, stop.index,
                     group.shards.size());
}

ZuzoveResult<std::uint64_t> fan_out(const WorkflowAdapter& wf, const ShardGroup& group, FanOutStop* stopped) {
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < group.shards.size(); ++i) {
    const std::uint64_t shard = group.shards[i];
    auto s = wf.submit(shard);
    if (!s) {
      if (stopped != nullptr) *stopped = {i, false};
      return s;
    }
    last = *s;
    if (group.parent) {
      auto l = wf.link(*group.parent, shard);
      if (!l) {
        if (stopped != nullptr) *stopped = {i, true};
        return l;
      }
      last = *l;
    }
  }
  return last;
}

ZuzoveResult<JoinResult> try_join_with(const WorkflowAdapter& wf, const ShardGroup& group) {
  JoinResult decision = wf.core().read([&](const WorkflowState& s) {
    JoinResult r;
    if (s.tasks.contains(group.reduce)) {
      r.kind = JoinResult::Kind::AlreadySubmitted;
      return r;
    }
    std::size_t done = 0;
    for (std::uint64_t shard : group.shards) {
      auto it = s.tasks.find(shard);
      if (it == s.tasks.end()) continue;
      if (it->second.status == WorkflowStatus::Failed) r.failed.push_back(shard);
      if (it->second.status == WorkflowStatus::Done) ++done;
    }
    if (!r.failed.empty()) {
      r.kind = JoinResult::Kind::Failed;
    } else {
      r.kind = done == group.shards.size() ? JoinResult::Kind::Submitted : JoinResult::Kind::Pending;
    }
    return r;
  });
  if (decision.kind != JoinResult::Kind::Submitted) return decision;
  auto s = wf.submit(group.reduce);
  if (!s) return std::unexpected(s.error());
  decision.seq = *s;
  if (group.parent) {
    auto l = wf.link(*group.parent, group.reduce);
    if (!l) return std::unexpected(l.error());
    decision.seq = *l;
  }
  return decision;
}

}  // namespace vyx::zuzove::workflow
