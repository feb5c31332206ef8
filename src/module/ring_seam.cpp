// The native seam's table (seam/ring_seam.h), exported by this shared object under one
// versioned C symbol. Each entry is its method's call sequence without the Python
// arguments: the exact type, the owner thread, the borrow, the operation of the method's
// row, its error raised as the method raises it. Nothing of the Python surface changes.
#include <Python.h>

#include "completion/eventfd.h"
#include "completion/reap.h"
#include "module/entry_sequence.h"
#include "module/ring_class.h"
#include "seam/ring_seam.h"
#include "slots/slot_ops.h"
#include "submission/push.h"
#include "submission/read_write_ops.h"

namespace uring {
namespace {

// Runs `body(RingState&)` as a method body runs: 0, or -1 with the method's exception.
template <class Borrow, class Body>
int seam_call(PyObject* self, Body body) {
  // The type must match exactly, so an instance of a subclass is refused too. The test comes
  // before the cast because the steps after it read owner_thread and borrow_flag at RingObject's
  // offsets.
  if (Py_TYPE(self) != reinterpret_cast<PyTypeObject*>(ring_type())) [[unlikely]] {
    raise_not_an_instance(self, "Ring");
    return -1;
  }
  auto* ring = reinterpret_cast<RingObject*>(self);
  // Checked before the borrow, so a call from another thread fails without touching borrow_flag.
  if (!check_owner_thread(ring)) return -1;
  // Lives until seam_call returns, so the flag is still held while an error from the body is being
  // raised.
  Borrow borrow(ring);
  if (!borrow) return -1;
  auto result = body(ring->state());
  // Only the error is looked at. A value in a successful result is dropped, so a body with
  // something to report writes it through captured pointers.
  if (!result) [[unlikely]] {
    raise_native_error(result.error());
    return -1;
  }
  return 0;
}

PyTypeObject* seam_ring_type() { return reinterpret_cast<PyTypeObject*>(ring_type()); }

int seam_submit(PyObject* ring) {
  return seam_call<ExclusiveBorrow>(ring, [](RingState& state) { return submit(state); });
}

// The count is zeroed before any check, so it reads 0 after every failure, even a wrong type or a
// refused borrow. `count` must therefore always point to writable memory.
int seam_reap(PyObject* ring, seam::Completion* out, std::uint32_t capacity,
              std::uint32_t* count) {
  *count = 0;
  return seam_call<ExclusiveBorrow>(ring, [&](RingState& state) -> Result<std::monostate> {
    auto taken = reap_into(state, out, capacity);
    if (!taken) return std::unexpected(taken.error());
    *count = *taken;
    return std::monostate{};
  });
}

// A shared borrow lets this run beside other shared holders: with one already in, the flag goes
// from 1 to 2 and back to 1. It fails only while the flag is -1.
int seam_drain_eventfd(PyObject* ring) {
  return seam_call<SharedBorrow>(ring, [](RingState& state) { return drain_eventfd(state); });
}

// Unlike in seam_reap, `count` is written only on success and keeps its old value when the call
// returns -1.
int seam_inflight(PyObject* ring, std::uint64_t* count) {
  return seam_call<SharedBorrow>(ring, [&](RingState& state) -> Result<std::monostate> {
    *count = state.pending.size();
    return std::monostate{};
  });
}

// The path is given by pointer and length, so it needs no terminating NUL here. `ids` must have
// room for two values, and both are written only once the whole chain was accepted.
int seam_submit_open_read(PyObject* ring, const char* path, std::size_t path_length,
                          std::int32_t flags, std::uint32_t mode, std::uint32_t len,
                          std::uint32_t slot, std::uint64_t ids[2]) {
  return seam_call<ExclusiveBorrow>(ring, [&](RingState& state) -> Result<std::monostate> {
    auto chain = submit_open_read(state, std::string_view(path, path_length), flags, mode, len,
                                  slot);
    if (!chain) return std::unexpected(chain.error());
    ids[0] = chain->first;
    ids[1] = chain->second;
    return std::monostate{};
  });
}

// The operations of one entry, their user_data written back.
template <class Operation>
int one_entry(PyObject* ring, std::uint64_t* user_data, Operation operation) {
  // Capturing by reference is sound because seam_call runs the body before it returns. On failure
  // `user_data` is left as it was.
  return seam_call<ExclusiveBorrow>(ring, [&](RingState& state) -> Result<std::monostate> {
    auto pushed = operation(state);
    if (!pushed) return std::unexpected(pushed.error());
    *user_data = *pushed;
    return std::monostate{};
  });
}

int seam_submit_read_fixed(PyObject* ring, std::uint32_t slot, std::uint64_t offset,
                           std::uint32_t len, std::uint64_t* user_data) {
  return one_entry(ring, user_data, [&](RingState& state) {
    return submit_read_fixed(state, slot, offset, len);
  });
}

int seam_submit_close_fixed(PyObject* ring, std::uint32_t slot, std::uint64_t* user_data) {
  return one_entry(ring, user_data,
                   [&](RingState& state) { return submit_close_fixed(state, slot); });
}

int seam_submit_read(PyObject* ring, std::int32_t fd, std::uint64_t offset, std::uint32_t len,
                     std::uint64_t* user_data) {
  return one_entry(ring, user_data,
                   [&](RingState& state) { return submit_read(state, fd, offset, len); });
}

int seam_submit_read_fixed_into(PyObject* ring, std::uint32_t slot, std::uint64_t offset,
                                PyObject* owner, char* address, std::uint32_t len,
                                bool to_workers, std::uint64_t* user_data) {
  return one_entry(ring, user_data, [&](RingState& state) {
    return submit_read_fixed_into(state, slot, offset, owner, address, len, to_workers);
  });
}

// Designated initializers have to follow the member order of seam::Table, and a member left out
// would silently become null or zero. Being constexpr at namespace scope, the table lasts as long
// as the shared object stays loaded.
constexpr seam::Table table = {
    .version = seam::version,
    .size = sizeof(seam::Table),
    .fingerprint = seam::fingerprint,
    .ring_type = seam_ring_type,
    .submit = seam_submit,
    .reap = seam_reap,
    .drain_eventfd = seam_drain_eventfd,
    .inflight = seam_inflight,
    .submit_open_read = seam_submit_open_read,
    .submit_read_fixed = seam_submit_read_fixed,
    .submit_close_fixed = seam_submit_close_fixed,
    .submit_read = seam_submit_read,
    .submit_read_fixed_into = seam_submit_read_fixed_into,
};

}  // namespace
}  // namespace uring

// The one name this shared object exports besides its PyInit function.
extern "C" [[gnu::visibility("default")]] const uring::seam::Table* palvek_uring_ring_seam_v3() {
  // Hands out the address of the static table, so the caller has nothing to free.
  return &uring::table;
}
