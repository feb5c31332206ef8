// Dispatcher: the driver's ring pump and completion dispatch, the base of UringDriver.
//
// One flush per loop tick hands the queued entries to the kernel and reaps right away
// (page-cache work completes inside that io_uring_enter); slower work is reaped when the
// eventfd becomes readable. Each completion is matched to its owner here, in one place:
// a Slot (a whole-file chain, driven on from here: the close of a file that fits its
// first read, its owner resolved), a Wait or an asyncio Future (a single operation: it
// gets the completion tuple). The transitions a file takes rarely (continuation reads,
// write chains, errors, a slot handed to a waiter) are the driver's Python methods,
// called from here. The tasks whose waits a dispatch resolved are woken at its end, in
// the order they were resolved, without a loop pass each.
#include <Python.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dispatch/dispatch_types.h"
#include "dispatch/heap_thresholds.h"
#include "dispatch/large_file.h"
#include "dispatch/names.h"
#include "dispatch/plain_int.h"
#include "dispatch/ring_name.h"
#include "dispatch/seam_link.h"
#include "python/once_object.h"
#include "python/py_ref.h"

namespace uring::dispatch {
namespace {

DispatcherObject* as_driver(PyObject* self) { return reinterpret_cast<DispatcherObject*>(self); }
SlotObject* as_slot(PyObject* object) { return reinterpret_cast<SlotObject*>(object); }

// A field the Python side may have deleted reads as None.
PyObject* field(PyObject* value) { return value == nullptr ? Py_None : value; }

// The fields the native side reads through the list macros, or hands to the ring as
// arguments, are plain members that Python code may delete or retype. Each is checked
// where it is about to be used (after any call into Python code, which may have changed
// it): false with a TypeError when it is no longer what it was made. (The owners map is
// native and cannot be replaced.)
bool retyped(const char* what) {
  PyErr_Format(PyExc_TypeError, "the dispatcher's %s", what);
  return false;
}
bool wakes_sound(DispatcherObject* self) {
  return (self->wakes != nullptr && PyList_Check(self->wakes)) ||
         retyped("_wakes must be a list");
}
bool free_sound(DispatcherObject* self) {
  return (self->free != nullptr && PyList_Check(self->free)) || retyped("_free must be a list");
}
bool unclosed_sound(DispatcherObject* self) {
  return (self->unclosed != nullptr && PyList_Check(self->unclosed)) ||
         retyped("_unclosed must be a list");
}
bool chain_sound(DispatcherObject* self) {
  return (self->read_flags != nullptr && PyLong_Check(self->read_flags) &&
          self->first_read != nullptr && PyLong_Check(self->first_read)) ||
         retyped("_slot_read_flags and _first_read must be ints");
}

// ---- calls on the ring and the loop -------------------------------------------------

PyObject* call_method0(PyObject* target, PyObject* name) {
  PyObject* args[] = {target};
  return PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* call_method1(PyObject* target, PyObject* name, PyObject* arg) {
  PyObject* args[] = {target, arg};
  return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* call_method2(PyObject* target, PyObject* name, PyObject* a, PyObject* b) {
  PyObject* args[] = {target, a, b};
  return PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* call_method3(PyObject* target, PyObject* name, PyObject* a, PyObject* b, PyObject* c) {
  PyObject* args[] = {target, a, b, c};
  return PyObject_VectorcallMethod(name, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// ---- the ring's operations ------------------------------------------------------------
//
// An exact `_uring.Ring` is driven through its native seam: no method call, no int and
// no tuple per entry or completion. Anything else set as the driver's ring (a stand-in
// that injects faults, say) is called by method name, as a Python caller would.

bool native_ring(PyObject* ring) { return Py_TYPE(ring) == ring_seam().ring_type(); }

// The user_data a stand-in's push returned; -1 with an exception.
int user_data_of(PyObject* returned, std::uint64_t* user_data) {
  if (returned == nullptr) return -1;
  *user_data = PyLong_AsUnsignedLongLong(returned);
  Py_DECREF(returned);
  return PyErr_Occurred() ? -1 : 0;
}

int ring_submit(PyObject* ring) {
  if (native_ring(ring)) return ring_seam().submit(ring);
  OwnedRef done = OwnedRef::steal(call_method0(ring, names::submit()));
  return done ? 0 : -1;
}

int ring_drain_eventfd(PyObject* ring) {
  if (native_ring(ring)) return ring_seam().drain_eventfd(ring);
  OwnedRef done = OwnedRef::steal(call_method0(ring, names::drain_eventfd()));
  return done ? 0 : -1;
}

// ring.inflight != 0; -1 with an exception.
int ring_busy(PyObject* ring) {
  if (native_ring(ring)) {
    std::uint64_t inflight = 0;
    if (ring_seam().inflight(ring, &inflight) < 0) return -1;
    return inflight != 0;
  }
  OwnedRef inflight = OwnedRef::steal(PyObject_GetAttr(ring, names::inflight()));
  if (!inflight) return -1;
  return PyObject_IsTrue(inflight.get());
}

int ring_open_read(PyObject* ring, PyObject* name, const char* text, Py_ssize_t length,
                   long flags, long long len, SlotObject* slot, std::uint64_t ids[2]) {
  if (native_ring(ring)) {
    return ring_seam().submit_open_read(ring, text, static_cast<std::size_t>(length),
                                        static_cast<std::int32_t>(flags), 0,
                                        static_cast<std::uint32_t>(len),
                                        static_cast<std::uint32_t>(slot->index), ids);
  }
  OwnedRef flags_object = OwnedRef::steal(PyLong_FromLong(flags));
  OwnedRef len_object = OwnedRef::steal(PyLong_FromLongLong(len));
  if (!flags_object || !len_object) return -1;
  PyObject* zero = PyLong_FromLong(0);  // immortal, as every small int
  PyObject* args[] = {ring, name, flags_object.get(), zero, len_object.get(), slot->index_object};
  OwnedRef pair = OwnedRef::steal(PyObject_VectorcallMethod(
      names::submit_open_read(), args, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!pair) return -1;
  if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "submit_open_read gives (open_id, read_id)");
    return -1;
  }
  ids[0] = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(pair.get(), 0));
  ids[1] = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(pair.get(), 1));
  return PyErr_Occurred() ? -1 : 0;
}

int ring_read_fixed(PyObject* ring, SlotObject* slot, long long offset, long long len,
                    std::uint64_t* user_data) {
  if (native_ring(ring)) {
    return ring_seam().submit_read_fixed(ring, static_cast<std::uint32_t>(slot->index),
                                         static_cast<std::uint64_t>(offset),
                                         static_cast<std::uint32_t>(len), user_data);
  }
  OwnedRef offset_object = OwnedRef::steal(PyLong_FromLongLong(offset));
  OwnedRef len_object = OwnedRef::steal(PyLong_FromLongLong(len));
  if (!offset_object || !len_object) return -1;
  return user_data_of(call_method3(ring, names::submit_read_fixed(), slot->index_object,
                                   offset_object.get(), len_object.get()),
                      user_data);
}

int ring_close_fixed(PyObject* ring, SlotObject* slot, std::uint64_t* user_data) {
  if (native_ring(ring)) {
    return ring_seam().submit_close_fixed(ring, static_cast<std::uint32_t>(slot->index),
                                          user_data);
  }
  return user_data_of(call_method1(ring, names::submit_close_fixed(), slot->index_object),
                      user_data);
}

// ---- completions ----------------------------------------------------------------------

// A completion as the dispatch sees it: its payload borrowed from whoever reaped it.
using Done = seam::Completion;

// The (user_data, result, payload) tuple of `done`, for the waiters and slower paths that
// take completions as Python values; null with an exception.
PyObject* completion_tuple(const Done& done) {
  PyObject* user_data = PyLong_FromUnsignedLongLong(done.user_data);
  PyObject* result = user_data == nullptr ? nullptr : PyLong_FromLong(done.result);
  PyObject* tuple = result == nullptr ? nullptr : PyTuple_New(3);
  if (tuple == nullptr) {
    Py_XDECREF(user_data);
    Py_XDECREF(result);
    return nullptr;
  }
  PyTuple_SET_ITEM(tuple, 0, user_data);
  PyTuple_SET_ITEM(tuple, 1, result);
  PyTuple_SET_ITEM(tuple, 2, Py_NewRef(done.payload));
  return tuple;
}

// Completions reaped into a buffer of the dispatcher's own, which holds their payloads
// until the next round or its end, whatever way the dispatch leaves.
class Reaped {
 public:
  static constexpr std::uint32_t capacity = 256;
  Reaped() = default;
  Reaped(const Reaped&) = delete;
  Reaped& operator=(const Reaped&) = delete;
  ~Reaped() { release(); }

  // Reaps the next round of `ring`'s completions; -1 with the ring's exception. A
  // stand-in ring's reap() list is taken whole, in one round.
  int take(PyObject* ring) {
    release();
    if (native_ring(ring)) {
      more_ = true;
      if (ring_seam().reap(ring, items_, capacity, &count_) < 0) return -1;
      more_ = count_ == capacity;
      return 0;
    }
    more_ = false;
    OwnedRef list = OwnedRef::steal(call_method0(ring, names::reap()));
    if (!list) return -1;
    if (!PyList_CheckExact(list.get())) {
      PyErr_SetString(PyExc_TypeError, "reap() gives a list");
      return -1;
    }
    const Py_ssize_t size = PyList_GET_SIZE(list.get());
    if (size > static_cast<Py_ssize_t>(capacity)) {
      spilled_ = static_cast<Done*>(PyMem_Malloc(static_cast<std::size_t>(size) * sizeof(Done)));
      if (spilled_ == nullptr) {
        PyErr_NoMemory();
        return -1;
      }
    }
    Done* into = spilled_ != nullptr ? spilled_ : items_;
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PyList_GET_ITEM(list.get(), i);
      if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 3) {
        count_ = static_cast<std::uint32_t>(i);
        PyErr_SetString(PyExc_TypeError, "a completion is a (user_data, result, payload) tuple");
        return -1;
      }
      into[i] = {PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(item, 0)),
                 PyLong_AsInt(PyTuple_GET_ITEM(item, 1)), Py_NewRef(PyTuple_GET_ITEM(item, 2))};
      count_ = static_cast<std::uint32_t>(i + 1);
      if (PyErr_Occurred()) return -1;
    }
    return 0;
  }
  std::uint32_t count() const { return count_; }
  // Whether the completion ring may hold more than this round took.
  bool more() const { return more_; }
  const Done& operator[](std::uint32_t i) const {
    return (spilled_ != nullptr ? spilled_ : items_)[i];
  }

 private:
  void release() {
    Done* items = spilled_ != nullptr ? spilled_ : items_;
    for (std::uint32_t i = 0; i < count_; ++i) Py_DECREF(items[i].payload);
    count_ = 0;
    PyMem_Free(spilled_);
    spilled_ = nullptr;
  }
  Done items_[capacity];
  Done* spilled_ = nullptr;  // a stand-in's longer list
  std::uint32_t count_ = 0;
  bool more_ = false;
};

// A ring method raised a BaseException that is no Exception and no request to stop
// (the module's PanicException: the ring is broken). It must not reach a caller or the
// loop as it is: it becomes a RuntimeError whose cause it is. True when it did.
bool convert_panic() {
  if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_Exception) ||
      PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
      PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    return false;
  }
  OwnedRef panic = OwnedRef::steal(PyErr_GetRaisedException());
  PyErr_Format(PyExc_RuntimeError, "the io_uring ring failed: %S", panic.get());
  OwnedRef error = OwnedRef::steal(PyErr_GetRaisedException());
  PyException_SetCause(error.get(), panic.release());
  PyErr_SetRaisedException(error.release());
  return true;
}

// Calls one of the driver's own methods; 0, or -1 with the exception set.
int call_own(DispatcherObject* self, PyObject* name, PyObject* a = nullptr,
             PyObject* b = nullptr, PyObject* c = nullptr) {
  PyObject* driver = reinterpret_cast<PyObject*>(self);
  PyObject* result = c   ? call_method3(driver, name, a, b, c)
                     : b ? call_method2(driver, name, a, b)
                     : a ? call_method1(driver, name, a)
                         : call_method0(driver, name);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// A ring method panicked, and convert_panic() made the RuntimeError that is set: the
// ring is broken, and the driver's `_ring_failed` fails every waiting caller and refuses
// new calls. The error stays set for the call that met it. Always -1.
int ring_broke(DispatcherObject* self) {
  OwnedRef error = OwnedRef::steal(PyErr_GetRaisedException());
  if (call_own(self, names::ring_failed(), error.get()) < 0) {
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(self));
  }
  PyErr_SetRaisedException(error.release());
  return -1;
}

// A ring call converted to the RuntimeError of a broken ring when it panicked; -1.
int ring_call_failed(DispatcherObject* self) {
  if (convert_panic()) return ring_broke(self);
  return -1;
}

int call_soon(DispatcherObject* self, PyObject* name);

// A ring call of the pump (submit, reap, drain_eventfd, inflight) or the pump's own step
// failed. A panic fails every waiting caller through the driver's `_ring_failed`; any
// other Exception (a MemoryError, say) leaves the pump unwedged: the driver's
// `_pump_failed` tries the flush again, and hands the error to the waiting callers
// once it keeps failing. Both end the pump's step quietly. A KeyboardInterrupt or
// SystemExit stays set and stops the loop, whose next run flushes again.
int pump_failed(DispatcherObject* self) {
  self->flush_pending = 0;
  if (convert_panic()) {
    OwnedRef error = OwnedRef::steal(PyErr_GetRaisedException());
    return call_own(self, names::ring_failed(), error.get());
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
    OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
    self->flush_pending = 1;
    if (call_soon(self, names::flush()) < 0) {
      PyErr_Clear();  // the loop is closed
      self->flush_pending = 0;
    }
    PyErr_SetRaisedException(raised.release());
    return -1;
  }
  OwnedRef error = OwnedRef::steal(PyErr_GetRaisedException());
  self->pump_failures += 1;
  return call_own(self, names::pump_failed(), error.get());
}

// loop.call_soon(self.<name>); -1 with the exception set. The bound method is made
// each time: one kept here would hold the driver in a cycle, and an unclosed driver's
// ring would then wait for the garbage collector instead of going with the driver.
int call_soon(DispatcherObject* self, PyObject* name) {
  OwnedRef bound = OwnedRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(self), name));
  if (!bound) return -1;
  PyObject* handle = call_method1(field(self->loop), names::call_soon(), bound.get());
  if (handle == nullptr) return -1;
  Py_DECREF(handle);
  return 0;
}

// Whether an exception of a closed loop is set (call_soon on it raises RuntimeError).
bool loop_closed_error() { return PyErr_ExceptionMatches(PyExc_RuntimeError); }

// ---- room in the submission ring ----------------------------------------------------

// Before `count` entries are pushed: when they would not fit beside those queued since
// the last submit(), the driver's `_make_room` hands the queue to the kernel first. So
// the ring never has to flush itself inside a push, and a push that fails has failed
// for its own reason. A panic of the ring becomes the RuntimeError a push's would.
int make_room(DispatcherObject* self, Py_ssize_t count) {
  if (self->queued + count <= self->sq_entries) return 0;
  if (call_own(self, names::make_room()) == 0) return 0;
  return ring_call_failed(self);
}

// ---- scheduling and wake-ups --------------------------------------------------------

int schedule(DispatcherObject* self) {
  if (self->flush_pending) return 0;
  self->flush_pending = 1;
  if (call_soon(self, names::flush()) < 0) {
    self->flush_pending = 0;
    return -1;
  }
  return 0;
}

int wake_soon(DispatcherObject* self) {
  if (self->wake_pending) return 0;
  self->wake_pending = 1;
  if (call_soon(self, names::run_wakes()) < 0) {
    self->wake_pending = 0;
    // The loop is closed: no task of it runs again to be woken.
    if (!loop_closed_error()) return -1;
    PyErr_Clear();
  }
  return 0;
}

// Hands the resolved waits to their tasks, in the order they were resolved, as the loop
// would run their callbacks. A task that raises (KeyboardInterrupt or SystemExit out of
// it) stops the loop: the waits not yet handed over go back to the front of the list,
// for the loop's next run.
int run_wakes(DispatcherObject* self) {
  self->wake_pending = 0;
  const char draining = self->draining;
  self->draining = 1;
  int status = 0;
  // The callbacks run any code, which may retype the fields: checked on every pass.
  while (wakes_sound(self) || (status = -1, false)) {
    if (PyList_GET_SIZE(self->wakes) == 0) break;
    OwnedRef wakes = OwnedRef::incref(self->wakes);
    PyObject* fresh = PyList_New(0);
    if (fresh == nullptr) {
      status = -1;
      break;
    }
    Py_SETREF(self->wakes, fresh);
    const Py_ssize_t count = PyList_GET_SIZE(wakes.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PyList_GET_ITEM(wakes.get(), i);
      // Only Waits are ever filed here; anything else Python code put in has no task.
      if (!is_wait(item)) continue;
      WaitObject* wait = reinterpret_cast<WaitObject*>(item);
      // The wait (borrowed from the list, which the run keeps alive) gives its callback
      // up as it runs, as asyncio's futures do: kept, the task's wake-up would hold the
      // task, whose cancelled frames hold the wait, and the ring with them, until the
      // cyclic collector ran.
      PyObject* callback;
      PyObject* context;
      Py_BEGIN_CRITICAL_SECTION(wait);
      callback = wait->callback;
      context = wait->context;
      wait->callback = nullptr;
      wait->context = nullptr;
      Py_END_CRITICAL_SECTION();
      PyObject* result = nullptr;
      if (callback == nullptr || context == nullptr) {
        Py_XDECREF(callback);
        Py_XDECREF(context);
      } else {
        if (PyContext_Enter(context) == 0) {
          result = PyObject_CallOneArg(callback, reinterpret_cast<PyObject*>(wait));
          OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
          if (PyContext_Exit(context) < 0 && !raised) raised = OwnedRef::steal(PyErr_GetRaisedException());
          PyErr_SetRaisedException(raised.release());
        }
        Py_DECREF(context);
        Py_DECREF(callback);
        if (result == nullptr) {
          OwnedRef rest = OwnedRef::steal(PyList_GetSlice(wakes.get(), i + 1, count));
          OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
          if (rest && wakes_sound(self)) PyList_SetSlice(self->wakes, 0, 0, rest.get());
          PyErr_SetRaisedException(raised.release());
          status = -1;
          break;
        }
        Py_DECREF(result);
      }
    }
    if (status < 0) break;
  }
  self->draining = draining;
  if (self->wakes != nullptr && PyList_Check(self->wakes) && PyList_GET_SIZE(self->wakes) != 0 &&
      !draining) {
    OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
    if (wake_soon(self) < 0 && !raised) raised = OwnedRef::steal(PyErr_GetRaisedException());
    if (raised) {
      PyErr_SetRaisedException(raised.release());
      status = -1;
    }
  }
  return status;
}

// A task resumed by a flush or eventfd reading raised KeyboardInterrupt or SystemExit
// (or the dispatch failed): the loop stops, and what is left (the tasks not yet
// resumed, the flush that had to follow) waits for its next run. Keeps the exception.
void interrupted(DispatcherObject* self, bool flush) {
  OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
  self->draining = 0;
  if (wakes_sound(self) && PyList_GET_SIZE(self->wakes) != 0 && wake_soon(self) < 0) {
    PyErr_Clear();
  }
  PyErr_Clear();  // what wakes_sound may have set: the exception in flight goes on
  if (flush && field(self->ring) != Py_None && call_soon(self, names::flush()) < 0) {
    // The loop is closed, or the call could not be made: the next push schedules one.
    PyErr_Clear();
    self->flush_pending = 0;
  }
  PyErr_SetRaisedException(raised.release());
}

// ---- the dispatch -------------------------------------------------------------------

// Who owns a completion: a Slot's owner (a Wait or Future of read_file or write_file,
// or a read_files Batch), or the waiter itself (a Wait or Future of one operation).
// Every path that hands something to an owner goes through `settle`, here.
PyObject* owner_of(PyObject* target) {
  if (is_slot(target)) return field(as_slot(target)->owner);
  return target;
}

// Whether `target`'s owner no longer waits: a batch whose consumer left, a finished
// Wait or Future, or none at all. -1 with an exception.
int owner_gone(PyObject* target) {
  PyObject* owner = owner_of(target);
  if (owner == Py_None) return 1;
  if (is_batch(owner)) return reinterpret_cast<BatchObject*>(owner)->gone ? 1 : 0;
  if (is_wait(owner)) return !wait_open(reinterpret_cast<WaitObject*>(owner));
  OwnedRef done = OwnedRef::steal(call_method0(owner, names::done()));
  if (!done) return -1;
  return PyObject_IsTrue(done.get());
}


// Hands `value` to the owner of `target` as `how` says, unless it has gone: a result or
// an OSError of a file goes into a batch as that file's item, and cancelling a batch
// marks its consumer gone; `settle_raise` makes a batch's consumer raise `value`. A
// Wait or Future gets set_result, set_exception (its exception counted as retrieved:
// no caller may be left to see it) or cancel.
int settle(PyObject* target, int how, PyObject* value) {
  PyObject* owner = owner_of(target);
  if (owner == Py_None) return 0;
  if (is_batch(owner)) {
    BatchObject* batch = reinterpret_cast<BatchObject*>(owner);
    if (batch->gone) return 0;
    switch (how) {
      case settle_cancel:
        batch->gone = 1;
        return batch_wake_up(batch);
      case settle_raise:
        if (field(batch->error) == Py_None) Py_XSETREF(batch->error, Py_NewRef(value));
        return batch_wake_up(batch);
      default: {
        PyObject* path = is_slot(target) ? field(as_slot(target)->path) : Py_None;
        return batch_deliver(batch, path, value);
      }
    }
  }
  if (is_wait(owner)) {
    WaitObject* wait = reinterpret_cast<WaitObject*>(owner);
    if (wait->state != wait_pending) return 0;
    if (how == settle_result) return wait_set_result(wait, Py_NewRef(value)) ? 0 : -1;
    if (how == settle_cancel) {
      OwnedRef cancelled = OwnedRef::steal(call_method0(owner, names::cancel()));
      return cancelled ? 0 : -1;
    }
    if (wait->cancelling) return 0;  // its caller gets the cancellation
    return wait_set_exception(wait, Py_NewRef(value)) ? 0 : -1;
  }
  OwnedRef done = OwnedRef::steal(call_method0(owner, names::done()));
  if (!done) return -1;
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done) return is_done < 0 ? -1 : 0;
  if (how == settle_cancel) {
    OwnedRef cancelled = OwnedRef::steal(call_method0(owner, names::cancel()));
    return cancelled ? 0 : -1;
  }
  if (how == settle_result) {
    OwnedRef set = OwnedRef::steal(call_method1(owner, names::set_result(), value));
    return set ? 0 : -1;
  }
  OwnedRef set = OwnedRef::steal(call_method1(owner, names::set_exception(), value));
  if (!set) return -1;
  OwnedRef retrieved = OwnedRef::steal(call_method0(owner, names::exception()));
  return retrieved ? 0 : -1;
}

// Queues the close of `slot`, whose file its owner has in full.
int close_after_read(DispatcherObject* self, SlotObject* slot) {
  slot->state = slot_closing;
  PyObject* ring = field(self->ring);
  std::uint64_t user_data = 0;
  if (make_room(self, 1) < 0 ||
      ring_close_fixed(ring, slot, &user_data) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return ring_call_failed(self);
    PyErr_Clear();
    // Refused: the driver's own close tries again, or leaves it to the next flush.
    return call_own(self, names::close_slot(), reinterpret_cast<PyObject*>(slot));
  }
  self->queued += 1;
  slot->op_id = static_cast<long long>(user_data);
  if (owners_set(self->waiters, user_data, reinterpret_cast<PyObject*>(slot)) < 0) return -1;
  return schedule(self);
}

// A closed slot nobody waits for goes back to the free list.
int slot_closed(DispatcherObject* self, SlotObject* slot) {
  const Py_ssize_t waiting = PyObject_Length(self->slot_waiters);
  if (waiting < 0) return -1;
  if (field(slot->watch) != Py_None || waiting != 0) {
    return call_own(self, names::release(), reinterpret_cast<PyObject*>(slot));
  }
  PyObject* owner = slot->owner;
  slot->owner = Py_NewRef(Py_None);
  slot->state = slot_free;
  int status = 0;
  if (owner != nullptr && is_batch(owner)) {
    // The batch's next file takes the slot at once, without waking its consumer; the
    // slot goes to the free list only if it does not.
    BatchObject* batch = reinterpret_cast<BatchObject*>(owner);
    batch->active -= 1;
    status = batch_refill(self, batch, slot);
    if (status == 0 && (batch->active == 0 || field(batch->held) != Py_None)) {
      status = batch_wake_up(batch);
    }
  } else if (!free_sound(self) ||
             PyList_Append(self->free, reinterpret_cast<PyObject*>(slot)) < 0) {
    status = -1;
  }
  Py_XDECREF(owner);
  return status;
}

// A short first read: keep its piece and read on from where it stopped, to see the
// empty read that ends the file. That read asks for the chain's length, whose buffer
// the ring keeps from read to read (a length of its own, one byte say, would be a fresh
// allocation for every file). 1 when the read is queued; 0 when it could not be (the
// piece is not kept, and the driver's _on_read takes the completion as it came, and
// with it the refusal); -1 with an exception.
int read_on(DispatcherObject* self, SlotObject* slot, long long result, PyObject* payload) {
  std::uint64_t user_data = 0;
  if (make_room(self, 1) < 0 ||
      ring_read_fixed(field(self->ring), slot, result, slot->size, &user_data) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return ring_call_failed(self);
    PyErr_Clear();
    return 0;
  }
  self->queued += 1;
  OwnedRef pieces = OwnedRef::steal(PyList_New(1));
  if (!pieces) return -1;
  PyList_SET_ITEM(pieces.get(), 0, Py_NewRef(payload));
  Py_XSETREF(slot->chunks, pieces.release());
  slot->offset = result;
  slot->op_id = static_cast<long long>(user_data);
  if (owners_set(self->waiters, user_data, reinterpret_cast<PyObject*>(slot)) < 0) return -1;
  if (schedule(self) < 0) return -1;
  return 1;
}

// ---- sizing whole-file reads ---------------------------------------------------------
//
// A chain's read is sized from the files read lately: the smallest power of two above
// the largest of them (a maximum that decays with each file), at least 16 KiB and at
// most the driver's first read. So a run of small files asks for little: buffers of
// the driver's full first read at a depth of hundreds are megabytes the kernel and the
// allocator touch every round for a few KiB each. A file that fills its read has its
// end found by reads past it that the kernel answers inline, each twice the last; once
// the end is seen the file is read again from the start by one read of its size, whose
// buffer becomes the result (no join, no statx round trip on the workers). From 1 MiB
// up the driver's statx sizes the file instead.

constexpr long long least_chain_read = 16 << 10;
constexpr long long probed_limit = 1 << 20;

long long chain_read_length(const DispatcherObject* self, long long most) {
  long long length = least_chain_read;
  while (length <= self->recent_size && length < most) length <<= 1;
  return length < most ? length : most;
}

void saw_size(DispatcherObject* self, PyObject* content) {
  const long long size = PyBytes_Check(content) ? PyBytes_GET_SIZE(content) : 0;
  const long long decayed = self->recent_size - (self->recent_size >> 4);
  self->recent_size = size > decayed ? size : decayed;
}

// Queues a read of `len` bytes at `offset` for `slot`; 1 when queued, 0 when the ring
// refused it (nothing set), -1 with an exception.
int push_slot_read(DispatcherObject* self, SlotObject* slot, long long offset, long long len) {
  std::uint64_t user_data = 0;
  if (make_room(self, 1) < 0 ||
      ring_read_fixed(field(self->ring), slot, offset, len, &user_data) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return ring_call_failed(self);
    PyErr_Clear();
    return 0;
  }
  self->queued += 1;
  slot->op_id = static_cast<long long>(user_data);
  slot->size = len;
  if (owners_set(self->waiters, user_data, reinterpret_cast<PyObject*>(slot)) < 0) return -1;
  if (schedule(self) < 0) return -1;
  return 1;
}

// The first read filled its buffer: look past it. 1 queued, 0 refused, -1.
int start_probe(DispatcherObject* self, SlotObject* slot, long long result, PyObject* payload) {
  const int pushed = push_slot_read(self, slot, result, slot->size);
  if (pushed <= 0) return pushed;
  OwnedRef pieces = OwnedRef::steal(PyList_New(1));
  if (!pieces) return -1;
  PyList_SET_ITEM(pieces.get(), 0, Py_NewRef(payload));
  Py_XSETREF(slot->chunks, pieces.release());
  slot->offset = result;
  slot->state = slot_probing;
  return 1;
}

// Leaves a file whose first read filled to the driver's statx: the slot as the first
// read left it.
int size_by_statx(DispatcherObject* self, SlotObject* slot) {
  PyObject* chunks = field(slot->chunks);
  OwnedRef first = OwnedRef::incref(PyList_CheckExact(chunks) && PyList_GET_SIZE(chunks) == 1
                                        ? PyList_GET_ITEM(chunks, 0)
                                        : Py_None);
  if (!PyBytes_Check(first.get())) {
    PyErr_SetString(PyExc_RuntimeError, "a probed slot keeps its first piece");
    return -1;
  }
  Py_XSETREF(slot->chunks, Py_NewRef(Py_None));
  slot->state = slot_reading;
  slot->size = PyBytes_GET_SIZE(first.get());
  slot->offset = 0;
  OwnedRef length = OwnedRef::steal(PyLong_FromLongLong(slot->size));
  if (!length) return -1;
  return call_own(self, names::on_read(), reinterpret_cast<PyObject*>(slot), length.get(),
                  first.get());
}

// A read past a filled first read came back.
int dispatch_probe(DispatcherObject* self, SlotObject* slot, const Done& done) {
  PyObject* slot_object = reinterpret_cast<PyObject*>(slot);
  const long long result = done.result;
  if (result < 0) {
    // The driver reports it, as for any read after the first.
    slot->state = slot_reading;
    OwnedRef result_object = OwnedRef::steal(PyLong_FromLong(done.result));
    if (!result_object) return -1;
    return call_own(self, names::on_read(), slot_object, result_object.get(), done.payload);
  }
  const int gone = owner_gone(slot_object);
  if (gone < 0) return -1;
  if (gone) {
    Py_XSETREF(slot->chunks, Py_NewRef(Py_None));
    return close_after_read(self, slot);
  }
  PyObject* chunks = field(slot->chunks);
  PyObject* first = PyList_CheckExact(chunks) && PyList_GET_SIZE(chunks) == 1
                        ? PyList_GET_ITEM(chunks, 0)
                        : nullptr;
  if (first == nullptr || !PyBytes_Check(first)) {
    PyErr_SetString(PyExc_RuntimeError, "a probed slot keeps its first piece");
    return -1;
  }
  if (result == 0) {
    if (slot->offset == PyBytes_GET_SIZE(first)) {
      // The first read held it all: its very buffer is the file.
      OwnedRef content = OwnedRef::incref(first);
      Py_XSETREF(slot->chunks, Py_NewRef(Py_None));
      saw_size(self, content.get());
      if (close_after_read(self, slot) < 0) return -1;
      return settle(slot_object, settle_result, content.get());
    }
    // The end is known: one read of the whole file from the start, into one buffer.
    // The driver takes it from there (an empty list marks that read).
    const long long total = slot->offset;
    const int pushed = push_slot_read(self, slot, 0, total);
    if (pushed < 0) return -1;
    if (pushed == 0) return size_by_statx(self, slot);
    PyObject* fresh = PyList_New(0);
    if (fresh == nullptr) return -1;
    Py_XSETREF(slot->chunks, fresh);
    slot->offset = 0;
    slot->state = slot_reading;
    // A file this size is what the next chains are sized by.
    const long long decayed = self->recent_size - (self->recent_size >> 4);
    self->recent_size = total > decayed ? total : decayed;
    return 0;
  }
  slot->offset += result;
  if (slot->offset >= probed_limit) return size_by_statx(self, slot);
  long long next = slot->size * 2;
  if (next > probed_limit - slot->offset) next = probed_limit - slot->offset;
  const int pushed = push_slot_read(self, slot, slot->offset, next);
  if (pushed < 0) return -1;
  return pushed == 0 ? size_by_statx(self, slot) : 0;
}

int dispatch_slot(DispatcherObject* self, SlotObject* slot, const Done& done) {
  PyObject* payload = done.payload;
  PyObject* slot_object = reinterpret_cast<PyObject*>(slot);
  switch (slot->state) {
    case slot_reading: {
      // A read chain's open is not filed at all: the read's own result tells whether
      // it succeeded (see the driver's _on_read), so that the open costs no dispatch
      // of its own.
      const long long result = done.result;
      PyObject* chunks = field(slot->chunks);
      if (result == 0 && (chunks == Py_None ||
                          (PyList_CheckExact(chunks) && PyList_GET_SIZE(chunks) == 1))) {
        // Only an empty read ends a file (files of /proc and /sys serve a page per
        // read whatever was asked, so a short read says nothing): an empty file, or
        // one whose single piece came before. The queued close ends the slot whatever
        // the delivery raises.
        OwnedRef content = OwnedRef::incref(chunks == Py_None ? payload
                                                              : PyList_GET_ITEM(chunks, 0));
        Py_XSETREF(slot->chunks, Py_NewRef(Py_None));
        saw_size(self, content.get());
        if (close_after_read(self, slot) < 0) return -1;
        return settle(slot_object, settle_result, content.get());
      }
      if (0 < result && result <= slot->size && chunks == Py_None) {
        const int gone = owner_gone(slot_object);
        if (gone < 0) return -1;
        if (gone) return close_after_read(self, slot);
        const int asked = result < slot->size ? read_on(self, slot, result, payload)
                                              : start_probe(self, slot, result, payload);
        if (asked != 0) return asked < 0 ? -1 : 0;
      }
      OwnedRef result_object = OwnedRef::steal(PyLong_FromLong(done.result));
      if (!result_object) return -1;
      return call_own(self, names::on_read(), slot_object, result_object.get(), payload);
    }
    case slot_probing:
      return dispatch_probe(self, slot, done);
    case slot_pieces:
      return dispatch_piece(self, slot, done);
    case slot_closing:
      return slot_closed(self, slot);
    default: {
      if (static_cast<long long>(done.user_data) == slot->open_id) {
        // Only write chains file their open.
        PyObject* result_object = PyLong_FromLong(done.result);
        if (result_object == nullptr) return -1;
        Py_XSETREF(slot->opened, result_object);
        PyObject* early = field(slot->early);
        if (early == Py_None) return 0;
        OwnedRef held = OwnedRef::incref(early);
        Py_XSETREF(slot->early, Py_NewRef(Py_None));
        return call_own(self, names::on_slot(), slot_object, held.get());
      }
      OwnedRef completion = OwnedRef::steal(completion_tuple(done));
      if (!completion) return -1;
      return call_own(self, names::on_slot(), slot_object, completion.get());
    }
  }
}

// The completion of a single operation whose Wait or Future is done: its caller has
// gone, or was cancelled and has not yet come back for it.
int orphaned(DispatcherObject* self, PyObject* waiter, PyObject* completion) {
  OwnedRef watched = OwnedRef::steal(
      call_method1(reinterpret_cast<PyObject*>(self), names::orphan(), completion));
  if (!watched) return -1;
  const int claimed = PyObject_IsTrue(watched.get());
  if (claimed) return claimed < 0 ? -1 : 0;
  int cancelled;
  if (is_wait(waiter)) {
    // A call's own wait being cancelled is still pending, and the watch its _withdraw
    // filed has just taken the completion: nothing is kept for it.
    cancelled = reinterpret_cast<WaitObject*>(waiter)->state == wait_cancelled;
  } else {
    OwnedRef answer = OwnedRef::steal(call_method0(waiter, names::cancelled()));
    if (!answer) return -1;
    cancelled = PyObject_IsTrue(answer.get());
    if (cancelled < 0) return -1;
  }
  if (!cancelled) return 0;
  // Kept for the cancelled caller, whose task resumes after this dispatch.
  OwnedRef unclaimed =
      OwnedRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(self), names::unclaimed()));
  if (!unclaimed) return -1;
  return PyObject_SetItem(unclaimed.get(), PyTuple_GET_ITEM(completion, 0), completion);
}

// The OSError of a negative kernel result, as the driver's os_error makes it (ERESTARTSYS,
// which a blocking call in a kernel worker reports when interrupted, is EINTR to user
// space); a new reference, or null with an exception.
PyObject* os_error_of(int result) {
  int code = -result;
  if (code == 512) code = EINTR;
  char text[256];
  const char* message = strerror_r(code, text, sizeof text);
  return PyObject_CallFunction(PyExc_OSError, "is", code, message);
}

// A read's own wait gets the bytes, or the OSError of the errno, as the driver's read
// returns or raises them.
int resolve_read(WaitObject* wait, const Done& done) {
  if (done.result >= 0) return wait_set_result(wait, Py_NewRef(done.payload)) ? 0 : -1;
  PyObject* error = os_error_of(done.result);
  if (error == nullptr) return -1;
  return wait_set_exception(wait, error) ? 0 : -1;
}

// A write's own wait gets the count written, a close's or fsync's None, or the OSError of
// the errno.
int resolve_count(WaitObject* wait, const Done& done) {
  PyObject* outcome = done.result < 0              ? os_error_of(done.result)
                      : wait->kind == wait_write ? PyLong_FromLong(done.result)
                                                 : Py_None;
  if (outcome == nullptr) return -1;
  if (done.result >= 0) return wait_set_result(wait, outcome) ? 0 : -1;
  return wait_set_exception(wait, outcome) ? 0 : -1;
}

int dispatch_one(DispatcherObject* self, PyObject* waiter, const Done& done) {
  if (is_slot(waiter)) return dispatch_slot(self, as_slot(waiter), done);
  if (is_wait(waiter)) {
    WaitObject* wait = reinterpret_cast<WaitObject*>(waiter);
    if (wait_open(wait) && wait->kind == wait_read) return resolve_read(wait, done);
    if (wait_open(wait) && (wait->kind == wait_write || wait->kind == wait_status)) {
      return resolve_count(wait, done);
    }
    // A single operation's caller takes the completion as a tuple.
    OwnedRef completion = OwnedRef::steal(completion_tuple(done));
    if (!completion) return -1;
    if (wait_open(wait)) return wait_set_result(wait, completion.release()) ? 0 : -1;
    return orphaned(self, waiter, completion.get());
  }
  OwnedRef completion = OwnedRef::steal(completion_tuple(done));
  if (!completion) return -1;
  OwnedRef done_now = OwnedRef::steal(call_method0(waiter, names::done()));
  if (!done_now) return -1;
  const int is_done = PyObject_IsTrue(done_now.get());
  if (is_done < 0) return -1;
  if (is_done) return orphaned(self, waiter, completion.get());
  OwnedRef set = OwnedRef::steal(call_method1(waiter, names::set_result(), completion.get()));
  return set ? 0 : -1;
}

// Hands one completion to its owner. A failure of its handling (a MemoryError joining a
// large file, say) goes to its caller, its slot is closed, and the dispatch goes on;
// a KeyboardInterrupt or SystemExit out of it is kept in `interrupted`, to be raised
// once the rest has been handled. -1 only when the map of owners fails.
void dispatch_done(DispatcherObject* self, const Done& done, OwnedRef& interrupted) {
  PyObject* popped = owners_pop(self->waiters, done.user_data);
  if (popped == nullptr) return;  // a cancel, a chain's open, a close nobody waits for
  OwnedRef waiter = OwnedRef::steal(popped);
  if (dispatch_one(self, popped, done) == 0) return;
  OwnedRef error = OwnedRef::steal(PyErr_GetRaisedException());
  const bool stop =
      !PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception));
  OwnedRef completion = OwnedRef::steal(completion_tuple(done));
  if (!completion ||
      call_own(self, names::completion_failed(), popped, completion.get(), error.get()) < 0) {
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(self));
  }
  if (stop && !interrupted) interrupted = std::move(error);
}

// What follows the completions of one dispatch: the tasks they resolved are handed over
// (at the end of the running drain, or soon), an aclose() learns whether the ring is
// empty, and a kept interruption is raised. 0, or -1 with an exception.
int dispatch_end(DispatcherObject* self, OwnedRef& interrupted) {
  if (!wakes_sound(self)) return -1;
  if (PyList_GET_SIZE(self->wakes) != 0 && !self->draining && wake_soon(self) < 0) return -1;
  if (field(self->drained) != Py_None && call_own(self, names::check_drained()) < 0) return -1;
  if (interrupted) {
    PyErr_SetRaisedException(interrupted.release());
    return -1;
  }
  return 0;
}

// The driver's _dispatch(completions): completions a Python caller reaped itself.
int dispatch(DispatcherObject* self, PyObject* completions) {
  if (!PyList_Check(completions)) {
    PyErr_SetString(PyExc_TypeError, "completions are a list");
    return -1;
  }
  OwnedRef held = OwnedRef::incref(completions);
  OwnedRef interrupted;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(completions); ++i) {
    OwnedRef completion = OwnedRef::incref(PyList_GET_ITEM(completions, i));
    if (!PyTuple_CheckExact(completion.get()) || PyTuple_GET_SIZE(completion.get()) != 3) {
      PyErr_SetString(PyExc_TypeError, "a completion is a (user_data, result, payload) tuple");
      return -1;
    }
    Done done{PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(completion.get(), 0)),
              PyLong_AsInt(PyTuple_GET_ITEM(completion.get(), 1)),
              PyTuple_GET_ITEM(completion.get(), 2)};
    if (PyErr_Occurred()) return -1;
    dispatch_done(self, done, interrupted);
  }
  return dispatch_end(self, interrupted);
}

// Reaps what the kernel posted on `ring` (in rounds, as many as the buffer takes, until
// the completion ring is empty), dispatches it and wakes the tasks it resolved. 1 when
// there was anything, 0 when not, 2 when the reap failed (the driver's _ring_failed has
// seen to the callers), -1 with an exception: what is left waits for the loop's next
// run then.
int drain_ring(DispatcherObject* self, PyObject* ring, bool flush_after_failure) {
  Reaped reaped;
  OwnedRef stop;
  bool any = false;
  bool reap_failed = false;
  const char was_draining = self->draining;
  int status = 0;
  while (true) {
    if (reaped.take(ring) < 0) {
      if (pump_failed(self) < 0) status = -1;
      reap_failed = true;
      break;
    }
    if (reaped.count() == 0) break;
    if (!any) {
      any = true;
      self->draining = 1;
    }
    for (std::uint32_t i = 0; i < reaped.count(); ++i) dispatch_done(self, reaped[i], stop);
    if (!reaped.more()) break;
  }
  if (!any) {
    if (status < 0) return -1;  // pump_failed has asked for the flush that follows
    return reap_failed ? 2 : 0;
  }
  if (status == 0) status = dispatch_end(self, stop);
  if (status == 0 && !wakes_sound(self)) status = -1;
  if (status == 0 && PyList_GET_SIZE(self->wakes) != 0) status = run_wakes(self);
  if (status < 0) {
    interrupted(self, flush_after_failure && !reap_failed);
    return -1;
  }
  self->draining = was_draining;
  return reap_failed ? 2 : 1;
}

// Queues the closes that could not be queued before; on failure, the slots not yet
// handed to `_close_slot` stay listed for the next flush.
int retry_closes(DispatcherObject* self) {
  OwnedRef unclosed = OwnedRef::incref(self->unclosed);
  PyObject* fresh = PyList_New(0);
  if (fresh == nullptr) return -1;
  Py_SETREF(self->unclosed, fresh);
  const Py_ssize_t count = PyList_GET_SIZE(unclosed.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (call_own(self, names::close_slot(), PyList_GET_ITEM(unclosed.get(), i)) < 0) {
      OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
      OwnedRef rest = OwnedRef::steal(PyList_GetSlice(unclosed.get(), i + 1, count));
      if (!rest || !unclosed_sound(self) || PyList_SetSlice(self->unclosed, 0, 0, rest.get()) < 0) {
        PyErr_Clear();
      }
      PyErr_SetRaisedException(raised.release());
      return -1;
    }
  }
  return 0;
}

int flush(DispatcherObject* self) {
  OwnedRef ring = OwnedRef::incref(field(self->ring));
  if (ring.get() == Py_None) return 0;
  // Pushes made while dispatching are flushed by the call scheduled below, after every
  // wake-up the dispatch caused: one submit() per tick.
  if (!unclosed_sound(self)) return -1;
  if (PyList_GET_SIZE(self->unclosed) != 0 && retry_closes(self) < 0) return pump_failed(self);
  if (ring_submit(ring.get()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return pump_failed(self);
    OwnedRef error = OwnedRef::steal(PyErr_GetRaisedException());
    self->flush_pending = 0;
    return call_own(self, names::submit_refused(), error.get());
  }
  self->queued = 0;
  const int drained = drain_ring(self, ring.get(), true);
  if (drained < 0) return -1;
  if (drained == 2) return 0;  // pump_failed has seen to what follows
  self->pump_failures = 0;
  if (drained == 1) {
    // The tasks just woken may have closed the driver (which leaves flush_pending set
    // for good) or queued work of their own.
    PyObject* now = field(self->ring);
    if (now == Py_None) return 0;
    const int busy = ring_busy(now);
    if (busy < 0) return pump_failed(self);
    if (busy) {
      // Completions that found the completion ring full wait in the kernel's overflow
      // list until the next io_uring_enter.
      if (call_soon(self, names::flush()) < 0) return pump_failed(self);
      return 0;
    }
  }
  self->flush_pending = 0;
  return 0;
}

int on_eventfd(DispatcherObject* self) {
  OwnedRef ring = OwnedRef::incref(field(self->ring));
  if (ring.get() == Py_None) return 0;
  if (ring_drain_eventfd(ring.get()) < 0) return pump_failed(self);
  const bool pending = self->flush_pending;
  // The flush this reading may schedule is its own, made below.
  self->flush_pending = 1;
  const int drained = drain_ring(self, ring.get(), !pending);
  if (drained < 0) return -1;
  if (drained == 0) {
    self->flush_pending = pending;
    return 0;
  }
  if (drained == 2 || pending) return 0;  // the flush already scheduled sees to the rest
  PyObject* now = field(self->ring);
  if (now == Py_None) return 0;
  const int busy = ring_busy(now);
  if (busy < 0) return pump_failed(self);
  if (busy) {
    if (call_soon(self, names::flush()) < 0) return pump_failed(self);
    return 0;
  }
  self->flush_pending = 0;
  return 0;
}

// ---- the chain push -------------------------------------------------------------------

// Queues the open-and-read chain of `path` (its ring name `name`, which the ring takes as
// it is) into `slot` for `owner`. On failure the slot has no owner; the caller gives it
// back.
int push_read_chain(DispatcherObject* self, SlotObject* slot, PyObject* path, PyObject* name,
                    PyObject* owner);

int push_read_chain(DispatcherObject* self, SlotObject* slot, PyObject* path, PyObject* name,
                    PyObject* owner) {
  Py_XSETREF(slot->owner, Py_NewRef(owner));
  Py_XSETREF(slot->path, Py_NewRef(path));
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "a ring name is a str, not %T", name);
    return -1;
  }
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &length);
  if (text == nullptr || !chain_sound(self)) return -1;
  const long long most = PyLong_AsLongLong(self->first_read);
  const long flags = PyLong_AsLong(self->read_flags);
  if (PyErr_Occurred()) return -1;
  const long long first_read = chain_read_length(self, most);
  if (make_room(self, 2) < 0) return -1;
  std::uint64_t ids[2];
  if (ring_open_read(field(self->ring), name, text, length, flags, first_read, slot, ids) < 0) {
    return ring_call_failed(self);
  }
  self->queued += 2;
  slot->open_id = static_cast<long long>(ids[0]);
  slot->op_id = static_cast<long long>(ids[1]);
  slot->size = first_read;
  slot->state = slot_reading;
  if (owners_set(self->waiters, ids[1], reinterpret_cast<PyObject*>(slot)) < 0) return -1;
  return schedule(self);
}

// ---- the Python-visible methods -----------------------------------------------------

PyObject* none_or_null(int status) {
  if (status < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* method_schedule(PyObject* self, PyObject*) {
  return none_or_null(locked(self, [&] { return schedule(as_driver(self)); }));
}
PyObject* method_flush(PyObject* self, PyObject*) {
  return none_or_null(locked(self, [&] { return flush(as_driver(self)); }));
}
PyObject* method_on_eventfd(PyObject* self, PyObject*) {
  return none_or_null(locked(self, [&] { return on_eventfd(as_driver(self)); }));
}
PyObject* method_run_wakes(PyObject* self, PyObject*) {
  return none_or_null(locked(self, [&] { return run_wakes(as_driver(self)); }));
}
PyObject* method_dispatch(PyObject* self, PyObject* completions) {
  return none_or_null(locked(self, [&] { return dispatch(as_driver(self), completions); }));
}

// _start_read(slot, path, name, owner=None): queues the read chain of `path` into
// `slot`; returns its owner (a new Wait when none is given). `name` is the ring's name
// for `path`, or None for a str path that goes as it is when it is plainly fine (ASCII,
// no NUL): the usual case costs no look at the name in Python. None when it is not: the
// caller decides through ring_path.
PyObject* method_start_read(PyObject* self_object, PyObject* const* args, Py_ssize_t nargs) {
  DispatcherObject* self = as_driver(self_object);
  if (nargs < 3 || nargs > 4 || !is_slot(args[0])) {
    PyErr_SetString(PyExc_TypeError, "_start_read(slot, path, name, owner=None)");
    return nullptr;
  }
  PyObject* name = args[2];
  if (name == Py_None) {
    // The path is its own name if the ring takes it as it is; anything else is left
    // untouched (the slot as well) for the caller to decide.
    name = args[1];
    if (!PyUnicode_CheckExact(name) || !ring_takes(name)) Py_RETURN_NONE;
  }
  OwnedRef owner;
  if (nargs == 4 && args[3] != Py_None) {
    owner = OwnedRef::incref(args[3]);
  } else {
    owner = OwnedRef::steal(reinterpret_cast<PyObject*>(new_wait(self)));
    if (!owner) return nullptr;
  }
  const int pushed = locked(self_object, [&] {
    return push_read_chain(self, as_slot(args[0]), args[1], name, owner.get());
  });
  if (pushed < 0) return nullptr;
  return owner.release();
}

// The Wait of `kind` that owns the entry just pushed under `id`: its completion resolves
// it, and the flush that hands the entry over is scheduled. Null with an exception.
PyObject* owning_wait(DispatcherObject* self, std::uint64_t id, char kind) {
  OwnedRef wait = OwnedRef::steal(reinterpret_cast<PyObject*>(new_wait(self)));
  if (!wait) return nullptr;
  WaitObject* waiting = reinterpret_cast<WaitObject*>(wait.get());
  waiting->op_id = static_cast<long long>(id);
  waiting->kind = kind;
  if (owners_set(self->waiters, id, wait.get()) < 0) return nullptr;
  if (schedule(self) < 0) return nullptr;
  return wait.release();
}

// _queue(submit, *args): queues one entry with the ring method `submit` (a method that
// pushes one entry, with a name the ring takes as it is) and returns the Wait its
// completion tuple resolves.
PyObject* method_queue(PyObject* self_object, PyObject* const* args, Py_ssize_t nargs) {
  DispatcherObject* self = as_driver(self_object);
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "_queue(submit, *args)");
    return nullptr;
  }
  if (make_room(self, 1) < 0) return nullptr;
  OwnedRef user_data = OwnedRef::steal(PyObject_Vectorcall(args[0], args + 1, nargs - 1, nullptr));
  if (!user_data) {
    ring_call_failed(self);
    return nullptr;
  }
  self->queued += 1;
  const unsigned long long id = PyLong_AsUnsignedLongLong(user_data.get());
  if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  return owning_wait(self, id, wait_operation);
}

// _queue_read(fd, offset, n): `_queue(ring.submit_read, fd, offset, n)` for the hottest
// single operation, with no bound method and no conversion of the ring's: arguments
// the ring takes as they are go through its seam, any other through the method, whose
// conversion and errors they get.
PyObject* queue_read_wait(DispatcherObject* self, PyObject* const* args) {
  PyObject* ring = field(self->ring);
  long long fd = 0;
  long long offset = 0;
  long long length = 0;
  const bool plain = native_ring(ring) && plain_int(args[0], INT32_MIN, INT32_MAX, fd) &&
                     plain_int(args[1], 0, LLONG_MAX, offset) &&
                     plain_int(args[2], 0, UINT32_MAX, length);
  if (make_room(self, 1) < 0) return nullptr;
  std::uint64_t id = 0;
  if (plain) {
    if (ring_seam().submit_read(ring, static_cast<std::int32_t>(fd),
                                static_cast<std::uint64_t>(offset),
                                static_cast<std::uint32_t>(length), &id) < 0) {
      ring_call_failed(self);
      return nullptr;
    }
  } else {
    PyObject* call[] = {ring, args[0], args[1], args[2]};
    if (user_data_of(PyObject_VectorcallMethod(names::submit_read(), call,
                                               4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr),
                     &id) < 0) {
      ring_call_failed(self);
      return nullptr;
    }
  }
  self->queued += 1;
  return owning_wait(self, id, wait_operation);
}

// One entry of a call's own wait, of `kind`: `native(ring, &user_data)` pushes it through
// the seam, `by_name(ring)` (the user_data returned, or null) through the method of a ring
// that stands in for one. The wait, or null with an exception.
template <class Native, class ByName>
PyObject* queue_call(DispatcherObject* self, char kind, Native native, ByName by_name) {
  PyObject* ring = field(self->ring);
  if (make_room(self, 1) < 0) return nullptr;
  std::uint64_t id = 0;
  const int pushed = native_ring(ring) ? native(ring, &id) : user_data_of(by_name(ring), &id);
  if (pushed < 0) {
    ring_call_failed(self);
    return nullptr;
  }
  self->queued += 1;
  return owning_wait(self, id, kind);
}

// The ints of a stand-in ring's call.
PyObject* int_object(long long value) { return PyLong_FromLongLong(value); }

PyObject* method_queue_read(PyObject* self_object, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "_queue_read(fd, offset, n)");
    return nullptr;
  }
  return queue_read_wait(as_driver(self_object), args);
}

// _settle(target, how, value=None): `settle` for the driver's slower paths.
PyObject* method_settle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "_settle(target, how, value=None)");
    return nullptr;
  }
  const int how = PyLong_AsInt(args[1]);
  if (how == -1 && PyErr_Occurred()) return nullptr;
  if (how < settle_result || how > settle_raise) {
    PyErr_SetString(PyExc_ValueError, "_settle: how is 1 to 4");
    return nullptr;
  }
  return none_or_null(settle(args[0], how, nargs == 3 ? args[2] : Py_None));
}

PyObject* method_owner(PyObject*, PyObject* target) { return Py_NewRef(owner_of(target)); }

PyObject* method_owner_gone(PyObject*, PyObject* target) {
  const int gone = owner_gone(target);
  if (gone < 0) return nullptr;
  return PyBool_FromLong(gone);
}

PyObject* method_refill(PyObject* self, PyObject* batch) {
  if (!is_batch(batch)) {
    PyErr_SetString(PyExc_TypeError, "_refill() takes a Batch");
    return nullptr;
  }
  return none_or_null(locked(self, [&] {
    return batch_refill(as_driver(self), reinterpret_cast<BatchObject*>(batch));
  }));
}

PyObject* dispatcher_new(PyTypeObject* type, PyObject*, PyObject*) {
  settle_heap_thresholds();
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  DispatcherObject* self = as_driver(object);
  self->ring = Py_NewRef(Py_None);
  self->loop = Py_NewRef(Py_None);
  self->drained = Py_NewRef(Py_None);
  self->slot_waiters = Py_NewRef(Py_None);
  self->read_flags = PyLong_FromLong(0);
  self->waiters = new_owners();
  self->wakes = PyList_New(0);
  self->free = PyList_New(0);
  self->unclosed = PyList_New(0);
  self->first_read = PyLong_FromLong(0);  // the driver's to set
  if (self->waiters == nullptr || self->wakes == nullptr || self->free == nullptr ||
      self->unclosed == nullptr || self->read_flags == nullptr || self->first_read == nullptr) {
    Py_DECREF(object);
    return nullptr;
  }
  return object;
}

int dispatcher_traverse(PyObject* object, visitproc visit, void* arg) {
  DispatcherObject* self = as_driver(object);
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(self->ring);
  Py_VISIT(self->loop);
  Py_VISIT(self->waiters);
  Py_VISIT(self->wakes);
  Py_VISIT(self->free);
  Py_VISIT(self->slot_waiters);
  Py_VISIT(self->drained);
  Py_VISIT(self->unclosed);
  Py_VISIT(self->read_flags);
  Py_VISIT(self->first_read);
  Py_VISIT(self->dict);

  return 0;
}

int dispatcher_clear(PyObject* object) {
  DispatcherObject* self = as_driver(object);
  Py_CLEAR(self->ring);
  Py_CLEAR(self->loop);
  Py_CLEAR(self->waiters);
  Py_CLEAR(self->wakes);
  Py_CLEAR(self->free);
  Py_CLEAR(self->slot_waiters);
  Py_CLEAR(self->drained);
  Py_CLEAR(self->unclosed);
  Py_CLEAR(self->read_flags);
  Py_CLEAR(self->first_read);
  Py_CLEAR(self->dict);

  return 0;
}

void dispatcher_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  dispatcher_clear(object);
  type->tp_free(object);
  Py_DECREF(type);
}

#define URING_FAST(function) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

PyMethodDef dispatcher_methods[] = {
    {"_schedule", method_schedule, METH_NOARGS, "Make sure a flush runs this tick."},
    {"_flush", method_flush, METH_NOARGS, "Submit what is queued, reap and dispatch."},
    {"_on_eventfd", method_on_eventfd, METH_NOARGS, "Reap and dispatch after an eventfd signal."},
    {"_dispatch", method_dispatch, METH_O, "Match completions to their owners."},
    {"_run_wakes", method_run_wakes, METH_NOARGS, "Hand resolved waits to their tasks."},
    {"_start_read", URING_FAST(method_start_read), METH_FASTCALL,
     "Queue a whole-file read chain into a slot; its owner."},
    {"_queue", URING_FAST(method_queue), METH_FASTCALL,
     "Queue one entry with a ring method; the Wait of its completion."},
    {"_queue_read", URING_FAST(method_queue_read), METH_FASTCALL,
     "Queue a positional read; the Wait of its completion."},
    {"_refill", method_refill, METH_O, "Start a batch's next files in the free slots."},
    {"read_file", URING_FAST(driver_read_file), METH_FASTCALL | METH_KEYWORDS, read_file_doc},
    {"read", URING_FAST(driver_read), METH_FASTCALL | METH_KEYWORDS, read_doc},
    {"write", URING_FAST(driver_write), METH_FASTCALL | METH_KEYWORDS, write_doc},
    {"close_fd", URING_FAST(driver_close_fd), METH_FASTCALL | METH_KEYWORDS, close_fd_doc},
    {"fsync", URING_FAST(driver_fsync), METH_FASTCALL | METH_KEYWORDS, fsync_doc},
    {"_settle", URING_FAST(method_settle), METH_FASTCALL,
     "Hand a result (1), an error (2), a cancellation (3) or a raise (4) to an owner."},
    {"_owner", method_owner, METH_O, "Who owns the completions of a slot or waiter."},
    {"_owner_gone", method_owner_gone, METH_O, "Whether that owner no longer waits."},
    {nullptr, nullptr, 0, nullptr},
};

// Plain members, which the interpreter reads and writes at their offsets without a
// call (the driver's hot paths read several per operation). Python code may delete or
// retype them: each is checked where it is used (wakes_sound and its kin).
#define URING_FIELD(name, field) \
  {name, Py_T_OBJECT_EX, offsetof(DispatcherObject, field), 0, nullptr}
#define URING_FLAG(name, field) {name, Py_T_BOOL, offsetof(DispatcherObject, field), 0, nullptr}

PyMemberDef dispatcher_members[] = {
    URING_FIELD("_ring", ring),
    URING_FIELD("_loop", loop),
    {"_waiters", Py_T_OBJECT_EX, offsetof(DispatcherObject, waiters), Py_READONLY, nullptr},
    URING_FIELD("_wakes", wakes),
    URING_FIELD("_free", free),
    URING_FIELD("_slot_waiters", slot_waiters),
    URING_FIELD("_drained", drained),
    URING_FIELD("_unclosed", unclosed),
    URING_FIELD("_slot_read_flags", read_flags),
    URING_FIELD("_first_read", first_read),
    {"_queued", Py_T_PYSSIZET, offsetof(DispatcherObject, queued), 0, nullptr},
    {"_sq_entries", Py_T_PYSSIZET, offsetof(DispatcherObject, sq_entries), 0, nullptr},
    {"_pump_failures", Py_T_PYSSIZET, offsetof(DispatcherObject, pump_failures), Py_READONLY,
     nullptr},
    URING_FLAG("_closing", closing),
    URING_FLAG("_flush_pending", flush_pending),
    URING_FLAG("_draining", draining),
    URING_FLAG("_wake_pending", wake_pending),
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(DispatcherObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot dispatcher_slots[] = {
    {Py_tp_doc, const_cast<char*>("The ring pump and completion dispatch of a driver.")},
    {Py_tp_new, reinterpret_cast<void*>(dispatcher_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dispatcher_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dispatcher_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dispatcher_clear)},
    {Py_tp_methods, dispatcher_methods},
    {Py_tp_members, dispatcher_members},
    {0, nullptr},
};

PyType_Spec dispatcher_spec = {
    "palvek_uring._dispatch.Dispatcher",
    sizeof(DispatcherObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    dispatcher_slots,
};

}  // namespace

PyTypeObject* dispatcher_type() {
  static OnceObject type;
  return reinterpret_cast<PyTypeObject*>(
      type.get([] { return PyType_FromSpec(&dispatcher_spec); }));
}

namespace {

// The refill's loop; `given` (a slot just given back, or empty) is taken before the free
// list, and left empty once taken.
int refill_from(DispatcherObject* self, BatchObject* batch, OwnedRef& given) {
  // The paths iterator runs any code: the fields are checked on every pass.
  while (free_sound(self) && !batch->gone && batch->paths != nullptr && batch->paths != Py_None &&
         field(batch->held) == Py_None && field(batch->error) == Py_None &&
         batch->active < batch->in_flight && (given || PyList_GET_SIZE(self->free) != 0) &&
         field(self->ring) != Py_None && !self->closing) {
    // Callers that wait for a slot come first: the consumer takes its turn among them.
    const Py_ssize_t waiting = PyObject_Length(self->slot_waiters);
    if (waiting != 0) return waiting < 0 ? -1 : 0;
    OwnedRef paths = OwnedRef::incref(batch->paths);
    OwnedRef path = OwnedRef::steal(PyIter_Next(paths.get()));
    if (!path) {
      // Ran out, or the iterator raised: the consumer sees either on its next pass.
      Py_SETREF(batch->paths, Py_NewRef(Py_None));
      if (PyErr_Occurred()) Py_XSETREF(batch->error, PyErr_GetRaisedException());
      return batch_wake_up(batch);
    }
    if (!PyUnicode_CheckExact(path.get()) || !ring_takes(path.get())) {
      // bytes, path-likes and any name the ring does not take as it is take the driver's
      // own road, from the consumer (a name for the pool, the error of a NUL).
      Py_XSETREF(batch->held, path.release());
      return batch_wake_up(batch);
    }
    OwnedRef slot;
    if (given) {
      slot = std::move(given);
    } else {
      const Py_ssize_t last = PyList_GET_SIZE(self->free) - 1;
      slot = OwnedRef::incref(PyList_GET_ITEM(self->free, last));
      if (!is_slot(slot.get())) {
        PyErr_SetString(PyExc_TypeError, "the free list holds Slots");
        return -1;
      }
      if (PyList_SetSlice(self->free, last, last + 1, nullptr) < 0) return -1;
    }
    if (push_read_chain(self, as_slot(slot.get()), path.get(), path.get(),
                        reinterpret_cast<PyObject*>(batch)) < 0) {
      // Refused: the slot goes back, and the consumer starts the path itself, where a
      // refusal reaches it as it would have.
      OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
      SlotObject* record = as_slot(slot.get());
      Py_XSETREF(record->owner, Py_NewRef(Py_None));
      record->state = slot_free;
      if (call_own(self, names::release(), slot.get()) < 0) {
        PyErr_SetRaisedException(raised.release());
        return -1;
      }
      Py_XSETREF(batch->held, path.release());
      return batch_wake_up(batch);
    }
    batch->active += 1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int batch_refill(DispatcherObject* self, BatchObject* batch, SlotObject* given) {
  OwnedRef spare = OwnedRef::incref(reinterpret_cast<PyObject*>(given));
  int status = refill_from(self, batch, spare);
  if (spare) {
    OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
    if (!free_sound(self) || PyList_Append(self->free, spare.get()) < 0) {
      status = -1;
    } else {
      PyErr_SetRaisedException(raised.release());
    }
  }
  return status;
}

int queue_read_chain(DispatcherObject* driver, SlotObject* slot, PyObject* path,
                     PyObject* owner) {
  return push_read_chain(driver, slot, path, path, owner);
}

int release_slot(DispatcherObject* driver, SlotObject* slot) {
  return call_own(driver, names::release(), reinterpret_cast<PyObject*>(slot));
}

WaitObject* queue_read(DispatcherObject* driver, PyObject* fd, PyObject* offset, PyObject* n) {
  PyObject* args[] = {fd, offset, n};
  return reinterpret_cast<WaitObject*>(queue_read_wait(driver, args));
}

WaitObject* queue_write(DispatcherObject* driver, long long fd, long long offset,
                        PyObject* data) {
  return reinterpret_cast<WaitObject*>(queue_call(
      driver, wait_write,
      [&](PyObject* ring, std::uint64_t* id) {
        return ring_seam().submit_write(ring, static_cast<std::int32_t>(fd),
                                        static_cast<std::uint64_t>(offset), data, id);
      },
      [&](PyObject* ring) -> PyObject* {
        OwnedRef fd_object = OwnedRef::steal(int_object(fd));
        OwnedRef offset_object = OwnedRef::steal(int_object(offset));
        if (!fd_object || !offset_object) return nullptr;
        return call_method3(ring, names::submit_write(), fd_object.get(), offset_object.get(),
                            data);
      }));
}

WaitObject* queue_close(DispatcherObject* driver, long long fd) {
  return reinterpret_cast<WaitObject*>(queue_call(
      driver, wait_status,
      [&](PyObject* ring, std::uint64_t* id) {
        return ring_seam().submit_close(ring, static_cast<std::int32_t>(fd), id);
      },
      [&](PyObject* ring) -> PyObject* {
        OwnedRef fd_object = OwnedRef::steal(int_object(fd));
        if (!fd_object) return nullptr;
        return call_method1(ring, names::submit_close(), fd_object.get());
      }));
}

WaitObject* queue_fsync(DispatcherObject* driver, long long fd, bool datasync) {
  return reinterpret_cast<WaitObject*>(queue_call(
      driver, wait_status,
      [&](PyObject* ring, std::uint64_t* id) {
        return ring_seam().submit_fsync(ring, static_cast<std::int32_t>(fd), datasync, id);
      },
      [&](PyObject* ring) -> PyObject* {
        OwnedRef fd_object = OwnedRef::steal(int_object(fd));
        if (!fd_object) return nullptr;
        PyObject* call[] = {ring, fd_object.get(), datasync ? Py_True : Py_False};
        return PyObject_VectorcallMethod(names::submit_fsync(), call,
                                         3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      }));
}

int dispatcher_wake(DispatcherObject* driver, WaitObject* wait) {
  if (!wakes_sound(driver)) return -1;
  if (PyList_Append(driver->wakes, reinterpret_cast<PyObject*>(wait)) < 0) return -1;
  if (driver->draining) return 0;
  return wake_soon(driver);
}

}  // namespace uring::dispatch
