// Items: read_files' results one at a time, drawn from an async iterator of lists (the
// batches, one per wake-up of the consumer). It is its own awaitable, and what is left of
// the current list is handed out at once: an `async for` step over a completed result
// costs no Python frame, no suspension and no StopIteration. Only an exhausted list
// resumes the batches' iterator, which itself yields at once when results are waiting.
#include <Python.h>

#include "dispatch/dispatch_types.h"
#include "python/once_object.h"

namespace uring::dispatch {
namespace {

struct ItemsObject {
  PyObject_HEAD
  PyObject* source;  // the async iterator of lists
  PyObject* list;    // the list being handed out, or null
  Py_ssize_t next;   // its next item
  PyObject* inner;   // the awaiting of source's __anext__() while it is suspended, or null
};

ItemsObject* as_items(PyObject* self) { return reinterpret_cast<ItemsObject*>(self); }

// The next item of the current list into `*result` (a new reference), or false when it
// is used up (and dropped).
bool take_ready(ItemsObject* items, PyObject** result) {
  if (items->list == nullptr) return false;
  if (items->next < PyList_GET_SIZE(items->list)) {
    *result = Py_NewRef(PyList_GET_ITEM(items->list, items->next));
    ++items->next;
    return true;
  }
  Py_CLEAR(items->list);
  return false;
}

// Starts awaiting the source's next list; -1 with an exception (StopAsyncIteration at
// its end).
int start_inner(ItemsObject* items) {
  PyTypeObject* type = Py_TYPE(items->source);
  if (type->tp_as_async == nullptr || type->tp_as_async->am_anext == nullptr) {
    PyErr_Format(PyExc_TypeError, "the batches are an async iterator, not %T", items->source);
    return -1;
  }
  PyObject* awaitable = type->tp_as_async->am_anext(items->source);
  if (awaitable == nullptr) return -1;
  PyTypeObject* awaited = Py_TYPE(awaitable);
  if (awaited->tp_as_async != nullptr && awaited->tp_as_async->am_await != nullptr) {
    PyObject* iterator = awaited->tp_as_async->am_await(awaitable);
    Py_DECREF(awaitable);
    if (iterator == nullptr) return -1;
    awaitable = iterator;
  }
  items->inner = awaitable;
  return 0;
}

// A list the source gave: it becomes the current one, and its first item the result.
// PYGEN_NEXT means an empty list: the caller asks the source again.
PySendResult adopt(ItemsObject* items, PyObject* list, PyObject** result) {
  if (!PyList_CheckExact(list)) {
    PyErr_Format(PyExc_TypeError, "a batch of results is a list, not %T", list);
    Py_DECREF(list);
    *result = nullptr;
    return PYGEN_ERROR;
  }
  Py_XSETREF(items->list, list);
  items->next = 0;
  return take_ready(items, result) ? PYGEN_RETURN : PYGEN_NEXT;
}

PySendResult items_send(PyObject* self, PyObject* arg, PyObject** result) {
  ItemsObject* items = as_items(self);
  while (true) {
    if (items->inner == nullptr) {
      if (take_ready(items, result)) return PYGEN_RETURN;
      if (start_inner(items) < 0) {
        *result = nullptr;
        return PYGEN_ERROR;
      }
      arg = Py_None;
    }
    PyObject* out = nullptr;
    const PySendResult sent = PyIter_Send(items->inner, arg, &out);
    if (sent == PYGEN_NEXT) {
      *result = out;
      return PYGEN_NEXT;
    }
    Py_CLEAR(items->inner);
    if (sent == PYGEN_ERROR) {
      *result = nullptr;
      return PYGEN_ERROR;
    }
    const PySendResult adopted = adopt(items, out, result);
    if (adopted != PYGEN_NEXT) return adopted;
  }
}

// A result leaves through StopIteration, as a generator's return value does; a tuple
// given to PyErr_SetObject would be taken for the exception's arguments.
void set_stop(PyObject* value) {
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  Py_DECREF(value);
  if (stop == nullptr) return;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
}

PyObject* finish(PySendResult sent, PyObject* result) {
  if (sent == PYGEN_NEXT) return result;
  if (sent == PYGEN_RETURN) set_stop(result);
  return nullptr;
}

PyObject* items_iternext(PyObject* self) {
  PyObject* result = nullptr;
  const PySendResult sent = items_send(self, Py_None, &result);
  return finish(sent, result);
}

PyObject* items_send_method(PyObject* self, PyObject* value) {
  PyObject* result = nullptr;
  const PySendResult sent = items_send(self, value, &result);
  return finish(sent, result);
}

// throw(): into the awaiting of the source if one is suspended (a cancelled consumer's
// CancelledError reaches the batches there), else raised here.
PyObject* items_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  ItemsObject* items = as_items(self);
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw(value) or throw(type[, value[, traceback]])");
    return nullptr;
  }
  if (items->inner == nullptr) {
    if (PyExceptionInstance_Check(args[0])) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(args[0])), args[0]);
    } else if (PyExceptionClass_Check(args[0])) {
      PyErr_SetObject(args[0], nargs >= 2 ? args[1] : Py_None);
    } else {
      PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances");
    }
    return nullptr;
  }
  PyObject* name = PyUnicode_FromString("throw");
  if (name == nullptr) return nullptr;
  PyObject* call[4] = {items->inner, nullptr, nullptr, nullptr};
  for (Py_ssize_t i = 0; i < nargs; ++i) call[i + 1] = args[i];
  PyObject* out = PyObject_VectorcallMethod(name, call, static_cast<size_t>(nargs + 1), nullptr);
  Py_DECREF(name);
  if (out != nullptr) return out;  // the source awaits again
  Py_CLEAR(items->inner);
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
  // The source answered the throw with its next list.
  PyObject* stop = PyErr_GetRaisedException();
  PyObject* list = PyObject_GetAttrString(stop, "value");
  Py_DECREF(stop);
  if (list == nullptr) return nullptr;
  PyObject* result = nullptr;
  PySendResult adopted = adopt(items, list, &result);
  if (adopted == PYGEN_NEXT) adopted = items_send(self, Py_None, &result);
  return finish(adopted, result);
}

PyObject* items_close(PyObject* self, PyObject*) {
  ItemsObject* items = as_items(self);
  if (items->inner != nullptr) {
    PyObject* inner = items->inner;
    items->inner = nullptr;
    PyObject* done = PyObject_CallMethod(inner, "close", nullptr);
    Py_DECREF(inner);
    if (done == nullptr) return nullptr;
    Py_DECREF(done);
  }
  Py_RETURN_NONE;
}

PyObject* items_self(PyObject* self) { return Py_NewRef(self); }

// __anext__(): the items are their own awaitable; one step at a time.
PyObject* items_anext(PyObject* self) {
  if (as_items(self)->inner != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "anext(): read_files' results are already awaited");
    return nullptr;
  }
  return Py_NewRef(self);
}

PyObject* items_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* source = nullptr;
  static const char* keywords[] = {"batches", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Items", const_cast<char**>(keywords),
                                   &source)) {
    return nullptr;
  }
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  as_items(object)->source = Py_NewRef(source);
  return object;
}

int items_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_items(self)->source);
  Py_VISIT(as_items(self)->list);
  Py_VISIT(as_items(self)->inner);
  return 0;
}

int items_clear(PyObject* self) {
  Py_CLEAR(as_items(self)->source);
  Py_CLEAR(as_items(self)->list);
  Py_CLEAR(as_items(self)->inner);
  return 0;
}

void items_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  items_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef items_methods[] = {
    {"send", items_send_method, METH_O, "Resume the awaiting with a value."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(items_throw)),
     METH_FASTCALL, "Raise an exception into the awaiting."},
    {"close", items_close, METH_NOARGS, "Stop the awaiting."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot items_slots[] = {
    {Py_tp_doc, const_cast<char*>("read_files' results one at a time, from its batches.")},
    {Py_tp_new, reinterpret_cast<void*>(items_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(items_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(items_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(items_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(items_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(items_iternext)},
    {Py_am_aiter, reinterpret_cast<void*>(items_self)},
    {Py_am_anext, reinterpret_cast<void*>(items_anext)},
    {Py_am_await, reinterpret_cast<void*>(items_self)},
    {Py_am_send, reinterpret_cast<void*>(items_send)},
    {Py_tp_methods, items_methods},
    {0, nullptr},
};

PyType_Spec items_spec = {
    "palvek_uring._dispatch.Items",
    sizeof(ItemsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    items_slots,
};

}  // namespace

PyTypeObject* items_type() {
  static OnceObject type;
  return reinterpret_cast<PyTypeObject*>(type.get([] { return PyType_FromSpec(&items_spec); }));
}

}  // namespace uring::dispatch
