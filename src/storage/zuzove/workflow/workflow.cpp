#include "storage/zuzove/workflow/workflow.h"

#include <deque>

namespace vyx::zuzove::workflow {

namespace {

constexpr std::size_t kWorkflowEventReserve = 88;
constexpr std::string_view kStatusNames[] = {"submitted", "running", "waiting", "blocked", "done", "failed"};

std::uint32_t saturating_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

}  // namespace

std::string_view to_string(WorkflowStatus s) noexcept { return kStatusNames[static_cast<int>(s)]; }

std::optional<WorkflowStatus> status_from_text(std::string_view text) {
  for (int i = 0; i < 6; ++i) {
    if (kStatusNames[i] == text) return static_cast<WorkflowStatus>(i);
  }
  return std::nullopt;
}

std::vector<std::uint64_t> WorkflowState::subtree(std::uint64_t id) const {
  std::vector<std::uint64_t> out{id};
  std::unordered_set<std::uint64_t> visited{id};
  std::deque<std::uint64_t> queue;
  if (auto it = children.find(id); it != children.end()) queue.assign(it->second.begin(), it->second.end());
  while (!queue.empty()) {
    const std::uint64_t c = queue.front();
    queue.pop_front();
    if (!visited.insert(c).second) continue;
    out.push_back(c);
    if (auto it = children.find(c); it != children.end()) queue.insert(queue.end(), it->second.begin(), it->second.end());
  }
  return out;
}

rezaz::RezazResult<void> WorkflowFold::apply(const rezaz::RezazEvent& ev, WorkflowState& s) {
  auto checked = check_envelope(kModel, ev.bytes(), ev.seq());
  if (!checked) return std::unexpected(checked.error());
  core::Reader r(checked->body);
  auto fail = [](const core::CodecError& e) { return std::unexpected(decode_error(e)); };
  const std::uint8_t dispatch = checked->meta.dispatch;
  if (dispatch < DISPATCH_WF_SUBMITTED || dispatch > DISPATCH_WF_LINKED) return {};
  auto id = r.read_u64();
  if (!id) return fail(id.error());
  switch (dispatch) {
    case DISPATCH_WF_SUBMITTED:
      s.tasks[*id] = TaskState{};
      s.cancel_requested.erase(*id);
      return {};
    case DISPATCH_WF_TRANSITION: {
      auto code = r.read_u64();
      if (!code) return fail(code.error());
      if (*code >= 6) return fail(core::CodecError{core::CodecErrc::kInvalidEnumVariant, *code, r.position()});
      if (auto it = s.tasks.find(*id); it != s.tasks.end() && !is_terminal(it->second.status)) {
        it->second.status = static_cast<WorkflowStatus>(*code);
      }
      return {};
    }
    case DISPATCH_WF_ADVANCED:
      if (auto it = s.tasks.find(*id); it != s.tasks.end()) {
        it->second.step = saturating_inc(it->second.step);
        it->second.attempts = 0;
      }
      return {};
    case DISPATCH_WF_RETRIED:
      if (auto it = s.tasks.find(*id); it != s.tasks.end() && it->second.status != WorkflowStatus::Done) {
        it->second.attempts = saturating_inc(it->second.attempts);
        it->second.status = WorkflowStatus::Running;
      }
      return {};
    case DISPATCH_WF_DELETED: {
      const auto doomed = s.subtree(*id);
      if (auto p = s.parents.find(*id); p != s.parents.end()) {
        if (auto c = s.children.find(p->second); c != s.children.end()) std::erase(c->second, *id);
      }
      for (std::uint64_t d : doomed) {
        s.tasks.erase(d);
        s.cancel_requested.erase(d);
        s.children.erase(d);
        s.parents.erase(d);
      }
      return {};
    }
    case DISPATCH_WF_CANCEL_REQUESTED:
      s.cancel_requested.insert(*id);
      return {};
    case DISPATCH_WF_LINKED: {
      auto child = r.read_u64();
      if (!child) return fail(child.error());
      auto& list = s.children[*id];
      if (std::find(list.begin(), list.end(), *child) == list.end()) list.push_back(*child);
      s.parents[*child] = *id;
      return {};
    }
  }
  return {};
}

void encode_workflow_state(const WorkflowState& s, core::Writer& w) {
  w.write_count(s.tasks.size());
  for (const auto& [id, t] : s.tasks) {
    w.write_u64(id);
    w.write_u32(t.step);
    w.write_u8(static_cast<std::uint8_t>(t.status));
    w.write_u32(t.attempts);
  }
  w.write_count(s.cancel_requested.size());
  for (std::uint64_t id : s.cancel_requested) w.write_u64(id);
  w.write_count(s.children.size());
  for (const auto& [parent, list] : s.children) {
    w.write_u64(parent);
    w.write_count(list.size());
    for (std::uint64_t c : list) w.write_u64(c);
  }
  w.write_count(s.parents.size());
  for (const auto& [child, parent] : s.parents) {
    w.write_u64(child);
    w.write_u64(parent);
  }
}

std::expected<WorkflowState, core::CodecError> decode_workflow_state(ByteView bytes, std::size_t* read) {
  core::Reader r(bytes);
  WorkflowState s;
  auto n = r.read_count();
  if (!n) return std::unexpected(n.error());
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto id = r.read_u64();
    if (!id) return std::unexpected(id.error());
    auto step = r.read_u32();
    if (!step) return std::unexpected(step.error());
    const std::size_t at = r.position();
    auto status = r.read_u8();
    if (!status) return std::unexpected(status.error());
    if (*status >= 6) return std::unexpected(core::CodecError{core::CodecErrc::kInvalidEnumVariant, *status, at});
    auto attempts = r.read_u32();
    if (!attempts) return std::unexpected(attempts.error());
    s.tasks[*id] = TaskState{*step, static_cast<WorkflowStatus>(*status), *attempts};
  }
  auto cancels = core::read_sequence<std::uint64_t>(r, [](core::Reader& rr) { return rr.read_u64(); });
  if (!cancels) return std::unexpected(cancels.error());
  s.cancel_requested.insert(cancels->begin(), cancels->end());
  n = r.read_count();
  if (!n) return std::unexpected(n.error());
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto parent = r.read_u64();
    if (!parent) return std::unexpected(parent.error());
    auto list = core::read_sequence<std::uint64_t>(r, [](core::Reader& rr) { return rr.read_u64(); });
    if (!list) return std::unexpected(list.error());
    s.children[*parent] = std::move(*list);
  }
  n = r.read_count();
  if (!n) return std::unexpected(n.error());
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto child = r.read_u64();
    if (!child) return std::unexpected(child.error());
    auto parent = r.read_u64();
    if (!parent) return std::unexpected(parent.error());
    s.parents[*child] = *parent;
  }
  if (read) *read = r.position();
  return s;
}

rt::awaitable<ZuzoveResult<WorkflowAdapter>> WorkflowAdapter::open_with_config(rezaz::Rezaz& rz,
                                                                               rezaz::RezazFileConfig config,
                                                                               std::uint64_t origin_hash) {
  auto core = co_await Core::open_empty(rz, kWorkflowChannel, std::move(config), origin_hash);
  if (!core) co_return std::unexpected(core.error());
  co_return WorkflowAdapter(std::move(*core));
}

rt::awaitable<ZuzoveResult<WorkflowAdapter>> WorkflowAdapter::open_from_snapshot_with_config(
    rezaz::Rezaz& rz, rezaz::RezazFileConfig config, std::uint64_t origin_hash, Bytes snapshot,
    std::optional<std::uint64_t> last_seq) {
  auto core = co_await Core::open_from_snapshot(rz, kWorkflowChannel, std::move(config), origin_hash,
                                                std::move(snapshot), last_seq, decode_workflow_state);
  if (!core) co_return std::unexpected(core.error());
  co_return WorkflowAdapter(std::move(*core));
}

ZuzoveResult<std::uint64_t> WorkflowAdapter::write_id(std::uint8_t dispatch, std::uint64_t id) const {
  return core_.write_event(dispatch, kWorkflowEventReserve, [&](core::Writer& w) { w.write_u64(id); });
}

ZuzoveResult<std::uint64_t> WorkflowAdapter::submit(std::uint64_t id) const { return write_id(DISPATCH_WF_SUBMITTED, id); }
ZuzoveResult<std::uint64_t> WorkflowAdapter::advance(std::uint64_t id) const { return write_id(DISPATCH_WF_ADVANCED, id); }
ZuzoveResult<std::uint64_t> WorkflowAdapter::retry(std::uint64_t id) const { return write_id(DISPATCH_WF_RETRIED, id); }
ZuzoveResult<std::uint64_t> WorkflowAdapter::remove(std::uint64_t id) const { return write_id(DISPATCH_WF_DELETED, id); }
ZuzoveResult<std::uint64_t> WorkflowAdapter::request_cancel(std::uint64_t id) const {
  return write_id(DISPATCH_WF_CANCEL_REQUESTED, id);
}

ZuzoveResult<std::uint64_t> WorkflowAdapter::transition(std::uint64_t id, WorkflowStatus status) const {
  return core_.write_event(DISPATCH_WF_TRANSITION, kWorkflowEventReserve, [&](core::Writer& w) {
    w.write_u64(id);
    w.write_u8(static_cast<std::uint8_t>(status));
  });
}

ZuzoveResult<std::uint64_t> WorkflowAdapter::link(std::uint64_t parent, std::uint64_t child) const {
  return core_.write_event(DISPATCH_WF_LINKED, kWorkflowEventReserve, [&](core::Writer& w) {
    w.write_u64(parent);
    w.write_u64(child);
  });
}

std::optional<TaskState> WorkflowAdapter::get(std::uint64_t id) const {
  return core_.read([&](const WorkflowState& s) -> std::optional<TaskState> {
    auto it = s.tasks.find(id);
    return it == s.tasks.end() ? std::nullopt : std::optional<TaskState>(it->second);
  });
}

bool WorkflowAdapter::is_cancel_requested(std::uint64_t id) const {
  return core_.read([&](const WorkflowState& s) { return s.cancel_requested.contains(id); });
}

WorkflowStatusCounts WorkflowAdapter::status_counts() const {
  return core_.read([](const WorkflowState& s) {
    WorkflowStatusCounts c;
    std::uint64_t* slots[] = {&c.submitted, &c.running, &c.waiting, &c.blocked, &c.done, &c.failed};
    for (const auto& [_, t] : s.tasks) ++*slots[static_cast<int>(t.status)];
    return c;
  });
}

std::vector<std::uint64_t> WorkflowAdapter::subtree(std::uint64_t id) const {
  return core_.read([&](const WorkflowState& s) { return s.subtree(id); });
}

}  // namespace vyx::zuzove::workflow
