// Three node processes on loopback replicate one persistent pinned channel (heartbeat 100 ms).
// The leader's writer appends without pause and records every append the replicated-through
// wait acknowledged; the leader is killed with SIGKILL at a random point. Within 5 s the two
// survivors must agree on one leader and hold identical logs with every acknowledged append;
// the killed node, restarted on its directory, must converge on one log with them (as a
// follower, or as their leader when it holds their whole log and more) or report where its log
// parts from theirs, serving its readers only the shared part.
//
// The parent drives each child over a command pipe and reads its reports from another: lines
// of text, one per command or event.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/hex.h"
#include "core/rt/block_on.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "storage/rezaz/replication/runtime.h"
#include "support/self_exec.h"
#include "unit/rezaz/rezaz_support.h"

namespace vyx::rezaz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using replication::ReplicationRole;

constexpr const char* kChildEnv = "VYX_REPLICATION_CRASH_CHILD";
constexpr const char* kChannel = "crash/log";

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

mesh::identity::EntityKeypair identity_of(int index) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(index + 1);
  seed[31] = 0x5a;
  return mesh::identity::EntityKeypair::from_bytes(seed);
}

// ---- the child: one node

class Child {
 public:
  Child(int index, fs::path dir, FILE* in, FILE* out) : index_(index), dir_(std::move(dir)), in_(in), out_(out) {}

  int run() {
    auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{9, 9});
    auto made = rt::block_on(runtime_, mesh::node::MeshNode::create(identity_of(index_), std::move(config)));
    if (!made) return 2;
    node_ = *made;
    say(fmt::format("READY {} {} {}", node_->node_id(), node_->local_address().port(),
                    core::to_hex(node_->keys().static_keypair.public_key)));
    char buf[4096];
    while (std::fgets(buf, sizeof buf, in_)) {
      const auto w = words(buf);
      if (w.empty()) continue;
      if (w[0] == "ACCEPT") {
        accept_from(w[1]);
      } else if (w[0] == "AWAIT") {
        await_accepts();
      } else if (w[0] == "START") {
        start();
      } else if (w[0] == "CONNECT") {
        say(connect_to(w[1], w[2], w[3]) ? "CONNECTED" : "CONNECTED-NOT " + last_error_);
      } else if (w[0] == "OPEN") {
        open(w);
      } else if (w[0] == "WRITE") {
        writer_ = std::thread([this] { write_loop(); });
      } else if (w[0] == "QUIET") {
        quiet_ = true;
        if (writer_.joinable()) writer_.join();
        say("QUIETED");
      } else if (w[0] == "STATUS") {
        status();
      } else if (w[0] == "DUMP") {
        dump();
      } else if (w[0] == "EXIT") {
        break;
      }
    }
    quiet_ = true;
    if (writer_.joinable()) writer_.join();
    (void)rt::block_on(runtime_, node_->shutdown());
    return 0;
  }

 private:
  void say(const std::string& line) {
    std::lock_guard lock(out_mu_);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }

  bool connect_to(const std::string& id, const std::string& port, const std::string& key) {
    auto k = core::from_hex_array<32>(key);
    if (!k) return false;
    auto addr = transport::SocketAddress::v4(0x7f000001, static_cast<std::uint16_t>(std::stoul(port)));
    auto r = rt::block_on(runtime_, node_->connect(addr, *k, std::stoull(id)));
    if (!r) last_error_ = bus::message(to_adapter_error(r.error()));
    return r.has_value();
  }

  void accept_from(const std::string& id) {
    accepts_.push_back(runtime_.spawn(node_->accept(std::stoull(id))));
    // The answer's waiter is in place before the reply goes out.
    std::this_thread::sleep_for(20ms);
    say("ACCEPTING");
  }

  void await_accepts() {
    bool ok = true;
    for (auto& p : accepts_) {
      auto got = p.join_result();
      ok = ok && got && got->has_value();
    }
    accepts_.clear();
    say(ok ? "ACCEPTED" : "ACCEPTED-NOT");
  }

  void start() {
    (void)rt::block_on(runtime_, [](mesh::node::MeshNode& n) -> rt::awaitable<void> {
      (void)n.start_arc();
      co_return;
    }(*node_));
    say("STARTED");
  }

  // OPEN <id>...: the pinned nodes.
  void open(const std::vector<std::string>& w) {
    std::vector<NodeId> pinned;
    for (std::size_t i = 1; i < w.size(); ++i) pinned.push_back(std::stoull(w[i]));
    manager_ = Rezaz::create(dir_);
    manager_->enable_replication(node_);
    RezazFileConfig c;
    c.persistent = true;
    ReplicationConfig rc;
    rc.heartbeat_ms = 100;
    rc.placement = PlacementStrategy::pinned_to(pinned);
    c.replication = rc;
    auto entered = runtime_.handle().enter();
    auto f = manager_->open_file(test::name(kChannel), c);
    if (!f) {
      say("OPEN-FAILED " + f.error().message());
      return;
    }
    file_.emplace(*f);
    coordinator_ = manager_->replication_coordinator(kChannel);
    say(fmt::format("OPENED {}", file_->next_seq()));
  }

  // Appends while this node is the settled leader; reports each append once it is replicated.
  void write_loop() {
    std::mt19937_64 rng(std::random_device{}());
    std::deque<std::pair<std::uint64_t, std::string>> pending;
    std::uint64_t n = 0;
    while (!quiet_) {
      if (coordinator_->role() == ReplicationRole::Leader && file_->local_appends_allowed() && pending.size() < 64) {
        const std::string payload = fmt::format("n{}-{}-{:016x}", index_, n++, rng());
        if (auto seq = file_->append(test::bytes_of(payload))) pending.emplace_back(*seq, payload);
      }
      const std::uint64_t hw = coordinator_->high_water_seq();
      while (!pending.empty() && pending.front().first < hw) {
        say(fmt::format("ACK {} {}", pending.front().first, pending.front().second));
        pending.pop_front();
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  void status() {
    if (!coordinator_) {
      say("STATUS 9 0 0 0");
      return;
    }
    const auto at = coordinator_->diverged_at();
    say(fmt::format("STATUS {} {} {} {}", static_cast<int>(coordinator_->role()), file_->next_seq(),
                    coordinator_->high_water_seq(), at ? static_cast<std::int64_t>(*at) : -1));
  }

  void dump() {
    for (const auto& e : file_->read_range(0, UINT64_MAX)) say(fmt::format("EV {} {}", e.seq(), test::text_of(e.bytes())));
    say("END");
  }

  int index_;
  fs::path dir_;
  FILE* in_;
  FILE* out_;
  std::mutex out_mu_;
  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 3, .thread_name = "crash-node"});
  std::shared_ptr<mesh::node::MeshNode> node_;
  std::shared_ptr<Rezaz> manager_;
  std::optional<RezazFile> file_;
  std::shared_ptr<replication::ReplicationCoordinator> coordinator_;
  std::thread writer_;
  std::atomic<bool> quiet_{false};
  std::string last_error_;
  std::vector<rt::JoinHandle<std::expected<transport::SocketAddress, mesh::node::NodeError>>> accepts_;
};

TEST(ReplicationCrashChild, Node) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as a child of the replication crash test";
  const auto w = words(env);  // index dir cmd_fd out_fd
  FILE* in = ::fdopen(std::stoi(w[2]), "r");
  FILE* out = ::fdopen(std::stoi(w[3]), "w");
  Child child(std::stoi(w[0]), w[1], in, out);
  std::_Exit(child.run());
}

// ---- the parent

struct Proc {
  pid_t pid = -1;
  FILE* cmd = nullptr;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;  // replies, in order
  std::vector<std::pair<std::uint64_t, std::string>> acks;
  bool ended = false;

  void send(const std::string& line) {
    std::fprintf(cmd, "%s\n", line.c_str());
    std::fflush(cmd);
  }
  // The next reply line starting with `prefix` (others before it are dropped).
  std::optional<std::string> expect(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!lines.empty()) {
        std::string l = std::move(lines.front());
        lines.pop_front();
        if (l.starts_with(prefix)) return l;
      }
      if (ended || cv.wait_until(lock, end) == std::cv_status::timeout) {
        if (lines.empty()) return std::nullopt;
      }
    }
  }
  std::vector<std::pair<std::uint64_t, std::string>> acked() {
    std::lock_guard lock(mu);
    return acks;
  }
};

std::unique_ptr<Proc> spawn_node(int index, const fs::path& dir) {
  int cmd[2], out[2];
  if (::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  auto p = std::make_unique<Proc>();
  const pid_t pid = vyx::test::spawn_self_filtered(
      "ReplicationCrashChild.Node",
      {.env = {fmt::format("{}={} {} 100 101", kChildEnv, index, dir.string())}, .dups = {{cmd[0], 100}, {out[1], 101}}});
  if (pid < 0) return nullptr;
  ::close(cmd[0]);
  ::close(out[1]);
  p->pid = pid;
  p->cmd = ::fdopen(cmd[1], "w");
  FILE* from = ::fdopen(out[0], "r");
  Proc* raw = p.get();
  p->reader = std::thread([raw, from] {
    char buf[8192];
    while (std::fgets(buf, sizeof buf, from)) {
      std::string line(buf);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      std::lock_guard lock(raw->mu);
      if (line.starts_with("ACK ")) {
        const auto w = words(line);
        raw->acks.emplace_back(std::stoull(w[1]), w[2]);
      } else {
        raw->lines.push_back(std::move(line));
      }
      raw->cv.notify_all();
    }
    std::fclose(from);
    std::lock_guard lock(raw->mu);
    raw->ended = true;
    raw->cv.notify_all();
  });
  return p;
}

void finish(Proc& p, bool kill_it) {
  if (kill_it) {
    ::kill(p.pid, SIGKILL);
  } else {
    p.send("EXIT");
  }
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  if (p.cmd) std::fclose(p.cmd);
  p.cmd = nullptr;
  if (p.reader.joinable()) p.reader.join();
}

struct Ready {
  std::string id, port, key;
};

struct Status {
  int role = 9;
  std::uint64_t next = 0, hw = 0;
  std::optional<std::uint64_t> diverged_at;
};

Status status_of(Proc& p) {
  p.send("STATUS");
  auto l = p.expect("STATUS");
  Status s;
  if (!l) return s;
  const auto w = words(*l);
  s = {std::stoi(w[1]), std::stoull(w[2]), std::stoull(w[3]), std::nullopt};
  if (w[4] != "-1") s.diverged_at = std::stoull(w[4]);
  return s;
}

std::vector<std::pair<std::uint64_t, std::string>> dump_of(Proc& p) {
  p.send("DUMP");
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (;;) {
    auto l = p.expect("", 10s);
    if (!l || *l == "END") break;
    if (!l->starts_with("EV ")) continue;
    const auto w = words(*l);
    out.emplace_back(std::stoull(w[1]), w[2]);
  }
  return out;
}

template <class F>
bool within(std::chrono::milliseconds limit, F&& cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST(ReplicationCrash, ALeaderKilledMidStreamLosesNoAcknowledgedAppend) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  std::mt19937 rng(std::random_device{}());
  constexpr int kRuns = 3;
  int converged = 0, divergent = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    test::TempDir tmp;
    std::vector<std::unique_ptr<Proc>> procs;
    std::vector<Ready> ready;
    for (int i = 0; i < 3; ++i) {
      procs.push_back(spawn_node(i, tmp.path() / fmt::format("node{}", i)));
      ASSERT_TRUE(procs.back());
      auto l = procs.back()->expect("READY");
      ASSERT_TRUE(l);
      const auto w = words(*l);
      ready.push_back({w[1], w[2], w[3]});
    }
    // Node j answers the handshake of every lower node i, which dials it.
    for (int j = 1; j < 3; ++j) {
      for (int i = 0; i < j; ++i) {
        procs[j]->send("ACCEPT " + ready[i].id);
        ASSERT_TRUE(procs[j]->expect("ACCEPTING"));
        procs[i]->send(fmt::format("CONNECT {} {} {}", ready[j].id, ready[j].port, ready[j].key));
        ASSERT_EQ(procs[i]->expect("CONNECTED"), "CONNECTED");
      }
      procs[j]->send("AWAIT");
      ASSERT_EQ(procs[j]->expect("ACCEPTED"), "ACCEPTED");
    }
    for (auto& p : procs) {
      p->send("START");
      ASSERT_TRUE(p->expect("STARTED"));
    }
    const std::string pinned = fmt::format("OPEN {} {} {}", ready[0].id, ready[1].id, ready[2].id);
    for (auto& p : procs) {
      p->send(pinned);
      ASSERT_TRUE(p->expect("OPENED"));
      p->send("WRITE");
    }

    // A leader is elected and its appends are acknowledged.
    int leader = -1;
    ASSERT_TRUE(within(10s, [&] {
      for (int i = 0; i < 3; ++i) {
        if (procs[i]->acked().size() >= 10) leader = i;
      }
      return leader >= 0;
    }));
    // The first run stops the writer before the kill, so that the restarted node holds nothing
    // its successor lacks and must converge; the others kill it mid-stream.
    const bool quiet_kill = run == 0;
    if (quiet_kill) {
      procs[leader]->send("QUIET");
      ASSERT_TRUE(procs[leader]->expect("QUIETED"));
      std::this_thread::sleep_for(600ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    }
    const auto acked_before = procs[leader]->acked();
    finish(*procs[leader], true);
    const auto killed_at = std::chrono::steady_clock::now();

    // The survivors agree on one leader, which goes on taking appends.
    std::vector<int> alive;
    for (int i = 0; i < 3; ++i) {
      if (i != leader) alive.push_back(i);
    }
    bool agreed = within(5s, [&] {
      const auto a = status_of(*procs[alive[0]]), b = status_of(*procs[alive[1]]);
      const bool one = (a.role == 0) != (b.role == 0);
      const bool other_follows = (a.role == 0 && b.role == 1) || (b.role == 0 && a.role == 1);
      return one && other_follows;
    });
    EXPECT_TRUE(agreed) << "no single leader "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 killed_at).count()
                        << " ms after the kill";
    // The last run lets the new leader append over the seqs the killed one may have used
    // unreplicated, so that the restarted node finds where its log parts; the others stop the
    // survivors at once, so that it may hold their whole log and more.
    if (run == kRuns - 1) {
      EXPECT_TRUE(within(5s, [&] { return procs[alive[0]]->acked().size() + procs[alive[1]]->acked().size() >= 5; }));
    }
    for (int i : alive) {
      procs[i]->send("QUIET");
      ASSERT_TRUE(procs[i]->expect("QUIETED"));
    }
    // Identical logs holding every acknowledged append.
    std::vector<std::pair<std::uint64_t, std::string>> logs[2];
    EXPECT_TRUE(within(5s, [&] {
      const auto a = status_of(*procs[alive[0]]), b = status_of(*procs[alive[1]]);
      return a.next == b.next;
    }));
    for (int k = 0; k < 2; ++k) logs[k] = dump_of(*procs[alive[k]]);
    EXPECT_EQ(logs[0], logs[1]);
    std::map<std::uint64_t, std::string> held(logs[0].begin(), logs[0].end());
    std::size_t checked = 0;
    for (const auto* acks : {&acked_before}) {
      for (const auto& [seq, payload] : *acks) {
        EXPECT_EQ(held[seq], payload) << "acknowledged append at seq " << seq << " lost";
        ++checked;
      }
    }
    for (int i : alive) {
      for (const auto& [seq, payload] : procs[i]->acked()) {
        EXPECT_EQ(held[seq], payload) << "acknowledged append at seq " << seq << " lost";
        ++checked;
      }
    }
    EXPECT_GE(checked, 10u);

    // The killed node comes back on its directory: it converges or reports itself divergent.
    procs[leader] = spawn_node(leader, tmp.path() / fmt::format("node{}", leader));
    auto l = procs[leader]->expect("READY");
    ASSERT_TRUE(l);
    const auto w = words(*l);
    for (int i : alive) {
      procs[leader]->send("ACCEPT " + ready[i].id);
      ASSERT_TRUE(procs[leader]->expect("ACCEPTING"));
      procs[i]->send(fmt::format("CONNECT {} {} {}", w[1], w[2], w[3]));
      EXPECT_EQ(procs[i]->expect("CONNECTED"), "CONNECTED");
    }
    procs[leader]->send("AWAIT");
    ASSERT_EQ(procs[leader]->expect("ACCEPTED"), "ACCEPTED");
    procs[leader]->send("START");
    ASSERT_TRUE(procs[leader]->expect("STARTED"));
    procs[leader]->send(pinned);
    ASSERT_TRUE(procs[leader]->expect("OPENED"));
    // Converged: one leader, the others following with its whole log (the restarted node leads
    // when it held the survivors' log and more).
    auto all_agree = [&] {
      Status st[3];
      int leaders = 0;
      for (int i = 0; i < 3; ++i) {
        st[i] = status_of(*procs[i]);
        leaders += st[i].role == 0;
      }
      if (leaders != 1) return false;
      for (const auto& x : st) {
        if (x.next != st[0].next || (x.role != 0 && (x.role != 1 || x.hw != x.next))) return false;
      }
      return true;
    };
    bool settled = within(10s, [&] { return status_of(*procs[leader]).diverged_at || all_agree(); });
    EXPECT_TRUE(settled);
    if (const auto at = status_of(*procs[leader]).diverged_at) {
      EXPECT_FALSE(quiet_kill) << "every event of a quiet leader was replicated";
      // Below the seq it reports, its log is the survivors'; above it, it serves nothing.
      ASSERT_LE(*at, logs[0].size());
      auto shared = logs[0];
      shared.resize(*at);
      EXPECT_EQ(dump_of(*procs[leader]), shared) << "a divergent node serves the shared part only";
      EXPECT_LT(*at, status_of(*procs[leader]).next) << "it holds events past the shared part";
      ++divergent;
    } else {
      const auto restarted = dump_of(*procs[leader]);
      ASSERT_GE(restarted.size(), logs[0].size());
      EXPECT_TRUE(std::equal(logs[0].begin(), logs[0].end(), restarted.begin()))
          << "the survivors' log is kept, whoever leads";
      for (int i : alive) EXPECT_EQ(dump_of(*procs[i]), restarted) << "one log on every node";
      ++converged;
    }
    for (auto& p : procs) finish(*p, false);
  }
  std::printf("restarted nodes: %d converged, %d reported divergence\n", converged, divergent);
}

}  // namespace
}  // namespace vyx::rezaz
