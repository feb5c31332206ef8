// The attribute and method names the completion path looks up, each interned once per
// process and kept for its lifetime.
#pragma once

#include <Python.h>

#include "python/once_object.h"

namespace uring::dispatch {

// Turns each pair of a C++ identifier and a Python name into an accessor function that returns the
// name as an interned str object. The string is asked for inside the function, through the lambda
// given to the OnceObject, so including the header needs no running interpreter. Because the
// accessors are inline, every source file that includes them shares one static per name, not a
// copy each. The macro is undefined at the end, so a new name has to be added before that.
#define URING_DISPATCH_NAME(identifier, text)                                   \
  inline PyObject* identifier() {                                               \
    static OnceObject name;                                                     \
    return name.get([] { return PyUnicode_InternFromString(text); });           \
  }

namespace names {
// The second argument is what Python looks up and must match the attribute's spelling exactly: a
// mistake there still compiles and shows only when the lookup fails at run time. The identifier is
// free to differ, as flush() gives "_flush" and slow_read() gives "_read", so renaming a method on
// the Python side means changing the text here, not the callers.
URING_DISPATCH_NAME(submit, "submit")
URING_DISPATCH_NAME(reap, "reap")
URING_DISPATCH_NAME(drain_eventfd, "drain_eventfd")
URING_DISPATCH_NAME(inflight, "inflight")
URING_DISPATCH_NAME(submit_close_fixed, "submit_close_fixed")
URING_DISPATCH_NAME(submit_open_read, "submit_open_read")
URING_DISPATCH_NAME(submit_read_fixed, "submit_read_fixed")
URING_DISPATCH_NAME(submit_read, "submit_read")
URING_DISPATCH_NAME(submit_write, "submit_write")
URING_DISPATCH_NAME(submit_close, "submit_close")
URING_DISPATCH_NAME(submit_fsync, "submit_fsync")
URING_DISPATCH_NAME(datasync, "datasync")
URING_DISPATCH_NAME(call_soon, "call_soon")
URING_DISPATCH_NAME(done, "done")
URING_DISPATCH_NAME(cancel, "cancel")
URING_DISPATCH_NAME(set_result, "set_result")
URING_DISPATCH_NAME(set_exception, "set_exception")
URING_DISPATCH_NAME(result, "result")
URING_DISPATCH_NAME(exception, "exception")
URING_DISPATCH_NAME(cancelled, "cancelled")
URING_DISPATCH_NAME(completion_failed, "_completion_failed")
URING_DISPATCH_NAME(append, "append")
URING_DISPATCH_NAME(popleft, "popleft")
URING_DISPATCH_NAME(context, "context")
URING_DISPATCH_NAME(flush, "_flush")
URING_DISPATCH_NAME(run_wakes, "_run_wakes")
URING_DISPATCH_NAME(on_read, "_on_read")
URING_DISPATCH_NAME(on_slot, "_on_slot")
URING_DISPATCH_NAME(release, "_release")
URING_DISPATCH_NAME(close_slot, "_close_slot")
URING_DISPATCH_NAME(orphan, "_orphan")
URING_DISPATCH_NAME(unclaimed, "_unclaimed")
URING_DISPATCH_NAME(check_drained, "_check_drained")
URING_DISPATCH_NAME(submit_refused, "_submit_refused")
URING_DISPATCH_NAME(make_room, "_make_room")
URING_DISPATCH_NAME(ring_failed, "_ring_failed")
URING_DISPATCH_NAME(pump_failed, "_pump_failed")
URING_DISPATCH_NAME(withdraw, "_withdraw")
URING_DISPATCH_NAME(slow_read_file, "_read_file")
URING_DISPATCH_NAME(slow_read, "_read")
URING_DISPATCH_NAME(slow_write, "_write")
URING_DISPATCH_NAME(slow_close_fd, "_close_fd")
URING_DISPATCH_NAME(slow_fsync, "_fsync")
URING_DISPATCH_NAME(epoch, "_epoch")
}  // namespace names

#undef URING_DISPATCH_NAME

}  // namespace uring::dispatch
