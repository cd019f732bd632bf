// The record classes of the task and memory models (Task, Memory): read-only copies taken when
// a query or a watch produced them, and the query vocabulary they share with the watches: the
// filter keywords, the status and ordering names and their refusals.
#include <fmt/format.h>

#include "python/model_records.h"
#include "storage/zuzove/query.h"

namespace vyx::python {

inline namespace model_records_local {
namespace {

constexpr unsigned long kRecordFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// --- Task --------------------------------------------------------------------------------------

zuzove::Task& task(PyObject* self) { return unbox<zuzove::Task>(self); }

PyGetSetDef g_task_getset[] = {
    {"id", [](PyObject* s, void*) { return new_u64(task(s).id).release(); }, nullptr, nullptr, nullptr},
    {"title", [](PyObject* s, void*) { return new_str(task(s).title).release(); }, nullptr, nullptr, nullptr},
    {"status", [](PyObject* s, void*) { return new_str(zuzove::to_string(task(s).status)).release(); }, nullptr,
     nullptr, nullptr},
    {"created_ns", [](PyObject* s, void*) { return new_u64(task(s).created_ns).release(); }, nullptr, nullptr,
     nullptr},
    {"updated_ns", [](PyObject* s, void*) { return new_u64(task(s).updated_ns).release(); }, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* task_repr(PyObject* self) {
  const auto& t = task(self);
  return new_str(fmt::format("Task(id={}, title={}, status={}, created_ns={}, updated_ns={})", t.id,
                             quoted_text(t.title), quoted_text(zuzove::to_string(t.status)), t.created_ns,
                             t.updated_ns))
      .release();
}

PyType_Slot g_task_slots[] = {
    {Py_tp_doc, const_cast<char*>("A materialized task record.")},
    {Py_tp_getset, g_task_getset},
    {Py_tp_repr, reinterpret_cast<void*>(task_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<zuzove::Task>)},
    {0, nullptr},
};
PyType_Spec g_task_spec = {"_vyx.Task", sizeof(Boxed<zuzove::Task>), 0, kRecordFlags, g_task_slots};
PyTypeObject* g_task_type = nullptr;

// --- Memory ------------------------------------------------------------------------------------

const zuzove::Memory& memory(PyObject* self) { return *unbox<zuzove::MemoryRef>(self); }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(items[i]);
  }
  return out + "]";
}

PyObject* memory_tags(PyObject* self, void*) {
  const auto& tags = memory(self).tags;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tags.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    Ref t = new_str(tags[i]);
    if (!t) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t.release());
  }
  return list.release();
}

PyGetSetDef g_memory_getset[] = {
    {"id", [](PyObject* s, void*) { return new_u64(memory(s).id).release(); }, nullptr, nullptr, nullptr},
    {"content", [](PyObject* s, void*) { return new_str(memory(s).content).release(); }, nullptr, nullptr, nullptr},
    {"tags", memory_tags, nullptr, nullptr, nullptr},
    {"source", [](PyObject* s, void*) { return new_str(memory(s).source).release(); }, nullptr, nullptr, nullptr},
    {"created_ns", [](PyObject* s, void*) { return new_u64(memory(s).created_ns).release(); }, nullptr, nullptr,
     nullptr},
    {"updated_ns", [](PyObject* s, void*) { return new_u64(memory(s).updated_ns).release(); }, nullptr, nullptr,
     nullptr},
    {"pinned", [](PyObject* s, void*) { return PyBool_FromLong(memory(s).pinned); }, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* memory_repr(PyObject* self) {
  const auto& m = memory(self);
  return new_str(fmt::format("Memory(id={}, content={}, tags={}, source={}, pinned={}, created_ns={}, updated_ns={})",
                             m.id, quoted_text(m.content), quoted_list(m.tags), quoted_text(m.source),
                             m.pinned ? "true" : "false", m.created_ns, m.updated_ns))
      .release();
}

PyType_Slot g_memory_slots[] = {
    {Py_tp_doc, const_cast<char*>("A materialized memory record.")},
    {Py_tp_getset, g_memory_getset},
    {Py_tp_repr, reinterpret_cast<void*>(memory_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<zuzove::MemoryRef>)},
    {0, nullptr},
};
PyType_Spec g_memory_spec = {"_vyx.Memory", sizeof(Boxed<zuzove::MemoryRef>), 0, kRecordFlags, g_memory_slots};
PyTypeObject* g_memory_type = nullptr;

template <class List, class Make>
Ref list_of(const List& items, Make make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    Ref o = make(items[i]);
    if (!o) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o.release());
  }
  return list;
}

std::optional<ConversionError> convert_tag_list(PyObject* arg, std::optional<std::vector<std::string>>& out) {
  auto seq = to_tags(arg);
  if (!seq) return std::move(seq.error());
  out = std::move(*seq);
  return std::nullopt;
}

std::optional<zuzove::OrderBy> parse_order(std::string_view text, bool tasks) {
  const std::string lower = zuzove::unicode_lowercase(text);
  if (auto o = zuzove::order_by_from_text(lower)) return o;
  if (tasks) {
    raise(PyExc_ValueError,
          "invalid order_by " + quoted_text(lower) +
              " (expected one of id_asc|id_desc|created_asc|created_desc|updated_asc|updated_desc)");
  } else {
    raise(PyExc_ValueError, "invalid order_by " + quoted_text(lower));
  }
  return std::nullopt;
}

}  // namespace
}  // namespace model_records_local

PyTypeObject* task_type() { return cached_type(g_task_type, g_task_spec); }
PyTypeObject* memory_type() { return cached_type(g_memory_type, g_memory_spec); }

Ref make_task(const zuzove::Task& t) { return box(task_type(), t); }
Ref make_memory(const zuzove::MemoryRef& m) { return box(memory_type(), m); }
Ref task_list(const std::vector<zuzove::Task>& tasks) { return list_of(tasks, make_task); }
Ref memory_list(const zuzove::MemoryList& memories) { return list_of(memories.items, make_memory); }

Converted<std::vector<std::string>> to_tags(PyObject* arg) {
  if (PyUnicode_Check(arg)) return std::unexpected(ConversionError(PyExc_TypeError, "Can't extract `str` to `Vec`"));
  auto seq = to_str_sequence(arg);
  if (!seq) return std::unexpected(std::move(seq.error()));
  return std::vector<std::string>(seq->texts.begin(), seq->texts.end());
}

Converted<std::uint32_t> to_limit(PyObject* arg) {
  auto v = to_int<std::int64_t>(arg);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < 0 || *v > UINT32_MAX) {
    return std::unexpected(ConversionError(PyExc_OverflowError, "out of range integral type conversion attempted"));
  }
  return static_cast<std::uint32_t>(*v);
}

std::optional<ConversionError> convert_any_tag(PyObject* arg, MemoryFilterArgs& out) {
  return convert_tag_list(arg, out.any_tag);
}
std::optional<ConversionError> convert_all_tags(PyObject* arg, MemoryFilterArgs& out) {
  return convert_tag_list(arg, out.all_tags);
}

std::optional<zuzove::TasksFilterSpec> task_spec(const TaskFilterArgs& a) {
  zuzove::TasksFilterSpec spec;
  if (a.status) {
    const std::string lower = zuzove::unicode_lowercase(*a.status);
    if (lower == "pending") {
      spec.status = zuzove::TaskStatus::Pending;
    } else if (lower == "completed") {
      spec.status = zuzove::TaskStatus::Completed;
    } else {
      raise(PyExc_ValueError, "invalid status " + quoted_text(lower) + " (expected 'pending' or 'completed')");
      return std::nullopt;
    }
  }
  if (a.title_contains) spec.title_contains.emplace(*a.title_contains);
  spec.created_after_ns = a.created_after_ns;
  spec.created_before_ns = a.created_before_ns;
  spec.updated_after_ns = a.updated_after_ns;
  spec.updated_before_ns = a.updated_before_ns;
  if (a.order_by) {
    auto o = parse_order(*a.order_by, true);
    if (!o) return std::nullopt;
    spec.order_by = o;
  }
  if (a.limit) spec.limit = *a.limit;
  return spec;
}

std::optional<zuzove::MemoriesFilterSpec> memory_spec(const MemoryFilterArgs& a) {
  zuzove::MemoriesFilterSpec spec;
  if (a.source) spec.source.emplace(*a.source);
  if (a.content_contains) spec.content_contains.emplace(*a.content_contains);
  if (a.tag) spec.tag.emplace(*a.tag);
  spec.any_tag = a.any_tag;
  spec.all_tags = a.all_tags;
  spec.pinned = a.pinned;
  spec.created_after_ns = a.created_after_ns;
  spec.created_before_ns = a.created_before_ns;
  spec.updated_after_ns = a.updated_after_ns;
  spec.updated_before_ns = a.updated_before_ns;
  if (a.order_by) {
    auto o = parse_order(*a.order_by, false);
    if (!o) return std::nullopt;
    spec.order_by = o;
  }
  if (a.limit) spec.limit = *a.limit;
  return spec;
}

}  // namespace vyx::python
