// The log classes: Rezaz (the log manager), RezazFile and AsyncRezazFile (one channel's log),
// RezazEvent (one event read back) and the blocking and asynchronous tail iterators.
//
// Appends, batches and range reads run on the calling thread with the interpreter lock held,
// except that a single persistent append writes its files with the lock released, so that
// appends from several Python threads queue and are written together; sync and close wait for
// their flush with it released, so that the syncs of several Python threads share one flush.
// A blocking tail step waits on the runtime of the synchronous log and model bindings with the
// lock released, an asynchronous one runs on the module runtime.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/rt/runtime.h"
#include "frontend/rezaz_options.h"
#include "mesh/channel/channel_name.h"
#include "python/async_bridge.h"
#include "python/live_iter_types.h"
#include "python/zuzove.h"
#include "storage/rezaz/replication/runtime.h"

namespace vyx::python {

inline namespace rezaz_local {
namespace {

// --- RezazEvent --------------------------------------------------------------------------------

struct EventData {
  // EventData owns everything it shows: the payload is a byte buffer of its own, so an event kept
  // by Python stays readable after the log has evicted it or the tail it came from is closed.
  std::uint64_t seq = 0;
  Bytes payload;
  std::uint32_t checksum = 0;
  bool is_inline = false;
};

// The lambdas capture nothing, which lets them convert to the plain C getter pointers this table
// needs. The null after each getter is the setter slot, so assigning to an attribute raises
// AttributeError. The row of nulls ends the table.
PyGetSetDef g_event_getset[] = {
    {"seq", [](PyObject* self, void*) { return new_u64(unbox<EventData>(self).seq).release(); }, nullptr,
     "The event's sequence number in its file.", nullptr},
    {"payload",
     [](PyObject* self, void*) {
       // Each read of the attribute builds a new bytes object from the stored buffer. Code that
       // uses a large payload several times does better to keep the result in a variable than to
       // read ev.payload again.
       const auto& p = unbox<EventData>(self).payload;
       return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.data()), static_cast<Py_ssize_t>(p.size()));
     },
     nullptr, "A copy of the event payload.", nullptr},
    {"checksum", [](PyObject* self, void*) { return new_u64(unbox<EventData>(self).checksum).release(); }, nullptr,
     "Low-28-bit xxh3 truncation of the payload at append time.", nullptr},
    {"is_inline", [](PyObject* self, void*) { return PyBool_FromLong(unbox<EventData>(self).is_inline); }, nullptr,
     "True if the payload was stored inline in the 20-byte entry.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Prints the payload's size, not its content, so logging an event stays short. The checksum is
// padded to ten characters with its 0x prefix: 0xabc prints as 0x00000abc.
PyObject* event_repr(PyObject* self) {
  const auto& e = unbox<EventData>(self);
  return new_str(fmt::format("RezazEvent(seq={}, payload=<{} bytes>, checksum={:#010x}, is_inline={})", e.seq,
                             e.payload.size(), e.checksum, e.is_inline ? "true" : "false"))
      .release();
}

PyType_Slot g_event_slots[] = {
    {Py_tp_doc, const_cast<char*>("One RezAZ log event read back: seq, payload, checksum and inline flag.")},
    {Py_tp_getset, g_event_getset},
    {Py_tp_repr, reinterpret_cast<void*>(event_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<EventData>)},
    {0, nullptr},
};
// Instantiation from Python is disallowed because an event exists only as a box that make_event
// has filled. Without the flag the type would inherit object's constructor, and dealloc_boxed
// would then run on storage in which no EventData had been constructed.
PyType_Spec g_event_spec = {"_vyx.RezazEvent", sizeof(Boxed<EventData>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_event_slots};
// Null until the type is created, so the code below asks rezaz_event_type() and does not read this
// variable. The other type pointers in this file follow the same pattern.
PyTypeObject* g_event_type = nullptr;

// Shared by file_read_range and by both tail iterators, so an event looks the same whichever way
// it was read. The result is null with a Python error set if the box cannot be made, and callers
// have to test it before storing it.
Ref make_event(const rezaz::RezazEvent& ev) {
  return box(rezaz_event_type(), EventData{ev.seq(), ev.payload().to_bytes(), ev.checksum(), ev.is_inline()});
}

// --- tails -------------------------------------------------------------------------------------

struct TailPull {
  using Stream = rezaz::TailReceiver;
  using Item = rezaz::RezazEvent;
  // Turns one receive into one of three outcomes. No item means the stream has ended. An item that
  // holds an error is an end if its kind is Closed, and a failure with the error's text otherwise.
  // An item that holds an event is passed on. Folding Closed into the end is what makes closing a
  // file finish its iterators with StopIteration instead of RezazError.
  static rt::awaitable<live::Outcome<Item>> pull(Stream& rx) {
    auto item = co_await rx.recv();
    if (!item) co_return live::Outcome<Item>::end();
    if (!*item) {
      if (item->error().kind == rezaz::RezazErrorKind::Closed) co_return live::Outcome<Item>::end();
      co_return live::Outcome<Item>::failed(item->error().message());
    }
    // The first star opens the optional and the second the expected inside it. Both were tested
    // above, so neither dereference can hit an empty value.
    co_return live::Outcome<Item>::of(std::move(**item));
  }
};

// The policy that live::IterTypes needs to build the blocking and the asynchronous iterator from
// one implementation: how to pull an item, how to convert it, how to raise a failure, and the
// names and docs of the two classes.
struct TailTraits {
  using Pull = TailPull;
  // Takes the event as an rvalue but still copies its payload through make_event, so the Python
  // object shares no memory with the stream.
  static Ref to_python(rezaz::RezazEvent&& ev) { return make_event(ev); }
  // The prefix tells the failing operation apart in the message, as "append: ", "sync: " and
  // "close: " do for the file methods. The text is the one TailPull::pull put into its failed
  // outcome.
  static void raise_error(const std::string& text) { raise_rezaz("tail: " + text); }
  // The blocking tail is the one class of this family created without the module's name: its
  // __module__ is the interpreter's default, "builtins".
  static constexpr const char* kSyncName = "builtins.RezazTailIter";
  static constexpr const char* kSyncDoc =
      "Blocking iterator over a live RezAZ tail. Yields RezazEvent objects: the retained events with "
      "seq >= from_seq, then live appends, until close() or the file closes (StopIteration).";
  static constexpr const char* kSyncCloseDoc =
      "close($self)\n--\n\nTerminate the iterator. Idempotent; every later __next__ raises StopIteration.";
  static constexpr const char* kAsyncName = "_vyx.AsyncRezazTailIter";
  static constexpr const char* kAsyncDoc =
      "Async (PEP 525) iterator over a live RezAZ tail, with the yield shape of RezazTailIter. The end of "
      "the stream raises StopAsyncIteration; transport errors raise RezazError.";
  // A doc made of a signature line and the "--" separator alone gives Python a __text_signature__
  // for inspect and help(), and leaves __doc__ empty.
  static constexpr const char* kAsyncCloseDoc = "close($self)\n--\n\n";
  static constexpr const char* kAcloseDoc = "aclose($self)\n--\n\n";
};
using TailTypes = live::IterTypes<TailTraits>;

// --- RezazFile and AsyncRezazFile --------------------------------------------------------------

struct FileData {
  // A handle to the log, not the log itself: copies refer to the same file. The methods below rely
  // on this when they copy it before releasing the interpreter lock, and AsyncRezazFile when it
  // wraps an existing RezazFile.
  rezaz::RezazFile file;
  // Shared with the blocking iterators that file_tail makes, so the runtime they wait on outlives
  // the RezazFile object if Python drops that first.
  std::shared_ptr<rt::GuardedRuntime> runtime;  // empty for AsyncRezazFile
  // The initializer runs when FileData is built with two values, as in rezaz_open_file, and
  // records the current process. Code that wraps an already open file must pass the old value on
  // instead, or the new object would count as opened in the child.
  std::uint64_t forks = rt::fork_generation();  // of the process that opened the file
};

// Does no type check. It works for RezazFile and AsyncRezazFile alike because both types box the
// same FileData, which is also why their method tables can share functions.
FileData& file_data(PyObject* self) { return unbox<FileData>(self); }

// A log opened before a fork() stays the parent's (its tails too): refused in such a child.
bool refused_in_forked_child(std::uint64_t forks) { return python::refused_in_forked_child(forks, "log"); }

// The file of `self` (a RezazFile or AsyncRezazFile), or nullptr with RuntimeError set in a
// child made by fork() after the file was opened.
FileData* usable_file(PyObject* self) {
  // The returned pointer leads into the box of `self`, so it holds as long as the caller keeps
  // `self` alive, which Python does for the length of a method call.
  FileData& d = file_data(self);
  return refused_in_forked_child(d.forks) ? nullptr : &d;
}

constexpr const char* kPayloadParams[] = {"payload"};
// The last value is the number of required arguments: 1 here, 2 for read_range, 0 for tail, whose
// single argument may be left out, and 1 of 15 for open_file.
constexpr Signature kAppendSignature{"RezazFile.append", kPayloadParams, 1};

// Checks the argument first and the fork second, so a wrong type raises TypeError even in a forked
// child. The function serves both file classes; its signature name, and so the name in its
// argument errors, is RezazFile.append for both.
PyObject* file_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kAppendSignature, args, nargs, kwnames, a)) return nullptr;
  // Takes bytes and its subclasses but no bytearray. The buffer is used in place without a copy,
  // and a bytearray could be resized by another Python thread while the lock is released. Batch
  // items are copied, so there a bytearray is accepted.
  if (!PyBytes_Check(a[0])) {
    raise_noted(ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyBytes'", type_name(a[0]))),
                "payload");
    return nullptr;
  }
  // A view into the Python object, so no copy is made here. It must not outlive this call.
  const ByteView payload(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
  const FileData* d = usable_file(self);
  if (d == nullptr) return nullptr;
  const auto& file = d->file;
  // May run with the interpreter lock released, so it must not touch a Python object or raise a
  // Python error. It hands back the result, and the code after it raises once the lock is held
  // again.
  auto write = [&] {
    auto seq = file.append(payload);
    // Swept after the append so that the new event counts towards the retention limits. The sweep
    // runs after a failed append too, and its outcome does not change the result returned to
    // Python.
    file.sweep_retention();
    return seq;
  };
  // The payload stays valid with the lock released: an immutable bytes object that the caller
  // holds for the whole call.
  auto seq = file.is_persistent() ? without_gil(write) : write();
  if (!seq) {
    raise_rezaz("append: " + seq.error().message());
    return nullptr;
  }
  return new_u64(*seq).release();
}

// One batch item: bytes, bytearray or a sequence of ints 0 to 255.
std::optional<rezaz::Payload> batch_item(PyObject* o) {
  // bytes and bytearray are copied in one step, ahead of the sequence path. Both would pass as
  // sequences of ints as well, but would then be converted one element at a time.
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return rezaz::Payload(Bytes(p, p + PyBytes_GET_SIZE(o)));
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    return rezaz::Payload(Bytes(p, p + PyByteArray_GET_SIZE(o)));
  }
  // str needs its own test because it is a sequence to Python: "ab" would otherwise get through
  // and fail later on its first character with a less helpful message.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence[int]'", type_name(o)));
    return std::nullopt;
  }
  // Gives back the object itself for a list or tuple and builds a list from anything else, so the
  // macros below can index without further checks. On failure the Python error is already set, and
  // the empty optional passes it on.
  Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return std::nullopt;
  Bytes out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Converting to an 8-bit integer does the range check: [1, 2, 255] becomes a payload of three
    // bytes, while a 256 or a -1 ends the conversion with an error instead of being cut to eight
    // bits.
    auto v = to_int<std::uint8_t>(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (!v) {
      raise(v.error().type.get(), v.error().message);
      return std::nullopt;
    }
    out.push_back(*v);
  }
  return rezaz::Payload(std::move(out));
}

constexpr const char* kPayloadsParams[] = {"payloads"};
constexpr Signature kAppendBatchSignature{"RezazFile.append_batch", kPayloadsParams, 1};

// Converts the whole argument before it touches the log, so a bad item anywhere in the batch means
// that nothing is appended.
PyObject* file_append_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kAppendBatchSignature, args, nargs, kwnames, a)) return nullptr;
  // A str is refused up front, as in batch_item, because it passes the sequence test. A bytes
  // object is not caught here: append_batch(b"ab") gets as far as its first item, the int 97,
  // which batch_item refuses as no Sequence[int].
  if (PyUnicode_Check(a[0])) {
    raise_noted(ConversionError(PyExc_TypeError, "Can't extract `str` to `Vec`"), "payloads");
    return nullptr;
  }
  if (!PySequence_Check(a[0])) {
    raise_noted(ConversionError(PyExc_TypeError,
                                fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(a[0]))),
                "payloads");
    return nullptr;
  }
  Ref seq = Ref::steal(PySequence_Fast(a[0], "expected a sequence"));
  if (!seq) return nullptr;
  // The payloads own their bytes, so the batch no longer depends on the caller's objects once this
  // loop is done.
  std::vector<rezaz::Payload> payloads;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  payloads.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto p = batch_item(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (!p) return nullptr;
    payloads.push_back(std::move(*p));
  }
  const FileData* d = usable_file(self);
  if (d == nullptr) return nullptr;
  const auto& file = d->file;
  // The batch goes to the file in one call, which is what keeps other appends from landing between
  // its events. Calling append in a loop would lose that.
  auto first = file.append_batch(payloads);
  file.sweep_retention();
  if (!first) {
    raise_rezaz("append_batch: " + first.error().message());
    return nullptr;
  }
  // Two layers to open: the outer one holds an error or a result, the inner one is empty when the
  // batch had no events. A batch of three whose first seq is 10 returns 10, and its events are 10,
  // 11 and 12.
  if (!*first) Py_RETURN_NONE;
  return new_u64(**first).release();
}

// The members are optional because the parameter table converts into optionals. Both are declared
// required, so after convert_params has succeeded they hold values and can be dereferenced without
// a test.
struct RangeArgs {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
};
constexpr Param<RangeArgs> kRangeParams[] = {
    required_param<&RangeArgs::start>("start", "First sequence number (inclusive)."),
    required_param<&RangeArgs::end>("end", "Last sequence number (exclusive)."),
};
constexpr auto kRangeNames = param_names(kRangeParams);
constexpr Signature kRangeSignature{"RezazFile.read_range", kRangeNames, 2};

// Reads a snapshot: the list is built from the events retained at the call and does not follow
// later appends. With start=5 and end=8 it holds seqs 5, 6 and 7 at most, and fewer if retention
// has dropped some.
PyObject* file_read_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kRangeSignature, args, nargs, kwnames, a)) return nullptr;
  RangeArgs r;
  if (!convert_params(kRangeParams, a, r)) return nullptr;
  // Refused too: a thread of the parent may have held the file's lock at the fork.
  const FileData* d = usable_file(self);
  if (d == nullptr) return nullptr;
  const auto events = d->file.read_range(*r.start, *r.end);
  // The list is created at its full length with empty slots, which the loop fills. Returning early
  // on a failed event is fine, since a list releases correctly with slots still null.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    Ref e = make_event(events[i]);
    if (!e) return nullptr;
    // PyList_SET_ITEM takes over the reference, hence release(). Passing get() would leave two
    // owners of one reference and free the event too early.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), e.release());
  }
  return list.release();
}

struct TailArgs {
  std::optional<std::uint64_t> from_seq;
};
constexpr Param<TailArgs> kTailParams[] = {
    param<&TailArgs::from_seq>("from_seq", "First sequence number to yield (default 0)."),
};
constexpr auto kTailNames = param_names(kTailParams);
constexpr Signature kTailSignature{"RezazFile.tail", kTailNames, 0};

// from_seq: absent means 0, None is refused.
bool tail_from(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::uint64_t& from) {
  // Shared by the blocking and the asynchronous tail so that both read from_seq alike. False means
  // that a Python error is set and `from` is not to be used.
  PyObject* a[1];
  if (!bind_arguments(kTailSignature, args, nargs, kwnames, a)) return false;
  from = 0;
  // An omitted argument leaves a null slot, whereas an explicit None is a real object and goes on
  // to to_int, which refuses it. So tail() starts at 0, tail(7) at 7, and tail(None) raises an
  // error that names from_seq.
  if (a[0] == nullptr) return true;
  auto v = to_int<std::uint64_t>(a[0]);
  if (!v) {
    raise_noted(v.error(), "from_seq");
    return false;
  }
  from = *v;
  return true;
}

PyObject* file_tail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t from = 0;
  if (!tail_from(args, nargs, kwnames, from)) return nullptr;
  FileData* d = usable_file(self);
  if (d == nullptr) return nullptr;
  // Opening a tail backfills the retained events, which can take a while on a long log, so other
  // Python threads may run meanwhile. The lambda uses nothing but C++ state.
  auto rx = without_gil([&] { return d->file.tail(from); });
  // The receiver is moved into the iterator, which becomes its sole owner. The runtime is shared,
  // because a blocking step has to run the receive somewhere.
  return TailTypes::make_sync(std::move(rx), d->runtime).release();
}

// Takes the file by value so that the coroutine frame holds its own handle: the Python object may
// be gone by the time the coroutine runs. The iterator is built inside the Completion callable and
// not in the coroutine body, since making a Python object needs the interpreter lock, which the
// body does not take. The callable moves the receiver out, so it can produce one iterator.
rt::awaitable<async_bridge::Completion> open_async_tail(rezaz::RezazFile file, std::uint64_t from) {
  auto rx = file.tail(from);
  co_return async_bridge::Completion(
      [rx = std::move(rx)]() mutable -> Ref { return TailTypes::make_async(std::move(rx)); });
}

PyObject* async_file_tail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t from = 0;
  if (!tail_from(args, nargs, kwnames, from)) return nullptr;
  const FileData* d = usable_file(self);
  if (d == nullptr) return nullptr;
  // Bound before the coroutine is created, so a call that cannot be tied to a running event loop
  // fails at once with a Python error, and no tail is opened for it.
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), open_async_tail(d->file, from)).release();
}

// Serves both file classes, and blocks the calling thread in both: on AsyncRezazFile it is a plain
// method as well, not an awaitable.
PyObject* file_sync(PyObject* self, PyObject*) {
  const FileData* d = usable_file(self);
  if (d == nullptr) return nullptr;
  // A copy of the handle, made while the lock is still held. The flush then works on this local
  // and not on the boxed Python object.
  const rezaz::RezazFile file = d->file;
  auto r = without_gil([&] { return file.sync(); });
  if (!r) {
    raise_rezaz("sync: " + r.error().message());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* file_close(PyObject* self, PyObject*) {
  const FileData* d = usable_file(self);
  if (d == nullptr) return nullptr;
  // Copied before the lock is released, as in file_sync. Closing acts on the log behind the
  // handle, so every other handle to it sees the file closed as well.
  const rezaz::RezazFile file = d->file;
  auto r = without_gil([&] { return file.close(); });
  if (!r) {
    raise_rezaz("close: " + r.error().message());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Fills the sequence length slot, so len(file) works. Python also takes the truth value from it,
// as no bool slot is set: an empty log is false in `if file:`, and code that wants to know whether
// it has a file should compare with None.
Py_ssize_t file_len(PyObject* self) { return static_cast<Py_ssize_t>(file_data(self).file.len()); }

PyMethodDef g_file_methods[] = {
    {"append", fastcall_method(file_append), METH_FASTCALL | METH_KEYWORDS,
     "append($self, payload)\n--\n\nAppend one payload. Returns the assigned sequence number once the event is in "
     "this file (on disk as the fsync policy says; a persistent file is written with the interpreter lock "
     "released). On a replicated channel that is the leader's own log only: "
     "Rezaz.wait_replicated(name, seq, timeout_ms) waits until a quorum holds it, after which it survives the "
     "leader's loss. A replicated channel's entry is at most 8,388,533 bytes (one replication message): a longer "
     "one raises RezazError and nothing is appended."},
    {"append_batch", fastcall_method(file_append_batch), METH_FASTCALL | METH_KEYWORDS,
     "append_batch($self, payloads)\n--\n\nAppend a batch atomically: no other append interleaves. Returns the "
     "seq of the first event (the others follow as first + 1, first + 2, ...), or None for an empty batch."},
    {"read_range", fastcall_method(file_read_range), METH_FASTCALL | METH_KEYWORDS,
     "read_range($self, start, end)\n--\n\nRead the retained events with start <= seq < end; seqs evicted by "
     "retention are skipped silently."},
    {"tail", fastcall_method(file_tail), METH_FASTCALL | METH_KEYWORDS,
     "tail($self, from_seq=0)\n--\n\nOpen a live tail yielding events with seq >= from_seq: the retained range "
     "is backfilled atomically, then live appends are streamed. Stop it early with iter.close(); it runs to "
     "StopIteration when the file closes. A reader more than 1024 events behind is disconnected (RezazError)."},
    {"sync", file_sync, METH_NOARGS,
     "sync($self)\n--\n\nReturn once every append made before the call is on stable storage, whatever the "
     "fsync policy (threads syncing at once share one flush); nothing to do on heap-only files."},
    {"close", file_close, METH_NOARGS,
     "close($self)\n--\n\nClose the file for every holder (idempotent): appends are refused from now on and "
     "outstanding tail iterators end on their next step."},
    {nullptr, nullptr, 0, nullptr},
};

// The same functions as in g_file_methods except for tail, which returns an awaitable here. A
// method added to one table is not added to the other by itself.
PyMethodDef g_async_file_methods[] = {
    {"append", fastcall_method(file_append), METH_FASTCALL | METH_KEYWORDS, "append($self, payload)\n--\n\n"},
    {"append_batch", fastcall_method(file_append_batch), METH_FASTCALL | METH_KEYWORDS,
     "append_batch($self, payloads)\n--\n\n"},
    {"read_range", fastcall_method(file_read_range), METH_FASTCALL | METH_KEYWORDS,
     "read_range($self, start, end)\n--\n\n"},
    {"tail", fastcall_method(async_file_tail), METH_FASTCALL | METH_KEYWORDS,
     "tail($self, from_seq=0)\n--\n\nAn awaitable resolving to an AsyncRezazTailIter over events with seq >= "
     "from_seq (backfill, then live appends); stop it with iter.close() or await iter.aclose()."},
    {"sync", file_sync, METH_NOARGS, "sync($self)\n--\n\n"},
    {"close", file_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kFileParams[] = {"file"};
constexpr Signature kAsyncFileSignature{"AsyncRezazFile", kFileParams, 1};

PyObject* async_file_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_arguments(kAsyncFileSignature, args, kwargs, a)) return nullptr;
  // An AsyncRezazFile is refused too, because it is a type of its own and not a subclass of
  // RezazFile.
  if (!PyObject_TypeCheck(a[0], rezaz_file_type())) {
    raise_noted(ConversionError(PyExc_TypeError,
                                fmt::format("'{}' object is not an instance of 'RezazFile'", type_name(a[0]))),
                "file");
    return nullptr;
  }
  const FileData& source = file_data(a[0]);
  // Copies the handle, so both objects work on one log and closing either closes it for both. The
  // runtime stays null, as asynchronous tails do not use it. The fork generation is carried over,
  // so wrapping a parent's file in a child does not make it usable there.
  return box(type, FileData{source.file, nullptr, source.forks}).release();
}

PyType_Slot g_file_slots[] = {
    {Py_tp_doc, const_cast<char*>("One channel's RezAZ log, opened with Rezaz.open_file.")},
    {Py_tp_methods, g_file_methods},
    {Py_sq_length, reinterpret_cast<void*>(file_len)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<FileData>)},
    {0, nullptr},
};
// Python cannot instantiate this type: rezaz_open_file boxes the FileData, with a valid file and
// runtime in it.
PyType_Spec g_file_spec = {"_vyx.RezazFile", sizeof(Boxed<FileData>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_file_slots};
PyTypeObject* g_file_type = nullptr;

PyType_Slot g_async_file_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncRezazFile(file)\n--\n\nA RezazFile for asyncio programs: the same file, "
                                  "whose tail() returns an awaitable.")},
    {Py_tp_new, reinterpret_cast<void*>(async_file_new)},
    {Py_tp_methods, g_async_file_methods},
    {Py_sq_length, reinterpret_cast<void*>(file_len)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<FileData>)},
    {0, nullptr},
};
// Unlike RezazFile this type has a constructor, so instantiation is allowed. The base type flag is
// missing on both, which means that Python code cannot subclass them.
PyType_Spec g_async_file_spec = {"_vyx.AsyncRezazFile", sizeof(Boxed<FileData>), 0, Py_TPFLAGS_DEFAULT,
                                 g_async_file_slots};
PyTypeObject* g_async_file_type = nullptr;

// --- Rezaz -------------------------------------------------------------------------------------

struct RezazData {
  // Shared ownership: rezaz_manager_of and rezaz_of hand out further owners, so the manager can
  // outlive the Python object that made it.
  std::shared_ptr<rezaz::Rezaz> manager;
  // Kept for rezaz_repr alone. The manager got its own path at creation, so changing this value
  // would not move any log.
  std::optional<std::string> persistent_dir;
  std::uint64_t forks = rt::fork_generation();  // of the process that made the manager
};

}  // namespace
}  // namespace rezaz_local

// Has external linkage, unlike its neighbours, and stands here because it needs RezazData to be
// complete. It does no type check, so `self` must already be known to be a Rezaz; rezaz_of is the
// variant for unchecked arguments.
std::shared_ptr<rezaz::Rezaz> rezaz_manager_of(PyObject* self) { return unbox<RezazData>(self).manager; }

inline namespace rezaz_local {
namespace {

constexpr const char* kDirParams[] = {"persistent_dir"};
constexpr Signature kRezazSignature{"Rezaz", kDirParams, 0};

PyObject* rezaz_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_arguments(kRezazSignature, args, kwargs, a)) return nullptr;
  std::optional<std::string> dir;
  if (given(a[0])) {
    auto text = to_str(a[0]);
    if (!text) {
      raise_noted(text.error(), "persistent_dir");
      return nullptr;
    }
    dir.emplace(*text);
  }
  // The manager is made first, from a copy of the directory, because the next line moves the
  // string into the box. Without a directory the manager is created with no path, and rezaz_repr
  // shows it as local.
  auto manager = dir ? rezaz::Rezaz::create(std::filesystem::path(*dir)) : rezaz::Rezaz::create();
  return box(type, RezazData{std::move(manager), std::move(dir)}).release();
}

// One optional per keyword keeps "not given" apart from any value. The names and modes given as
// string_view do not own their text, so this struct must not outlive the call whose arguments it
// was filled from.
struct OpenArgs {
  std::optional<std::string_view> name;
  std::optional<bool> persistent;
  std::optional<std::uint64_t> fsync_every_n;
  std::optional<std::uint64_t> fsync_interval_ms;
  std::optional<std::uint64_t> retention_max_events;
  std::optional<std::uint64_t> retention_max_bytes;
  std::optional<std::uint64_t> retention_max_age_ms;
  std::optional<bool> replication;
  std::optional<std::uint32_t> replication_factor;
  std::optional<std::uint64_t> replication_heartbeat_ms;
  std::optional<std::string_view> replication_placement;
  std::optional<std::vector<std::uint64_t>> replication_pinned_nodes;
  std::optional<std::uint64_t> replication_leader_pinned;
  std::optional<std::string_view> replication_on_under_capacity;
  std::optional<float> replication_budget_fraction;
};

// Follows the converter convention of the parameter table: an empty optional means success and a
// value is the error. It reports errors by return value and does not raise them itself.
std::optional<ConversionError> convert_pinned(PyObject* arg, OpenArgs& out) {
  if (PyUnicode_Check(arg) || !PySequence_Check(arg)) {
    return ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence[int]'", type_name(arg)));
  }
  Ref seq = Ref::steal(PySequence_Fast(arg, "expected a sequence"));
  if (!seq) {
    // The pending Python error is cleared because the failure travels as a ConversionError. Left
    // in place, it would still be set when the caller raises the converted one.
    PyErr_Clear();
    return ConversionError(PyExc_TypeError, "expected a sequence");
  }
  std::vector<std::uint64_t> nodes;
  // The size is read again on each turn, so a list that becomes shorter while its items are
  // converted ends the loop earlier instead of being read past its end.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    auto v = to_int<std::uint64_t>(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (!v) return std::move(v.error());
    nodes.push_back(*v);
  }
  // Stored after the last item converted, so a failed conversion leaves the member unset. An empty
  // list still sets it, to an empty vector, and therefore counts as given in
  // stray_replication_keyword.
  out.replication_pinned_nodes = std::move(nodes);
  return std::nullopt;
}

// The order here is the order of the slots in `a` and of the names in kOpenNames. A new keyword
// also needs its member in OpenArgs, its place in the signature text of open_file_doc, and, if it
// belongs to replication, a line in stray_replication_keyword.
constexpr Param<OpenArgs> kOpenParams[] = {
    required_param<&OpenArgs::name>("name", "The channel name."),
    {"persistent", "Keep the file on disk under persistent_dir.", detail::convert_member<&OpenArgs::persistent>, true},
    param<&OpenArgs::fsync_every_n>("fsync_every_n", "Fsync after every n appends."),
    param<&OpenArgs::fsync_interval_ms>("fsync_interval_ms", "Fsync on this period."),
    param<&OpenArgs::retention_max_events>("retention_max_events", "Keep at most this many events."),
    param<&OpenArgs::retention_max_bytes>("retention_max_bytes", "Keep at most this many payload bytes."),
    param<&OpenArgs::retention_max_age_ms>("retention_max_age_ms", "Drop events older than this."),
    {"replication", "Replicate the channel over the mesh.", detail::convert_member<&OpenArgs::replication>, true},
    param<&OpenArgs::replication_factor>("replication_factor", "Replicas, 1 to 16 (default 3)."),
    param<&OpenArgs::replication_heartbeat_ms>("replication_heartbeat_ms", "100 to 300000 ms (default 500)."),
    param<&OpenArgs::replication_placement>("replication_placement", "'standard', 'pinned' or 'colocation_strict'."),
    {"replication_pinned_nodes", "Node ids of pinned placement.", convert_pinned, false},
    param<&OpenArgs::replication_leader_pinned>("replication_leader_pinned", "The pinned leader's node id."),
    param<&OpenArgs::replication_on_under_capacity>("replication_on_under_capacity", "'withdraw' or 'evict_oldest'."),
    param<&OpenArgs::replication_budget_fraction>("replication_budget_fraction",
                                                  "Bandwidth budget fraction in (0, 1] (default 0.5)."),
};
constexpr auto kOpenNames = param_names(kOpenParams);
constexpr Signature kOpenSignature{"Rezaz.open_file", kOpenNames, 1};

// The first replication keyword given without replication=True, in the order of the message.
const char* stray_replication_keyword(const OpenArgs& a) {
  // These tests ask whether the optional holds something, not whether the value is nonzero:
  // replication_factor=0 without replication=True is reported as stray. With several stray
  // keywords the first in this order is named, so factor wins over heartbeat.
  if (a.replication_factor) return "replication_factor";
  if (a.replication_heartbeat_ms) return "replication_heartbeat_ms";
  if (a.replication_placement) return "replication_placement";
  if (a.replication_pinned_nodes) return "replication_pinned_nodes";
  if (a.replication_leader_pinned) return "replication_leader_pinned";
  if (a.replication_on_under_capacity) return "replication_on_under_capacity";
  if (a.replication_budget_fraction) return "replication_budget_fraction";
  return nullptr;
}

// Works in stages that each return on their first error: arguments, fork, channel name, fsync
// policy, replication keywords, the combined configuration, and last the opening itself. Nothing
// is opened until all options have passed, and the stage order decides which error a call with
// several mistakes gets.
PyObject* rezaz_open_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Tested before binding, because everything after the name is keyword-only: open_file("a", True)
  // is refused instead of setting persistent.
  if (!keyword_only_after(kOpenSignature, nargs, 1)) return nullptr;
  // Sized from the parameter table, so the array grows with it; bind_arguments fills one slot per
  // name in the signature.
  PyObject* a[std::size(kOpenParams)];
  if (!bind_arguments(kOpenSignature, args, nargs, kwnames, a)) return nullptr;
  OpenArgs o;
  if (!convert_params(kOpenParams, a, o)) return nullptr;
  // The manager hands out the files it has open: the parent's, in a child.
  if (refused_in_forked_child(unbox<RezazData>(self).forks)) return nullptr;
  auto name = mesh::channel::ChannelName::create(*o.name);
  if (!name) {
    raise_rezaz(mesh::channel::message(name.error()));
    return nullptr;
  }
  // The settings are passed on as optionals, so a limit that was not given stays absent and does
  // not turn into 0.
  frontend::RezazFileOptions options;
  options.persistent = o.persistent.value_or(false);
  options.fsync_every_n = o.fsync_every_n;
  options.fsync_interval_ms = o.fsync_interval_ms;
  options.retention_max_events = o.retention_max_events;
  options.retention_max_bytes = o.retention_max_bytes;
  options.retention_max_age_ms = o.retention_max_age_ms;
  // The fsync policy is checked before the replication keywords, whatever they hold.
  if (auto fsync = frontend::check_fsync(options); !fsync) {
    raise_rezaz(fsync.error().message);
    return nullptr;
  }
  // replication=False and no replication argument at all are treated alike: both refuse the other
  // replication keywords, so that a setting which would have no effect is not dropped silently.
  if (!o.replication.value_or(false)) {
    if (const char* stray = stray_replication_keyword(o)) {
      raise_rezaz(fmt::format("replication: {} specified without replication=True; set replication=True to opt the "
                              "channel in, or remove the kwarg",
                              stray));
      return nullptr;
    }
  } else {
    frontend::ReplicationOptions r;
    r.factor = o.replication_factor;
    r.heartbeat_ms = o.replication_heartbeat_ms;
    // The text is copied into the options here. The views in OpenArgs borrow from the caller's
    // arguments, while ReplicationOptions is moved on into the configuration step.
    if (o.replication_placement) r.placement.emplace(*o.replication_placement);
    r.pinned_nodes = o.replication_pinned_nodes;
    r.leader_pinned = o.replication_leader_pinned;
    if (o.replication_on_under_capacity) r.on_under_capacity.emplace(*o.replication_on_under_capacity);
    r.budget_fraction = o.replication_budget_fraction;
    options.replication = std::move(r);
  }
  auto config = frontend::rezaz_file_config(options);
  if (!config) {
    // Of the configuration errors, the NotReplicating kind alone gets the "open_file: " prefix,
    // which the errors of the opening itself carry too. The other kinds are raised with their text
    // unchanged.
    const bool at_open = config.error().kind == frontend::RezazOptionsError::Kind::NotReplicating;
    raise_rezaz(at_open ? "open_file: " + config.error().message : config.error().message);
    return nullptr;
  }
  auto runtime = make_runtime();
  if (!runtime) return nullptr;
  // A persistent file with a flush policy starts its flush task on the runtime it is opened in.
  auto file = [&] {
    // The guard keeps the runtime entered until the lambda returns. Leaving that scope before
    // `file` is examined means that the error handling and the boxing below run outside the
    // runtime. Dropping the guard as an unused variable would break the start of the flush task.
    auto entered = runtime->handle().enter();
    return unbox<RezazData>(self).manager->open_file(*name, std::move(*config));
  }();
  if (!file) {
    raise_rezaz("open_file: " + file.error().message());
    return nullptr;
  }
  // The runtime goes into the file object, which keeps it alive for the flush task started on it
  // and for the blocking tails opened later. The two-value FileData also records the current fork
  // generation.
  return box(rezaz_file_type(), FileData{std::move(*file), std::move(runtime)}).release();
}

struct WaitArgs {
  std::optional<std::string_view> name;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> timeout_ms;
};
constexpr Param<WaitArgs> kWaitParams[] = {
    required_param<&WaitArgs::name>("name", "The channel name."),
    required_param<&WaitArgs::seq>("seq", "The seq an append returned."),
    required_param<&WaitArgs::timeout_ms>("timeout_ms", "How long to wait at most; 0 answers at once."),
};
constexpr auto kWaitNames = param_names(kWaitParams);
constexpr Signature kWaitSignature{"Rezaz.wait_replicated", kWaitNames, 3};

// Both refusals come before the wait: a channel without a coordinator is not replicated, and one
// whose coordinator has no peers has no quorum to wait for. Each raises RezazError at once, so a
// wrong channel name does not cost the caller the whole timeout.
PyObject* rezaz_wait_replicated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[std::size(kWaitParams)];
  if (!bind_arguments(kWaitSignature, args, nargs, kwnames, a)) return nullptr;
  WaitArgs w;
  if (!convert_params(kWaitParams, a, w)) return nullptr;
  auto coordinator = unbox<RezazData>(self).manager->replication_coordinator(*w.name);
  if (!coordinator) {
    raise_rezaz(fmt::format("wait_replicated: channel '{}' is not replicated", *w.name));
    return nullptr;
  }
  if (!coordinator->replicates()) {
    raise_rezaz(fmt::format("wait_replicated: channel '{}' has no replicas: its placement names no peers", *w.name));
    return nullptr;
  }
  auto runtime = make_runtime();
  if (!runtime) return nullptr;
  // Clamped because the count in milliseconds is signed while the argument is an unsigned 64-bit
  // value. 18446744073709551615 would turn into -1 and end the wait immediately; clamped, it
  // becomes 9223372036854775807, which is as good as no limit.
  const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(*w.timeout_ms, INT64_MAX));
  auto done = run_blocking(runtime, coordinator->wait_replicated(*w.seq, limit));
  // Two different negatives: an empty `done` means that the blocking run failed with a Python
  // error set, while a false value inside it means that the time ran out and is returned as False.
  if (!done) return nullptr;
  return PyBool_FromLong(*done);
}

constexpr const char* kNameParams[] = {"name"};
constexpr Signature kStateSignature{"Rezaz.replication_state", kNameParams, 1};

PyObject* rezaz_replication_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kStateSignature, args, nargs, kwnames, a)) return nullptr;
  auto name = to_str(a[0]);
  if (!name) {
    raise_noted(name.error(), "name");
    return nullptr;
  }
  auto coordinator = unbox<RezazData>(self).manager->replication_coordinator(*name);
  // A channel that is not replicated is an answer here and not an error, unlike in
  // wait_replicated.
  if (!coordinator) Py_RETURN_NONE;
  // Taken once, so that the dict is built from a single state value and not from several calls
  // between which the replication could move on.
  const auto st = coordinator->state();
  // The values are made before the dict and may be null if an allocation failed; the loop below
  // tests each one. diverged_at uses None for "no divergence", which keeps a divergence at seq 0
  // distinguishable.
  const std::pair<const char*, Ref> items[] = {
      {"role", new_str(std::string(rezaz::replication::role_name(st.role)))},
      {"next_seq", new_u64(st.next_seq)},
      {"replicated_through", new_u64(st.replicated_through)},
      {"diverged_at", st.diverged_at ? new_u64(*st.diverged_at) : Ref::borrow(Py_None)},
  };
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [key, value] : items) {
    // PyDict_SetItemString adds its own reference and does not take over the one passed in, so
    // get() is right here, in contrast to PyList_SET_ITEM in file_read_range. The array's
    // references are dropped when the function returns.
    if (!value || PyDict_SetItemString(d.get(), key, value.get()) < 0) return nullptr;
  }
  return d.release();
}

PyObject* replication_runtime_count(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(unbox<RezazData>(self).manager->replication_runtime_count());
}
PyObject* replication_prometheus_text(PyObject* self, PyObject*) {
  return new_str(unbox<RezazData>(self).manager->replication_prometheus_text()).release();
}

// Also what __exit__ runs, through exit_closes, so leaving a with block behaves like an explicit
// close().
PyObject* rezaz_close(PyObject* self, PyObject*) {
  const RezazData& d = unbox<RezazData>(self);
  if (refused_in_forked_child(d.forks)) return nullptr;
  // An own share of the manager, taken while the lock is held, keeps it alive for as long as the
  // close runs without the lock.
  const std::shared_ptr<rezaz::Rezaz> manager = d.manager;
  auto closed = without_gil([&manager] { return manager->close(); });
  if (!closed) {
    raise_rezaz("close: " + closed.error().message());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* rezaz_repr(PyObject* self) {
  const auto& d = unbox<RezazData>(self);
  if (!d.persistent_dir) return new_str("Rezaz(local)").release();
  return new_str("Rezaz(persistent_dir=" + quoted_text(*d.persistent_dir) + ")").release();
}

// Built at run time because the parameter descriptions come from kWaitParams, so help() and the
// argument conversion use one table. rezaz_type() puts the text into the method table.
std::string wait_replicated_doc() {
  return signature_doc(
      "wait_replicated($self, name, seq, timeout_ms)", kWaitParams,
      "Wait, on the leader that took the append at `seq` of replicated channel `name`, until a quorum of the "
      "placement holds it (a majority of its pinned nodes, the leader among them; on disk for a persistent file, "
      "as followers sync before they report). True once it does, False when timeout_ms ran out first (0 answers "
      "at once). On another node the wait ends once that node holds the event. The interpreter lock is released "
      "while waiting.\n\n"
      "A plain append returns once the event is in the leader's own log: if the leader is lost before a "
      "follower holds it, the event may be lost with it and another event take its seq. An append this wait "
      "confirmed survives the loss of the leader. RezazError when the channel is not replicated or its "
      "placement names no peers.");
}

// The signature text with its defaults is written by hand, while the descriptions come from
// kOpenParams. Both have to change when a keyword is added or renamed.
std::string open_file_doc() {
  return signature_doc(
      "open_file($self, name, *, persistent=False, fsync_every_n=None, fsync_interval_ms=None, "
      "retention_max_events=None, retention_max_bytes=None, retention_max_age_ms=None, replication=False, "
      "replication_factor=None, replication_heartbeat_ms=None, replication_placement=None, "
      "replication_pinned_nodes=None, replication_leader_pinned=None, replication_on_under_capacity=None, "
      "replication_budget_fraction=None)",
      kOpenParams,
      "Open (or return the already open) log file of channel `name`. A later open of an open name returns the "
      "same file and ignores the new persistence, fsync and retention options.\n\n"
      "replication=True needs enable_replication first; a reopen must give the same replication options. A "
      "channel with pinned placement replicates with its pinned nodes and takes appends only on its leader "
      "(elsewhere they raise RezazError \"append: replication: appends go to the leader\", and once the node "
      "shut down \"append: replication: the log's node was shut down; it takes no more appends\"); an append "
      "returns once it is in the leader's own log, and wait_replicated tells when a quorum holds it. With "
      "standard or colocation_strict placement it has no peers yet and keeps its appends local.");
}

// Rows with a null doc get theirs in rezaz_type(), which finds them by method name. Renaming such
// a method means changing the comparison there as well, or the method ends up without a doc. The
// table is not const for this reason.
PyMethodDef g_rezaz_methods[] = {
    {"open_file", fastcall_method(rezaz_open_file), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"close", rezaz_close, METH_NOARGS,
     "close($self)\n--\n\nGive back every log this manager opened: a log no other manager of this process has "
     "open is synced and closed (its appends then raise RezazError \"... file closed\") and its directory is free "
     "for other processes at once; one that another manager shares stays open for it. open_file raises RezazError "
     "(\"open_file: channel error: the manager is closed\") from then on. Idempotent; RezazError when a log could "
     "not be synced."},
    {"__enter__", self_enter, METH_NOARGS, "__enter__($self)\n--\n\nThe manager itself."},
    {"__exit__", fastcall_method(exit_closes<rezaz_close>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\nclose(); the exception, if any, goes on."},
    {"enable_replication", fastcall_method(rezaz_enable_replication), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"replication_runtime_count", replication_runtime_count, METH_NOARGS,
     "replication_runtime_count($self)\n--\n\nPer-channel replication runtimes on this manager (0 without "
     "replication)."},
    {"replication_prometheus_text", replication_prometheus_text, METH_NOARGS,
     "replication_prometheus_text($self)\n--\n\nReplication metrics as Prometheus text; empty without "
     "replication. A channel whose log parted from its leader's adds the line "
     "dorozivod_replication_diverged_at_seq{channel=\"...\"} <seq> at the end."},
    {"wait_replicated", fastcall_method(rezaz_wait_replicated), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"replication_state", fastcall_method(rezaz_replication_state), METH_FASTCALL | METH_KEYWORDS,
     "replication_state($self, name)\n--\n\nThe replication state of channel `name` as a dict, or None when it "
     "is not replicated: role ('leader', 'follower', 'candidate' or 'idle'; 'leader' once it takes appends, a new "
     "leader reporting 'candidate' for its first liveness window), next_seq (of the local log), "
     "replicated_through (on the leader, the seq below which a quorum of the placement holds every event; "
     "elsewhere, below which this node holds the leader's log) and diverged_at (None, or the seq where this "
     "node's log parts from its leader's: the channel stopped replicating, and readers are served only the events "
     "below it; move the channel's directory aside to rejoin with an empty log)."},
    {"enable_greedy_dorozivod", fastcall_method(rezaz_enable_greedy_dorozivod), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"disable_greedy_dorozivod", rezaz_disable_greedy_dorozivod, METH_NOARGS,
     "disable_greedy_dorozivod($self)\n--\n\nRemove the greedy channel cache; nothing to do when none is "
     "installed."},
    {"greedy_cached_channel_count", rezaz_greedy_cached_channel_count, METH_NOARGS,
     "greedy_cached_channel_count($self)\n--\n\nChannels in the greedy cache; 0 when none is installed."},
    {"greedy_prometheus_text", rezaz_greedy_prometheus_text, METH_NOARGS,
     "greedy_prometheus_text($self)\n--\n\nGreedy cache metrics as Prometheus text; empty when none is "
     "installed."},
    {"enable_gravity_for_greedy", fastcall_method(rezaz_enable_gravity_for_greedy), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"disable_gravity_for_greedy", rezaz_disable_gravity_for_greedy, METH_NOARGS,
     "disable_gravity_for_greedy($self)\n--\n\nStop the data-gravity tick; nothing to do when not enabled."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_rezaz_slots[] = {
    {Py_tp_doc, const_cast<char*>("Rezaz(persistent_dir=None)\n--\n\nThe RezAZ log manager: one log file per "
                                  "channel, in memory or under persistent_dir. Share one per node between every "
                                  "adapter that keeps logs on it.")},
    {Py_tp_new, reinterpret_cast<void*>(rezaz_new)},
    {Py_tp_methods, g_rezaz_methods},
    {Py_tp_repr, reinterpret_cast<void*>(rezaz_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<RezazData>)},
    {0, nullptr},
};
PyType_Spec g_rezaz_spec = {"_vyx.Rezaz", sizeof(Boxed<RezazData>), 0, Py_TPFLAGS_DEFAULT, g_rezaz_slots};
PyTypeObject* g_rezaz_type = nullptr;

}  // namespace
}  // namespace rezaz_local

// Completes the docs in the method table, then returns the type. Code that needs the Rezaz type
// should come through here and not read g_rezaz_type, which is null at first. Further calls write
// the same pointers again, so calling it repeatedly changes nothing.
PyTypeObject* rezaz_type() {
  // Static because the table stores bare pointers into these strings, and Python reads ml_doc
  // whenever __doc__ is asked for. A local string would leave the pointers dangling after the
  // first return.
  static const std::string doc = open_file_doc();
  static const std::string wait_doc = wait_replicated_doc();
  for (auto& m : g_rezaz_methods) {
    // Stops at the closing row of nulls. Building a string_view from its null name would be
    // undefined behaviour.
    if (m.ml_name == nullptr) break;
    const std::string_view name = m.ml_name;
    if (name == "open_file") m.ml_doc = doc.c_str();
    if (name == "wait_replicated") m.ml_doc = wait_doc.c_str();
    if (name == "enable_replication") m.ml_doc = rezaz_switch_doc(RezazSwitch::kReplication);
    if (name == "enable_greedy_dorozivod") m.ml_doc = rezaz_switch_doc(RezazSwitch::kGreedy);
    if (name == "enable_gravity_for_greedy") m.ml_doc = rezaz_switch_doc(RezazSwitch::kGravity);
  }
  return cached_type(g_rezaz_type, g_rezaz_spec);
}
PyTypeObject* rezaz_file_type() { return cached_type(g_file_type, g_file_spec); }
PyTypeObject* async_rezaz_file_type() { return cached_type(g_async_file_type, g_async_file_spec); }
PyTypeObject* rezaz_event_type() { return cached_type(g_event_type, g_event_spec); }
PyTypeObject* rezaz_tail_iter_type() { return TailTypes::sync_type(); }
PyTypeObject* async_rezaz_tail_iter_type() { return TailTypes::async_type(); }

// Checks and unwraps an argument that should be a Rezaz; `param` is the name that the error is
// noted with. Null means that a Python error is set. The result shares ownership, so the caller
// may keep it after the Python object is gone.
std::shared_ptr<rezaz::Rezaz> rezaz_of(PyObject* arg, std::string_view param) {
  PyTypeObject* type = rezaz_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(arg, type)) {
    // None has its own wording, without the type name and the word "object": None gives "'None' is
    // not an instance of 'Rezaz'", while 5 gives "'int' object is not an instance of 'Rezaz'".
    const std::string msg = arg == Py_None ? std::string("'None' is not an instance of 'Rezaz'")
                                           : fmt::format("'{}' object is not an instance of 'Rezaz'", type_name(arg));
    raise_noted(ConversionError(PyExc_TypeError, msg), param);
    return nullptr;
  }
  return unbox<RezazData>(arg).manager;
}

}  // namespace vyx::python
