// A large file read whole as concurrent pieces into one bytes object: made once at the
// size statx found (and a byte more, to notice growth), each piece read by the kernel
// straight into its place, the object itself handed out. The driver's Python side
// starts it after the statx and takes over once the last piece is reaped.
#pragma once

#include <Python.h>

#include "dispatch/dispatch_types.h"
#include "seam/ring_seam.h"

namespace uring::dispatch {

// read_pieces(driver, slot, size): starts the pieces of a file of `size` bytes in
// `slot`; True once the first are queued, False when the driver's ring is a stand-in
// (which has no address to read into: the caller reads the old way). MemoryError when
// the object cannot be made, the ring's OSError when not one piece could be queued.
PyObject* read_pieces(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// stop_pieces(driver, slot): the owner gave up: cancel every piece in flight. The slot
// ends once they are all reaped.
PyObject* stop_pieces(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// The completion of one piece of `slot` (in slot_pieces); 0, or -1 with an exception.
int dispatch_piece(DispatcherObject* driver, SlotObject* slot, const seam::Completion& done);

}  // namespace uring::dispatch
