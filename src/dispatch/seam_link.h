// How _dispatch reaches the ring: the table of native entry points that the loaded
// `_uring` exports (seam/ring_seam.h), found once at import in `_uring`'s own shared
// object and checked against the table this module was built for.
#pragma once

#include <Python.h>

#include "seam/ring_seam.h"

namespace uring::dispatch {

// The table of `ring_type`'s shared object, checked; null with ImportError saying why it
// is refused (no table there, another version or layout, another Ring type).
const seam::Table* find_ring_seam(PyObject* ring_type);

// Links the module to the loaded `_uring`'s table; 0, or -1 with ImportError.
int link_ring_seam();

// The linked table: set before the module's types can be made.
const seam::Table& ring_seam();

}  // namespace uring::dispatch
