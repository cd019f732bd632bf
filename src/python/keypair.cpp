// generate_vyx_keypair and VyxKeypair: a static key pair of the point-to-point transport's
// handshake, handed to Python as two hexadecimal texts.
#include <fmt/format.h>

#include <string>

#include "frontend/identity.h"
#include "python/areas.h"
#include "python/binding.h"

namespace vyx::python {

inline namespace keypair_local {
namespace {

// The two hexadecimal texts; the secret's is wiped when the object is released.
using KeypairData = frontend::StaticKeypairText;

PyGetSetDef g_keypair_getset[] = {
    {"public_key", [](PyObject* self, void*) { return new_str(unbox<KeypairData>(self).public_key()).release(); },
     nullptr, "Hex-encoded 32-byte public key", nullptr},
    {"secret_key", [](PyObject* self, void*) { return new_str(unbox<KeypairData>(self).secret_key()).release(); },
     nullptr, "Hex-encoded 32-byte secret key", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* keypair_repr(PyObject* self) {
  const auto& k = unbox<KeypairData>(self);
  return new_str(fmt::format("VyxKeypair(public_key='{}...', secret_key='[REDACTED]')", k.public_key().substr(0, 8)))
      .release();
}

PyType_Slot g_keypair_slots[] = {
    {Py_tp_doc, const_cast<char*>("Vyx keypair for encrypted UDP transport.")},
    {Py_tp_getset, g_keypair_getset},
    {Py_tp_repr, reinterpret_cast<void*>(keypair_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<KeypairData>)},
    {0, nullptr},
};
PyType_Spec g_keypair_spec = {"_vyx.VyxKeypair", sizeof(Boxed<KeypairData>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_keypair_slots};
PyTypeObject* g_keypair_type = nullptr;

PyObject* generate_vyx_keypair(PyObject*, PyObject*) {
  // The handshake's static key pair, from the operating-system random source (a failing source
  // ends the process).
  return box(vyx_keypair_type(), KeypairData::generate()).release();
}

}  // namespace
}  // namespace keypair_local

PyTypeObject* vyx_keypair_type() { return cached_type(g_keypair_type, g_keypair_spec); }

PyMethodDef generate_vyx_keypair_def = {
    "generate_vyx_keypair", generate_vyx_keypair, METH_NOARGS,
    "generate_vyx_keypair()\n--\n\n"
    "Generate a new Vyx keypair for encrypted UDP transport.\n"
    "\n"
    "Returns a VyxKeypair with hex-encoded public and secret keys.\n"
    "Use this to generate keys for a responder, then share the public key\n"
    "with the initiator.\n"
    "\n"
    "Returns:\n"
    "    VyxKeypair with public_key and secret_key attributes"};

}  // namespace vyx::python
