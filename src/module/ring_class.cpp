#include "module/ring_class.h"

#include "completion/completion.h"
#include "module/entry_sequence.h"
#include "module/ring_methods.h"
#include "paths/path_operations.h"
#include "python/null_object.h"
#include "python/once_object.h"
#include "submission/operations.h"
#include "submission/push.h"

namespace uring {
namespace {

// ---- argument descriptors -------------------------------------------------------------

constexpr ArgSpec new_args{"Ring.__new__()", {"entries"}, 1, 0};
constexpr ArgSpec submit_read_args{"Ring.submit_read()", {"fd", "offset", "len"}, 3, 3};
constexpr ArgSpec submit_write_args{"Ring.submit_write()", {"fd", "offset", "data"}, 3, 3};
constexpr ArgSpec submit_writev_args{"Ring.submit_writev()", {"fd", "offset", "bufs"}, 3, 3};
constexpr ArgSpec submit_cancel_args{"Ring.submit_cancel()", {"user_data"}, 1, 1};
constexpr ArgSpec submit_ftruncate_args{"Ring.submit_ftruncate()", {"fd", "len"}, 2, 2};
constexpr ArgSpec submit_fsync_args{"Ring.submit_fsync()", {"fd", "datasync"}, 2, 1};
constexpr ArgSpec submit_open_args{"Ring.submit_open()", {"path", "flags", "mode"}, 3, 3};
constexpr ArgSpec submit_close_args{"Ring.submit_close()", {"fd"}, 1, 1};
constexpr ArgSpec submit_open_read_args{
    "Ring.submit_open_read()", {"path", "flags", "mode", "len", "slot"}, 5, 5};
constexpr ArgSpec submit_open_write_args{
    "Ring.submit_open_write()", {"path", "flags", "mode", "data", "slot"}, 5, 5};
constexpr ArgSpec submit_read_fixed_args{
    "Ring.submit_read_fixed()", {"slot", "offset", "len"}, 3, 3};
constexpr ArgSpec submit_write_fixed_args{
    "Ring.submit_write_fixed()", {"slot", "offset", "data"}, 3, 3};
constexpr ArgSpec submit_close_fixed_args{"Ring.submit_close_fixed()", {"slot"}, 1, 1};
constexpr ArgSpec submit_statx_args{"Ring.submit_statx()", {"path", "follow"}, 2, 1};
constexpr ArgSpec submit_fstatx_args{"Ring.submit_fstatx()", {"fd"}, 1, 1};
constexpr ArgSpec submit_mkdir_args{"Ring.submit_mkdir()", {"path", "mode"}, 2, 1};
constexpr ArgSpec submit_unlink_args{"Ring.submit_unlink()", {"path", "remove_dir"}, 2, 1};
constexpr ArgSpec submit_rename_args{"Ring.submit_rename()", {"src", "dst"}, 2, 2};
constexpr ArgSpec submit_symlink_args{"Ring.submit_symlink()", {"target", "linkpath"}, 2, 2};
constexpr ArgSpec submit_link_args{"Ring.submit_link()", {"src", "dst"}, 2, 2};

constexpr std::uint32_t default_entries = 256;
constexpr std::uint32_t default_mkdir_mode = 0777;

// A conversion failed: its exception, with the parameter's note, is already set.
const auto conversion_failed = [] { return std::unexpected(NativeError::interpreter()); };

// METH_FASTCALL | METH_KEYWORDS functions are stored under the generic PyCFunction type.
template <class Function>
PyCFunction fastcall(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

#define URING_FASTCALL(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// ---- methods ----------------------------------------------------------------------------

PyObject* ring_submit(PyObject* self, PyObject*) {
  return call_without_arguments<ExclusiveBorrow>(self, [](RingState& ring) { return submit(ring); });
}

PyObject* ring_drain_eventfd(PyObject* self, PyObject*) {
  return call_without_arguments<SharedBorrow>(
      self, [](RingState& ring) { return drain_eventfd(ring); });
}

PyObject* ring_reap(PyObject* self, PyObject*) {
  return call_without_arguments<ExclusiveBorrow>(self, [](RingState& ring) { return reap(ring); });
}

URING_FASTCALL(ring_submit_read) {
  return call_with_arguments<submit_read_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::int32_t fd;
        std::uint64_t offset;
        std::uint32_t len;
        if (!in.i32(fd) || !in.u64(offset) || !in.u32(len)) return conversion_failed();
        return submit_read(ring, fd, offset, len);
      });
}

URING_FASTCALL(ring_submit_write) {
  return call_with_arguments<submit_write_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::int32_t fd;
        std::uint64_t offset;
        BorrowedRef data;
        if (!in.i32(fd) || !in.u64(offset) || !in.bytes(data)) return conversion_failed();
        return submit_write(ring, fd, offset, data);
      });
}

URING_FASTCALL(ring_submit_writev) {
  return call_with_arguments<submit_writev_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::int32_t fd;
        std::uint64_t offset;
        OwnedRefList bufs;
        if (!in.i32(fd) || !in.u64(offset) || !in.bytes_list(bufs)) return conversion_failed();
        return submit_writev(ring, fd, offset, std::move(bufs));
      });
}

URING_FASTCALL(ring_submit_cancel) {
  return call_with_arguments<submit_cancel_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::uint64_t user_data;
        if (!in.u64(user_data)) return conversion_failed();
        return submit_cancel(ring, user_data);
      });
}

URING_FASTCALL(ring_submit_ftruncate) {
  return call_with_arguments<submit_ftruncate_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::int32_t fd;
        std::uint64_t len;
        if (!in.i32(fd) || !in.u64(len)) return conversion_failed();
        return submit_ftruncate(ring, fd, len);
      });
}

URING_FASTCALL(ring_submit_fsync) {
  return call_with_arguments<submit_fsync_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::int32_t fd;
        bool datasync;
        if (!in.i32(fd) || !in.flag(datasync, false)) return conversion_failed();
        return submit_fsync(ring, fd, datasync);
      });
}

URING_FASTCALL(ring_submit_open) {
  return call_with_arguments<submit_open_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::string_view path;
        std::int32_t flags;
        std::uint32_t mode;
        if (!in.path(path) || !in.i32(flags) || !in.u32(mode)) return conversion_failed();
        return submit_open(ring, path, flags, mode);
      });
}

URING_FASTCALL(ring_submit_close) {
  return call_with_arguments<submit_close_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::int32_t fd;
        if (!in.i32(fd)) return conversion_failed();
        return submit_close(ring, fd);
      });
}

URING_FASTCALL(ring_submit_open_read) {
  return call_with_arguments<submit_open_read_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<ChainIds> {
        std::string_view path;
        std::int32_t flags;
        std::uint32_t mode, len, slot;
        if (!in.path(path) || !in.i32(flags) || !in.u32(mode) || !in.u32(len) || !in.u32(slot)) {
          return conversion_failed();
        }
        return submit_open_read(ring, path, flags, mode, len, slot);
      });
}

URING_FASTCALL(ring_submit_open_write) {
  return call_with_arguments<submit_open_write_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<ChainIds> {
        std::string_view path;
        std::int32_t flags;
        std::uint32_t mode, slot;
        BorrowedRef data;
        if (!in.path(path) || !in.i32(flags) || !in.u32(mode) || !in.bytes(data) ||
            !in.u32(slot)) {
          return conversion_failed();
        }
        return submit_open_write(ring, path, flags, mode, data, slot);
      });
}

URING_FASTCALL(ring_submit_read_fixed) {
  return call_with_arguments<submit_read_fixed_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::uint32_t slot, len;
        std::uint64_t offset;
        if (!in.u32(slot) || !in.u64(offset) || !in.u32(len)) return conversion_failed();
        return submit_read_fixed(ring, slot, offset, len);
      });
}

URING_FASTCALL(ring_submit_write_fixed) {
  return call_with_arguments<submit_write_fixed_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::uint32_t slot;
        std::uint64_t offset;
        BorrowedRef data;
        if (!in.u32(slot) || !in.u64(offset) || !in.bytes(data)) return conversion_failed();
        return submit_write_fixed(ring, slot, offset, data);
      });
}

URING_FASTCALL(ring_submit_close_fixed) {
  return call_with_arguments<submit_close_fixed_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::uint32_t slot;
        if (!in.u32(slot)) return conversion_failed();
        return submit_close_fixed(ring, slot);
      });
}

URING_FASTCALL(ring_submit_statx) {
  return call_with_arguments<submit_statx_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::string_view path;
        bool follow;
        if (!in.path(path) || !in.flag(follow, true)) return conversion_failed();
        return submit_statx(ring, path, follow);
      });
}

URING_FASTCALL(ring_submit_fstatx) {
  return call_with_arguments<submit_fstatx_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::int32_t fd;
        if (!in.i32(fd)) return conversion_failed();
        return submit_fstatx(ring, fd);
      });
}

URING_FASTCALL(ring_submit_mkdir) {
  return call_with_arguments<submit_mkdir_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::string_view path;
        std::uint32_t mode;
        if (!in.path(path) || !in.u32(mode, default_mkdir_mode)) return conversion_failed();
        return submit_mkdir(ring, path, mode);
      });
}

URING_FASTCALL(ring_submit_unlink) {
  return call_with_arguments<submit_unlink_args>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::string_view path;
        bool remove_dir;
        if (!in.path(path) || !in.flag(remove_dir, false)) return conversion_failed();
        return submit_unlink(ring, path, remove_dir);
      });
}

template <const ArgSpec& Spec, auto Operation>
PyObject* two_path_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return call_with_arguments<Spec>(
      self, args, nargs, kwnames, [](RingState& ring, ArgReader& in) -> Result<std::uint64_t> {
        std::string_view first, second;
        if (!in.path(first) || !in.path(second)) return conversion_failed();
        return Operation(ring, first, second);
      });
}

// ---- properties -------------------------------------------------------------------------

template <class Read>
PyObject* shared_getter(PyObject* self, Read read) {
  return call_without_arguments<SharedBorrow>(
      self, [&](RingState& ring) -> Result<PyObject*> {
        PyObject* value = read(ring);
        if (value == nullptr) return std::unexpected(null_object_panic());
        return value;
      });
}

PyObject* ring_get_eventfd(PyObject* self, void*) {
  return shared_getter(self, [](RingState& ring) { return PyLong_FromLong(ring.eventfd.get()); });
}

PyObject* ring_get_fixed_slots(PyObject* self, void*) {
  return shared_getter(
      self, [](RingState& ring) { return PyLong_FromUnsignedLong(ring.fixed_slots); });
}

PyObject* ring_get_inflight(PyObject* self, void*) {
  return shared_getter(
      self, [](RingState& ring) { return PyLong_FromUnsignedLongLong(ring.pending.size()); });
}

// ---- construction and teardown ----------------------------------------------------------

PyObject* ring_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[max_parameters];
  if (!match_tuple_dict(new_args, args, kwargs, slots)) return nullptr;
  std::uint32_t entries;
  ArgReader reader(new_args, slots);
  if (!reader.u32(entries, default_entries)) return nullptr;

  auto state = RingState::create(entries);
  if (!state) {
    raise_native_error(state.error());
    return nullptr;
  }
  OwnedRef no_args = OwnedRef::steal(PyTuple_New(0));
  if (!no_args) return nullptr;  // `state` is released on the way out
  PyObject* object = PyBaseObject_Type.tp_new(type, no_args.get(), nullptr);
  if (object == nullptr) return nullptr;

  auto* ring = reinterpret_cast<RingObject*>(object);
  std::construct_at(reinterpret_cast<RingState*>(ring->state_storage), std::move(*state));
  std::construct_at(&ring->borrow_flag, 0);
  ring->owner_thread = current_thread_id();
  return object;
}

void ring_dealloc(PyObject* self) {
  auto* ring = reinterpret_cast<RingObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // Releasing kept objects may run Python code; an exception already in flight must
  // survive it.
  PyObject* in_flight = PyErr_GetRaisedException();
  if (current_thread_id() == ring->owner_thread) {
    std::destroy_at(&ring->state());
  } else {
    // Another thread (or a forked child) must not touch the ring: everything it holds
    // stays as it is.
    report_unraisable_runtime_error(
        "_uring::Ring is unsendable, but is being dropped on another thread");
  }
  PyErr_SetRaisedException(in_flight);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- the type ---------------------------------------------------------------------------

PyMethodDef ring_methods[] = {
    {"submit", ring_submit, METH_NOARGS, docs::submit},
    {"drain_eventfd", ring_drain_eventfd, METH_NOARGS, docs::drain_eventfd},
    {"submit_read", fastcall(ring_submit_read), METH_FASTCALL | METH_KEYWORDS, docs::submit_read},
    {"submit_write", fastcall(ring_submit_write), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_write},
    {"submit_writev", fastcall(ring_submit_writev), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_writev},
    {"submit_cancel", fastcall(ring_submit_cancel), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_cancel},
    {"submit_ftruncate", fastcall(ring_submit_ftruncate), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_ftruncate},
    {"submit_fsync", fastcall(ring_submit_fsync), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_fsync},
    {"submit_open", fastcall(ring_submit_open), METH_FASTCALL | METH_KEYWORDS, docs::submit_open},
    {"submit_close", fastcall(ring_submit_close), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_close},
    {"submit_open_read", fastcall(ring_submit_open_read), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_open_read},
    {"submit_open_write", fastcall(ring_submit_open_write), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_open_write},
    {"submit_read_fixed", fastcall(ring_submit_read_fixed), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_read_fixed},
    {"submit_write_fixed", fastcall(ring_submit_write_fixed), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_write_fixed},
    {"submit_close_fixed", fastcall(ring_submit_close_fixed), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_close_fixed},
    {"submit_statx", fastcall(ring_submit_statx), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_statx},
    {"submit_fstatx", fastcall(ring_submit_fstatx), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_fstatx},
    {"submit_mkdir", fastcall(ring_submit_mkdir), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_mkdir},
    {"submit_unlink", fastcall(ring_submit_unlink), METH_FASTCALL | METH_KEYWORDS,
     docs::submit_unlink},
    {"submit_rename", fastcall(two_path_method<submit_rename_args, submit_rename>),
     METH_FASTCALL | METH_KEYWORDS, docs::submit_rename},
    {"submit_symlink", fastcall(two_path_method<submit_symlink_args, submit_symlink>),
     METH_FASTCALL | METH_KEYWORDS, docs::submit_symlink},
    {"submit_link", fastcall(two_path_method<submit_link_args, submit_link>),
     METH_FASTCALL | METH_KEYWORDS, docs::submit_link},
    {"reap", ring_reap, METH_NOARGS, docs::reap},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef ring_properties[] = {
    {"eventfd", ring_get_eventfd, nullptr, docs::eventfd, nullptr},
    {"fixed_slots", ring_get_fixed_slots, nullptr, docs::fixed_slots, nullptr},
    {"inflight", ring_get_inflight, nullptr, docs::inflight, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot ring_slots[] = {
    {Py_tp_doc, const_cast<char*>(docs::ring)},
    {Py_tp_new, reinterpret_cast<void*>(ring_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ring_dealloc)},
    {Py_tp_methods, ring_methods},
    {Py_tp_getset, ring_properties},
    {0, nullptr},
};

// Not a base type, not tracked by the cycle collector, not immutable.
PyType_Spec ring_spec = {
    "builtins.Ring", sizeof(RingObject), 0, Py_TPFLAGS_DEFAULT, ring_slots,
};

OnceObject ring_class;

}  // namespace

PyObject* ring_type() {
  return ring_class.get([]() -> PyObject* {
    PyObject* type = PyType_FromSpec(&ring_spec);
    if (type == nullptr) {
      PyObject* cause = PyErr_GetRaisedException();
      PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class Ring");
      PyObject* error = PyErr_GetRaisedException();
      PyException_SetCause(error, cause);
      PyErr_SetRaisedException(error);
    }
    return type;
  });
}

}  // namespace uring
