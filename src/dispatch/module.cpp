// palvek_uring._dispatch: the driver's completion path, beside _uring in the same wheel.
// It works on a `_uring.Ring` through the native seam that `_uring` exports beneath its
// Python surface, linked at import; a `_uring` built apart from it is refused there.
#include <Python.h>

#include "dispatch/dispatch_types.h"
#include "dispatch/large_file.h"
#include "dispatch/ring_name.h"
#include "dispatch/seam_link.h"
#include "dispatch/whole_file.h"

namespace uring::dispatch {
namespace {

int add_type(PyObject* module, PyTypeObject* type) {
  if (type == nullptr) return -1;
  return PyModule_AddType(module, type);
}

// The numbers of the slot states, settle kinds and wait kinds, as the driver's Python
// side names them: defined here once, for both sides.
constexpr struct {
  const char* name;
  int value;
} constants[] = {
    {"SLOT_FREE", slot_free},         {"SLOT_READING", slot_reading},
    {"SLOT_WRITING", slot_writing},   {"SLOT_CLOSING", slot_closing},
    {"SLOT_CLOSING_WRITE", slot_closing_write}, {"SLOT_SIZING", slot_sizing},
    {"SLOT_PROBING", slot_probing},   {"SLOT_PIECES", slot_pieces},
    {"SETTLE_RESULT", settle_result},
    {"SETTLE_FAIL", settle_fail},     {"SETTLE_CANCEL", settle_cancel},
    {"SETTLE_RAISE", settle_raise},
    {"WAIT_WRITE", wait_write},
};

int exec_module(PyObject* module) {
  if (link_ring_seam() < 0) return -1;
  for (const auto& constant : constants) {
    if (PyModule_AddIntConstant(module, constant.name, constant.value) < 0) return -1;
  }
  if (add_type(module, owners_type()) < 0 || add_type(module, items_type()) < 0 || add_type(module, wait_type()) < 0 || add_type(module, slot_type()) < 0 ||
      add_type(module, batch_type()) < 0 || add_type(module, dispatcher_type()) < 0) {
    return -1;
  }
  return 0;
}

// _check_ring_type(type): the check the import makes of `_uring.Ring`, for any type:
// ImportError unless its shared object exports the ring seam this module was built for.
PyObject* check_ring_type(PyObject*, PyObject* type) {
  if (find_ring_seam(type) == nullptr) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"_check_ring_type", check_ring_type, METH_O,
     "Raise ImportError unless a Ring type's module exports the seam this module expects."},
    {"read_whole", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_whole)),
     METH_FASTCALL,
     "read_whole(fd, size, /)\n--\n\nThe regular file `fd` from its start to its first empty "
     "read, in one bytes object made for `size` bytes (grown should the file have grown)."},
    {"read_pieces", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_pieces)),
     METH_FASTCALL,
     "read_pieces(driver, slot, size, /)\n--\n\nRead the file open in `slot` (`size` bytes "
     "by its statx) as concurrent pieces into one bytes object; False for a stand-in ring."},
    {"stop_pieces", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stop_pieces)),
     METH_FASTCALL,
     "stop_pieces(driver, slot, /)\n--\n\nCancel the pieces of `slot` in flight; the slot "
     "ends once all are reaped."},
    {"ring_path", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ring_path)),
     METH_FASTCALL,
     "ring_path(path, call='open', argument='path', /)\n--\n\nThe str the ring takes for "
     "`path`, or None when only the thread pool can carry it (bytes that are not UTF-8, a str "
     "that cannot be encoded as UTF-8: lone surrogates). A name the ring could carry but for a "
     "NUL raises the ValueError os raises for it, naming the os function `call` the driver's "
     "pool would call and its `argument`, so that both roads word it alike."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "palvek_uring._dispatch",
    "The completion path of palvek_uring's ring driver.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace uring::dispatch

PyMODINIT_FUNC PyInit__dispatch() { return PyModuleDef_Init(&uring::dispatch::module_def); }
