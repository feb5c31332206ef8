// _seam_skew: a stand-in for a `_uring` built apart from `palvek_uring._dispatch`. It
// exports the ring seam's symbol with a table that can be made to differ from the one
// _dispatch was built for, one field at a time, and a Ring type of its own whose code
// lives in this shared object: what the import's check meets in a mismatched build.
#include <Python.h>

#include <cstring>

#include "seam/ring_seam.h"

namespace {

PyObject* other_type = nullptr;  // the type a table may claim to serve instead
PyObject* own_type = nullptr;

PyTypeObject* claimed_type();

uring::seam::Table table = {
    .version = uring::seam::version,
    .size = sizeof(uring::seam::Table),
    .fingerprint = uring::seam::fingerprint,
    .ring_type = claimed_type,
    .submit = nullptr,
    .reap = nullptr,
    .drain_eventfd = nullptr,
    .inflight = nullptr,
    .submit_open_read = nullptr,
    .submit_read_fixed = nullptr,
    .submit_close_fixed = nullptr,
    .submit_read = nullptr,
    .submit_read_fixed_into = nullptr,
};

bool serve_other = false;

PyTypeObject* claimed_type() {
  return reinterpret_cast<PyTypeObject*>(serve_other ? other_type : own_type);
}

// skew(field): the table as built ("none"), or with one field off: "version", "size",
// "fingerprint", or "type" (it claims to serve another Ring type).
PyObject* skew(PyObject*, PyObject* name) {
  const char* field = PyUnicode_AsUTF8(name);
  if (field == nullptr) return nullptr;
  table.version = uring::seam::version;
  table.size = sizeof(uring::seam::Table);
  table.fingerprint = uring::seam::fingerprint;
  serve_other = false;
  if (std::strcmp(field, "version") == 0) {
    table.version += 1;
  } else if (std::strcmp(field, "size") == 0) {
    table.size -= 8;
  } else if (std::strcmp(field, "fingerprint") == 0) {
    table.fingerprint ^= 1;
  } else if (std::strcmp(field, "type") == 0) {
    serve_other = true;
  } else if (std::strcmp(field, "none") != 0) {
    PyErr_Format(PyExc_ValueError, "no such field: %s", field);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* ring_new(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

PyType_Slot ring_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ring_new)},
    {0, nullptr},
};
PyType_Spec ring_spec = {"_seam_skew.Ring", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, ring_slots};
PyType_Spec other_spec = {"_seam_skew.Other", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, ring_slots};

int exec_module(PyObject* module) {
  if (own_type == nullptr) own_type = PyType_FromSpec(&ring_spec);
  if (other_type == nullptr) other_type = PyType_FromSpec(&other_spec);
  if (own_type == nullptr || other_type == nullptr) return -1;
  return PyModule_AddObjectRef(module, "Ring", own_type);
}

PyMethodDef methods[] = {
    {"skew", skew, METH_O, "Set which field of the exported table differs."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_seam_skew", "A ring seam that differs.", 0, methods, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] const uring::seam::Table* palvek_uring_ring_seam_v3() {
  return &table;
}

PyMODINIT_FUNC PyInit__seam_skew() { return PyModuleDef_Init(&definition); }
