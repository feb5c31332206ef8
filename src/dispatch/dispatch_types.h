// The objects of the driver's completion path: the wait a caller's task sleeps on, the
// record of one direct-descriptor slot, the state of one read_files call, and the
// dispatcher that matches completions to them. All of them belong to the event loop's
// thread; the driver checks that at its entry points.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace uring::dispatch {

// Owners (owners.cpp): who waits for each operation in flight, by user_data.
struct OwnersObject;
struct OwnerEntry {
  std::uint64_t key;
  PyObject* value;  // strong; null for a free entry
};
inline constexpr std::size_t owners_absent = ~std::size_t{0};
PyTypeObject* owners_type();
// A new empty map, or null with an exception.
OwnersObject* new_owners();
// Files `value` under `key`; -1 with MemoryError.
int owners_set(OwnersObject* owners, std::uint64_t key, PyObject* value);
// The owner of `key`, borrowed, or null (no exception).
PyObject* owners_get(OwnersObject* owners, std::uint64_t key);
// Removes the owner of `key`: a new reference, or null (no exception) when none.
PyObject* owners_pop(OwnersObject* owners, std::uint64_t key);
std::size_t owners_size(const OwnersObject* owners);
void owners_clear_all(OwnersObject* owners);

// The states of a Wait, in the order a caller sees them.
enum WaitState : int { wait_pending = 0, wait_result = 1, wait_failed = 2, wait_cancelled = 3 };

// What a Wait stands for. A single operation's Wait gets the completion tuple and is
// cancelled at once (its caller's coroutine waits for the kernel). The Waits that the
// driver's public calls return themselves (read_file's, read's, write's, ...) are what
// their callers await: their results are the call's own, and their cancel() waits for the kernel.
enum WaitKind : char {
  wait_operation = 0,
  wait_file = 1,  // read_file: the owner of `slot`; the file's bytes, or its OSError
  wait_read = 2,  // read: the bytes read, or the OSError of the errno
  wait_write = 3,  // write: the count written, or the OSError of the errno
  wait_status = 4,  // close_fd, fsync: None, or the OSError of the errno
};

// The states of a slot.
enum SlotState : int {
  slot_free = 0,
  slot_reading = 1,  // the chain's open and read, or a continuation read
  slot_writing = 2,
  slot_closing = 3,        // the caller has its data; the slot closes in the background
  slot_closing_write = 4,  // the caller waits for the close's result
  slot_sizing = 5,         // the driver's statx finds the size of a file of 1 MiB or more
  slot_probing = 6,        // reads past a first read that filled its buffer look for the end
  slot_pieces = 7,         // a file of 1 MiB or more read as concurrent pieces (large_file.cpp)
};

// How `settle` hands something to an owner: its result, an OSError of the transfer (a
// batch gets it as the file's item), its cancellation, or an error its consumer raises.
enum Settle : int { settle_result = 1, settle_fail = 2, settle_cancel = 3, settle_raise = 4 };

struct DispatcherObject;

struct WaitObject {
  PyObject_HEAD
  DispatcherObject* driver;  // strong: resolving wakes the task through it
  PyObject* loop;
  PyObject* value;  // the result, the exception, or the cancel message's arguments
  PyObject* callback;
  PyObject* context;
  PyObject* slot;         // a wait_file's Slot, else null
  PyObject* cancel_args;  // the cancel message's arguments while cancelling, else null
  PyObject* others;       // a call's wait: (callback, context) pairs past the first, or null
  long long op_id;  // the user_data of a single operation's entry, else 0
  int state;
  char blocking;  // `_asyncio_future_blocking`: the task sets it back once it waits
  char awaited;   // sent to at least once
  char kind;
  // cancel() was called and the kernel is not done yet: the wait is still pending, but
  // takes no result and owns nothing any more; `_cancel_done` ends it.
  char cancelling;
};

struct SlotObject {
  PyObject_HEAD
  PyObject* owner;
  PyObject* path;
  PyObject* opened;
  PyObject* chunks;
  PyObject* data;
  PyObject* error;
  PyObject* watch;
  PyObject* early;
  PyObject* dict;  // what the driver's slower paths file on a slot besides these
  PyObject* index_object;  // `index` as an int, made once: every push of the slot needs it
  long long open_id;
  long long op_id;
  long long offset;
  long long size;
  int index;
  int state;
};

struct BatchObject {
  PyObject_HEAD
  PyObject* results;  // a list of (path, bytes or OSError) not yet handed out
  PyObject* wake;     // the future the consumer sleeps on, or None
  PyObject* paths;    // the iterator of paths still to start, or None once it ran out
  PyObject* held;     // a path the dispatcher left to the consumer (not a str), or None
  PyObject* error;    // what the paths iterator raised while the dispatcher drew on it
  long long active;   // files holding a slot or a pool thread
  long long in_flight;
  char gone;
};

struct DispatcherObject {
  PyObject_HEAD
  PyObject* ring;
  PyObject* loop;
  OwnersObject* waiters;   // user_data -> Wait, Future or Slot
  PyObject* wakes;         // list of resolved Waits not yet handed to their tasks
  PyObject* free;          // list of free Slots
  PyObject* slot_waiters;  // deque of futures waiting for a slot
  PyObject* drained;       // future of a running aclose(), or None
  PyObject* unclosed;      // list of Slots whose close could not be queued
  PyObject* read_flags;    // the open flags of a read chain (no O_CLOEXEC in a slot)
  PyObject* first_read;    // the length of a chain's read, as the driver sets it
  PyObject* dict;
  // Entries pushed since the last submit() the kernel took, and the size the driver
  // asked of the submission ring (the kernel's is at least as large): before a push that
  // would not fit, the driver hands the queue to the kernel itself.
  Py_ssize_t queued;
  Py_ssize_t sq_entries;
  // The pump's ring calls that failed in a row for a reason other than an OSError or a
  // panic (a MemoryError): the driver retries, and fails its callers past a limit.
  Py_ssize_t pump_failures;
  char closing;
  char flush_pending;
  char draining;
  char wake_pending;
  // The sizes of the files read lately, as a maximum that decays with each file: what
  // the next chain's read is sized by.
  long long recent_size;
};

// Runs `body` with `object` locked against other threads: in a build without the GIL,
// the object's critical section; with it, nothing at all. The driver binds every call
// to its loop's thread before it gets here; this keeps a stray thread from tearing the
// records apart all the same.
template <class Body>
auto locked([[maybe_unused]] PyObject* object, Body body) -> decltype(body()) {
  decltype(body()) result;
  Py_BEGIN_CRITICAL_SECTION(object);
  result = body();
  Py_END_CRITICAL_SECTION();
  return result;
}

// The types, created once per process; borrowed references, or null with an exception.
PyTypeObject* wait_type();
PyTypeObject* slot_type();
PyTypeObject* batch_type();
PyTypeObject* dispatcher_type();
PyTypeObject* items_type();

inline bool is_wait(PyObject* object) { return Py_TYPE(object) == wait_type(); }
inline bool is_slot(PyObject* object) { return Py_TYPE(object) == slot_type(); }
inline bool is_batch(PyObject* object) { return Py_TYPE(object) == batch_type(); }

// A new pending Wait of `driver`, or null with an exception.
WaitObject* new_wait(DispatcherObject* driver);

// Whether the wait still takes a result: pending, and not being cancelled.
inline bool wait_open(const WaitObject* wait) {
  return wait->state == wait_pending && !wait->cancelling;
}

// Resolving a Wait; each returns false (with InvalidStateError set) unless it was pending.
// The new reference to `value` is taken by the wait.
bool wait_set_result(WaitObject* wait, PyObject* value);
bool wait_set_exception(WaitObject* wait, PyObject* error);

// Hands a resolved wait to its task: at the end of the running flush, or soon.
int dispatcher_wake(DispatcherObject* driver, WaitObject* wait);

// Delivers one file's result to a batch and wakes its consumer; -1 with an exception.
int batch_deliver(BatchObject* batch, PyObject* path, PyObject* result);
// Wakes the batch's consumer if it sleeps; -1 with an exception.
int batch_wake_up(BatchObject* batch);

// Starts the batch's next files in free slots while it has fewer than in_flight; -1 with
// an exception (of the driver; the iterator's own goes to the batch).
// `given`, a slot just given back (or null), is taken first, and otherwise goes to the
// free list.
int batch_refill(DispatcherObject* driver, BatchObject* batch, SlotObject* given = nullptr);

// What the driver's public calls (calls.cpp) use of the dispatcher:
// Queues the read chain of `path` into `slot` for `owner`; -1 with an exception (the
// slot then has no owner: the caller gives it back).
int queue_read_chain(DispatcherObject* driver, SlotObject* slot, PyObject* path,
                     PyObject* owner);
// Gives `slot` back through the driver's `_release`; -1 with an exception.
int release_slot(DispatcherObject* driver, SlotObject* slot);
// `_queue_read(fd, offset, n)`: a new Wait, or null with an exception.
WaitObject* queue_read(DispatcherObject* driver, PyObject* fd, PyObject* offset, PyObject* n);
// A write of the exact bytes `data` at `offset` (>= 0) on `fd`: a new Wait of kind
// wait_write, or null with an exception.
WaitObject* queue_write(DispatcherObject* driver, long long fd, long long offset,
                        PyObject* data);
// A close or fsync of `fd`: a new Wait of kind wait_status, or null with an exception.
WaitObject* queue_close(DispatcherObject* driver, long long fd);
WaitObject* queue_fsync(DispatcherObject* driver, long long fd, bool datasync);

// The driver's read_file(path) and read(fd, offset, n) (calls.cpp).
PyObject* driver_read_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* driver_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);
// The driver's write(fd, offset, data) (calls.cpp).
PyObject* driver_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);
extern const char read_file_doc[];
extern const char read_doc[];
// The driver's close_fd(fd) and fsync(fd, datasync=False) (calls.cpp).
PyObject* driver_close_fd(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* driver_fsync(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);
extern const char write_doc[];
extern const char close_fd_doc[];
extern const char fsync_doc[];

}  // namespace uring::dispatch
