#include <array>
#include <cstring>

#include "completion/reap.h"
#include "completion/statx_tuple.h"
#include "native/native_memory.h"
#include "python/null_object.h"
#include "python/py_ref.h"

namespace uring {
namespace {

struct Completion {
  std::uint64_t user_data;
  std::int32_t result;
};

// Where completions wait between leaving the ring and becoming tuples. Small batches,
// the common case, stay on the stack.
class CompletionScratch {
 public:
  explicit CompletionScratch(std::uint32_t count)
      : heap_(count > inline_capacity ? make_heap_array<Completion>(count) : nullptr),
        data_(heap_ ? heap_.get() : inline_.data()) {}
  Completion& operator[](std::uint32_t i) { return data_[i]; }

 private:
  static constexpr std::uint32_t inline_capacity = 256;
  std::array<Completion, inline_capacity> inline_;
  HeapArray<Completion> heap_;
  Completion* data_;
};

// Inside a reap, a new reference that could not be made is an empty OwnedRef with the
// interpreter's exception set: a Result around it costs the loop a few instructions
// per completion, and reap() turns the first empty one into its one error.

// How a short read's bytes leave the ring. Ring.reap() copies them out, as it always
// has; the native seam's reap hands over the very object the kernel filled, shrunk to
// what arrived, and saves the copy (its reader's whole-file reads ask for more than most
// files hold, so nearly every read it reaps is short).
enum class ShortRead { copy, shrink };

// Whether a short read of `result` bytes into a buffer of `len` is cut down rather than
// copied on the seam. Below a page the copy costs less: a buffer handed out is no longer
// the ring's to reuse, so the next read of its length (the empty read that ends each
// file above all) needs a fresh large allocation, and the cut costs a realloc (about 500
// instructions a file more than the copy at 512 bytes, 100 at 2 KiB, as callgrind counts
// whole-file reads; from a page up the copy costs more, and more with every byte). Below
// half the buffer the memory costs more: the freed tail keeps the buffer's last page
// (written when the object was made, for its terminating NUL) resident in a hole of the
// heap for as long as the result lives (a 4 KiB file's result cut from 16 KiB held about
// 12 KiB of RSS, against 4 KiB copied); and mimalloc, a free-threaded build's allocator,
// moves a block shrunk below half anyway.
constexpr bool cut_down(std::int32_t result, std::uint32_t len) {
  return result >= 4096 && static_cast<std::uint32_t>(result) >= len / 2;
}

// The payload of one completion. A read buffer that is not handed out goes to the
// ring's kept buffers.
template <ShortRead short_read>
OwnedRef payload_of(RingState& ring, PendingOp& op, std::int32_t result) {
  if (auto* read = std::get_if<ReadOp>(&op)) {
    if (result < 0) {
      ring.read_buffers.offer(std::move(read->buffer), read->len);
      return OwnedRef::none();
    }
    // A full read hands out the very object the kernel filled; a short one a copy of
    // what arrived (or, on the seam, the object shrunk). The kernel never reports more
    // than was asked for; were it to, the buffer's own length is the most there is.
    if (static_cast<std::uint32_t>(result) >= read->len) return std::move(read->buffer);
    if constexpr (short_read == ShortRead::shrink) {
      // Only an object held by the record alone may be resized; on a free-threaded build
      // that also means by this thread alone, which the bare reference count does not
      // tell. The kernel is done with the memory once its completion is posted, so the
      // object may move; the resize writes the terminating NUL and forgets any hash. On
      // failure it has freed the object and set the exception: the empty ref says so.
      if (cut_down(result, read->len) &&
          PyUnstable_Object_IsUniquelyReferenced(read->buffer.get())) {
        PyObject* object = read->buffer.release();
        if (_PyBytes_Resize(&object, result) < 0) return OwnedRef();
        return OwnedRef::steal(object);
      }
    }
    OwnedRef copy =
        OwnedRef::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(read->buffer.get()), result));
    if (copy) ring.read_buffers.offer(std::move(read->buffer), read->len);
    return copy;
  }
  if (result < 0) return OwnedRef::none();
  if (auto* statx = std::get_if<StatxOp>(&op)) {
    Result<OwnedRef> tuple = statx_tuple(statx->buffer.get());
    return tuple ? std::move(*tuple) : OwnedRef();
  }
  return OwnedRef::none();
}

// The tuple of one completion, or an empty ref. Its record, with whatever it still
// holds, is released either way. The tuple is made first and filled in place: one
// object fewer to clean up on each failure path. Every way out returns `tuple` itself,
// emptied on failure, so that it is built where the caller keeps it.
OwnedRef completion_tuple(RingState& ring, const Completion& completion) {
  OwnedRef tuple = OwnedRef::steal(PyTuple_New(3));
  const std::size_t index = ring.pending.find(completion.user_data);
  OwnedRef payload;
  if (index != PendingTable::absent) {
    if (tuple) {
      payload = payload_of<ShortRead::copy>(ring, ring.pending.op_at(index), completion.result);
    }
    ring.pending.erase_at(index);
  } else {
    payload = OwnedRef::none();
  }
  if (!tuple) return tuple;
  if (!payload) {
    tuple = OwnedRef();
    return tuple;
  }
  PyTuple_SET_ITEM(tuple.get(), 2, payload.release());
  OwnedRef user_data = OwnedRef::steal(PyLong_FromUnsignedLongLong(completion.user_data));
  if (!user_data) {
    tuple = OwnedRef();
    return tuple;
  }
  PyTuple_SET_ITEM(tuple.get(), 0, user_data.release());
  OwnedRef result = ring.result_ints.make(completion.result);
  if (!result) {
    tuple = OwnedRef();
    return tuple;
  }
  PyTuple_SET_ITEM(tuple.get(), 1, result.release());
  return tuple;
}

}  // namespace

Result<OwnedRef> reap(RingState& ring) {
  const CompletionQueue& cq = ring.kernel.cq();
  const std::uint32_t head = cq.load_head();
  const std::uint32_t tail = cq.load_tail();
  const std::uint32_t count = tail - head;

  CompletionScratch scratch(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const io_uring_cqe& cqe = cq.entry(head + i);
    scratch[i] = {cqe.user_data, cqe.res};
  }
  cq.publish_head(tail);

  OwnedRef list = OwnedRef::steal(PyList_New(count));
  std::uint32_t built = 0;
  if (list) {
    for (; built < count; ++built) {
      OwnedRef tuple = completion_tuple(ring, scratch[built]);
      if (!tuple) break;
      PyList_SET_ITEM(list.get(), built, tuple.release());
    }
    if (built == count) return list;
  }
  // These completions are consumed and no other will come for them: the kernel is done
  // with their memory, so their records go now rather than wait for a teardown that
  // would count on completions that never arrive.
  const std::uint32_t first_unprocessed = list ? built + 1 : 0;
  for (std::uint32_t i = first_unprocessed; i < count; ++i) ring.pending.remove(scratch[i].user_data);
  return std::unexpected(null_object_panic());
}

Result<std::uint32_t> reap_into(RingState& ring, seam::Completion* out, std::uint32_t capacity) {
  const CompletionQueue& cq = ring.kernel.cq();
  const std::uint32_t head = cq.load_head();
  const std::uint32_t available = cq.load_tail() - head;
  const std::uint32_t count = available < capacity ? available : capacity;
  for (std::uint32_t i = 0; i < count; ++i) {
    const io_uring_cqe& cqe = cq.entry(head + i);
    out[i] = {cqe.user_data, cqe.res, nullptr};
  }
  cq.publish_head(head + count);

  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t index = ring.pending.find(out[i].user_data);
    if (index == PendingTable::absent) {
      out[i].payload = Py_None;  // immortal
      continue;
    }
    OwnedRef payload =
        payload_of<ShortRead::shrink>(ring, ring.pending.op_at(index), out[i].result);
    ring.pending.erase_at(index);
    if (!payload) [[unlikely]] {
      // As reap(): the completions taken are consumed, so their records go now.
      for (std::uint32_t j = 0; j < i; ++j) Py_DECREF(out[j].payload);
      for (std::uint32_t j = i + 1; j < count; ++j) ring.pending.remove(out[j].user_data);
      return std::unexpected(null_object_panic());
    }
    out[i].payload = payload.release();
  }
  return count;
}

}  // namespace uring
