#include "supervisor/dispatch.h"

#include "core/clock.h"
#include "supervisor/supervisor.h"

namespace vyx::supervisor {

std::expected<void, DispatchError> LoggingDispatcher::dispatch(ZiveVoAction action) {
  std::optional<DispatchError> fail;
  {
    std::lock_guard lock(fail_mutex_);
    fail.swap(fail_next_);
  }
  if (fail) return std::unexpected(std::move(*fail));
  std::lock_guard lock(mutex_);
  dispatched_.push_back(std::move(action));
  while (dispatched_.size() > keep_) dispatched_.pop_front();
  return {};
}

rt::Receiver<DaemonControl> DaemonControlRouter::add(std::uint64_t origin, std::size_t capacity) {
  auto [tx, rx] = rt::channel<DaemonControl>(capacity);
  auto slot = std::make_shared<DaemonControlSlot>(std::move(tx));
  std::unique_lock lock(shared_->mutex);
  if (auto old = shared_->slots.find(origin); old != shared_->slots.end()) std::erase(shared_->all, old->second);
  shared_->slots[origin] = slot;
  // Offered under the lock, so a DrainFinish that ends the drain cannot overtake it.
  if (shared_->draining) slot->offer(ctl::DrainStart{remaining_ms(*shared_->draining, core::mono_ns())});
  shared_->all.push_back(std::move(slot));
  return std::move(rx);
}

void DaemonControlRouter::remove(std::uint64_t origin) {
  std::unique_lock lock(shared_->mutex);
  auto it = shared_->slots.find(origin);
  if (it == shared_->slots.end()) return;
  std::erase(shared_->all, it->second);
  shared_->slots.erase(it);
}

void DaemonControlRouter::route(std::uint64_t origin, DaemonControl c) const {
  std::shared_ptr<DaemonControlSlot> slot;
  {
    std::shared_lock lock(shared_->mutex);
    auto it = shared_->slots.find(origin);
    if (it == shared_->slots.end()) return;
    slot = it->second;
  }
  slot->offer(std::move(c));
}

void DaemonControlRouter::broadcast(const DaemonControl& c) const {
  std::vector<std::shared_ptr<DaemonControlSlot>> all;
  {
    std::shared_lock lock(shared_->mutex);
    all = shared_->all;
  }
  for (const auto& s : all) s->offer(c);
}

std::vector<std::shared_ptr<DaemonControlSlot>> DaemonControlRouter::set_drain(std::optional<Instant> deadline) const {
  std::unique_lock lock(shared_->mutex);
  shared_->draining = deadline;
  return shared_->all;
}

void DaemonControlRouter::begin_drain(Instant deadline) const {
  const DaemonControl c = ctl::DrainStart{remaining_ms(deadline, core::mono_ns())};
  for (const auto& s : set_drain(deadline)) s->offer(c);
}

void DaemonControlRouter::end_drain() const {
  for (const auto& s : set_drain(std::nullopt)) s->offer(ctl::DrainFinish{});
}

bool DaemonControlRouter::draining() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->draining.has_value();
}

void DaemonControlRouter::close_all() const {
  std::shared_lock lock(shared_->mutex);
  for (const auto& s : shared_->all) s->tx.close();
}

std::uint64_t DaemonControlRouter::dropped_total() const {
  std::shared_lock lock(shared_->mutex);
  std::uint64_t n = 0;
  for (const auto& s : shared_->all) n += s->dropped.load(std::memory_order_relaxed);
  return n;
}

DaemonControl control_from_notice(const ControlNotice& n, Instant now) {
  return std::visit(Overload{
                        [&](const notice::Shutdown& s) -> DaemonControl { return ctl::Shutdown{remaining_ms(s.deadline, now)}; },
                        [&](const notice::DrainStart& s) -> DaemonControl { return ctl::DrainStart{remaining_ms(s.deadline, now)}; },
                        [](const notice::DrainFinish&) -> DaemonControl { return ctl::DrainFinish{}; },
                        [](const notice::BackpressureOn& b) -> DaemonControl { return ctl::BackpressureOn{b.level}; },
                        [](const notice::BackpressureOff&) -> DaemonControl { return ctl::BackpressureOff{}; },
                    },
                    n);
}

void RouterControlSink::emit(const ControlNotice& n) {
  if (const auto* d = std::get_if<notice::DrainStart>(&n)) {
    router_.begin_drain(d->deadline);
  } else if (std::holds_alternative<notice::DrainFinish>(n)) {
    router_.end_drain();
  } else {
    router_.broadcast(control_from_notice(n, core::mono_ns()));
  }
}

std::expected<void, DispatchError> SdkRoutingDispatcher::dispatch(ZiveVoAction action) {
  const Instant now = core::mono_ns();
  if (const auto* stop = std::get_if<act::StopDaemon>(&action)) {
    router_.route(stop->daemon.id, ctl::Shutdown{remaining_ms(stop->deadline, now)});
  } else if (const auto* commit = std::get_if<act::CommitMaintenanceTransition>(&action); commit && inbox_) {
    (void)inbox_->try_send(ZiveVoEvent{maintenance_transition_for(*commit, now)});
  }
  return inner_->dispatch(std::move(action));
}

}  // namespace vyx::supervisor
