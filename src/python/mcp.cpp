/*
 * Lets Python async functions serve as MCP tools of a mesh node, and gives Python two helpers that
 * lower a tool entry to JSON and label a server's credential exposure. publish_tools reads its
 * arguments, and publish_tools_configured parses the schemas, blocks until the publisher has
 * finished and boxes the result in a handle. A call then reaches PyToolInvoker, which posts a
 * ToolCall to the dispatcher loop or, when the loop does not take it, dispatches the coroutine
 * itself; on both paths tool_outcome turns what the handler gave into a result. The handle's state
 * is a PublicationSlot under its own mutex: withdraw, stop and deallocation first move the
 * contents out under that mutex and tear them down after letting it go.
 */
#include "python/mcp.h"

#include <boost/json.hpp>

#include <mutex>

#include "core/json_reader.h"
#include "core/rt/oneshot.h"
#include "core/json_text.h"
#include "mcp/model.h"
#include "mcp/publish.h"
#include "mesh/node/mesh_node.h"
#include "python/a2a.h"
#include "python/mesh_handle.h"
#include "python/rpc_handlers.h"

namespace vyx::python::mcp_py {

namespace json = core::json;

inline namespace mcp_local {
namespace {

// The error for a handler whose return value result_of cannot read. Unlike the other failures it
// goes out without the tool's name.
constexpr std::string_view kShapeText = "local tool handler must return a str or a (str, bool) tuple";

// Starts the failure texts that name the tool: for a tool called add it gives "local tool `add`:
// ".
std::string tool_prefix(std::string_view name) { return "local tool `" + std::string(name) + "`: "; }

// The pending exception's text ("<type>: <str>"); cleared.
std::string mcp_pending_text() {
  // PyErr_Fetch clears the error indicator and hands over three owned references, which the Refs
  // below release on return. A fetched value may be null or a bare argument instead of an
  // exception object, so it is normalised before its text is read. The interpreter lock must be
  // held.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  return rpc::handler_exception_text(v.get());
}

// The tool result of a callback's return value, or nothing for the wrong shape.
std::optional<mcp::CallToolResult> result_of(PyObject* value) {
  // A str that to_str cannot convert counts as the wrong shape. Its exception is cleared because
  // the caller reports the failure through the tool's result, and a pending exception would
  // disturb the next Python call on this thread.
  auto text_of = [](PyObject* o) -> std::optional<std::string> {
    if (!PyUnicode_Check(o)) return std::nullopt;
    auto s = to_str(o);
    if (!s) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(*s);
  };
  // A tuple of any other length falls through to text_of, which refuses it as not being a str:
  // ("a", True, 1) gives nothing.
  if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 2) {
    auto text = text_of(PyTuple_GET_ITEM(value, 0));
    PyObject* flag = PyTuple_GET_ITEM(value, 1);
    if (!text) return std::nullopt;
    bool is_error = false;
    // The flag may be a bool or an int: ("no", True) and ("no", 1) are tool errors, ("yes", 0) is
    // a success, and ("yes", None) or ("yes", "0") is the wrong shape.
    if (PyBool_Check(flag)) {
      is_error = flag == Py_True;
    } else if (PyLong_Check(flag)) {
      const int truth = PyObject_IsTrue(flag);
      // PyLong_Check also accepts subclasses of int, whose own __bool__ may raise; the value is
      // then refused and the exception dropped.
      if (truth < 0) {
        PyErr_Clear();
        return std::nullopt;
      }
      is_error = truth != 0;
    } else {
      return std::nullopt;
    }
    // A tool-level error is still a result with text, so it is built like a success and only the
    // flag differs. Failures of the handler itself travel as McpError instead.
    auto r = mcp::CallToolResult::text_ok(*text);
    r.is_error = is_error;
    return r;
  }
  if (auto text = text_of(value)) return mcp::CallToolResult::text_ok(*text);
  return std::nullopt;
}

}  // namespace
}  // namespace mcp_local

inline namespace mcp_local {
namespace {

using mcp::ToolOutcome;

// The error call_tool answers with when, for instance, with_gil reports that it could not run its
// body.
std::string finalising_text(std::string_view name) {
  return tool_prefix(name) + "handler raised: the interpreter is finalising";
}

// The outcome of the handler's coroutine as the tool's result (the interpreter lock held).
ToolOutcome tool_outcome(std::string_view name, const rpc::CoroOutcome& outcome) {
  // One field serves both cases: when ok is false, value is the exception, otherwise it is what
  // the coroutine returned.
  if (!outcome.ok) {
    return std::unexpected(
        mcp::McpError::closed(tool_prefix(name) + "handler raised: " + rpc::handler_exception_text(outcome.value.get())));
  }
  if (auto result = result_of(outcome.value.get())) return std::move(*result);
  return std::unexpected(mcp::McpError::closed(std::string(kShapeText)));
}

// One tool call made wholly on the dispatcher loop; its outcome goes to `done` from the loop's
// thread, with the interpreter lock let go of meanwhile.
class ToolCall final : public rpc::LoopJob {
 public:
  // The job takes ownership of the name, the arguments and the callback, because it runs on the
  // loop's thread, possibly after start_tool has returned.
  ToolCall(rpc::SharedRef callback, std::string name, std::string args_json, mcp::ToolDone done)
      : callback_(std::move(callback)), name_(std::move(name)), args_json_(std::move(args_json)), done_(std::move(done)) {}

  // Calls the handler with (name, args_json) and passes on what the call returned without checking
  // that it is a coroutine. When the call raises, the empty Ref goes back with the Python
  // exception still pending.
  Ref coroutine() override {
    Ref n = new_str(name_), a = new_str(args_json_);
    Ref call_args = n && a ? Ref::steal(PyTuple_Pack(2, n.get(), a.get())) : Ref();
    return call_args ? Ref::steal(PyObject_Call(callback_.get(), call_args.get(), nullptr)) : Ref();
  }
  // The wording tells the two kinds of failure apart: "invoking the handler failed" when no
  // coroutine could be started, "handler raised" in tool_outcome when a started one ended with an
  // exception.
  void refused(PyObject* exc) override {
    deliver(std::unexpected(
        mcp::McpError::closed(tool_prefix(name_) + "invoking the handler failed: " + rpc::handler_exception_text(exc))));
  }
  void finished(rpc::CoroOutcome outcome) override {
    auto out = tool_outcome(name_, outcome);
    // The handler's return value or exception is dropped here, while the interpreter lock is still
    // held, because deliver lets go of the lock before it answers.
    outcome.value = rpc::SharedRef();
    deliver(std::move(out));
  }

 private:
  // The lock is held on entry; the answer leaves without it, so that the thread waiting for
  // the answer may take it at once.
  void deliver(ToolOutcome out) {
    // Swapping the callback out under mu_ gives the call at most one answer: a second deliver
    // finds done_ empty and returns. The callback runs after mu_ is released, so whatever it does
    // cannot block on this mutex.
    mcp::ToolDone done;
    {
      std::lock_guard lock(mu_);
      done.swap(done_);
    }
    if (!done) return;
    Py_BEGIN_ALLOW_THREADS
    done(std::move(out));
    // What the callback captured, such as call_tool's sender, is also let go before the
    // interpreter lock is taken back.
    done = nullptr;
    Py_END_ALLOW_THREADS
  }

  rpc::SharedRef callback_;
  std::string name_;
  std::string args_json_;
  std::mutex mu_;
  mcp::ToolDone done_;  // under mu_ until the outcome is given
};

// Abandons the job unless the call has its answer: a call dropped while it waits cancels the
// handler's task.
struct AbandonUnanswered {
  std::shared_ptr<rpc::LoopJob> job;
  // Set as soon as the wait returns, with or without a value. It stays false when the wait ends by
  // an exception or the coroutine is destroyed while suspended there, and only then does the
  // destructor abandon the job.
  bool answered = false;
  ~AbandonUnanswered() {
    if (!answered) job->abandon();
  }
};

// Arguments that cannot be written as JSON do not fail the call: the handler then receives "{}".
std::string arguments_text(const boost::json::value& arguments) {
  auto text = mcp::write_sorted_json(arguments);
  return text ? std::move(*text) : std::string("{}");
}

}  // namespace
}  // namespace mcp_local

// True means that the loop has taken the job and that `done` will be called from there; false
// means that it was not taken, and no cancellation hook is registered.
bool PyToolInvoker::start_tool(const std::string& name, const boost::json::value& arguments, mcp::ToolDone done,
                               const mesh::rpc::RpcCancellationToken& cancel) {
  // The handler is called, its coroutine run and its outcome read on the dispatcher loop's
  // thread, which then answers: this thread takes the interpreter lock for none of it.
  auto job = std::make_shared<ToolCall>(callback_, name, arguments_text(arguments), std::move(done));
  if (!rpc::post_loop_job(job)) return false;
  // A caller that cancels, or is declared failed, has the handler's task cancelled on the
  // loop (CancelledError where it awaits); the call is then answered as cancelled. The hook
  // holds the job only while it runs.
  cancel.on_cancel([weak = std::weak_ptr<rpc::LoopJob>(job)] {
    // Once nothing else holds the job, lock() gives null and a late cancellation does nothing.
    if (auto running = weak.lock()) rpc::cancel_loop_job(running);
  });
  return true;
}

// Tries the loop first and falls back to dispatching the coroutine from this side, so that a call
// also works before the loop is running. The name and the arguments are taken by value because the
// coroutine's frame must own them across its suspensions.
rt::awaitable<std::expected<mcp::CallToolResult, mcp::McpError>> PyToolInvoker::call_tool(std::string name,
                                                                                          boost::json::value arguments) {
  // Made outside the block and copied into the job, not moved, because the fallback below needs
  // the same text if the job is not taken.
  std::string args_json = arguments_text(arguments);
  {
    // As start_tool, the answer coming back on a one-shot channel.
    auto [tx, rx] = rt::oneshot<ToolOutcome>();
    // Shared ownership lets the lambda that captures the sender be copied, even though the sender
    // itself is moved into place.
    auto sender = std::make_shared<rt::OneshotSender<ToolOutcome>>(std::move(tx));
    auto job = std::make_shared<ToolCall>(callback_, name, args_json, [sender](ToolOutcome out) {
      (void)sender->send(std::move(out));  // refused when the caller no longer waits
    });
    if (rpc::post_loop_job(job)) {
      // Created only after the job has been accepted, so a refused job is not abandoned and the
      // code goes on to the fallback.
      AbandonUnanswered guard{job};
      auto got = co_await rx.recv();
      guard.answered = true;
      if (!got) co_return std::unexpected(mcp::McpError::closed(finalising_text(name)));
      co_return std::move(*got);
    }
  }
  // The loop is not serving yet (the first call starts it) or no longer: the coroutine is
  // made here and handed to it.
  std::optional<rpc::CoroResult> pending;
  // The lambda under the interpreter lock cannot co_return for the coroutine, so it leaves its
  // failure text here. Afterwards there are three cases: ran is false, failed is set, or pending
  // holds the dispatched coroutine.
  std::optional<std::string> failed;
  const bool ran = rpc::with_gil([&] {
    Ref n = new_str(name), a = new_str(args_json);
    Ref call_args = n && a ? Ref::steal(PyTuple_Pack(2, n.get(), a.get())) : Ref();
    Ref coro = call_args ? Ref::steal(PyObject_Call(callback_.get(), call_args.get(), nullptr)) : Ref();
    if (!coro) {
      // The exception must be fetched inside the lambda, while the lock is held and before any
      // other Python call. A failed dispatch differs: it hands its exception back in the error
      // value, so there is nothing pending to fetch.
      failed = tool_prefix(name) + "invoking the handler failed: " + mcp_pending_text();
      return;
    }
    auto dispatched = rpc::dispatch_handler_coro(std::move(coro));
    if (!dispatched) {
      failed = tool_prefix(name) + "invoking the handler failed: " + rpc::handler_exception_text(dispatched.error().get());
      return;
    }
    pending.emplace(std::move(*dispatched));
  });
  if (!ran) co_return std::unexpected(mcp::McpError::closed(finalising_text(name)));
  if (failed) co_return std::unexpected(mcp::McpError::closed(std::move(*failed)));
  // Dropping `pending` unfinished (the call abandoned) cancels the coroutine on its loop.
  auto waiting = pending->wait();
  // The wait holds no interpreter lock, as the with_gil body has ended; the loop's thread needs
  // that lock to run the coroutine.
  rpc::CoroOutcome outcome = co_await std::move(waiting);
  // The outcome is in hand, so dropping the dispatch now has no coroutine left to cancel.
  pending.reset();
  // Starts out as the finalising error and is replaced only if the body below runs, which is why
  // with_gil's return value needs no check.
  std::expected<mcp::CallToolResult, mcp::McpError> out = std::unexpected(mcp::McpError::closed(finalising_text(name)));
  rpc::with_gil([&] {
    out = tool_outcome(name, outcome);
    // Cleared under the lock, since the outcome object itself is destroyed after with_gil has
    // released it.
    outcome.value = rpc::SharedRef();
  });
  co_return out;
}

// ---- LocalPublicationHandle ----

inline namespace mcp_local {
namespace {

// The state behind a Python handle. A null publication means "not serving", and once it has been
// taken it is not put back. The slot is held by shared_ptr because a mutex cannot be moved into
// the Python object's box.
struct PublicationSlot {
  std::mutex mu;
  std::unique_ptr<mcp::LocalPublicationHandle> publication;
  std::shared_ptr<void> while_serving;  // under mu; goes with the publication
  std::vector<rpc::CoroutineServing> coroutines;  // under mu: the tools' services, whose calls are coroutines
  // Set before the slot is boxed and not changed afterwards, so withdraw reads it without mu.
  std::shared_ptr<rt::GuardedRuntime> runtime;
};
using PublicationData = std::shared_ptr<PublicationSlot>;

// The publication, and what is kept while it serves; the caller drops the second after the first.
struct Taken {
  std::unique_ptr<mcp::LocalPublicationHandle> publication;
  std::shared_ptr<void> while_serving;
  std::vector<rpc::CoroutineServing> coroutines;
  explicit operator bool() const noexcept { return publication != nullptr; }
  // The order matters: the publication goes first, so that what must last while it serves outlives
  // it. The implicit destructor would do the reverse, as members are destroyed from the last
  // declared to the first, so callers holding a publication call reset explicitly.
  void reset() {
    publication.reset();
    while_serving.reset();
    coroutines.clear();
  }
};

// Moving the unique_ptr leaves null in the slot, so of several concurrent calls to stop or
// withdraw only one gets the publication. The others receive an empty Taken and do nothing.
Taken take_publication(PublicationSlot& slot) {
  // The lock starts deferred so that lock_without_gil can do the waiting: a thread queued for mu
  // then does not keep other Python threads from running.
  std::unique_lock lock(slot.mu, std::defer_lock);
  lock_without_gil(lock);
  return Taken{std::move(slot.publication), std::move(slot.while_serving), std::move(slot.coroutines)};
}

// Calls f with the publication, or null when not serving, while mu is held. The pointer is valid
// only during f, so f must return values, not references into the publication.
template <class F>
auto read_slot(PublicationSlot& slot, F&& f) {
  std::unique_lock lock(slot.mu, std::defer_lock);
  lock_without_gil(lock);
  return f(slot.publication.get());
}

// PyList_SET_ITEM takes over the reference, hence release(). If a string cannot be made, the
// half-filled list is freed by its Ref; list deallocation accepts slots that are still null.
Ref str_list_of(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    Ref s = new_str(items[i]);
    if (!s) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

// Dropping the last reference to the handle stops the tools as stop() does. The services are taken
// down before the box is destroyed, and with the interpreter lock released, so that Python threads
// can run meanwhile.
void publication_dealloc(PyObject* self) {
  auto gone = take_publication(*unbox<PublicationData>(self));
  if (gone) without_gil([&] { gone.reset(); });
  dealloc_boxed<PublicationData>(self);
}

PyObject* publication_stop(PyObject* self, PyObject*) {
  auto gone = take_publication(*unbox<PublicationData>(self));
  if (gone) without_gil([&] { gone.reset(); });
  Py_RETURN_NONE;
}

PyObject* publication_withdraw(PyObject* self, PyObject*) {
  auto& slot = *unbox<PublicationData>(self);
  if (rpc::blocking_refused()) return nullptr;  // the publication stays for a call that can wait
  auto gone = take_publication(slot);
  if (!gone) Py_RETURN_NONE;
  // withdraw consumes the publication, so a failed re-announcement cannot be retried through this
  // handle: its slot is already empty and `serving` reads False.
  auto done = rpc::blocking_wait(*slot.runtime, mcp::LocalPublicationHandle::withdraw(std::move(gone.publication)));
  // The publication itself went into withdraw; this drops what was kept alongside it, and only
  // after the wait has ended.
  gone.reset();
  // Two layers of failure: an empty `done` means that the wait itself failed, with the Python
  // exception already set, while an error inside it is withdraw's own and is raised below.
  if (!done) return nullptr;
  if (!*done) {
    raise(PyExc_RuntimeError, "withdraw failed: " + done->error().message());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* publication_tools(PyObject* self, void*) {
  // The names are copied out under mu and the Python list is built after it is released, so no
  // Python object is created while the slot is locked.
  auto items = read_slot(*unbox<PublicationData>(self), [](const mcp::LocalPublicationHandle* p) {
    return p ? p->tools() : std::vector<std::string>{};
  });
  return str_list_of(items).release();
}

PyObject* publication_skipped(PyObject* self, void*) {
  auto items = read_slot(*unbox<PublicationData>(self), [](const mcp::LocalPublicationHandle* p) {
    return p ? p->skipped_tools() : std::vector<std::string>{};
  });
  return str_list_of(items).release();
}

PyObject* publication_serving(PyObject* self, void*) {
  const bool serving =
      read_slot(*unbox<PublicationData>(self), [](const mcp::LocalPublicationHandle* p) { return p != nullptr; });
  return PyBool_FromLong(serving ? 1 : 0);
}

PyObject* publication_repr(PyObject* self) {
  // Both values are read under one lock, so the text is consistent even while another thread stops
  // the handle: after a stop it reads "LocalPublicationHandle(serving=false, tools=0)".
  auto [serving, count] = read_slot(*unbox<PublicationData>(self), [](const mcp::LocalPublicationHandle* p) {
    return std::make_pair(p != nullptr, p ? p->tools().size() : std::size_t{0});
  });
  return new_str("LocalPublicationHandle(serving=" + std::string(serving ? "true" : "false") +
                 ", tools=" + std::to_string(count) + ")")
      .release();
}

PyMethodDef g_publication_methods[] = {
    {"withdraw", publication_withdraw, METH_NOARGS,
     "withdraw($self)\n--\n\n"
     "Withdraw the tools: this publication leaves the node's announcement at once (the node\n"
     "re-announces what remains) and its services stop. The handle stops serving whatever\n"
     "the outcome; a failed re-announcement raises RuntimeError 'withdraw failed: ...'.\n"
     "Blocks with the interpreter lock released. On a handle that is not serving it does\n"
     "nothing."},
    {"stop", publication_stop, METH_NOARGS,
     "stop($self)\n--\n\n"
     "Stop the tools' services at once without a new announcement: the node keeps advertising\n"
     "them until its next publication or withdrawal. A second call does nothing."},
    {nullptr, nullptr, 0, nullptr},
};
// The null setters make the attributes read-only; assigning to one raises AttributeError.
PyGetSetDef g_publication_getset[] = {
    {"tools", publication_tools, nullptr,
     const_cast<char*>("The tool ids the tools are served under, sorted; [] when not serving."), nullptr},
    {"skipped_tools", publication_skipped, nullptr,
     const_cast<char*>("Names of entries not published because they are blank; [] when not serving."), nullptr},
    {"serving", publication_serving, nullptr, const_cast<char*>("True until withdraw() or stop()."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_publication_slots[] = {
    {Py_tp_doc, const_cast<char*>("Tools published by VyxMesh.publish_tools; they stay published while this\n"
                                  "handle is held and serving. Not constructible from Python.")},
    {Py_tp_methods, g_publication_methods},
    {Py_tp_getset, g_publication_getset},
    {Py_tp_repr, reinterpret_cast<void*>(publication_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(publication_dealloc)},
    {0, nullptr},
};
// Calling the type from Python raises TypeError, so a handle always comes with a filled box, and
// the methods can unbox it without checking for a missing slot.
PyType_Spec g_publication_spec = {"_vyx.LocalPublicationHandle", sizeof(Boxed<PublicationData>), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_publication_slots};
PyTypeObject* g_publication_type = nullptr;

}  // namespace
}  // namespace mcp_local

PyTypeObject* local_publication_handle_type() { return cached_type(g_publication_type, g_publication_spec); }

// ---- publishing ----

PyObject* publish_tools_configured(std::shared_ptr<mesh::node::MeshNode> node,
                                   std::shared_ptr<rt::GuardedRuntime> runtime, std::vector<ToolEntry> entries,
                                   rpc::SharedRef callback, std::string version, std::optional<std::uint64_t> owner_origin,
                                   bool allow_any_caller, std::map<std::string, std::string> pricing,
                                   std::shared_ptr<mcp::PaymentAdmission> payment_admission,
                                   std::shared_ptr<void> while_serving) {
  // All schemas are parsed before the publisher is called, so a bad schema in the last entry
  // leaves nothing published.
  std::vector<mcp::spec::Tool> tools;
  for (const auto& e : entries) {
    // A member named twice keeps its last value, as the schema's canonical form reads it.
    auto doc = json::Document::parse(e.input_schema, json::ParseOptions{json::DuplicateKeys::LastWins, json::kDefaultMaxNesting});
    // Folds a parse error and a conversion error into one expected, so a single check covers both.
    // As an example of the duplicate rule, {"a":1,"a":2} becomes {"a":2}.
    std::expected<boost::json::value, json::Error> schema =
        doc ? json::to_boost(doc->root()) : std::expected<boost::json::value, json::Error>(std::unexpected(doc.error()));
    if (!schema) {
      raise(PyExc_ValueError, "tool `" + e.name + "`: input_schema is not valid JSON: " + schema.error().to_string());
      return nullptr;
    }
    mcp::spec::Tool t;
    t.name = e.name;
    t.description = e.description;
    t.input_schema = std::move(*schema);
    tools.push_back(std::move(t));
  }
  // The handle's type is obtained before publishing: if it cannot be created, the call fails while
  // no tool is being served yet.
  PyTypeObject* type = local_publication_handle_type();
  if (type == nullptr) return nullptr;
  mcp::LoweringContext ctx;
  ctx.server_version = version.empty() ? "0" : version;
  ctx.substitutability = mcp::Substitutability::ProviderLocal;
  ctx.credential_status = mcp::CredentialStatus::None;
  mcp::WrapConfig config;
  config.server_label = "vyx-publish";
  config.version_label = "0";
  // The two settings exclude each other: owner_scope is left at its default when every caller is
  // allowed. The test below is on the optional, not on its value, so an explicit owner_origin of 0
  // is used as given and only a missing one falls back to this node's own origin.
  if (allow_any_caller) {
    config.allow_any_caller = true;
  } else {
    config.owner_scope = {owner_origin ? *owner_origin : node->identity_origin_hash()};
  }
  config.pricing = std::move(pricing);
  config.payment_admission = std::move(payment_admission);
  auto mesh = std::make_shared<const sdk::Veva>(a2a::mesh_over(node));
  const mcp::ServerPublisher publisher(mesh, mcp::PublisherShared::for_node(node));
  // One invoker serves the whole list; the callback tells the tools apart by the name it receives
  // as its first argument.
  auto invoker = std::make_shared<PyToolInvoker>(std::move(callback));
  auto published = rpc::blocking_wait(*runtime, publisher.publish_tools(std::move(tools), std::move(ctx),
                                                                        std::move(config), std::move(invoker)));
  // As in withdraw, an empty outer value means that the wait failed with a Python exception set,
  // and the inner error is the publisher's.
  if (!published) return nullptr;
  if (!*published) {
    raise(PyExc_RuntimeError, "publish_tools failed: " + published->error().message());
    return nullptr;
  }
  auto slot = std::make_shared<PublicationSlot>();
  slot->publication = std::move(**published);
  slot->while_serving = std::move(while_serving);
  // The ids come from the publication and not from `entries`, because blank names are skipped and
  // a tool is served under its tool id, which need not equal its name.
  for (const std::string& tool : slot->publication->tools()) slot->coroutines.emplace_back(node->node_id(), tool);
  slot->runtime = std::move(runtime);
  return box(type, std::move(slot)).release();
}

std::optional<std::vector<ToolEntry>> read_tool_entries(PyObject* arg, const char* param) {
  const std::string bad = std::string("argument '") + param +
                          "': expected a list of (name: str, description: str | None, input_schema: str) tuples";
  // A str is itself a sequence, so without the first test "abc" would be read as three items.
  // Mappings such as dict fail PySequence_Check.
  if (PyUnicode_Check(arg) || !PySequence_Check(arg)) {
    raise(PyExc_TypeError, bad);
    return std::nullopt;
  }
  // Returns a list or tuple as it is and copies any other sequence into a list; the items read
  // below are borrowed references.
  Ref seq = Ref::steal(PySequence_Fast(arg, "tools"));
  if (!seq) return std::nullopt;
  std::vector<ToolEntry> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
      raise(PyExc_TypeError, bad);
      return std::nullopt;
    }
    auto name = to_str(PyTuple_GET_ITEM(item, 0));
    PyObject* desc = PyTuple_GET_ITEM(item, 1);
    auto schema = to_str(PyTuple_GET_ITEM(item, 2));
    // A name or schema that cannot be read gets the general shape message, while a description
    // that is a str but fails to convert gets to_str's own error, naming the parameter.
    if (!name || !schema || (desc != Py_None && !PyUnicode_Check(desc))) {
      raise(PyExc_TypeError, bad);
      return std::nullopt;
    }
    // The description starts absent and stays so for None, which keeps None distinct from an empty
    // string.
    ToolEntry e{std::string(*name), std::nullopt, std::string(*schema)};
    if (desc != Py_None) {
      auto d = to_str(desc);
      if (!d) {
        raise_named(d.error(), param);
        return std::nullopt;
      }
      e.description = std::string(*d);
    }
    out.push_back(std::move(e));
  }
  return out;
}

inline namespace mcp_local {
namespace {
constexpr const char* kPublishParams[] = {"tools", "callback", "version", "owner_origin", "allow_any_caller"};
// The first 2 parameters are required. The order of the names fixes the indexes into `a`, so a[2]
// to a[4] stay null when left out and the defaults below apply.
constexpr Signature kPublishSignature{"VyxMesh.publish_tools", kPublishParams, 2};
}  // namespace
}  // namespace mcp_local

PyObject* publish_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!bind_arguments(kPublishSignature, args, nargs, kwnames, a)) return nullptr;
  auto entries = read_tool_entries(a[0], "tools");
  if (!entries) return nullptr;
  rpc::SharedRef callback = rpc::SharedRef::borrow(a[1]);
  std::string version;
  if (a[2]) {
    auto v = to_str(a[2]);
    if (!v) {
      raise_named(v.error(), "version");
      return nullptr;
    }
    version = std::string(*v);
  }
  std::optional<std::uint64_t> owner;
  // None is accepted here and means the same as leaving the argument out, namely this node itself.
  if (given(a[3])) {
    auto v = to_int<std::uint64_t>(a[3]);
    if (!v) {
      raise_named(v.error(), "owner_origin");
      return nullptr;
    }
    owner = *v;
  }
  bool any = false;
  if (a[4]) {
    auto v = to_bool(a[4]);
    if (!v) {
      raise_named(v.error(), "allow_any_caller");
      return nullptr;
    }
    any = *v;
  }
  // Looked up after the arguments have been read, so a wrong argument is reported as such even on
  // a mesh that has been shut down.
  auto node = mesh_node_of(self);
  auto runtime = mesh_runtime_of(self);
  if (!node || !runtime) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return nullptr;
  }
  // The empty map and the null are the pricing and the payment admission: tools published by this
  // method carry no prices.
  return publish_tools_configured(std::move(node), std::move(runtime), std::move(*entries), std::move(callback),
                                  std::move(version), owner, any, {}, nullptr);
}

const char* const kPublishToolsDoc =
    "publish_tools($self, tools, callback, version='', owner_origin=None, allow_any_caller=False)\n--\n\n"
    "Offer the host program's own tools to the mesh as MCP-style capabilities.\n"
    "\n"
    "`tools` is a list of (name, description or None, input schema as JSON text) triples.\n"
    "`callback` is an async callable `(tool_name, args_json) -> str | (str, bool)`: each\n"
    "invocation awaits it on the module's asyncio dispatcher loop; a str is the tool's text,\n"
    "a (text, is_error) pair marks a tool-level error. Only the node whose origin hash is\n"
    "`owner_origin` (this node itself when None) may call the tools, or every peer with\n"
    "allow_any_caller=True. `version` is the published server version ('0' when empty).\n"
    "Every publication on this node joins the node's one announcement and describe service.\n"
    "The node must have been started and built with permissive_channels=True. Blocks with\n"
    "the interpreter lock released until the tools are served and announced. Raises\n"
    "ValueError for a schema that is not JSON (nothing is published) and RuntimeError\n"
    "'publish_tools failed: ...' when the tools cannot be published, none of them (for\n"
    "instance a tool whose describe record is past the 4,194,292 bytes one describe reply\n"
    "carries). The returned\n"
    "LocalPublicationHandle keeps them published while it is held.";

// ---- module functions ----

inline namespace mcp_local {
namespace {

constexpr const char* kLowerParams[] = {"tool_json", "server_version", "credential_status", "substitutability"};
constexpr Signature kLowerSignature{"lower_mcp_tool", kLowerParams, 3};

// On failure the exception names the parameter and `out` keeps its old value. Callers chain these
// with ||, so the first bad argument stops the reading and its exception is the one raised.
bool str_param(PyObject* arg, const char* name, std::string& out) {
  auto v = to_str(arg);
  if (!v) {
    raise_named(v.error(), name);
    return false;
  }
  out = std::string(*v);
  return true;
}

PyObject* lower_mcp_tool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!bind_arguments(kLowerSignature, args, nargs, kwnames, a)) return nullptr;
  // Only subst has a default; it is overwritten only when the fourth argument is passed.
  std::string tool_json, version, status, subst = "provider_local";
  if (!str_param(a[0], "tool_json", tool_json) || !str_param(a[1], "server_version", version) ||
      !str_param(a[2], "credential_status", status) || (a[3] && !str_param(a[3], "substitutability", subst))) {
    return nullptr;
  }
  auto tool = mcp::spec::parse_tool(tool_json);
  if (!tool) {
    raise(PyExc_ValueError, "mcp: invalid tools/list entry: " + tool.error().to_string());
    return nullptr;
  }
  auto cs = mcp::credential_status_from_label(status);
  if (!cs) {
    raise(PyExc_ValueError, "mcp: unknown credential_status " + json::debug_quote(status) +
                                " (expected credentialed | external_api | unknown | none)");
    return nullptr;
  }
  auto sub = mcp::substitutability_from_label(subst);
  if (!sub) {
    raise(PyExc_ValueError,
          "mcp: unknown substitutability " + json::debug_quote(subst) + " (expected provider_local | provider_equivalent)");
    return nullptr;
  }
  mcp::LoweringContext ctx;
  ctx.server_version = version;
  ctx.credential_status = *cs;
  ctx.substitutability = *sub;
  const auto lowered = mcp::lower_tool(*tool, ctx);
  // The object is written by hand with its keys in alphabetical order: bridge_metadata,
  // descriptor, mcp_name, tool_id. The docstring promises sorted keys, so a new member must go in
  // at its sorted place.
  std::string out = "{\"bridge_metadata\":{";
  bool first = true;
  for (const auto& [k, v] : lowered.bridge_metadata) {
    // The comma goes before every pair but the first: two pairs give {"a":"1","b":"2"}, and an
    // empty map gives {}.
    if (!first) out.push_back(',');
    first = false;
    json::append_json_string(out, k);
    out.push_back(':');
    json::append_json_string(out, v);
  }
  out += "},\"descriptor\":";
  out += mesh::rpc::to_json_text(lowered.descriptor);
  out += ",\"mcp_name\":";
  json::append_json_string(out, lowered.mcp_name);
  out += ",\"tool_id\":";
  json::append_json_string(out, lowered.descriptor.tool_id);
  out.push_back('}');
  return new_str(out).release();
}

constexpr const char* kClassifyParams[] = {"program", "args", "envs", "credential_override", "force"};
constexpr Signature kClassifySignature{"classify_mcp_server", kClassifyParams, 3};

PyObject* classify_mcp_server(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!bind_arguments(kClassifySignature, args, nargs, kwnames, a)) return nullptr;
  std::string program;
  if (!str_param(a[0], "program", program)) return nullptr;
  auto arg_seq = to_str_sequence(a[1]);
  if (!arg_seq) {
    raise_named(arg_seq.error(), "args");
    return nullptr;
  }
  std::vector<std::string> arg_list(arg_seq->texts.begin(), arg_seq->texts.end());
  std::vector<std::pair<std::string, std::string>> env;
  const char* env_bad = "argument 'envs': expected a sequence of (str, str) tuples";
  // As for the tool entries, a str is refused although it is a sequence. A dict is refused too, so
  // a caller passes list(env.items()).
  if (PyUnicode_Check(a[2]) || !PySequence_Check(a[2])) {
    raise(PyExc_TypeError, env_bad);
    return nullptr;
  }
  Ref seq = Ref::steal(PySequence_Fast(a[2], "envs"));
  if (!seq) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    // Wrong types get the shape message here; a str that is of the right type but cannot be
    // converted gets its own error below, the key's before the value's.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(item, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(item, 1))) {
      raise(PyExc_TypeError, env_bad);
      return nullptr;
    }
    auto k = to_str(PyTuple_GET_ITEM(item, 0));
    auto v = to_str(PyTuple_GET_ITEM(item, 1));
    if (!k || !v) {
      raise_named(!k ? k.error() : v.error(), "envs");
      return nullptr;
    }
    env.emplace_back(std::string(*k), std::string(*v));
  }
  // Stays empty when the argument is left out or None. A text that is none of the accepted labels
  // is an error and is not treated as absent.
  std::optional<mcp::CredentialOverride> ov;
  if (given(a[3])) {
    std::string text;
    if (!str_param(a[3], "credential_override", text)) return nullptr;
    ov = mcp::credential_override_from_text(text);
    if (!ov) {
      raise(PyExc_ValueError, "mcp: unknown credential_override " + json::debug_quote(text) +
                                  " (expected detect | credentialed | no-credentials)");
      return nullptr;
    }
  }
  bool force = false;
  if (a[4]) {
    auto f = to_bool(a[4]);
    if (!f) {
      raise_named(f.error(), "force");
      return nullptr;
    }
    force = *f;
  }
  // Only the spelling of the override is checked above; whether it may be combined with `force` is
  // decided by classify, whose refusal becomes a ValueError.
  auto status = mcp::credentials::classify(program, arg_list, env, ov, force);
  if (!status) {
    raise(PyExc_ValueError, "mcp: " + status.error().message());
    return nullptr;
  }
  return new_str(mcp::label(*status)).release();
}

}  // namespace
}  // namespace mcp_local

// The docstring's first line, up to the "--", is what Python's inspect.signature reads. It has to
// agree with kLowerParams and its 3 required parameters, since bind_arguments does not look at
// this text.
PyMethodDef lower_mcp_tool_def = {
    "lower_mcp_tool", fastcall_method(lower_mcp_tool), METH_FASTCALL | METH_KEYWORDS,
    "lower_mcp_tool(tool_json, server_version, credential_status, substitutability='provider_local')\n--\n\n"
    "Lower one MCP tools/list entry (JSON text) to the mesh's discovery shape, as the tool\n"
    "adapter does: a JSON object with \"bridge_metadata\", \"descriptor\", \"mcp_name\" (the name\n"
    "tools/call must use) and \"tool_id\" (channel-safe), written compactly with sorted keys.\n"
    "`credential_status` is one of credentialed, external_api, unknown, none; `substitutability`\n"
    "provider_local or provider_equivalent. Raises ValueError 'mcp: ...' for a bad entry or label."};

PyMethodDef classify_mcp_server_def = {
    "classify_mcp_server", fastcall_method(classify_mcp_server), METH_FASTCALL | METH_KEYWORDS,
    "classify_mcp_server(program, args, envs, credential_override=None, force=False)\n--\n\n"
    "How exposed a wrapped MCP server is to credentials: 'credentialed' (an environment key\n"
    "names a secret; values are never read), 'external_api' (a known external service's\n"
    "server), 'unknown', or 'none' (only with credential_override='no-credentials' and\n"
    "force=True). `credential_override` may be 'detect', 'credentialed' or 'no-credentials'.\n"
    "Raises ValueError 'mcp: ...' for an unknown override or an unforced 'no-credentials'."};

}  // namespace vyx::python::mcp_py
