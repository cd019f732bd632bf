// The calls a node serves, ended by the node that made them. When the failure detector
// declares a caller failed, or a new process of its identity connects, no CANCEL of that
// caller will come: every serving state machine ends the caller's calls in flight as its
// CANCEL would have (the token fires, the request stream ends, the response window closes),
// so a handler reading its request stream or sending to a caller gone learns it instead of
// waiting for ever.
//
// When the serving node itself shuts down, every call in flight is ended the same way and its
// caller is answered at once with an error, before the node stops sending: a caller learns
// that the server went away instead of waiting out its deadline for an answer that cannot
// come. That answer is the call's only one: the handler, ending as its token fires (marked as
// fired by the shutdown), answers nothing.
#pragma once

#include "core/rt/join_handle.h"
#include "mesh/rpc/codec.h"
#include "mesh/rpc/handler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vyx::mesh::rpc {

// Ends one state machine's calls from `node`; false once that state machine and its last
// call have gone (the entry is then dropped).
using CallerGone = std::function<bool(std::uint64_t node)>;

// Ends every call of one state machine in flight, as CANCELs from their callers would, and
// gives their keys; none once that state machine and its last call have gone. From then on the
// state machine refuses every REQUEST with kServerGoingText: it raises its going flag before it
// takes the calls out, and a REQUEST looks at the flag once its call is entered, so each call
// is either taken out here or refused.
using AllCallsEnded = std::function<std::optional<std::vector<CallKey>>()>;

// Ends every call of one server in flight and returns the publications of `response` to their
// callers, to be awaited (each may be awaited on its own, at the same time as the others);
// none once that server has gone. Never waits itself. Each publication ends once its caller's
// node has acknowledged the answer (or is gone), or at `until`: the node's resets that follow
// cannot then overtake an answer on a path that reorders datagrams.
using ServerGoing = std::function<std::optional<std::vector<rt::awaitable<void>>>(
    const RpcResponsePayload& response, std::chrono::steady_clock::time_point until)>;

// A server's `ServerGoing`: ends its calls through `end` and has `answers(path, keys, response,
// until)` make their publications. The reply path is held weakly: the table of served calls
// lives as long as the node, and a path holds the node's port.
template <class Path, class Answers>
ServerGoing server_going(AllCallsEnded end, std::weak_ptr<Path> path, Answers answers) {
  return [end = std::move(end), path = std::move(path), answers = std::move(answers)](
             const RpcResponsePayload& response,
             std::chrono::steady_clock::time_point until) -> std::optional<std::vector<rt::awaitable<void>>> {
    auto replies = path.lock();
    if (!replies) return std::nullopt;
    auto keys = end();
    if (!keys) return std::nullopt;
    return answers(std::move(replies), std::move(*keys), response, until);
  };
}

// The body of the answer of a call whose server shut down under it.
inline constexpr std::string_view kServerShutDownText = "server shut down during handler execution";
// The body of the refusal of a REQUEST that reaches a server once its shutdown has ended its
// calls: status 4, as for a service at its limit of calls, since the handler never ran and the
// call may go elsewhere or come again.
inline constexpr std::string_view kServerGoingText = "server shutting down: request refused before its handler ran";
// The body of the refusal of a REQUEST for a service its server has closed (the same status,
// for the same reasons).
inline constexpr std::string_view kServiceClosedText = "service closed: request refused before its handler ran";

class ServedCalls {
 public:
  void add(CallerGone ender, ServerGoing going = {}) {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{std::move(ender), std::move(going)});
  }
  // Runs under the lock: an ender only cancels tokens and drops table entries, and waits for
  // nothing.
  void end_calls_of(std::uint64_t node) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return !e.caller_gone(node); });
  }
  // Ends every call in flight of every server and returns the publications of their answers,
  // each done by `until` (see ServerGoing).
  std::vector<rt::awaitable<void>> end_all_calls(const RpcResponsePayload& response,
                                                 std::chrono::steady_clock::time_point until) {
    std::vector<rt::awaitable<void>> out;
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) {
      if (!e.going) return false;
      auto answers = e.going(response, until);
      if (!answers) return true;
      for (auto& a : *answers) out.push_back(std::move(a));
      return false;
    });
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    CallerGone caller_gone;
    ServerGoing going;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace vyx::mesh::rpc
