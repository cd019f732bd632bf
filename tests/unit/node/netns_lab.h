// Network namespaces for the NAT tests, made and removed by the test itself: a "wan" namespace
// routes between the root namespace (where the coordinating nodes live) and a set of sites;
// each site is a NAT router namespace with one host namespace behind it. A site's NAT is
// either endpoint-independent ("full cone": masquerading that keeps the source port, and
// every inbound port forwarded to the host) or symmetric (a random public port for every new
// destination, and only replies let in). A node lives in a namespace when its sockets were
// made there: NetnsScope switches the calling thread for the node's construction only.
//
// Addresses, with S = 100 + pid % 100 so that two runs at once do not collide:
//   root <-> wan          10.S.0.1/24 <-> 10.S.0.2/24 (root routes 10.S.0.0/16 via the wan)
//   wan  <-> site k NAT   10.S.(10+k).1/24 <-> 10.S.(10+k).2/24 (the site's public address)
//   NAT  <-> site k host  10.S.(100+k).1/24 <-> 10.S.(100+k).2/24
// Namespaces are named "vyxnat-<pid>-..."; the destructor removes them (and with them every
// veth and route), and a new lab first removes those of runs whose process is gone.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport/address.h"

namespace vyx::mesh::node::testing {

enum class NatKind { kFullCone, kSymmetric };

class NetnsLab {
 public:
  struct Site {
    std::string router;  // namespace names
    std::string host;
    NatKind kind;
    std::string public_ip;
    std::string host_ip;
    std::string outside_if = {};  // the router's interfaces: to the wide network, to its host
    std::string inside_if = {};
  };

  // Empty when the lab stands; otherwise why it could not be built (the caller skips).
  std::string error;
  std::vector<Site> sites;

  explicit NetnsLab(const std::vector<NatKind>& kinds) : pid_(::getpid()), s_(100 + pid_ % 100) {
    remove_stale();
    if (::geteuid() != 0) {
      error = "network namespaces and NAT rules need root; running as uid " + std::to_string(::geteuid());
      return;
    }
    if (!run("command -v ip >/dev/null && command -v nft >/dev/null")) {
      error = "the NAT tests need iproute2 (ip) and nftables (nft) installed";
      return;
    }
    const std::string wan = ns("wan");
    const std::string rv = ifname("r"), wv = ifname("w");
    if (!add_ns(wan) || !sh("ip link add " + rv + " type veth peer name " + wv) ||
        !sh("ip link set " + wv + " netns " + wan) || !sh("ip addr add " + net(0, 1) + "/24 dev " + rv) ||
        !sh("ip link set " + rv + " up") || !in(wan, "ip addr add " + net(0, 2) + "/24 dev " + wv) ||
        !in(wan, "ip link set " + wv + " up") || !in(wan, "sysctl -qw net.ipv4.ip_forward=1") ||
        !sh("ip route add 10." + std::to_string(s_) + ".0.0/16 via " + net(0, 2))) {
      if (error.empty()) error = "the kernel refused a namespace or veth pair: " + last_;
      return;
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (!add_site(static_cast<int>(i) + 1, kinds[i])) {
        error = "the kernel refused a NAT site: " + last_;
        return;
      }
    }
  }

  ~NetnsLab() {
    for (const auto& name : made_) run("ip netns del " + name + " 2>/dev/null");
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  std::string root_ip() const { return net(0, 1); }

  // The site's router forgets its mappings: nothing crosses it for `outage` (dropped as it
  // arrives on either side, before the connection tracking sees it) while its UDP mappings time
  // out after a second, as a router's do when a path is quiet or the router restarts. The next
  // packet from the host gets a new mapping (a random port behind a symmetric NAT). The short
  // time-out has to be taken by a packet of the mapping first: the host must be sending.
  bool forget_mappings(const Site& s, std::chrono::milliseconds outage) {
    const auto drop_from = [&](const std::string& chain, const std::string& dev) {
      return in(s.router, "nft add chain netdev vyxcut " + chain + " '{ type filter hook ingress device \"" + dev +
                              "\" priority 0; policy drop; }'");
    };
    if (!in(s.router, "sysctl -qw net.netfilter.nf_conntrack_udp_timeout=1") ||
        !in(s.router, "sysctl -qw net.netfilter.nf_conntrack_udp_timeout_stream=1")) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the host's traffic takes the short time-out
    if (!in(s.router, "nft add table netdev vyxcut") || !drop_from("out", s.outside_if) || !drop_from("in", s.inside_if)) {
      return false;
    }
    std::this_thread::sleep_for(outage);
    return in(s.router, "nft delete table netdev vyxcut") &&
           in(s.router, "sysctl -qw net.netfilter.nf_conntrack_udp_timeout=600") &&
           in(s.router, "sysctl -qw net.netfilter.nf_conntrack_udp_timeout_stream=600");
  }

 private:
  std::string ns(const std::string& what) const { return "vyxnat-" + std::to_string(pid_) + "-" + what; }
  std::string ifname(const std::string& what) const { return "vx" + std::to_string(pid_ % 100000) + what; }
  std::string net(int third, int fourth) const {
    return "10." + std::to_string(s_) + "." + std::to_string(third) + "." + std::to_string(fourth);
  }

  static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  bool sh(const std::string& cmd) {
    const std::string full = cmd + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) return false;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = ::pclose(p);
    if (rc != 0) last_ = cmd + ": " + out;
    return rc == 0;
  }
  bool in(const std::string& name, const std::string& cmd) { return sh("ip netns exec " + name + " " + cmd); }
  bool add_ns(const std::string& name) {
    if (!sh("ip netns add " + name)) return false;
    made_.push_back(name);
    return in(name, "ip link set lo up");
  }

  bool add_site(int k, NatKind kind) {
    Site s{ns("nat" + std::to_string(k)), ns("host" + std::to_string(k)), kind, net(10 + k, 2), net(100 + k, 2)};
    const std::string wan = ns("wan");
    const std::string pub_w = ifname("p" + std::to_string(k)), pub_n = ifname("q" + std::to_string(k));
    const std::string in_n = ifname("i" + std::to_string(k)), in_h = ifname("h" + std::to_string(k));
    const bool ok =
        add_ns(s.router) && add_ns(s.host) &&
        // wan <-> router
        sh("ip link add " + pub_w + " type veth peer name " + pub_n) && sh("ip link set " + pub_w + " netns " + wan) &&
        sh("ip link set " + pub_n + " netns " + s.router) &&
        in(wan, "ip addr add " + net(10 + k, 1) + "/24 dev " + pub_w) && in(wan, "ip link set " + pub_w + " up") &&
        in(s.router, "ip addr add " + s.public_ip + "/24 dev " + pub_n) && in(s.router, "ip link set " + pub_n + " up") &&
        in(s.router, "ip route add default via " + net(10 + k, 1)) &&
        in(s.router, "sysctl -qw net.ipv4.ip_forward=1") &&
        // router <-> host
        sh("ip link add " + in_n + " type veth peer name " + in_h) && sh("ip link set " + in_n + " netns " + s.router) &&
        sh("ip link set " + in_h + " netns " + s.host) &&
        in(s.router, "ip addr add " + net(100 + k, 1) + "/24 dev " + in_n) && in(s.router, "ip link set " + in_n + " up") &&
        in(s.host, "ip addr add " + s.host_ip + "/24 dev " + in_h) && in(s.host, "ip link set " + in_h + " up") &&
        in(s.host, "ip route add default via " + net(100 + k, 1)) && nat_rules(s, pub_n);
    s.outside_if = pub_n;
    s.inside_if = in_n;
    if (ok) sites.push_back(std::move(s));
    return ok;
  }

  bool nat_rules(const Site& s, const std::string& pub) {
    std::string rules = "table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n  oifname \"" + pub +
                        "\" masquerade" + (s.kind == NatKind::kSymmetric ? " random" : "") + "\n }\n";
    if (s.kind == NatKind::kFullCone) {
      rules += " chain pre {\n  type nat hook prerouting priority -100;\n  iifname \"" + pub +
               "\" udp dport 1024-65535 dnat to " + s.host_ip + "\n }\n";
    }
    rules += "}\n";
    const std::string file = "/tmp/" + s.router + ".nft";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      std::fputs(rules.c_str(), f);
      std::fclose(f);
    }
    const bool ok = in(s.router, "nft -f " + file);
    std::remove(file.c_str());
    // Mappings last ten minutes without traffic (the kernel's default is 30 s, two minutes once
    // replied to): the nodes send no heartbeats yet to keep them open.
    if (ok) {
      (void)in(s.router, "sysctl -qw net.netfilter.nf_conntrack_udp_timeout=600");
      (void)in(s.router, "sysctl -qw net.netfilter.nf_conntrack_udp_timeout_stream=600");
    }
    return ok;
  }

  // Namespaces of earlier runs whose process has gone (a crash, a kill).
  static void remove_stale() {
    const std::filesystem::path dir = "/run/netns";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("vyxnat-", 0) != 0) continue;
      const long pid = std::atol(name.c_str() + 7);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0) run("ip netns del " + name + " 2>/dev/null");
    }
  }

  pid_t pid_;
  int s_;
  std::string last_;
  std::vector<std::string> made_;
};

// Moves the calling thread into a network namespace until the end of the scope. Sockets made
// meanwhile belong to that namespace for their whole life.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~NetnsScope() {
    if (home_ >= 0) {
      if (ok_) (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

}  // namespace vyx::mesh::node::testing
