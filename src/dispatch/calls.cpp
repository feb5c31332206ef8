// The driver's read_file, read, write, close_fd and fsync: their usual case decided and
// started here, without a coroutine frame of the driver's.
//
// A caller of the driver's own asyncio loop, in the process that made it, with an open
// ring and plain arguments (a str path the ring takes as it is and a free slot; an int
// descriptor, offset and length within what one read takes; a write's exact bytes, which
// the ring holds until the kernel is done reading them; fsync's datasync a bool) gets the
// operation queued
// and its Wait back, which it awaits directly: the Wait's result is the call's own (the
// bytes, or the OSError the driver's Python code raises), and its cancel() waits for
// the kernel (see wait.cpp). Everything else (a trio run, another loop, thread or
// process, a closed driver, a path-like or a name to encode, waiting for a slot, no
// slots at all, keywords, arguments to convert or refuse, other buffers than bytes) is
// the driver's Python coroutine's: `_read_file`, `_read`, `_write`, `_close_fd` and
// `_fsync`, which say and do exactly what the call always has.
#include <Python.h>

#include <climits>
#include <cstdint>

#include "dispatch/asyncio_names.h"
#include "dispatch/dispatch_types.h"
#include "dispatch/names.h"
#include "dispatch/plain_int.h"
#include "dispatch/ring_name.h"
#include "python/once_object.h"
#include "python/py_ref.h"

namespace uring::dispatch {

const char read_file_doc[] =
    "read_file($self, path)\n--\n\n"
    "The content of the file at `path`.";

const char read_doc[] =
    "read($self, fd, offset, n)\n--\n\n"
    "Up to `n` bytes at `offset` (-1: at the file position, advancing it).\n\n"
    "Cancelled while the kernel reads, it cancels the read there; if the\n"
    "kernel had read data all the same (a pipe's, say), that data is\n"
    "returned rather than lost, and the cancellation is requested again, to\n"
    "land at the task's next suspension point (unless its requester has\n"
    "withdrawn it by then, as `asyncio.timeout` does on leaving its block).";

const char write_doc[] =
    "write($self, fd, offset, data)\n--\n\n"
    "Write `data` at `offset` (-1: at the file position); the count written.\n\n"
    "Cancelled while the kernel writes, it cancels the write there; if the\n"
    "kernel wrote all the same, the count is returned, and the cancellation\n"
    "is requested again as `read` does, so that the caller always knows\n"
    "what reached the file.";

const char close_fd_doc[] =
    "close_fd($self, fd)\n--\n\n"
    "close(2) of `fd`, as one ring operation.";

const char fsync_doc[] =
    "fsync($self, fd, datasync=False)\n--\n\n"
    "fsync(2) of `fd` (fdatasync(2) when `datasync`), as one ring operation.";

namespace {

DispatcherObject* as_driver(PyObject* self) { return reinterpret_cast<DispatcherObject*>(self); }

PyObject* running_loop_function() {
  static OnceObject function;
  return function.get([] { return import_from("asyncio.events", "_get_running_loop"); });
}

PyObject* fork_epochs() {
  static OnceObject epochs;
  return epochs.get([] { return import_from("palvek_uring._binding", "FORK_EPOCH"); });
}

PyObject* most_per_read() {
  static OnceObject most;
  return most.get([] { return import_from("palvek_uring._limits", "MAX_RW"); });
}

// Whether the call comes from the running asyncio loop the driver belongs to, in the
// fork epoch it was made in; -1 with an exception.
int on_own_loop(DispatcherObject* self) {
  PyObject* get = running_loop_function();
  PyObject* epochs = fork_epochs();
  if (get == nullptr || epochs == nullptr) return -1;
  PyObject* running = PyObject_CallNoArgs(get);
  if (running == nullptr) return -1;
  const bool here = running != Py_None && running == self->loop;
  Py_DECREF(running);
  if (!here || self->dict == nullptr || !PyList_Check(epochs)) return 0;
  OwnedRef mine;
  {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(self->dict, names::epoch(), &found) < 0) return -1;
    mine = OwnedRef::steal(found);
  }
  if (!mine) return 0;
  OwnedRef now = OwnedRef::steal(PyList_GetItemRef(epochs, 0));
  if (!now) {
    PyErr_Clear();
    return 0;
  }
  if (mine.get() == now.get()) return 1;
  return PyObject_RichCompareBool(mine.get(), now.get(), Py_EQ);
}

bool ring_open(const DispatcherObject* self) {
  return self->ring != nullptr && self->ring != Py_None && !self->closing;
}

// The same test where the value is not needed (beside the form that gives it).
using dispatch::plain_int;
bool plain_int(PyObject* object, long long low, long long high) {
  long long value = 0;
  return plain_int(object, low, high, value);
}

// The call as the driver's Python coroutine makes it, arguments as they came.
PyObject* slow_call(PyObject* self, PyObject* name, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  OwnedRef method = OwnedRef::steal(PyObject_GetAttr(self, name));
  if (!method) return nullptr;
  return PyObject_Vectorcall(method.get(), args, static_cast<std::size_t>(nargs), kwnames);
}

// Pops a free slot and queues `path`'s chain into it for a new file Wait; the Wait, or
// null with an exception (the slot given back).
PyObject* start_file(DispatcherObject* self, PyObject* path) {
  const Py_ssize_t last = PyList_GET_SIZE(self->free) - 1;
  OwnedRef slot = OwnedRef::incref(PyList_GET_ITEM(self->free, last));
  if (!is_slot(slot.get())) {
    PyErr_SetString(PyExc_TypeError, "the free list holds Slots");
    return nullptr;
  }
  if (PyList_SetSlice(self->free, last, last + 1, nullptr) < 0) return nullptr;
  OwnedRef wait = OwnedRef::steal(reinterpret_cast<PyObject*>(new_wait(self)));
  SlotObject* record = reinterpret_cast<SlotObject*>(slot.get());
  if (wait) {
    WaitObject* waiting = reinterpret_cast<WaitObject*>(wait.get());
    waiting->kind = wait_file;
    waiting->slot = Py_NewRef(slot.get());
    if (queue_read_chain(self, record, path, wait.get()) == 0) return wait.release();
  }
  // It never started: the slot goes back, to whoever waits for one first.
  OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
  Py_XSETREF(record->owner, Py_NewRef(Py_None));
  if (release_slot(self, record) < 0) return nullptr;
  PyErr_SetRaisedException(raised.release());
  return nullptr;
}

// What a call whose start failed returns: a wait of its kind that raises the error when
// awaited, as the coroutine it stands in for would have (gather, for one, makes all its
// awaitables before it awaits any). Null with the error itself only when even that
// cannot be made.
PyObject* failed(DispatcherObject* self, char kind) {
  OwnedRef error = OwnedRef::steal(PyErr_GetRaisedException());
  WaitObject* wait = new_wait(self);
  if (wait == nullptr) return nullptr;
  wait->kind = kind;
  wait->state = wait_failed;
  wait->value = error.release();
  return reinterpret_cast<PyObject*>(wait);
}

}  // namespace

PyObject* driver_read_file(PyObject* self_object, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  DispatcherObject* self = as_driver(self_object);
  if (nargs == 1 && kwnames == nullptr && PyUnicode_CheckExact(args[0]) &&
      ring_takes(args[0]) && ring_open(self) && self->free != nullptr &&
      PyList_Check(self->free) && PyList_GET_SIZE(self->free) != 0) {
    const int here = on_own_loop(self);
    if (here < 0) return failed(self, wait_file);
    if (here) {
      // The loop check runs Python code no more than a call does; what it saw of the
      // ring and the free list is looked at again under the lock.
      OwnedRef wait;
      bool started = false;
      Py_BEGIN_CRITICAL_SECTION(self_object);
      if (ring_open(self) && PyList_Check(self->free) && PyList_GET_SIZE(self->free) != 0) {
        started = true;
        wait = OwnedRef::steal(start_file(self, args[0]));
      }
      Py_END_CRITICAL_SECTION();
      if (started) return wait ? wait.release() : failed(self, wait_file);
    }
  }
  return slow_call(self_object, names::slow_read_file(), args, nargs, kwnames);
}

PyObject* driver_read(PyObject* self_object, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  DispatcherObject* self = as_driver(self_object);
  if (nargs == 3 && kwnames == nullptr && ring_open(self)) {
    PyObject* most = most_per_read();
    if (most == nullptr) return failed(self, wait_read);
    const long long longest = PyLong_AsLongLong(most);
    if (longest == -1 && PyErr_Occurred()) return failed(self, wait_read);
    if (plain_int(args[0], INT32_MIN, INT32_MAX) && plain_int(args[1], 0, LLONG_MAX) &&
        plain_int(args[2], 0, longest)) {
      const int here = on_own_loop(self);
      if (here < 0) return failed(self, wait_read);
      if (here) {
        OwnedRef wait = OwnedRef::steal(reinterpret_cast<PyObject*>(
            locked(self_object, [&] { return queue_read(self, args[0], args[1], args[2]); })));
        if (!wait) return failed(self, wait_read);
        reinterpret_cast<WaitObject*>(wait.get())->kind = wait_read;
        return wait.release();
      }
    }
  }
  return slow_call(self_object, names::slow_read(), args, nargs, kwnames);
}

namespace {

// Starts `queue()`'s wait of `kind` when the call comes from the driver's own loop and the
// ring is still open under the lock; else the coroutine `slow` makes the call.
template <class Queue>
PyObject* start_or_slow(PyObject* self_object, char kind, PyObject* slow, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, Queue queue) {
  DispatcherObject* self = as_driver(self_object);
  const int here = on_own_loop(self);
  if (here < 0) return failed(self, kind);
  if (here) {
    // What the loop check saw of the ring is looked at again under the lock.
    bool started = false;
    PyObject* wait = locked(self_object, [&]() -> PyObject* {
      if (!ring_open(self)) return nullptr;
      started = true;
      return reinterpret_cast<PyObject*>(queue());
    });
    if (started) return wait != nullptr ? wait : failed(self, kind);
  }
  return slow_call(self_object, slow, args, nargs, kwnames);
}

}  // namespace

PyObject* driver_write(PyObject* self_object, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  DispatcherObject* self = as_driver(self_object);
  long long fd = 0;
  long long offset = 0;
  if (nargs == 3 && kwnames == nullptr && ring_open(self) &&
      plain_int(args[0], INT32_MIN, INT32_MAX, fd) && plain_int(args[1], 0, LLONG_MAX, offset) &&
      PyBytes_CheckExact(args[2])) {
    return start_or_slow(self_object, wait_write, names::slow_write(), args, nargs, kwnames,
                         [&] { return queue_write(self, fd, offset, args[2]); });
  }
  return slow_call(self_object, names::slow_write(), args, nargs, kwnames);
}

PyObject* driver_close_fd(PyObject* self_object, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  DispatcherObject* self = as_driver(self_object);
  long long fd = 0;
  if (nargs == 1 && kwnames == nullptr && ring_open(self) &&
      plain_int(args[0], INT32_MIN, INT32_MAX, fd)) {
    return start_or_slow(self_object, wait_status, names::slow_close_fd(), args, nargs, kwnames,
                         [&] { return queue_close(self, fd); });
  }
  return slow_call(self_object, names::slow_close_fd(), args, nargs, kwnames);
}

PyObject* driver_fsync(PyObject* self_object, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  DispatcherObject* self = as_driver(self_object);
  long long fd = 0;
  // datasync as the second argument or by its name, and only as a bool.
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  PyObject* datasync = nargs + keywords == 2 ? args[1] : Py_False;
  const bool plain =
      nargs >= 1 && nargs + keywords <= 2 && ring_open(self) &&
      plain_int(args[0], INT32_MIN, INT32_MAX, fd) && PyBool_Check(datasync) &&
      (keywords == 0 || PyTuple_GET_ITEM(kwnames, 0) == names::datasync());
  if (plain) {
    return start_or_slow(self_object, wait_status, names::slow_fsync(), args, nargs, kwnames,
                         [&] { return queue_fsync(self, fd, datasync == Py_True); });
  }
  return slow_call(self_object, names::slow_fsync(), args, nargs, kwnames);
}

}  // namespace uring::dispatch
