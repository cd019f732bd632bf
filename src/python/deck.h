// What the Deck binding files share: the console a surface object holds, the DeckSdkError
// envelope, the borrow flag, the blocking wait on a console's runtime, the conversions between
// Python values and the console core's types, and the class types each file defines.
//
// Every function here runs with the interpreter lock held unless it says otherwise; those that
// report failure with nullptr or nullopt leave the Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "python/binding.h"
#include "python/blocking.h"
#include "supervisor/deck.h"
#include "supervisor/deck_stream.h"
#include "supervisor/deck_supervisor.h"

namespace vyx::python::deck {

namespace zv = vyx::supervisor;

// The console core and the runtime its synchronous objects block on; every surface object
// holds both, so it stays usable however long the client object lives.
struct Console {
  std::shared_ptr<const zv::DeckClient> core;
  std::shared_ptr<rt::GuardedRuntime> runtime;
};

// --- errors --------------------------------------------------------------------------------

// DeckSdkError "<<deck-sdk-kind:KIND>>MSG" with the attributes kind and message, set as the
// pending exception; returns nullptr.
std::nullptr_t deck_err(std::string_view kind, std::string_view message);
std::nullptr_t deck_err(const zv::DeckError& e);
// ZiveVoSdkError "<<zivevo-sdk-kind:KIND>>MSG", the same way.
std::nullptr_t zivevo_err(std::string_view kind, std::string_view message);
// A conversion's failure as "<type>: <message>", the text the envelope messages end in.
std::string conversion_text(const ConversionError& e);

// --- borrowing -----------------------------------------------------------------------------

// The borrow flag of one object; touched only with the interpreter lock held.
struct BorrowFlag {
  int shared = 0;
  bool exclusive = false;
};

// Holds a borrow while it lives; `ok()` false (with RuntimeError set) when it was refused:
// "Already mutably borrowed" for a shared borrow during an exclusive one, "Already borrowed"
// for an exclusive borrow during any other.
class Borrow {
 public:
  enum class Mode : std::uint8_t { Shared, Exclusive };
  Borrow(BorrowFlag& flag, Mode mode);
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
  Mode mode_;
};

// --- blocking ----------------------------------------------------------------------------

// True (with RuntimeError set) on a thread that runs runtime work, where a blocking call
// cannot wait; a service handler's thread may (blocking_allowed_here).
bool refuse_blocking();

// Runs `op` to completion on the calling thread inside `runtime`, with the interpreter lock
// released. nullopt with the error set when the thread may not block or the runtime stopped
// the operation.
template <class T>
std::optional<T> block(const std::shared_ptr<rt::GuardedRuntime>& runtime, rt::awaitable<T> op) {
  if (refuse_blocking()) return std::nullopt;
  std::string failure;
  auto out = wait_released(runtime->handle(), std::move(op), BlockingDrive::kHere, failure, nullptr);
  if (!out && !PyErr_Occurred()) raise(PyExc_RuntimeError, "deck: the client's runtime stopped the call: " + failure);
  return out;
}

// How long a blocking wait runs before it looks at the interpreter's signals again.
inline constexpr std::chrono::milliseconds kSignalCheck{100};

// --- conversions -----------------------------------------------------------------------------

// The value under `key` (borrowed): nullptr when absent, or with `failed` set when the lookup
// itself raised (the error stays pending).
PyObject* dict_lookup(PyObject* dict, const char* key, bool& failed);
// The Deck configuration dict (None: the defaults); DeckSdkError "invalid_config".
std::optional<zv::DeckClientConfig> config_from_dict(PyObject* dict);
// The supervisor configuration dict of a standalone client (None: the defaults);
// ZiveVoSdkError "invalid_config".
std::optional<zv::ZiveVoConfig> zivevo_config_from_dict(PyObject* dict);
std::optional<zv::AvoidScope> parse_avoid_scope(PyObject* dict);
std::optional<zv::OperatorSignature> operator_signature_from_dict(PyObject* dict);
// A sequence (not a str) of dicts, each converted; `param` names the argument in a TypeError.
std::optional<std::vector<zv::OperatorSignature>> signatures_arg(PyObject* o, std::string_view param);
// The sequence as borrowed dicts, without converting them.
std::optional<std::vector<PyObject*>> dict_list_arg(PyObject* o, std::string_view param, Ref& keep);

Ref chain_commit_to_dict(const zv::ChainCommit& c);
Ref status_summary_to_dict(const zv::StatusSummary& s);
Ref log_record_to_dict(const zv::LogRecord& r);
Ref failure_record_to_dict(const zv::FailureRecord& r);
Ref snapshot_to_json(const zv::ZiveVoSnapshot& s);
Ref audit_record_to_json(const zv::AdminAuditRecord& r);
Ref blast_radius_to_json(const zv::BlastRadius& b);
Ref signature_dict(std::uint64_t operator_id, ByteView signature);
Ref new_bytes(ByteView b);

// The event kind of each admin verb, by AdminEvent index 0 to 8.
const char* admin_event_kind(const zv::AdminEvent& e);

// The key pair of a 32-byte seed argument: TypeError unless bytes, then DeckSdkError
// "invalid_argument" with `length_message` followed by the length. The seed's copy is wiped.
std::shared_ptr<const mesh::identity::EntityKeypair> keypair_from_seed(PyObject* o, std::string_view param,
                                                                       std::string_view length_message);

// --- classes -------------------------------------------------------------------------------

// deck.cpp
PyTypeObject* deck_client_type();
PyTypeObject* admin_commands_type();
// The console of a DeckClient object (and its borrow flag); nullptr with TypeError naming
// `param` otherwise.
const Console* deck_client_console(PyObject* o, std::string_view param, BorrowFlag** flag = nullptr);

// One admin verb: its method name, its AdminEvent index and its docstring (text signature
// first).
struct AdminVerb {
  const char* name;
  std::size_t index;
  const char* doc;
};
// In the order the classes list them: drain, enter_maintenance, exit_maintenance, cordon,
// uncordon, drop_replicas, invalidate_placement, restart_all_daemons, clear_avoid_list.
extern const AdminVerb kAdminVerbs[9];
// The verb's arguments as its command; nullopt with the binding's error set.
// `owner` names the class in argument errors.
std::optional<zv::AdminEvent> admin_event_from_args(const AdminVerb& verb, const char* owner, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames);

// A standalone console: the checks of (operator_seed, zivevo_config, deck_config) in argument
// order, then its private runtime and supervisor. Nothing is started when a check fails.
struct StandaloneParts {
  Console console;
  zv::StandaloneSupervisor supervisor;
};
std::optional<StandaloneParts> start_standalone(PyObject* const* args, std::string_view seed_param);
// Shuts the supervisor down on the calling thread inside `runtime`; the error's debug text
// when it failed. Without the interpreter lock, off runtime threads.
std::optional<std::string> stop_supervisor(const std::shared_ptr<rt::GuardedRuntime>& runtime,
                                           zv::StandaloneSupervisor supervisor);

// deck_ice.cpp
// One ICE verb: its method name, its IceActionProposal index and its docstring.
struct IceVerb {
  const char* name;
  std::size_t index;
  const char* doc;
};
// freeze_cluster, thaw_cluster, flush_avoid_lists, force_evict_replica, force_restart_daemon,
// force_cutover, kill_migration.
extern const IceVerb kIceVerbs[7];
// The verb's arguments as its action; `owner` names the class in argument errors.
std::optional<zv::IceActionProposal> ice_action_from_args(const IceVerb& verb, const char* owner, PyObject* const* args,
                                                          Py_ssize_t nargs, PyObject* kwnames);
PyTypeObject* ice_commands_type();
PyTypeObject* ice_proposal_type();
PyTypeObject* simulated_ice_proposal_type();
Ref new_ice_commands(Console c);
// The signing payload of a SimulatedIceProposal; nullopt with TypeError (not one) or
// "already_committed" set.
std::optional<Bytes> simulated_signing_payload(PyObject* o, std::string_view param);

// deck_streams.cpp
PyTypeObject* snapshot_stream_type();
PyTypeObject* status_summary_stream_type();
PyTypeObject* log_stream_type();
PyTypeObject* failure_stream_type();
PyTypeObject* audit_query_type();
PyTypeObject* audit_stream_type();
Ref new_snapshot_stream(const Console& c);
Ref new_status_summary_stream(const Console& c);
Ref new_log_stream(const Console& c, zv::LogFilter filter, std::uint64_t since);
Ref new_failure_stream(const Console& c, std::uint64_t since);
Ref new_audit_query(Console c);
// The core stream of a synchronous snapshot (summary) stream, taken out: the synchronous
// stream is closed from then on. nullopt with TypeError naming `param`, a refused borrow or
// "stream_closed" set. `runtime` receives the stream's runtime.
std::optional<zv::SnapshotStream> take_snapshot_stream(PyObject* o, std::string_view param,
                                                       std::shared_ptr<rt::GuardedRuntime>& runtime);
std::optional<zv::StatusSummaryStream> take_status_summary_stream(PyObject* o, std::string_view param,
                                                                  std::shared_ptr<rt::GuardedRuntime>& runtime);
// subscribe_logs's filter dict (None: every record), with its start sequence.
struct LogSubscription {
  zv::LogFilter filter;
  std::uint64_t since = 0;
};
std::optional<LogSubscription> log_filter_from_dict(PyObject* dict);

// deck_operators.cpp
PyTypeObject* operator_identity_type();
PyTypeObject* operator_registry_type();
PyTypeObject* admin_verifier_type();
Ref new_operator_identity(std::shared_ptr<const mesh::identity::EntityKeypair> key);
// The key pair of an OperatorIdentity; nullptr with TypeError naming `param` otherwise.
const std::shared_ptr<const mesh::identity::EntityKeypair>* operator_identity_key(PyObject* o, std::string_view param);

// deck_async.cpp
PyTypeObject* async_deck_client_type();
PyTypeObject* async_admin_commands_type();
PyTypeObject* async_ice_commands_type();
PyTypeObject* async_ice_proposal_type();
PyTypeObject* async_simulated_ice_proposal_type();
PyTypeObject* async_snapshot_stream_type();
PyTypeObject* async_status_summary_stream_type();


}  // namespace vyx::python::deck
