// The Python value of a statx completion.
#pragma once

#include <cstddef>

#include "native/native_error.h"
#include "python/py_ref.h"

namespace uring {

// The 13-tuple of a statx buffer the kernel filled. On failure the interpreter's
// exception is set and nothing made is kept.
Result<OwnedRef> statx_tuple(const std::byte* buffer);

}  // namespace uring
