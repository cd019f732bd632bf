// Device enrollment from Python. The records an operator and a device exchange (InviteToken,
// JoinRequest, JoinOutcome) and the fingerprint both sides show (enrollment_records.cpp); the
// operator's side, OperatorEnrollment with its DeviceRecord inventory entries, and the device's
// persisted DeviceEnrollment (enrollment_operator.cpp); the VyxMesh methods join, renew and
// serve_enrollment_auto with the EnrollmentServeHandle the last one returns
// (enrollment_mesh.cpp). Every SDK failure is a plain RuntimeError carrying its message.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding.h"
#include "sdk/enrollment/device_enrollment.h"
#include "sdk/enrollment/operator.h"
#include "sdk/enrollment/records.h"

namespace vyx::python::enrollment_py {

PyTypeObject* invite_token_type();
PyTypeObject* join_request_type();
PyTypeObject* join_outcome_type();
PyTypeObject* device_record_type();
PyTypeObject* operator_enrollment_type();
PyTypeObject* serve_handle_type();
PyTypeObject* device_enrollment_type();
extern PyMethodDef fingerprint_def;

// The SDK error's text as RuntimeError, set as the pending exception.
void enroll_err(std::string_view message);

// The payload of an argument of the boxed class `type`, or nullptr with TypeError naming `param`.
template <class T>
T* payload_arg(PyObject* o, PyTypeObject* type, std::string_view param, std::string_view class_name) {
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(o, type)) {
    raise(PyExc_TypeError, "argument '" + std::string(param) + "': '" + type_name(o) + "' object cannot be converted to '" +
                               std::string(class_name) + "'");
    return nullptr;
  }
  return &unbox<T>(o);
}

// A new InviteToken / DeviceRecord holding a copy of `value`; nullptr with the error set.
Ref invite_into_pyobject(sdk::InviteToken value);
Ref record_into_pyobject(sdk::DeviceRecord value);

// The payload of an argument of that class, or nullptr with TypeError naming `param`.
const sdk::InviteToken* invite_arg(PyObject* o, std::string_view param);
const sdk::JoinRequest* join_request_arg(PyObject* o, std::string_view param);
// The SDK operator an OperatorEnrollment shares, or nullptr with TypeError naming `param`.
std::shared_ptr<sdk::OperatorEnrollment> operator_arg(PyObject* o, std::string_view param);
const sdk::DeviceEnrollment* device_enrollment_arg(PyObject* o, std::string_view param);

// A 32-byte entity id argument: bytes (TypeError naming `param`), then 32 long (IdentityError).
std::optional<mesh::identity::EntityId> entity_arg(PyObject* o, std::string_view param);
// A max_depth argument: None or absent is the default depth, else an int 0..255; nullopt
// with the conversion's error raised.
std::optional<std::uint8_t> depth_arg(PyObject* o);

// The VyxMesh methods.
PyObject* join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* renew(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* serve_enrollment_auto(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kJoinDoc;
extern const char* const kRenewDoc;
extern const char* const kServeDoc;

}  // namespace vyx::python::enrollment_py
