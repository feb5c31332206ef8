#include <array>
#include <cstring>

#include "completion/completion.h"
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

// The payload of one completion, or null with the interpreter's exception set. A read
// buffer that is not handed out goes to the ring's kept buffers.
PyObject* payload_of(RingState& ring, PendingOp& op, std::int32_t result) {
  if (auto* read = std::get_if<ReadOp>(&op)) {
    if (result < 0) {
      ring.read_buffers.offer(std::move(read->buffer), read->len);
      Py_RETURN_NONE;
    }
    // A full read hands out the very object the kernel filled; a short one a copy of
    // what arrived. The kernel never reports more than was asked for; were it to, the
    // buffer's own length is the most there is.
    if (static_cast<std::uint32_t>(result) >= read->len) return read->buffer.release();
    PyObject* copy = PyBytes_FromStringAndSize(PyBytes_AS_STRING(read->buffer.get()), result);
    if (copy != nullptr) ring.read_buffers.offer(std::move(read->buffer), read->len);
    return copy;
  }
  if (result < 0) Py_RETURN_NONE;
  if (auto* statx = std::get_if<StatxOp>(&op)) return statx_tuple(statx->buffer.get());
  Py_RETURN_NONE;
}

// The tuple of one completion, or null with the exception set. Its record, with
// whatever it still holds, is released either way. The tuple is made first and filled
// in place: one object fewer to clean up on each failure path.
PyObject* completion_tuple(RingState& ring, const Completion& completion) {
  OwnedRef tuple = OwnedRef::steal(PyTuple_New(3));
  const std::size_t index = ring.pending.find(completion.user_data);
  PyObject* payload = Py_None;
  if (index != PendingTable::absent) {
    payload = tuple ? payload_of(ring, ring.pending.op_at(index), completion.result) : nullptr;
    ring.pending.erase_at(index);
  } else if (tuple) {
    Py_INCREF(payload);
  }
  if (!tuple || payload == nullptr) return nullptr;
  PyTuple_SET_ITEM(tuple.get(), 2, payload);
  PyObject* user_data = PyLong_FromUnsignedLongLong(completion.user_data);
  if (user_data == nullptr) return nullptr;
  PyTuple_SET_ITEM(tuple.get(), 0, user_data);
  PyObject* result = ring.result_ints.make(completion.result);
  if (result == nullptr) return nullptr;
  PyTuple_SET_ITEM(tuple.get(), 1, result);
  return tuple.release();
}

}  // namespace

Result<PyObject*> reap(RingState& ring) {
  const CompletionQueue& cq = ring.ring.cq();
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
      PyObject* tuple = completion_tuple(ring, scratch[built]);
      if (tuple == nullptr) break;
      PyList_SET_ITEM(list.get(), built, tuple);
    }
    if (built == count) return list.release();
  }
  // These completions are consumed and no other will come for them: the kernel is done
  // with their memory, so their records go now rather than wait for a teardown that
  // would count on completions that never arrive.
  const std::uint32_t first_unprocessed = list ? built + 1 : 0;
  for (std::uint32_t i = first_unprocessed; i < count; ++i) ring.pending.remove(scratch[i].user_data);
  return std::unexpected(null_object_panic());
}

}  // namespace uring
