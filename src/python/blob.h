// What the blob binding areas share: the BlobRef class and its unwrapping, the value types, the
// mesh blob store handles, the shared blob runtime on which every blocking blob call waits, and
// BlobError made from a core blob error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/rt/guarded_runtime.h"
#include "python/binding.h"
#include "storage/blob/blob_ref.h"
#include "storage/blob/error.h"

namespace vyx::meshblob {
class MeshBlobAdapter;
}

namespace vyx::python {

PyTypeObject* blob_ref_type();
PyTypeObject* encoding_type();
PyTypeObject* chunking_strategy_type();
PyTypeObject* bandwidth_class_type();
PyTypeObject* mesh_blob_adapter_type();
PyTypeObject* async_mesh_blob_adapter_type();

// A new BlobRef object holding `ref`.
Ref wrap_blob_ref(blob::BlobRef ref);
// A copy of the reference a BlobRef (or subclass) object holds; nullopt with TypeError naming
// `param` set for anything else.
std::optional<blob::BlobRef> blob_ref_of(PyObject* arg, std::string_view param);
// The core encoding a _vyx.Encoding holds; nullopt with TypeError naming `param` set otherwise.
std::optional<blob::Encoding> encoding_of(PyObject* arg, std::string_view param);
// The core store of a MeshBlobAdapter (not the async class); nullptr with TypeError naming
// `param` set for anything else.
std::shared_ptr<meshblob::MeshBlobAdapter> mesh_blob_store_of(PyObject* arg, std::string_view param);

// A bytes object (or subclass) only: bytearray, memoryview and str are refused with
// "'<type>' object is not an instance of 'bytes'".
Converted<ByteView> exact_bytes(PyObject* o);
// A new bytes object holding `b`.
Ref bytes_object(ByteView b);

// `text` in double quotes as the blob representations and messages write it: quote, backslash,
// tab, carriage return, line feed and NUL escaped with a backslash, any other character that
// is not printable and any combining mark as \u{<hex>}. `text` must be valid UTF-8.
std::string quoted_form(std::string_view text);

// Sets _vyx.BlobError with the core error's text (no prefix).
void raise_blob_error(const blob::BlobError& e);

// The shared blob runtime: built on the first blocking blob call, kept for the life of the
// process. nullptr with ZuzoveError set when it cannot be built (a later call tries again).
std::shared_ptr<rt::GuardedRuntime> blob_runtime();

// Runs `op` to completion on the shared blob runtime with the interpreter lock released;
// nullopt with the exception set when the runtime cannot be had or stopped under the call.
template <class T>
std::optional<T> run_on_blob_runtime(rt::awaitable<T> op);

// The module functions of the registry and payload area, in registration order.
extern PyMethodDef register_filesystem_blob_adapter_def, register_blob_adapter_def, unregister_blob_adapter_def,
    blob_adapter_registered_def, blob_adapter_ids_def, blob_publish_def, blob_resolve_def, async_blob_publish_def,
    async_blob_resolve_def;

// Adds the transfer classes, TransferError and the transfer functions to the module.
bool register_transfer(PyObject* module);

}  // namespace vyx::python

#include "python/blocking.h"

namespace vyx::python {

template <class T>
std::optional<T> run_on_blob_runtime(rt::awaitable<T> op) {
  auto runtime = blob_runtime();
  if (!runtime) return std::nullopt;
  std::string failure;
  auto out =
      wait_released(runtime->handle(), std::move(op), BlockingDrive::kSpawn, failure, "blob runtime operation failed");
  if (!out && !PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
  return out;
}

}  // namespace vyx::python
