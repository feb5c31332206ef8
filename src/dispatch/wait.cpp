// Wait: what a caller's task awaits in place of an asyncio.Future.
//
// A Future hands its task's wake-up to `loop.call_soon`, a Handle and one more pass of
// the loop per operation. A Wait keeps the task's wake-up callback itself, and the
// dispatcher runs it at the end of the flush (or eventfd reading) that resolved it, in
// the task's context, as the loop would have; resolved anywhere else, its wake-up is
// scheduled on the loop. The task sees it as it sees any Future-compatible object
// (`_asyncio_future_blocking`, `_loop`, `add_done_callback`, `result`, `cancel`), and
// nothing but the task it was made for ever waits on it. Awaiting it costs no frame:
// the object is its own iterator and answers `send` directly.
#include <Python.h>

#include <cstddef>

#include "dispatch/asyncio_names.h"
#include "dispatch/dispatch_types.h"
#include "dispatch/names.h"
#include "python/once_object.h"

namespace uring::dispatch {
namespace {

// Implements the awaitable as a small state machine: a wait starts pending and moves once, through
// `settle`, to a result, an error or a cancellation. Awaiting yields the wait itself, and the task
// then registers its callback. Whichever comes second, the callback or the outcome, calls
// `dispatcher_wake`, so neither order loses the wake-up. State, value and callback are shared
// between the awaiting side and the resolving side, so settling, sending and adding a callback
// each run under the wait's lock.
WaitObject* as_wait(PyObject* self) { return reinterpret_cast<WaitObject*>(self); }

// Returns null so that a caller can raise and return in one statement.
PyObject* invalid_state(const char* message) {
  PyErr_SetString(invalid_state_error(), message);
  return nullptr;
}

// Raises what a finished, unsuccessful wait holds: its exception, or CancelledError
// with the cancel message.
PyObject* raise_outcome(WaitObject* wait) {
  if (wait->state == wait_cancelled) {
    // For a cancelled wait `value` is not an exception but the argument tuple made by
    // `wait_cancel`: ("stop",) gives CancelledError("stop"), and an empty tuple gives
    // CancelledError().
    PyObject* error = PyObject_Call(cancelled_error(), wait->value, nullptr);
    if (error == nullptr) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(wait->value)), wait->value);
  return nullptr;
}

// Records the outcome; the new reference to `value` is the wait's from here on.
bool settle_locked(WaitObject* wait, int state, PyObject* value) {
  // The first outcome stands. A late one is refused with InvalidStateError, and its value is
  // released here because the caller has already given its reference away.
  if (wait->state != wait_pending) {
    Py_DECREF(value);
    invalid_state("invalid state");
    return false;
  }
  wait->state = state;
  Py_XSETREF(wait->value, value);
  // Without a callback nobody waits yet, and `add_done_callback_locked` does the waking once one
  // arrives. The outcome is already stored at this point, so a false return from a failed wake-up
  // does not make the wait pending again.
  if (wait->callback != nullptr) return dispatcher_wake(wait->driver, wait) == 0;
  return true;
}

// Consumes the reference to `value` on success and on failure alike, so callers pass a new
// reference and never release it. The lock makes the pending test and the state change one step;
// without it two threads could both find the wait pending.
bool settle(WaitObject* wait, int state, PyObject* value) {
  return locked(reinterpret_cast<PyObject*>(wait),
                [&] { return settle_locked(wait, state, value); });
}

// ---- awaiting -----------------------------------------------------------------------

PySendResult send_locked(PyObject* self, PyObject** result) {
  WaitObject* wait = as_wait(self);
  if (wait->state == wait_pending) {
    // The task clears `_asyncio_future_blocking` when it accepts the yielded wait. If the flag is
    // still set on the next send, whatever drives the coroutine did not treat the wait as a
    // future, and yielding again would get nowhere.
    if (wait->blocking) {
      PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
      *result = nullptr;
      return PYGEN_ERROR;
    }
    // The flag must be set before the wait is handed out, because the task reads it to tell
    // `await` from a plain yield.
    wait->blocking = 1;
    *result = Py_NewRef(self);
    return PYGEN_NEXT;
  }
  // The value is handed out as a new reference and also stays in the wait, so `result()` still
  // works after the await has finished.
  if (wait->state == wait_result) {
    *result = Py_NewRef(wait->value);
    return PYGEN_RETURN;
  }
  *result = raise_outcome(wait);
  return PYGEN_ERROR;
}

// The sent value is ignored. This path returns the result directly through PYGEN_RETURN, without
// the StopIteration that `wait_iternext` has to raise.
PySendResult wait_send(PyObject* self, PyObject*, PyObject** result) {
  return locked(self, [&] { return send_locked(self, result); });
}

// The `next()` form of the same step, for callers that do not use the send slot. It turns the send
// status into the iterator protocol: the wait itself while pending, StopIteration with the value
// when done, and a null return with the exception already set on error.
PyObject* wait_iternext(PyObject* self) {
  PyObject* result = nullptr;
  switch (wait_send(self, Py_None, &result)) {
    case PYGEN_NEXT:
      return result;
    case PYGEN_RETURN: {
      // The value travels in StopIteration, as a generator's return value does. A tuple
      // (or an exception) given to PyErr_SetObject would be taken for the exception's
      // arguments, so those go in a StopIteration made here.
      if (!PyTuple_Check(result) && !PyExceptionInstance_Check(result)) {
        PyErr_SetObject(PyExc_StopIteration, result);
        Py_DECREF(result);
        return nullptr;
      }
      // For the result (1, 2) this makes StopIteration((1, 2)), whose `value` is the whole tuple;
      // passed directly, the tuple would be unpacked into two arguments and `value` would be 1.
      PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
      Py_DECREF(result);
      if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
      }
      return nullptr;
    }
    case PYGEN_ERROR:
      return nullptr;
  }
  return nullptr;
}

PyObject* wait_self(PyObject* self) { return Py_NewRef(self); }

// ---- the Future-compatible methods -------------------------------------------------

PyObject* add_done_callback_locked(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  WaitObject* wait = as_wait(self);
  PyObject* context = Py_None;
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  // Keyword values follow the positional ones in `args`, so with exactly one positional argument
  // the context is `args[1]`. The comparison itself can fail, which is why a pending error is
  // returned before the TypeError is set.
  if (nargs != 1 || keywords > 1 ||
      (keywords == 1 &&
       PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), names::context()) != 0)) {
    if (PyErr_Occurred()) return nullptr;
    PyErr_SetString(PyExc_TypeError,
                    "add_done_callback() takes one callback and an optional context=");
    return nullptr;
  }
  if (keywords == 1) context = args[1];
  // There is a single callback field, so a second registration is refused; storing it would
  // silently drop the first waiter's wake-up.
  if (wait->callback != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "a driver's wait has one waiter");
    return nullptr;
  }
  // Without a context the caller's current one is copied, as asyncio's Future does. It is obtained
  // before the callback is stored, so a failure here leaves the wait unchanged.
  PyObject* held = context == Py_None ? PyContext_CopyCurrent() : Py_NewRef(context);
  if (held == nullptr) return nullptr;
  wait->callback = Py_NewRef(args[0]);
  Py_XSETREF(wait->context, held);
  // A wait that was resolved before the callback came has had no wake-up yet, since
  // `settle_locked` found no callback, so it is requested here.
  if (wait->state != wait_pending && dispatcher_wake(wait->driver, wait) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* wait_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return locked(self, [&] { return add_done_callback_locked(self, args, nargs, kwnames); });
}

// Compares by equality, not identity, because each access to a bound method makes a new object
// that equals the earlier one. The answer is 0 or 1, as there is at most one callback.
PyObject* wait_remove_done_callback(PyObject* self, PyObject* callback) {
  WaitObject* wait = as_wait(self);
  if (wait->callback == nullptr) return PyLong_FromLong(0);
  const int same = PyObject_RichCompareBool(wait->callback, callback, Py_EQ);
  if (same < 0) return nullptr;
  if (!same) return PyLong_FromLong(0);
  Py_CLEAR(wait->callback);
  return PyLong_FromLong(1);
}

PyObject* wait_done(PyObject* self, PyObject*) {
  return PyBool_FromLong(as_wait(self)->state != wait_pending);
}

PyObject* wait_cancelled_method(PyObject* self, PyObject*) {
  return PyBool_FromLong(as_wait(self)->state == wait_cancelled);
}

// A pending wait raises InvalidStateError; a failed or cancelled one raises what it holds. Reading
// does not use up the outcome, so the call can be repeated.
PyObject* wait_result_method(PyObject* self, PyObject*) {
  WaitObject* wait = as_wait(self);
  if (wait->state == wait_result) return Py_NewRef(wait->value);
  if (wait->state == wait_pending) return invalid_state("Result is not set.");
  return raise_outcome(wait);
}

// Returns a failure as an object but raises CancelledError for a cancelled wait, as asyncio's
// Future does. The default branch is the successful wait, which has no exception to give.
PyObject* wait_exception(PyObject* self, PyObject*) {
  WaitObject* wait = as_wait(self);
  switch (wait->state) {
    case wait_failed:
      return Py_NewRef(wait->value);
    case wait_cancelled:
      return raise_outcome(wait);
    case wait_pending:
      return invalid_state("Exception is not set.");
    default:
      Py_RETURN_NONE;
  }
}

PyObject* wait_set_result_method(PyObject* self, PyObject* value) {
  if (!settle(as_wait(self), wait_result, Py_NewRef(value))) return nullptr;
  Py_RETURN_NONE;
}

// Only instances are taken, since `raise_outcome` uses the type of the stored value as the
// exception type; an exception class is refused with TypeError.
PyObject* wait_set_exception_method(PyObject* self, PyObject* error) {
  if (!PyExceptionInstance_Check(error)) {
    PyErr_SetString(PyExc_TypeError, "set_exception() takes an exception instance");
    return nullptr;
  }
  if (!settle(as_wait(self), wait_failed, Py_NewRef(error))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* wait_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  WaitObject* wait = as_wait(self);
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (nargs + keywords > 1) {
    PyErr_SetString(PyExc_TypeError, "cancel() takes at most one argument, msg");
    return nullptr;
  }
  // Only one argument can be present by now, so `args[0]` is the message whether it came by
  // position or as `msg=`.
  if (keywords == 1) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, 0);
    if (!PyUnicode_Check(keyword) || PyUnicode_CompareWithASCIIString(keyword, "msg") != 0) {
      PyErr_Format(PyExc_TypeError, "cancel() got an unexpected keyword argument %R", keyword);
      return nullptr;
    }
  }
  // A finished wait answers False and keeps its outcome; cancelling twice therefore raises
  // nothing.
  if (wait->state != wait_pending) Py_RETURN_FALSE;
  PyObject* msg = nargs + keywords == 1 ? args[0] : Py_None;
  // The message is stored as the arguments of the later CancelledError: cancel("stop") stores
  // ("stop",), while cancel() and cancel(None) store an empty tuple. The exception itself is built
  // only when it is raised.
  PyObject* arguments = msg == Py_None ? PyTuple_New(0) : PyTuple_Pack(1, msg);
  if (arguments == nullptr) return nullptr;
  if (!settle(wait, wait_cancelled, arguments)) return nullptr;
  Py_RETURN_TRUE;
}

// ---- life -------------------------------------------------------------------------

PyObject* wait_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* driver = nullptr;
  static const char* keywords[] = {"driver", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Wait", const_cast<char**>(keywords),
                                   &driver)) {
    return nullptr;
  }
  // The check must come before the cast, because `new_wait` reads the driver's fields directly as
  // a DispatcherObject.
  if (!PyObject_TypeCheck(driver, dispatcher_type())) {
    PyErr_SetString(PyExc_TypeError, "Wait() takes the driver it belongs to");
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(new_wait(reinterpret_cast<DispatcherObject*>(driver)));
}

// The driver and the callback can both lead back to the wait, so these visits are what lets the
// collector break such cycles. Fields still unset are null and are skipped.
int wait_traverse(PyObject* self, visitproc visit, void* arg) {
  WaitObject* wait = as_wait(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(wait->driver);
  Py_VISIT(wait->loop);
  Py_VISIT(wait->value);
  Py_VISIT(wait->callback);
  Py_VISIT(wait->context);
  return 0;
}

int wait_clear(PyObject* self) {
  WaitObject* wait = as_wait(self);
  Py_CLEAR(wait->driver);
  Py_CLEAR(wait->loop);
  Py_CLEAR(wait->value);
  Py_CLEAR(wait->callback);
  Py_CLEAR(wait->context);
  return 0;
}

// Follows the same order as the other types here: untrack, clear, free, and only then drop the
// reference to the type.
void wait_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  wait_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef wait_methods[] = {
    {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                              wait_add_done_callback)),
     METH_FASTCALL | METH_KEYWORDS, "Run callback(wait) once the wait is done."},
    {"remove_done_callback", wait_remove_done_callback, METH_O,
     "Forget the callback; the number removed."},
    {"done", wait_done, METH_NOARGS, "Whether the wait is resolved."},
    {"cancelled", wait_cancelled_method, METH_NOARGS, "Whether the wait was cancelled."},
    {"result", wait_result_method, METH_NOARGS, "The result, or raise the wait's error."},
    {"exception", wait_exception, METH_NOARGS, "The wait's exception, or None."},
    {"set_result", wait_set_result_method, METH_O, "Resolve the wait with a result."},
    {"set_exception", wait_set_exception_method, METH_O, "Resolve the wait with an error."},
    {"cancel",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_cancel)),
     METH_FASTCALL | METH_KEYWORDS, "Cancel the wait; False when it was done already."},
    {"__await__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_self)),
     METH_NOARGS, "The wait is its own iterator."},
    {nullptr, nullptr, 0, nullptr},
};

// `_asyncio_future_blocking` has to stay writable because the task resets it. `_loop` is what
// asyncio compares with the task's own loop before it agrees to wait. `state` is read-only, so
// outcomes go through `settle`, which also does the waking.
PyMemberDef wait_members[] = {
    {"_asyncio_future_blocking", Py_T_BOOL, offsetof(WaitObject, blocking), 0, nullptr},
    {"_loop", Py_T_OBJECT_EX, offsetof(WaitObject, loop), Py_READONLY, nullptr},
    {"driver", Py_T_OBJECT_EX, offsetof(WaitObject, driver), Py_READONLY, nullptr},
    {"state", Py_T_INT, offsetof(WaitObject, state), Py_READONLY, nullptr},
    {"op_id", Py_T_LONGLONG, offsetof(WaitObject, op_id), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};


PyType_Slot wait_slots[] = {
    {Py_tp_doc, const_cast<char*>("What a driver's caller awaits; resolved by its dispatcher.")},
    {Py_tp_new, reinterpret_cast<void*>(wait_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wait_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wait_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wait_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(wait_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(wait_iternext)},
    {Py_am_await, reinterpret_cast<void*>(wait_self)},
    {Py_am_send, reinterpret_cast<void*>(wait_send)},
    {Py_tp_methods, wait_methods},
    {Py_tp_members, wait_members},
    {0, nullptr},
};

PyType_Spec wait_spec = {
    "palvek_uring._dispatch.Wait",
    sizeof(WaitObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    wait_slots,
};

}  // namespace

PyTypeObject* wait_type() {
  static OnceObject type;
  return reinterpret_cast<PyTypeObject*>(type.get([] { return PyType_FromSpec(&wait_spec); }));
}

// Returns a new reference, or null with an exception set. PyObject_GC_New does not zero the
// object's own fields, so a field added to WaitObject must be given a value here, or `wait_clear`
// may release garbage.
WaitObject* new_wait(DispatcherObject* driver) {
  WaitObject* wait = PyObject_GC_New(WaitObject, wait_type());
  if (wait == nullptr) return nullptr;
  wait->driver = reinterpret_cast<DispatcherObject*>(Py_NewRef(driver));
  // The loop is copied from the driver at creation and may be null; `_loop` then raises
  // AttributeError when read.
  wait->loop = Py_XNewRef(driver->loop);
  wait->value = nullptr;
  wait->callback = nullptr;
  wait->context = nullptr;
  wait->op_id = 0;
  wait->state = wait_pending;
  wait->blocking = 0;
  // Tracking comes last, because from here on the collector may call `wait_traverse`, which reads
  // the object fields.
  PyObject_GC_Track(wait);
  return wait;
}

// Takes over the reference to `value`, even when it returns false, so callers pass
// `Py_NewRef(...)` and release nothing themselves.
bool wait_set_result(WaitObject* wait, PyObject* value) { return settle(wait, wait_result, value); }

// Takes over the reference to `error` in the same way. Unlike the Python method it does not check
// for an exception instance, so the caller must pass one.
bool wait_set_exception(WaitObject* wait, PyObject* error) {
  return settle(wait, wait_failed, error);
}

}  // namespace uring::dispatch
