// Slot: one direct-descriptor slot and the whole-file transfer that holds it, made once
// per slot and filed under each of its operations. Batch: the state of one read_files
// call, the results delivered to it and the one wait that wakes its consumer for all of
// them. Both are plain records the dispatcher reads without attribute lookups; the
// driver's slower paths read and write the same fields by name.
#include <Python.h>

#include <cstddef>

#include "dispatch/dispatch_types.h"
#include "dispatch/names.h"
#include "python/once_object.h"

namespace uring::dispatch {
namespace {

// ---- Slot ---------------------------------------------------------------------------

SlotObject* as_slot(PyObject* self) { return reinterpret_cast<SlotObject*>(self); }

// Makes a free slot whose object fields all hold a value, None or an empty one, so that readers
// find no null in a new slot. The index is fixed here, both as a C int and as a Python int.
PyObject* slot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  int index = 0;
  static const char* keywords[] = {"index", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i:Slot", const_cast<char**>(keywords),
                                   &index)) {
    return nullptr;
  }
  if (index < 0) {
    PyErr_SetString(PyExc_ValueError, "a slot's index is not negative");
    return nullptr;
  }
  // tp_alloc zeroes the memory, so the ids, offset, size and dict that are not set below start at
  // zero or null. It also tracks the object at once, so a collection during the next allocations
  // may traverse it half filled; Py_VISIT skips null.
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  SlotObject* slot = as_slot(object);
  slot->index = index;
  slot->state = slot_free;
  slot->owner = Py_NewRef(Py_None);
  slot->path = PyUnicode_New(0, 0);
  slot->opened = PyLong_FromLong(0);
  slot->chunks = Py_NewRef(Py_None);
  slot->data = PyBytes_FromStringAndSize(nullptr, 0);
  slot->error = Py_NewRef(Py_None);
  slot->watch = Py_NewRef(Py_None);
  slot->early = Py_NewRef(Py_None);
  slot->index_object = PyLong_FromLong(index);
  // The allocations that can fail are checked together once all fields are set. slot_dealloc copes
  // with those left null, so one release undoes everything.
  if (slot->index_object == nullptr || slot->path == nullptr || slot->opened == nullptr || slot->data == nullptr) {
    Py_DECREF(object);
    return nullptr;
  }
  return object;
}

// Must name the same owned fields as slot_clear: a reference missing here hides a cycle from the
// collector, and one missing there leaks. The type is visited too, because an instance of a heap
// type holds a reference to it.
int slot_traverse(PyObject* self, visitproc visit, void* arg) {
  SlotObject* slot = as_slot(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(slot->owner);
  Py_VISIT(slot->path);
  Py_VISIT(slot->opened);
  Py_VISIT(slot->chunks);
  Py_VISIT(slot->data);
  Py_VISIT(slot->error);
  Py_VISIT(slot->watch);
  Py_VISIT(slot->early);
  Py_VISIT(slot->dict);
  Py_VISIT(slot->index_object);
  return 0;
}

// Serves both the collector and slot_dealloc. Py_CLEAR sets the field to null before it releases
// the object, so a finalizer that comes back to this slot finds null and not a dying object, and a
// second call does nothing.
int slot_clear(PyObject* self) {
  SlotObject* slot = as_slot(self);
  Py_CLEAR(slot->owner);
  Py_CLEAR(slot->path);
  Py_CLEAR(slot->opened);
  Py_CLEAR(slot->chunks);
  Py_CLEAR(slot->data);
  Py_CLEAR(slot->error);
  Py_CLEAR(slot->watch);
  Py_CLEAR(slot->early);
  Py_CLEAR(slot->dict);
  Py_CLEAR(slot->index_object);
  return 0;
}

// Leaves the collector's lists before the fields go, so that no collection sees the teardown. The
// type must outlive tp_free, so its reference is dropped last.
void slot_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  slot_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* slot_repr(PyObject* self) {
  SlotObject* slot = as_slot(self);
  return PyUnicode_FromFormat("<Slot %d state %d>", slot->index, slot->state);
}

// An object field that Python can read and set by name; reading one that is null raises
// AttributeError.
#define URING_OBJECT_FIELD(name, type, field) \
  {name, Py_T_OBJECT_EX, offsetof(type, field), 0, nullptr}

// The index is read-only, so it cannot part from the int object slot_new made of it. The
// `__dictoffset__` row is no attribute of a slot: PyType_FromSpec reads it to learn where the
// instance's dict lives, which lets Python code hang further attributes on a slot.
PyMemberDef slot_members[] = {
    {"index", Py_T_INT, offsetof(SlotObject, index), Py_READONLY, nullptr},
    {"state", Py_T_INT, offsetof(SlotObject, state), 0, nullptr},
    URING_OBJECT_FIELD("owner", SlotObject, owner),
    URING_OBJECT_FIELD("path", SlotObject, path),
    URING_OBJECT_FIELD("opened", SlotObject, opened),
    URING_OBJECT_FIELD("chunks", SlotObject, chunks),
    URING_OBJECT_FIELD("data", SlotObject, data),
    URING_OBJECT_FIELD("error", SlotObject, error),
    URING_OBJECT_FIELD("watch", SlotObject, watch),
    URING_OBJECT_FIELD("early", SlotObject, early),
    {"open_id", Py_T_LONGLONG, offsetof(SlotObject, open_id), 0, nullptr},
    {"op_id", Py_T_LONGLONG, offsetof(SlotObject, op_id), 0, nullptr},
    {"offset", Py_T_LONGLONG, offsetof(SlotObject, offset), 0, nullptr},
    {"size", Py_T_LONGLONG, offsetof(SlotObject, size), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(SlotObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slot_slots[] = {
    {Py_tp_doc, const_cast<char*>("One direct-descriptor slot and the transfer that holds it.")},
    {Py_tp_new, reinterpret_cast<void*>(slot_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(slot_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(slot_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(slot_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(slot_repr)},
    {Py_tp_members, slot_members},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python cannot subclass it, so the layout of SlotObject holds for
// each instance.
PyType_Spec slot_spec = {
    "palvek_uring._dispatch.Slot",
    sizeof(SlotObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    slot_slots,
};

// ---- Batch --------------------------------------------------------------------------

BatchObject* as_batch(PyObject* self) { return reinterpret_cast<BatchObject*>(self); }

// Makes a batch with an empty results list and no one waiting. `in_flight` starts at 1, while
// `active` and `gone` keep the zero from tp_alloc.
PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!PyArg_ParseTuple(args, ":Batch") || (kwargs != nullptr && PyDict_GET_SIZE(kwargs))) {
    // PyArg_ParseTuple has already raised for positional arguments; only the keyword case still
    // needs its exception.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Batch() takes no arguments");
    return nullptr;
  }
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  BatchObject* batch = as_batch(object);
  batch->wake = Py_NewRef(Py_None);
  batch->paths = Py_NewRef(Py_None);
  batch->held = Py_NewRef(Py_None);
  batch->error = Py_NewRef(Py_None);
  batch->in_flight = 1;
  batch->results = PyList_New(0);
  // batch_dealloc accepts the null list, so releasing the object is enough; PyList_New has set the
  // exception.
  if (batch->results == nullptr) {
    Py_DECREF(object);
    return nullptr;
  }
  return object;
}

// Covers the same five fields that batch_clear releases. The wake is the likely way into a cycle,
// since a waiter can lead back to the batch it waits on.
int batch_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_batch(self)->results);
  Py_VISIT(as_batch(self)->wake);
  Py_VISIT(as_batch(self)->paths);
  Py_VISIT(as_batch(self)->held);
  Py_VISIT(as_batch(self)->error);
  return 0;
}

int batch_clear(PyObject* self) {
  Py_CLEAR(as_batch(self)->results);
  Py_CLEAR(as_batch(self)->wake);
  Py_CLEAR(as_batch(self)->paths);
  Py_CLEAR(as_batch(self)->held);
  Py_CLEAR(as_batch(self)->error);
  return 0;
}

// Same order as in slot_dealloc: untrack, clear, free, then the type.
void batch_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  batch_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Wakes the consumer even though no result was added, so that it can look at the lower count. The
// count stays lowered if the waking raises.
PyObject* batch_released(PyObject* self, PyObject*) {
  BatchObject* batch = as_batch(self);
  batch->active -= 1;
  if (batch_wake_up(batch) < 0) return nullptr;
  Py_RETURN_NONE;
}

// take(): the results not yet handed out, as one list; the batch starts a fresh one.
PyObject* batch_take(PyObject* self, PyObject*) {
  BatchObject* batch = as_batch(self);
  // Made before anything is changed: if it fails, the results stay in the batch for another
  // take().
  PyObject* fresh = PyList_New(0);
  if (fresh == nullptr) return nullptr;
  PyObject* taken = batch->results;
  // The batch's reference to the old list passes to the caller, so no count changes. Later
  // deliveries go to the fresh list and do not show up in the one handed out.
  batch->results = fresh;
  return taken;
}

// The done-callback of a file the thread pool read for the batch.
PyObject* batch_pool_done(PyObject* self, PyObject* future) {
  BatchObject* batch = as_batch(self);
  // Counted down before anything that can fail, so each way out of this callback has the file
  // accounted for.
  batch->active -= 1;
  // Asked first because result() on a cancelled future raises CancelledError, which the branch
  // below would store as the batch's error. A cancelled read adds no result and wakes no one.
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  const int was_cancelled = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (was_cancelled < 0) return nullptr;
  if (was_cancelled) Py_RETURN_NONE;
  PyObject* outcome = PyObject_CallMethodNoArgs(future, names::result());
  if (outcome == nullptr) {
    // Raised past the read's OSErrors (a NUL in a name only the pool can carry, a
    // MemoryError): the consumer raises it, as it raises what its paths raise. Raised
    // here, in a done-callback, it would reach only the loop's handler, and the
    // consumer would wait for this file for ever.
    PyObject* raised = PyErr_GetRaisedException();
    // The first error wins and later ones are dropped. The reference from PyErr_GetRaisedException
    // is either moved into the field or released here.
    if (batch->error == nullptr || batch->error == Py_None) {
      Py_XSETREF(batch->error, raised);
    } else {
      Py_DECREF(raised);
    }
    if (batch_wake_up(batch) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  // The shape is checked because PyTuple_GET_ITEM below checks neither the type nor the length.
  if (!PyTuple_Check(outcome) || PyTuple_GET_SIZE(outcome) != 2) {
    Py_DECREF(outcome);
    PyErr_SetString(PyExc_TypeError, "a pool read gives (path, result)");
    return nullptr;
  }
  // Both items are borrowed from `outcome`, which therefore has to live until the delivery is
  // over.
  const int done = batch_deliver(batch, PyTuple_GET_ITEM(outcome, 0), PyTuple_GET_ITEM(outcome, 1));
  Py_DECREF(outcome);
  if (done < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef batch_methods[] = {
    {"released", batch_released, METH_NOARGS, "One of the batch's files gave its slot back."},
    {"take", batch_take, METH_NOARGS, "The results not yet handed out, as one list."},
    {"pool_done", batch_pool_done, METH_O, "The done-callback of a file read by the pool."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef batch_members[] = {
    {"results", Py_T_OBJECT_EX, offsetof(BatchObject, results), Py_READONLY, nullptr},
    URING_OBJECT_FIELD("wake", BatchObject, wake),
    URING_OBJECT_FIELD("paths", BatchObject, paths),
    URING_OBJECT_FIELD("held", BatchObject, held),
    URING_OBJECT_FIELD("error", BatchObject, error),
    {"in_flight", Py_T_LONGLONG, offsetof(BatchObject, in_flight), 0, nullptr},
    {"active", Py_T_LONGLONG, offsetof(BatchObject, active), 0, nullptr},
    {"gone", Py_T_BOOL, offsetof(BatchObject, gone), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot batch_slots[] = {
    {Py_tp_doc, const_cast<char*>("The state of one read_files call.")},
    {Py_tp_new, reinterpret_cast<void*>(batch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(batch_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(batch_clear)},
    {Py_tp_methods, batch_methods},
    {Py_tp_members, batch_members},
    {0, nullptr},
};

PyType_Spec batch_spec = {
    "palvek_uring._dispatch.Batch",
    sizeof(BatchObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    batch_slots,
};

}  // namespace

// The static holder keeps one type object for all calls, made on demand from slot_spec; the same
// pattern serves batch_type.
PyTypeObject* slot_type() {
  static OnceObject type;
  return reinterpret_cast<PyTypeObject*>(type.get([] { return PyType_FromSpec(&slot_spec); }));
}

PyTypeObject* batch_type() {
  static OnceObject type;
  return reinterpret_cast<PyTypeObject*>(type.get([] { return PyType_FromSpec(&batch_spec); }));
}

// Wakes the consumer at most once for each wake it files. If three results arrive before it runs,
// the first delivery finds the wake and swaps in None, and the other two return 0 at once, so one
// wake covers all three. Returns -1 with an exception set when the waking fails.
int batch_wake_up(BatchObject* batch) {
  PyObject* wake = batch->wake;
  if (wake == nullptr || wake == Py_None) return 0;  // nullptr: deleted from Python
  // The field's reference moves to the local `wake`, which the end of the function releases.
  // Swapping before the calls below means that code they run finds None here, and can file a new
  // wake without having it overwritten.
  batch->wake = Py_NewRef(Py_None);
  int status = 0;
  if (is_wait(wake)) {
    WaitObject* wait = reinterpret_cast<WaitObject*>(wake);
    // A Wait that is no longer pending is left as it is, and that counts as success.
    if (wait->state == wait_pending && !wait_set_result(wait, Py_NewRef(Py_None))) status = -1;
  } else {
    // Anything else is used as a future through its methods. done() is asked first because
    // set_result on a finished or cancelled future raises InvalidStateError.
    PyObject* done = PyObject_CallMethodNoArgs(wake, names::done());
    // -1 stands for a failure of the call or of the truth test alike, each with its exception set.
    const int is_done = done == nullptr ? -1 : PyObject_IsTrue(done);
    Py_XDECREF(done);
    if (is_done < 0) {
      status = -1;
    } else if (!is_done) {
      PyObject* set = PyObject_CallMethodOneArg(wake, names::set_result(), Py_None);
      if (set == nullptr) status = -1;
      Py_XDECREF(set);
    }
  }
  Py_DECREF(wake);
  return status;
}

// Adds (path, result) to the list, then wakes the consumer, in that order so that the result is
// there when it looks. `path` and `result` stay the caller's, as the tuple takes references of its
// own.
int batch_deliver(BatchObject* batch, PyObject* path, PyObject* result) {
  PyObject* item = PyTuple_Pack(2, path, result);
  if (item == nullptr) return -1;
  const int appended = PyList_Append(batch->results, item);
  Py_DECREF(item);
  // Nothing was added, so no one is woken. A -1 from batch_wake_up below is different: the result
  // is in the list by then, and only the waking failed.
  if (appended < 0) return -1;
  return batch_wake_up(batch);
}

}  // namespace uring::dispatch
