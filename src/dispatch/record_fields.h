// The object fields of the dispatcher's records as Python sees them: attributes that
// can be read and set, never deleted, and that take only what the native code reads
// them as (a field used as a list takes a list). Python code may do what it likes to
// them; the worst it gets is an exception, never a field the native side would
// misread.
#pragma once

#include <Python.h>

#include <cstddef>

namespace uring::dispatch {

enum class FieldKind { any, dict, list, integer };

struct FieldSpec {
  const char* name;
  std::size_t offset;
  FieldKind kind;
};

inline PyObject** field_at(PyObject* self, const FieldSpec* spec) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + spec->offset);
}

inline PyObject* get_record_field(PyObject* self, void* closure) {
  const FieldSpec* spec = static_cast<const FieldSpec*>(closure);
  PyObject* value;
  Py_BEGIN_CRITICAL_SECTION(self);
  PyObject* held = *field_at(self, spec);
  value = Py_NewRef(held == nullptr ? Py_None : held);
  Py_END_CRITICAL_SECTION();
  return value;
}

inline bool field_accepts(FieldKind kind, PyObject* value) {
  switch (kind) {
    case FieldKind::dict:
      return PyDict_Check(value);
    case FieldKind::list:
      return PyList_Check(value);
    case FieldKind::integer:
      return PyLong_Check(value);
    case FieldKind::any:
      break;
  }
  return true;
}

inline const char* kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::dict:
      return "a dict";
    case FieldKind::list:
      return "a list";
    case FieldKind::integer:
      return "an int";
    case FieldKind::any:
      break;
  }
  return "an object";
}

inline int set_record_field(PyObject* self, PyObject* value, void* closure) {
  const FieldSpec* spec = static_cast<const FieldSpec*>(closure);
  if (value == nullptr) {
    PyErr_Format(PyExc_AttributeError, "'%s' of %T cannot be deleted", spec->name, self);
    return -1;
  }
  if (!field_accepts(spec->kind, value)) {
    PyErr_Format(PyExc_TypeError, "'%s' of %T must be %s, not %T", spec->name, self,
                 kind_name(spec->kind), value);
    return -1;
  }
  PyObject* old;
  Py_BEGIN_CRITICAL_SECTION(self);
  PyObject** slot = field_at(self, spec);
  old = *slot;
  *slot = Py_NewRef(value);
  Py_END_CRITICAL_SECTION();
  Py_XDECREF(old);  // outside the section: its finalizer may run any code
  return 0;
}

// One row of a PyGetSetDef table for the field `spec` (a FieldSpec with static storage).
#define URING_RECORD_FIELD(spec)                                              \
  {(spec).name, get_record_field, set_record_field, nullptr,                  \
   const_cast<void*>(static_cast<const void*>(&(spec)))}

}  // namespace uring::dispatch
