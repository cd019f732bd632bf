#pragma once

// Shard groups: a map-reduce pattern over workflow tasks. `fan_out` submits every shard;
// `try_join_with` decides on the folded state whether the reduce task may be submitted. The
// group is a plain value; everything else lives in the workflow log. The join decides on a
// state that lags the log: a caller that joins repeatedly waits for the returned seq
// (wait_for_seq) before joining again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/zuzove/workflow/workflow.h"

namespace vyx::zuzove::workflow {

struct ShardGroup {
  std::optional<std::uint64_t> parent;  // shards and reduce are linked under it when set
  std::vector<std::uint64_t> shards;
  std::uint64_t reduce = 0;
};

struct JoinResult {
  enum class Kind : std::uint8_t { Submitted = 0, AlreadySubmitted = 1, Pending = 2, Failed = 3 };
  Kind kind = Kind::Pending;
  std::uint64_t seq = 0;               // Submitted: the last appended event
  std::vector<std::uint64_t> failed;   // Failed: the failed shards, in group order
  bool operator==(const JoinResult&) const = default;
};
std::string_view to_string(JoinResult::Kind k) noexcept;  // "submitted", "already_submitted", ...

// Where a fan out stopped: the shard at `index` in the group failed to be submitted, or, with
// `linking`, was submitted and its link under the parent failed. The shards before it were
// submitted (and linked); a caller resumes from `index`.
struct FanOutStop {
  std::size_t index = 0;
  bool linking = false;
};
// "at shard <id>, index <i> of <n>: ...": the words a failed fan out adds to the writer's error.
std::string describe(const FanOutStop& stop, const ShardGroup& group);

// The seq of the last appended event; 0 for a group without shards. On a writer's error,
// `stopped` (when given) says where.
ZuzoveResult<std::uint64_t> fan_out(const WorkflowAdapter& wf, const ShardGroup& group, FanOutStop* stopped = nullptr);
ZuzoveResult<JoinResult> try_join_with(const WorkflowAdapter& wf, const ShardGroup& group);

}  // namespace vyx::zuzove::workflow
