/*
 * Builds the Python type Ring: its property getters, construction, teardown and the slots that
 * join them to the method table. ring_new converts the arguments, creates the native state and
 * only then allocates the object, so a failure on the way never leaves an object without state. It
 * stores the creating thread's number, and ring_dealloc destroys the state only when the releasing
 * thread has the same number. ring_type makes the type on first use and keeps it in ring_class for
 * later callers.
 */
#include "module/ring_class.h"

#include "module/entry_sequence.h"
#include "module/ring_surface.h"
#include "python/null_object.h"
#include "python/once_object.h"

namespace uring {
namespace {

// ---- properties -------------------------------------------------------------------------

template <class Read>
PyObject* shared_getter(PyObject* self, Read read) {
  // `read` must return a new reference, or null on failure; the lambda owns it from then on and
  // turns null into a native error.
  return call_without_arguments<SharedBorrow>(
      self, [&](RingState& ring) -> Result<OwnedRef> {
        OwnedRef value = OwnedRef::steal(read(ring));
        if (!value) return std::unexpected(null_object_panic());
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
  using Construction = surface::Construction;
  // Only the first slot matters here, as the spec has one parameter: `Ring()` gives entries 256
  // through the reader's default, `Ring(entries=64)` gives 64.
  PyObject* slots[max_parameters];
  if (!match_tuple_dict(Construction::spec, args, kwargs, slots)) return nullptr;
  Construction::parameter::type entries;
  ArgReader reader(Construction::spec, slots);
  if (!Construction::parameter::read(reader, entries)) return nullptr;

  auto state = RingState::create(entries);
  if (!state) {
    raise_native_error(state.error());
    return nullptr;
  }
  OwnedRef no_args = OwnedRef::steal(PyTuple_New(0));
  if (!no_args) return nullptr;  // `state` is released on the way out
  // `entries` is already consumed, and object's own tp_new raises TypeError for extra arguments
  // when a type overrides tp_new, hence the empty tuple.
  PyObject* object = PyBaseObject_Type.tp_new(type, no_args.get(), nullptr);
  if (object == nullptr) return nullptr;

  auto* ring = reinterpret_cast<RingObject*>(object);
  // The allocation ran no C++ constructors, so the state and the flag are started here by hand.
  // Nothing after the allocation returns an error, so ring_dealloc never meets unbuilt storage.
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
  // An instance of a heap type holds a reference to its type. `type` was read at the top because
  // `self` is gone after tp_free.
  Py_DECREF(type);
}

// ---- the type ---------------------------------------------------------------------------

PyGetSetDef ring_properties[] = {
    {"eventfd", ring_get_eventfd, nullptr, surface::eventfd_doc, nullptr},
    {"fixed_slots", ring_get_fixed_slots, nullptr, surface::fixed_slots_doc, nullptr},
    {"inflight", ring_get_inflight, nullptr, surface::inflight_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type keeps pointing into the method and property tables, so both need static storage.
PyType_Slot ring_slots[] = {
    {Py_tp_doc, const_cast<char*>(surface::Construction::doc.chars)},
    {Py_tp_new, reinterpret_cast<void*>(ring_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ring_dealloc)},
    {Py_tp_methods, MethodTable<surface::Methods>::entries},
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
      // SetCause takes over the reference to `cause`, so the original failure stays readable as
      // `__cause__` of the RuntimeError.
      PyException_SetCause(error, cause);
      PyErr_SetRaisedException(error);
    }
    return type;
  });
}

}  // namespace uring
