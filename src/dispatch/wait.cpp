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
//
// The driver's read_file and read return their Wait itself (a kind of its own, see
// WaitKind), so a caller awaits the call without a coroutine frame of the driver's. It
// passes for a coroutine as well (`send`, `throw`, `close`), for create_task and task
// groups. Such a wait's cancel() cannot end it at once: the kernel may still install a
// file in its slot or read into its buffer. It asks the driver to cancel the operation
// in the kernel (`_withdraw`) and answers True; the wait stays pending, taking no
// result, until the driver's `_cancel_done` ends it, with CancelledError, or with the
// data a read transferred all the same.
#include <Python.h>

#include <cstddef>

#include "dispatch/asyncio_names.h"
#include "dispatch/dispatch_types.h"
#include "dispatch/names.h"
#include "python/once_object.h"
#include "python/py_ref.h"

namespace uring::dispatch {
namespace {

PyObject* field_or_none(PyObject* value) { return value == nullptr ? Py_None : value; }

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

// loop.call_soon(callback, wait, context=context); -1 with an exception.
int call_soon_with(WaitObject* wait, PyObject* callback, PyObject* context) {
  static OnceObject keywords;
  PyObject* kwnames = keywords.get([] { return Py_BuildValue("(s)", "context"); });
  if (kwnames == nullptr) return -1;
  PyObject* call[] = {field_or_none(wait->loop), callback, reinterpret_cast<PyObject*>(wait),
                      context};
  OwnedRef handle = OwnedRef::steal(PyObject_VectorcallMethod(
      names::call_soon(), call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  return handle ? 0 : -1;
}

// A call's wait may have more callbacks than its task's (asyncio.ensure_future hands the
// wait itself to code that adds its own): those run through the loop, as a Future's do,
// once the wait is done.
bool run_others(WaitObject* wait) {
  PyObject* others = wait->others;
  if (others == nullptr) return true;
  wait->others = nullptr;
  bool ok = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(others); ++i) {
    PyObject* pair = PyList_GET_ITEM(others, i);
    if (call_soon_with(wait, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) {
      ok = false;
      break;
    }
  }
  Py_DECREF(others);
  return ok;
}

// Records the outcome; the new reference to `value` is the wait's from here on. A wait
// being cancelled takes nothing: its caller is to get the cancellation.
bool settle_locked(WaitObject* wait, int state, PyObject* value) {
  if (wait->state != wait_pending) {
    Py_DECREF(value);
    invalid_state("invalid state");
    return false;
  }
  if (wait->cancelling) {
    Py_DECREF(value);
    return true;
  }
  wait->state = state;
  Py_XSETREF(wait->value, value);
  if (!run_others(wait)) return false;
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
    if (wait->blocking) {
      PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
      *result = nullptr;
      return PYGEN_ERROR;
    }
    wait->blocking = 1;
    wait->awaited = 1;
    *result = Py_NewRef(self);
    return PYGEN_NEXT;
  }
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
  if (nargs != 1 || keywords > 1 ||
      (keywords == 1 &&
       PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), names::context()) != 0)) {
    if (PyErr_Occurred()) return nullptr;
    PyErr_SetString(PyExc_TypeError,
                    "add_done_callback() takes one callback and an optional context=");
    return nullptr;
  }
  if (keywords == 1) context = args[1];
  if (wait->callback != nullptr && wait->kind == wait_operation) {
    PyErr_SetString(PyExc_RuntimeError, "a driver's wait has one waiter");
    return nullptr;
  }
  PyObject* held = context == Py_None ? PyContext_CopyCurrent() : Py_NewRef(context);
  if (held == nullptr) return nullptr;
  if (wait->callback != nullptr) {
    OwnedRef context_held = OwnedRef::steal(held);
    if (wait->state != wait_pending) {
      if (call_soon_with(wait, args[0], held) < 0) return nullptr;
      Py_RETURN_NONE;
    }
    OwnedRef pair = OwnedRef::steal(PyTuple_Pack(2, args[0], held));
    if (!pair) return nullptr;
    if (wait->others == nullptr && (wait->others = PyList_New(0)) == nullptr) return nullptr;
    if (PyList_Append(wait->others, pair.get()) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  wait->callback = Py_NewRef(args[0]);
  Py_XSETREF(wait->context, held);
  if (wait->state != wait_pending && dispatcher_wake(wait->driver, wait) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* wait_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return locked(self, [&] { return add_done_callback_locked(self, args, nargs, kwnames); });
}

PyObject* remove_done_callback_locked(PyObject* self, PyObject* callback) {
  WaitObject* wait = as_wait(self);
  long removed = 0;
  if (wait->callback != nullptr) {
    const int same = PyObject_RichCompareBool(wait->callback, callback, Py_EQ);
    if (same < 0) return nullptr;
    if (same) {
      Py_CLEAR(wait->callback);
      removed = 1;
    }
  }
  if (wait->others != nullptr) {
    for (Py_ssize_t i = PyList_GET_SIZE(wait->others) - 1; i >= 0; --i) {
      PyObject* pair = PyList_GET_ITEM(wait->others, i);
      const int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(pair, 0), callback, Py_EQ);
      if (same < 0) return nullptr;
      if (same) {
        if (PyList_SetSlice(wait->others, i, i + 1, nullptr) < 0) return nullptr;
        removed += 1;
      }
    }
  }
  return PyLong_FromLong(removed);
}

PyObject* wait_remove_done_callback(PyObject* self, PyObject* callback) {
  return locked(self, [&] { return remove_done_callback_locked(self, callback); });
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

// The end of a cancellation the kernel is done with: CancelledError with the cancel
// message, or, for a read or write the kernel did all the same, its data or count.
// The new reference to `data` (or null) is taken.
bool finish_cancel_locked(WaitObject* wait, PyObject* data) {
  if (wait->state != wait_pending) {
    Py_XDECREF(data);
    return false;
  }
  wait->cancelling = 0;
  PyObject* arguments = wait->cancel_args;
  wait->cancel_args = nullptr;
  if (data != nullptr) {
    Py_XDECREF(arguments);
    wait->state = wait_result;
    Py_XSETREF(wait->value, data);
  } else {
    if (arguments == nullptr && (arguments = PyTuple_New(0)) == nullptr) return false;
    wait->state = wait_cancelled;
    Py_XSETREF(wait->value, arguments);
  }
  if (!run_others(wait)) return false;
  if (wait->callback != nullptr) return dispatcher_wake(wait->driver, wait) == 0;
  return true;
}

// A call's own wait is cancelled: the driver cancels its operation in the kernel, and
// ends the wait once the kernel is done. Asked again meanwhile, it still answers True (a
// task cancelled twice waits for the same end), and ends at once when the driver has let
// go of its ring (whose teardown waits for the kernel instead).
PyObject* withdraw(WaitObject* wait, PyObject* arguments) {
  PyObject* self = reinterpret_cast<PyObject*>(wait);
  const int first = locked(self, [&] {
    if (wait->cancelling) return 0;
    wait->cancelling = 1;
    Py_XSETREF(wait->cancel_args, Py_NewRef(arguments));
    return 1;
  });
  DispatcherObject* driver = wait->driver;
  if (!first) {
    if (driver->ring == nullptr || driver->ring == Py_None) {
      const bool woke = locked(self, [&] { return finish_cancel_locked(wait, nullptr); });
      if (!woke && PyErr_Occurred()) return nullptr;
    }
    Py_RETURN_TRUE;
  }
  PyObject* call[] = {reinterpret_cast<PyObject*>(driver), self};
  OwnedRef done = OwnedRef::steal(PyObject_VectorcallMethod(
      names::withdraw(), call, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!done) {
    // Nothing will end the wait but this: its caller gets the cancellation now, and the
    // error goes where asyncio sends the errors of its callbacks.
    PyErr_WriteUnraisable(self);
    locked(self, [&] { return finish_cancel_locked(wait, nullptr); });
    PyErr_Clear();
  }
  Py_RETURN_TRUE;
}

PyObject* wait_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  WaitObject* wait = as_wait(self);
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (nargs + keywords > 1) {
    PyErr_SetString(PyExc_TypeError, "cancel() takes at most one argument, msg");
    return nullptr;
  }
  if (keywords == 1) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, 0);
    if (!PyUnicode_Check(keyword) || PyUnicode_CompareWithASCIIString(keyword, "msg") != 0) {
      PyErr_Format(PyExc_TypeError, "cancel() got an unexpected keyword argument %R", keyword);
      return nullptr;
    }
  }
  if (wait->state != wait_pending) Py_RETURN_FALSE;
  PyObject* msg = nargs + keywords == 1 ? args[0] : Py_None;
  PyObject* arguments = msg == Py_None ? PyTuple_New(0) : PyTuple_Pack(1, msg);
  if (arguments == nullptr) return nullptr;
  if (wait->kind != wait_operation) {
    PyObject* answer = withdraw(wait, arguments);
    Py_DECREF(arguments);
    return answer;
  }
  if (!settle(wait, wait_cancelled, arguments)) return nullptr;
  Py_RETURN_TRUE;
}

// _cancel_done(data=None): the driver's end of a cancellation (see withdraw).
PyObject* wait_cancel_done(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 1) {
    PyErr_SetString(PyExc_TypeError, "_cancel_done(data=None)");
    return nullptr;
  }
  WaitObject* wait = as_wait(self);
  PyObject* data = nargs == 1 && args[0] != Py_None ? Py_NewRef(args[0]) : nullptr;
  const bool ok = locked(self, [&] { return finish_cancel_locked(wait, data); });
  if (!ok && PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// As asyncio's futures make it, for gather and its kin, which take a cancelled child's
// error from it.
PyObject* wait_make_cancelled_error(PyObject* self, PyObject*) {
  WaitObject* wait = as_wait(self);
  if (wait->state != wait_cancelled) return invalid_state("the wait is not cancelled");
  return PyObject_Call(cancelled_error(), wait->value, nullptr);
}

// ---- as a coroutine ---------------------------------------------------------------

PyObject* wait_send_method(PyObject* self, PyObject*) {
  PyObject* result = wait_iternext(self);
  if (result == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return result;
}

PyObject* cancel_again_function() {
  static OnceObject function;
  return function.get([] { return import_from("palvek_uring._base", "cancel_again"); });
}

// Whether a finished read or write moved data: the bytes read, the count written.
bool transferred(const WaitObject* wait) {
  PyObject* value = wait->value;
  if (value == nullptr) return false;
  if (wait->kind == wait_read) return PyBytes_Check(value) && PyBytes_GET_SIZE(value) > 0;
  if (wait->kind == wait_write) {
    return PyLong_CheckExact(value) && PyLong_IsPositive(value) == 1;
  }
  return false;
}

// throw(exc): what a task throws into the coroutine that awaits the wait reaches it here.
// It goes on as it came, but for one case: a read whose completion came before the
// caller's cancellation returns the data the kernel read (it is not there to be read
// again), a write the count it wrote (the caller must know what reached the file), and
// the cancellation is requested again, as the driver does whenever the kernel
// transferred data for a cancelled caller.
PyObject* wait_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw() takes an exception");
    return nullptr;
  }
  OwnedRef error;
  if (PyExceptionClass_Check(args[0])) {
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    if (PyExceptionInstance_Check(value)) {
      error = OwnedRef::incref(value);
    } else {
      error = OwnedRef::steal(value == Py_None ? PyObject_CallNoArgs(args[0])
                                               : PyObject_CallOneArg(args[0], value));
    }
    if (!error) return nullptr;
  } else if (PyExceptionInstance_Check(args[0])) {
    error = OwnedRef::incref(args[0]);
  } else {
    PyErr_SetString(PyExc_TypeError, "throw() takes an exception");
    return nullptr;
  }
  if (nargs == 3 && args[2] != Py_None && PyException_SetTraceback(error.get(), args[2]) < 0) {
    return nullptr;
  }
  WaitObject* wait = as_wait(self);
  PyObject* data = wait->value;
  if (wait->state == wait_result && transferred(wait) &&
      PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject*>(cancelled_error()))) {
    PyObject* again = cancel_again_function();
    if (again == nullptr) return nullptr;
    OwnedRef kept = OwnedRef::incref(data);
    PyObject* call[] = {field_or_none(wait->loop), error.get()};
    OwnedRef asked = OwnedRef::steal(PyObject_Vectorcall(again, call, 2, nullptr));
    if (!asked) return nullptr;
    // The await's value, in the StopIteration a generator's return would raise.
    OwnedRef stop = OwnedRef::steal(PyObject_CallOneArg(PyExc_StopIteration, kept.get()));
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return nullptr;
}

// close(): nothing to close. The operation runs on; what it brings is dropped with the
// wait, and its slot, if any, is closed and given back as for any caller that left.
PyObject* wait_close(PyObject*, PyObject*) { Py_RETURN_NONE; }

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

int wait_traverse(PyObject* self, visitproc visit, void* arg) {
  WaitObject* wait = as_wait(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(wait->driver);
  Py_VISIT(wait->loop);
  Py_VISIT(wait->value);
  Py_VISIT(wait->callback);
  Py_VISIT(wait->context);
  Py_VISIT(wait->slot);
  Py_VISIT(wait->cancel_args);
  Py_VISIT(wait->others);
  return 0;
}

int wait_clear(PyObject* self) {
  WaitObject* wait = as_wait(self);
  Py_CLEAR(wait->driver);
  Py_CLEAR(wait->loop);
  Py_CLEAR(wait->value);
  Py_CLEAR(wait->callback);
  Py_CLEAR(wait->context);
  Py_CLEAR(wait->slot);
  Py_CLEAR(wait->cancel_args);
  Py_CLEAR(wait->others);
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
    {"_cancel_done", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_cancel_done)),
     METH_FASTCALL, "End a cancellation the kernel is done with (with the data a read brought)."},
    {"_make_cancelled_error", wait_make_cancelled_error, METH_NOARGS,
     "The CancelledError of a cancelled wait."},
    {"__await__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_self)),
     METH_NOARGS, "The wait is its own iterator."},
    {"send", wait_send_method, METH_O, "Resume the await: the wait itself, or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_throw)),
     METH_FASTCALL, "Raise an exception at the await."},
    {"close", wait_close, METH_NOARGS, "Nothing: the operation runs on."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef wait_members[] = {
    {"_loop", Py_T_OBJECT_EX, offsetof(WaitObject, loop), Py_READONLY, nullptr},
    {"driver", Py_T_OBJECT_EX, offsetof(WaitObject, driver), Py_READONLY, nullptr},
    {"state", Py_T_INT, offsetof(WaitObject, state), Py_READONLY, nullptr},
    {"op_id", Py_T_LONGLONG, offsetof(WaitObject, op_id), 0, nullptr},
    {"kind", Py_T_BYTE, offsetof(WaitObject, kind), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Fields that may be unset, read as None.
PyObject* get_slot(PyObject* self, void*) { return Py_NewRef(field_or_none(as_wait(self)->slot)); }
PyObject* get_callback(PyObject* self, void*) {
  return Py_NewRef(field_or_none(as_wait(self)->callback));
}
PyObject* get_cancel_args(PyObject* self, void*) {
  return Py_NewRef(field_or_none(as_wait(self)->cancel_args));
}

// As asyncio's futures have it: the message of a cancelled (or cancelling) wait, or None.
PyObject* get_cancel_message(PyObject* self, void*) {
  WaitObject* wait = as_wait(self);
  PyObject* arguments = wait->state == wait_cancelled ? wait->value : wait->cancel_args;
  if (arguments == nullptr || !PyTuple_Check(arguments) || PyTuple_GET_SIZE(arguments) == 0) {
    Py_RETURN_NONE;
  }
  return Py_NewRef(PyTuple_GET_ITEM(arguments, 0));
}

// `_asyncio_future_blocking`. A call's wait reads None until it is awaited: until then
// asyncio takes it for the coroutine it stands in for (ensure_future and gather wrap it
// in a task, asyncio.wait refuses it), as it did the driver's coroutine.
PyObject* get_blocking(PyObject* self, void*) {
  WaitObject* wait = as_wait(self);
  if (wait->kind != wait_operation && !wait->awaited) Py_RETURN_NONE;
  return PyBool_FromLong(wait->blocking);
}

int set_blocking(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "_asyncio_future_blocking cannot be deleted");
    return -1;
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  as_wait(self)->blocking = static_cast<char>(truth);
  return 0;
}

PyGetSetDef wait_getset[] = {
    {"_asyncio_future_blocking", get_blocking, set_blocking, nullptr, nullptr},
    {"_cancel_message", get_cancel_message, nullptr, "The cancel message, or None.", nullptr},
    {"slot", get_slot, nullptr, "The slot of a read_file's wait, else None.", nullptr},
    {"_callback", get_callback, nullptr, "The waiting task's wake-up, or None.", nullptr},
    {"_cancel_args", get_cancel_args, nullptr,
     "The cancel message's arguments while the kernel finishes, else None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot wait_slots[] = {
    {Py_tp_getset, wait_getset},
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

WaitObject* new_wait(DispatcherObject* driver) {
  WaitObject* wait = PyObject_GC_New(WaitObject, wait_type());
  if (wait == nullptr) return nullptr;
  wait->driver = reinterpret_cast<DispatcherObject*>(Py_NewRef(driver));
  wait->loop = Py_XNewRef(driver->loop);
  wait->value = nullptr;
  wait->callback = nullptr;
  wait->context = nullptr;
  wait->slot = nullptr;
  wait->cancel_args = nullptr;
  wait->others = nullptr;
  wait->op_id = 0;
  wait->state = wait_pending;
  wait->blocking = 0;
  wait->awaited = 0;
  wait->kind = wait_operation;
  wait->cancelling = 0;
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
