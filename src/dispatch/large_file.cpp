// Large files read as concurrent pieces into one bytes object (large_file.h).
//
// One read of the whole file goes to one kernel worker and runs at about a thread's
// speed; pieces in flight at once copy out of the page cache on several workers, and
// keep several reads at the device when the file is not cached. The
// object is made once at the statx size plus one byte: a file that is still that size
// ends with a short last piece, which proves the end as the sized reads of the small
// files do; a full last piece says it grew, a short piece before it that it shrank. Each
// piece's entry holds a reference to the object in the ring's pending table, so its
// memory stays where the kernel writes it until that piece is reaped, whatever happens
// to the caller, the slot or the ring meanwhile. The slot is closed only once every
// piece is reaped: a piece issued after a close would meet the slot's next file.
#include "dispatch/large_file.h"

#include <cerrno>
#include <cstdint>
#include <new>

#include "dispatch/seam_link.h"
#include "python/once_object.h"
#include "python/py_ref.h"

namespace uring::dispatch {
namespace {

// Chosen by measurement on 64-256 MiB files, cold and warm: 1 MiB pieces, sixteen in
// flight, each sent to the kernel's workers at once. Tried inline first, a cold piece
// comes back for the workers only after its own readahead, one at a time (half the
// speed); larger pieces or fewer in flight keep fewer reads at the device.
constexpr long long piece_length = 1 << 20;
constexpr int most_in_flight = 16;
constexpr bool pieces_to_workers = true;

struct Flight {
  std::uint64_t id;
  long long offset;
  long long length;
};

struct Pieces {
  OwnedRef buffer;     // the result, size + 1 bytes
  long long capacity;  // its length
  long long next = 0;  // where the next piece starts
  long long end;       // the end of the first short piece, else the capacity
  bool end_proven = false;  // that piece asked for the last byte: the file ends there
  bool cancelled = false;   // the pieces in flight were cancelled (owner gone, or an error)
  int error = 0;            // the first failure of a piece (a negative errno)
  int in_flight = 0;
  Flight flights[most_in_flight] = {};
};

constexpr const char* capsule_name = "palvek_uring._dispatch.pieces";

void free_pieces(PyObject* capsule) {
  delete static_cast<Pieces*>(PyCapsule_GetPointer(capsule, capsule_name));
}

#define URING_LARGE_FILE_NAME(identifier, text)                       \
  PyObject* identifier() {                                            \
    static OnceObject name;                                           \
    return name.get([] { return PyUnicode_InternFromString(text); }); \
  }
URING_LARGE_FILE_NAME(cancel_name, "_cancel")
URING_LARGE_FILE_NAME(make_room_name, "_make_room")
URING_LARGE_FILE_NAME(schedule_name, "_schedule")
URING_LARGE_FILE_NAME(owner_gone_name, "_owner_gone")
URING_LARGE_FILE_NAME(panicked_name, "_panicked")
URING_LARGE_FILE_NAME(on_pieces_name, "_on_pieces")
#undef URING_LARGE_FILE_NAME

PyObject* self_of(DispatcherObject* driver) { return reinterpret_cast<PyObject*>(driver); }

PyObject* call(DispatcherObject* driver, PyObject* name, PyObject* const* args,
               std::size_t count) {
  PyObject* all[5] = {self_of(driver)};
  for (std::size_t i = 0; i < count; ++i) all[i + 1] = args[i];
  return PyObject_VectorcallMethod(name, all, (count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

int call_status(PyObject* result) {
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

Pieces* pieces_of(SlotObject* slot) {
  PyObject* chunks = slot->chunks;
  if (chunks == nullptr || !PyCapsule_IsValid(chunks, capsule_name)) {
    PyErr_SetString(PyExc_RuntimeError, "a slot reading pieces keeps their record");
    return nullptr;
  }
  return static_cast<Pieces*>(PyCapsule_GetPointer(chunks, capsule_name));
}

// A ring call raised a BaseException that is no Exception and no request to stop (the
// ring's panic): the driver's `_panicked` breaks the driver and gives the RuntimeError
// that stands for it, as for every other push.
void convert_panic(DispatcherObject* driver) {
  if (PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
      PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    return;
  }
  OwnedRef panic = OwnedRef::steal(PyErr_GetRaisedException());
  PyObject* args[] = {panic.get()};
  OwnedRef error = OwnedRef::steal(call(driver, panicked_name(), args, 1));
  if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

int schedule(DispatcherObject* driver) {
  if (driver->flush_pending) return 0;
  return call_status(call(driver, schedule_name(), nullptr, 0));
}

// Queues the next piece: 1; 0 when the ring refused it (its OSError set); -1.
int push_piece(DispatcherObject* driver, SlotObject* slot, Pieces& pieces) {
  if (driver->queued + 1 > driver->sq_entries &&
      call_status(call(driver, make_room_name(), nullptr, 0)) < 0) {
    return PyErr_ExceptionMatches(PyExc_OSError) ? 0 : -1;
  }
  PyObject* ring = driver->ring == nullptr ? Py_None : driver->ring;
  const long long left = pieces.capacity - pieces.next;
  const long long length = left < piece_length ? left : piece_length;
  std::uint64_t id = 0;
  if (ring_seam().submit_read_fixed_into(
          ring, static_cast<std::uint32_t>(slot->index), static_cast<std::uint64_t>(pieces.next),
          pieces.buffer.get(), PyBytes_AS_STRING(pieces.buffer.get()) + pieces.next,
          static_cast<std::uint32_t>(length), pieces_to_workers, &id) < 0) {
    if (PyErr_ExceptionMatches(PyExc_OSError)) return 0;
    convert_panic(driver);
    return -1;
  }
  driver->queued += 1;
  pieces.flights[pieces.in_flight++] = {id, pieces.next, length};
  pieces.next += length;
  slot->op_id = static_cast<long long>(id);
  if (owners_set(driver->waiters, id, reinterpret_cast<PyObject*>(slot)) < 0) return -1;
  return 1;
}

bool more_to_read(const Pieces& pieces) {
  return !pieces.cancelled && pieces.error == 0 && pieces.next < pieces.end;
}

// Fills the pieces in flight up to the most. 1; 0 when nothing is in flight and the
// ring refused the next (its OSError set); -1.
int fill(DispatcherObject* driver, SlotObject* slot, Pieces& pieces) {
  bool pushed = false;
  while (more_to_read(pieces) && pieces.in_flight < most_in_flight) {
    const int status = push_piece(driver, slot, pieces);
    if (status < 0) return -1;
    if (status == 0) {
      if (pieces.in_flight == 0) return 0;
      PyErr_Clear();  // tried again as the next piece completes
      break;
    }
    pushed = true;
  }
  if (pushed && schedule(driver) < 0) return -1;
  return 1;
}

// Cancels every piece in flight. A cancel the ring refuses leaves its piece to finish
// by itself.
int cancel_flights(DispatcherObject* driver, SlotObject* slot, Pieces& pieces) {
  pieces.cancelled = true;
  for (int i = 0; i < pieces.in_flight; ++i) {
    OwnedRef id = OwnedRef::steal(PyLong_FromUnsignedLongLong(pieces.flights[i].id));
    if (!id) return -1;
    PyObject* args[] = {id.get(), reinterpret_cast<PyObject*>(slot)};
    if (call_status(call(driver, cancel_name(), args, 2)) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_OSError)) return -1;
      PyErr_Clear();
    }
  }
  return schedule(driver);
}

// Every piece is reaped: the driver's `_on_pieces(slot, data, proven, error)` takes the
// slot over. `data` is the object cut to the end the pieces found (None after a failure
// or a cancellation), `proven` whether a short read showed the file ends there, `error`
// the failing piece's negative errno or the refusal `failure`.
int finish(DispatcherObject* driver, SlotObject* slot, PyObject* failure) {
  Pieces* pieces = pieces_of(slot);
  if (pieces == nullptr) return -1;
  OwnedRef data = std::move(pieces->buffer);
  const long long end = pieces->end;
  const bool proven = pieces->end_proven;
  const bool cancelled = pieces->cancelled;
  const int error_number = pieces->error;
  const long long capacity = pieces->capacity;
  Py_XSETREF(slot->chunks, Py_NewRef(Py_None));  // frees the record
  slot->state = slot_reading;
  OwnedRef error = OwnedRef::none();
  if (failure != nullptr) {
    error = OwnedRef::incref(failure);
  } else if (error_number != 0) {
    error = OwnedRef::steal(PyLong_FromLong(error_number));
    if (!error) return -1;
  }
  if (failure != nullptr || error_number != 0 || cancelled) {
    data = OwnedRef::none();
  } else if (end < capacity) {
    // Nobody else holds the object now that the ring has let go of every piece: it is
    // cut where it lies. Should anyone else hold it, the cut is a copy.
    if (PyUnstable_Object_IsUniquelyReferenced(data.get())) {
      PyObject* raw = data.release();
      if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(end)) < 0) return -1;
      data = OwnedRef::steal(raw);
    } else {
      data = OwnedRef::steal(
          PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.get()), static_cast<Py_ssize_t>(end)));
      if (!data) return -1;
    }
  }
  PyObject* args[] = {reinterpret_cast<PyObject*>(slot), data.get(),
                      proven ? Py_True : Py_False, error.get()};
  return call_status(call(driver, on_pieces_name(), args, 4));
}

int owner_gone(DispatcherObject* driver, SlotObject* slot) {
  PyObject* args[] = {reinterpret_cast<PyObject*>(slot)};
  OwnedRef gone = OwnedRef::steal(call(driver, owner_gone_name(), args, 1));
  if (!gone) return -1;
  return PyObject_IsTrue(gone.get());
}

bool parse(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t wanted, const char* usage) {
  if (nargs != wanted || !PyObject_TypeCheck(args[0], dispatcher_type()) || !is_slot(args[1])) {
    PyErr_SetString(PyExc_TypeError, usage);
    return false;
  }
  return true;
}

}  // namespace

PyObject* read_pieces(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!parse(args, nargs, 3, "read_pieces(driver, slot, size)")) return nullptr;
  DispatcherObject* driver = reinterpret_cast<DispatcherObject*>(args[0]);
  SlotObject* slot = reinterpret_cast<SlotObject*>(args[1]);
  const long long size = PyLong_AsLongLong(args[2]);
  if (size == -1 && PyErr_Occurred()) return nullptr;
  if (size < 0 || size >= PY_SSIZE_T_MAX / 2) {
    PyErr_SetString(PyExc_ValueError, "read_pieces: a size, not negative");
    return nullptr;
  }
  return locked(args[0], [&]() -> PyObject* {
    PyObject* ring = driver->ring == nullptr ? Py_None : driver->ring;
    if (Py_TYPE(ring) != ring_seam().ring_type()) Py_RETURN_FALSE;
    OwnedRef buffer = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, size + 1));
    if (!buffer) return nullptr;
    auto* pieces = new (std::nothrow)
        Pieces{.buffer = std::move(buffer), .capacity = size + 1, .end = size + 1};
    if (pieces == nullptr) return PyErr_NoMemory();
    PyObject* capsule = PyCapsule_New(pieces, capsule_name, free_pieces);
    if (capsule == nullptr) {
      delete pieces;
      return nullptr;
    }
    Py_XSETREF(slot->chunks, capsule);
    slot->state = slot_pieces;
    slot->offset = 0;
    slot->size = size + 1;
    const int filled = fill(driver, slot, *pieces);
    if (filled <= 0) {
      // Not one piece in flight: nothing of the record is needed any more.
      OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
      Py_XSETREF(slot->chunks, Py_NewRef(Py_None));
      slot->state = slot_reading;
      PyErr_SetRaisedException(raised.release());
      return nullptr;
    }
    Py_RETURN_TRUE;
  });
}

PyObject* stop_pieces(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!parse(args, nargs, 2, "stop_pieces(driver, slot)")) return nullptr;
  DispatcherObject* driver = reinterpret_cast<DispatcherObject*>(args[0]);
  SlotObject* slot = reinterpret_cast<SlotObject*>(args[1]);
  return locked(args[0], [&]() -> PyObject* {
    if (slot->state != slot_pieces) Py_RETURN_NONE;
    Pieces* pieces = pieces_of(slot);
    if (pieces == nullptr) return nullptr;
    if (!pieces->cancelled && cancel_flights(driver, slot, *pieces) < 0) return nullptr;
    Py_RETURN_NONE;
  });
}

int dispatch_piece(DispatcherObject* driver, SlotObject* slot, const seam::Completion& done) {
  Pieces* pieces = pieces_of(slot);
  if (pieces == nullptr) return -1;
  int index = 0;
  while (index < pieces->in_flight && pieces->flights[index].id != done.user_data) ++index;
  if (index == pieces->in_flight) {
    PyErr_SetString(PyExc_RuntimeError, "a piece completed that is not in flight");
    return -1;
  }
  const Flight flight = pieces->flights[index];
  pieces->flights[index] = pieces->flights[--pieces->in_flight];
  if (done.result < 0) {
    // The first failure is the call's; the cancellations it causes are not.
    if (pieces->error == 0 && !(pieces->cancelled && done.result == -ECANCELED)) {
      pieces->error = done.result;
    }
  } else if (done.result < flight.length) {
    const long long end = flight.offset + done.result;
    if (end < pieces->end) {
      pieces->end = end;
      pieces->end_proven = flight.offset + flight.length == pieces->capacity;
    }
  }
  if (!pieces->cancelled) {
    const int gone = owner_gone(driver, slot);
    if (gone < 0) return -1;
    if ((gone || pieces->error != 0) && cancel_flights(driver, slot, *pieces) < 0) return -1;
  }
  const int filled = fill(driver, slot, *pieces);
  if (filled < 0) return -1;
  if (filled == 0) {
    OwnedRef refused = OwnedRef::steal(PyErr_GetRaisedException());
    return finish(driver, slot, refused.get());
  }
  if (pieces->in_flight != 0) return 0;
  return finish(driver, slot, nullptr);
}

}  // namespace uring::dispatch
