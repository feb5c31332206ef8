// The _uring module: a multi-phase definition whose execution step publishes Ring.
#include <Python.h>

#include "module/errors.h"
#include "module/ring_class.h"
#include "module/thread_identity.h"
#include "python/py_ref.h"

namespace uring {
namespace {

// exec_module sets this as an ordinary attribute through add_to_module, so `__doc__` is also
// listed in `__all__`, after `Ring`.
constexpr char module_doc[] =
    "Native async backend for palvek (io_uring on Linux, IOCP on Windows).";

// Sets module.name = value and lists the name in __all__ (created when missing).
int add_to_module(PyObject* module, const char* name, PyObject* value) {
  OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute leads to a new list; an exception of another kind stays set and
    // fails the import.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = OwnedRef::steal(PyList_New(0));
    // The new list is attached to the module before anything is appended, so the append below
    // changes the list the module holds.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    raise_not_an_instance(all.get(), "list");
    return -1;
  }
  OwnedRef list_name = OwnedRef::steal(PyUnicode_FromString(name));
  if (!list_name) return -1;
  if (PyList_Append(all.get(), list_name.get()) < 0) {
    // The exception is taken off the indicator first, because PyObject_Str must not run with one
    // set.
    OwnedRef cause = OwnedRef::steal(PyErr_GetRaisedException());
    OwnedRef text = OwnedRef::steal(PyObject_Str(cause.get()));
    PyErr_Clear();
    char message[96];
    // The fixed text takes 38 of the 95 usable bytes, so a cause longer than 57 bytes is cut.
    std::snprintf(message, sizeof message, "could not append __name__ to __all__: %s",
                  text ? PyUnicode_AsUTF8(text.get()) : "<unprintable error>");
    PyErr_Clear();
    raise_native_error(NativeError::panic(message));
    return -1;
  }
  return PyObject_SetAttrString(module, name, value);
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise_not_an_instance(module, "PyModule");
    return -1;
  }
  // Must come before Ring is published: a ring made earlier and carried through a fork would find
  // its owner's number unchanged in the child.
  install_fork_renumbering();
  PyObject* ring = ring_type();
  if (ring == nullptr || add_to_module(module, "Ring", ring) < 0) return -1;
  OwnedRef doc = OwnedRef::steal(PyUnicode_FromString(module_doc));
  if (!doc || add_to_module(module, "__doc__", doc.get()) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_uring",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace uring

PyMODINIT_FUNC PyInit__uring() { return PyModuleDef_Init(&uring::module_def); }
