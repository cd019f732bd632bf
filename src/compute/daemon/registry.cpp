#include "compute/daemon/registry.h"

#include <fmt/format.h>

namespace vyx::compute::daemon {

std::uint64_t DaemonRegistry::next_serial() noexcept {
  static std::atomic<std::uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

void HostMutex::lock_contended() noexcept {
  while (state_.exchange(2) != 0) state_.wait(2);
}

namespace {

// What a thread remembers of the cell it called on last (see find). The memory keeps the
// cell, never the host: a host whose last handle goes is destroyed whoever remembers its cell.
struct Memory {
  std::uint64_t registry = 0;
  std::uint64_t origin = 0;
  std::shared_ptr<HostCell> cell;
  // An operation runs on the remembered cell: lookups made meanwhile (a daemon delivering to
  // another from its process) leave the memory as it is.
  bool busy = false;
};
thread_local Memory memory;

}  // namespace

DaemonRegistry::Found DaemonRegistry::find(std::uint64_t origin) const {
  // A thread that calls on one daemon again and again (deliveries in a row) finds its cell
  // without the shard lock and without a handle: each thread remembers the origin it looked up
  // last and, from the second lookup of it in a row, that origin's cell. A remembered cell that
  // is not retired is the one the map holds (a cell never goes back in). Lookups of other
  // origins in between only replace the origin.
  Memory& m = memory;
  if (m.busy) return Found(lookup(origin));
  const bool again = m.registry == serial_ && m.origin == origin;
  if (again && m.cell && still_registered(m.cell.get())) {
    m.busy = true;
    return Found::remembered(m.cell.get());
  }
  HostHandle found = lookup(origin);
  if (again) {
    m.cell = found ? found->shared_from_this() : nullptr;
  } else {
    m.registry = serial_;
    m.origin = origin;
    m.cell.reset();
  }
  return Found(std::move(found));
}

DaemonRegistry::Found::~Found() {
  if (remembered_) after_remembered(cell_);
}

void DaemonRegistry::after_remembered(HostCell* cell) noexcept {
  memory.busy = false;
  // The lock was given back (a sequentially consistent exchange) before this load; release
  // sets the flag before it tries the lock. So either release found the lock free and reaped,
  // or this load sees the flag.
  if (cell->released_.load()) reap(*cell);
}

HostHandle DaemonRegistry::lookup(std::uint64_t origin) const {
  return hosts_.read(origin, [](const HostHandle* h) { return h ? *h : HostHandle{}; });
}

HostHandle DaemonRegistry::hold(DaemonHost host) {
  struct Holder {
    explicit Holder(std::shared_ptr<HostCell> c) : cell(std::move(c)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { release(*cell); }
    std::shared_ptr<HostCell> cell;
  };
  auto holder = std::make_shared<Holder>(std::make_shared<HostCell>(std::move(host)));
  HostCell* cell = holder->cell.get();
  return HostHandle(std::move(holder), cell);
}

void DaemonRegistry::release(HostCell& cell) noexcept {
  cell.retired.store(true, std::memory_order_release);
  cell.released_.store(true);
  reap(cell);
}

void DaemonRegistry::reap(HostCell& cell) noexcept {
  if (!cell.mutex.try_lock()) return;  // the holder reaps as it gives the lock back
  std::optional<DaemonHost> gone;
  gone.swap(cell.host_);
  cell.mutex.unlock();
}

void DaemonRegistry::set_lifecycle_observer(std::shared_ptr<DaemonLifecycleObserver> observer) {
  std::unique_lock lock(observer_mutex_);
  observer_ = std::move(observer);
}

void DaemonRegistry::fire(DaemonLifecycleEvent::Kind kind, std::uint64_t origin, std::string name) {
  const DaemonLifecycleEvent event{kind, origin, std::chrono::steady_clock::now(), std::move(name)};
  std::shared_lock lock(observer_mutex_);
  if (observer_) observer_->observe(event);
}

std::expected<void, DaemonError> DaemonRegistry::register_host(DaemonHost host) {
  std::string name(host.daemon().name());
  const std::uint64_t origin = host.origin_hash();
  HostHandle cell = hold(std::move(host));
  const bool inserted = hosts_.write(origin, [&](auto& map) { return map.try_emplace(origin, cell).second; });
  if (!inserted) {
    // The offered host is dropped outside the shard lock.
    return std::unexpected(DaemonError::process_failed(fmt::format("daemon {} already registered", hex_id(origin))));
  }
  fire(DaemonLifecycleEvent::Kind::Registered, origin, std::move(name));
  return {};
}

std::expected<void, DaemonError> DaemonRegistry::unregister(std::uint64_t origin) {
  HostHandle removed = hosts_.write(origin, [&](auto& map) {
    auto it = map.find(origin);
    if (it == map.end()) return HostHandle{};
    HostHandle h = std::move(it->second);
    h->retired.store(true, std::memory_order_release);
    map.erase(it);
    return h;
  });
  if (!removed) return std::unexpected(DaemonError::not_found(origin));
  fire(DaemonLifecycleEvent::Kind::Unregistered, origin, removed->name);
  return {};
}

void DaemonRegistry::replace(DaemonHost host) {
  std::string name(host.daemon().name());
  const std::uint64_t origin = host.origin_hash();
  HostHandle cell = hold(std::move(host));
  HostHandle displaced = hosts_.write(origin, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(origin, cell);
    if (inserted) return HostHandle{};
    HostHandle old = std::move(it->second);
    old->retired.store(true, std::memory_order_release);
    it->second = cell;
    return old;
  });
  if (displaced) {
    fire(DaemonLifecycleEvent::Kind::Unregistered, origin, displaced->name);
    displaced.reset();
  }
  fire(DaemonLifecycleEvent::Kind::Registered, origin, std::move(name));
}

std::expected<std::vector<CausalEvent>, DaemonError> DaemonRegistry::deliver(std::uint64_t origin,
                                                                             const CausalEvent& event) {
  // Made from a list, not value-initialised: that would clear the whole error as well.
  std::expected<std::vector<CausalEvent>, DaemonError> result(std::vector<CausalEvent>{});
  if (auto failed = deliver_into(origin, event, *result)) result = std::unexpected(std::move(*failed));
  return result;
}

std::optional<DaemonError> DaemonRegistry::deliver_into(std::uint64_t origin, const CausalEvent& event,
                                                        std::vector<CausalEvent>& events) {
  const Found cell = find(origin);
  if (!cell) return DaemonError::not_found(origin);
  std::lock_guard lock(cell->mutex);
  if (!still_registered(cell.get())) return DaemonError::stale(origin);
  return cell->host().deliver_into(event, events);
}

std::expected<std::optional<std::vector<CausalEvent>>, DaemonError> DaemonRegistry::try_deliver(std::uint64_t origin,
                                                                                                const CausalEvent& event) {
  const Found cell = find(origin);
  if (!cell) return std::unexpected(DaemonError::not_found(origin));
  std::unique_lock lock(cell->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::optional<std::vector<CausalEvent>>{};
  if (!still_registered(cell.get())) return std::unexpected(DaemonError::stale(origin));
  auto out = cell->host().deliver(event);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::optional<std::vector<CausalEvent>>(std::move(*out));
}

std::expected<std::optional<StateSnapshot>, DaemonError> DaemonRegistry::snapshot(std::uint64_t origin) {
  auto s = with_host(origin, [](DaemonHost& h) { return h.snapshot(); });
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(*s);
}

std::expected<CausalLink, DaemonError> DaemonRegistry::host_head_link(std::uint64_t origin) {
  return with_host(origin, [](DaemonHost& h) { return h.head().link; });
}

std::optional<mesh::identity::EntityKeypair> DaemonRegistry::daemon_keypair(std::uint64_t origin) {
  auto kp = with_host(origin, [](DaemonHost& h) { return h.keypair(); });
  if (!kp) return std::nullopt;
  return std::move(*kp);
}

std::optional<std::vector<SubscriptionBinding>> DaemonRegistry::bindings_of(std::uint64_t origin) {
  auto b = with_host(origin, [](DaemonHost& h) { return h.bindings_snapshot(); });
  if (!b) return std::nullopt;
  return std::move(*b);
}

std::vector<std::pair<std::uint64_t, HostHandle>> DaemonRegistry::list() const {
  std::vector<std::pair<std::uint64_t, HostHandle>> out;
  hosts_.for_each_shard([&](const auto& map) {
    for (const auto& [origin, cell] : map) out.emplace_back(origin, cell);
  });
  return out;
}

bool DaemonFactoryRegistry::insert(std::uint64_t origin, FactoryEntry entry) {
  return entries_.write(origin, [&](auto& map) { return map.try_emplace(origin, std::move(entry)).second; });
}

std::optional<FactoryEntry> DaemonFactoryRegistry::get(std::uint64_t origin) const {
  return entries_.read(origin, [](const FactoryEntry* e) { return e ? std::optional<FactoryEntry>(*e) : std::nullopt; });
}

void DaemonFactoryRegistry::set_keypair(std::uint64_t origin, mesh::identity::EntityKeypair keypair) {
  entries_.write(origin, [&](auto& map) {
    if (auto it = map.find(origin); it != map.end()) it->second.keypair = std::move(keypair);
  });
}

void DaemonFactoryRegistry::remove(std::uint64_t origin) {
  std::optional<FactoryEntry> dropped;
  entries_.write(origin, [&](auto& map) {
    if (auto it = map.find(origin); it != map.end()) {
      dropped = std::move(it->second);
      map.erase(it);
    }
  });
}

}  // namespace vyx::compute::daemon
