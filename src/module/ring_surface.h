// The Python-visible surface of Ring, in the order the class presents it: one row per
// method with its name, its operation, its parameters (kind, name, default) and its
// docstring. The argument descriptors, the text signatures and the method table are made
// from these rows; the operations are in submission/, paths/, slots/ and completion/.
#pragma once

#include "completion/eventfd.h"
#include "completion/reap.h"
#include "module/method_rows.h"
#include "paths/path_ops.h"
#include "slots/slot_ops.h"
#include "submission/descriptor_ops.h"
#include "submission/push.h"
#include "submission/read_write_ops.h"

namespace uring::surface {

using Methods = std::tuple<
    Action<"submit", submit, ExclusiveBorrow,
           "Flush all queued submissions to the kernel in one `io_uring_enter`.\n"
           "Called once per event-loop tick by the driver after a batch of pushes.">,
    Action<"drain_eventfd", drain_eventfd, SharedBorrow,
           "Clear the eventfd counter. Reads until EAGAIN so the level-triggered\n"
           "reader does not spin.">,
    Method<"submit_read", submit_read, "", I32<"fd">, U64<"offset">, U32<"len">>,
    Method<"submit_write", submit_write, "", I32<"fd">, U64<"offset">, Bytes<"data">>,
    Method<"submit_writev", submit_writev,
           "Vectored write: one submission, one iovec per buffer \u2014 no join copy.\n"
           "Zero-copy like `submit_write`: the kernel reads each `bytes` object's\n"
           "own buffer, all held alive in `pending` until completion.",
           I32<"fd">, U64<"offset">, BytesList<"bufs">>,
    Method<"submit_cancel", submit_cancel,
           "Ask the kernel to abort the in-flight op submitted with `user_data`.\n"
           "Fire-and-forget: the target's own completion still arrives (with\n"
           "-ECANCELED or its real result); this op's completion reports whether\n"
           "the cancellation found anything, which the driver ignores.",
           U64<"user_data">>,
    Method<"submit_ftruncate", submit_ftruncate,
           "ftruncate(2) as an io_uring op (kernel 6.9+). On older kernels the\n"
           "completion carries -EINVAL/-EOPNOTSUPP and the backend falls back to\n"
           "the executor.",
           I32<"fd">, U64<"len">>,
    Method<"submit_fsync", submit_fsync, "", I32<"fd">, Flag<"datasync", false>>,
    Method<"submit_open", submit_open, "", Path<"path">, I32<"flags">, U32<"mode">>,
    Method<"submit_close", submit_close, "", I32<"fd">>,
    Method<"submit_open_read", submit_open_read,
           "Open `path` into `slot` and read `len` bytes from offset 0, linked.\n"
           "Returns `(open_id, read_id)`.",
           Path<"path">, I32<"flags">, U32<"mode">, U32<"len">, U32<"slot">>,
    Method<"submit_open_write", submit_open_write,
           "Open `path` into `slot` and write `data` at offset 0, linked (zero-copy\n"
           "from the caller's `bytes`). Returns `(open_id, write_id)`.",
           Path<"path">, I32<"flags">, U32<"mode">, Bytes<"data">, U32<"slot">>,
    Method<"submit_read_fixed", submit_read_fixed,
           "Read from the direct descriptor in `slot` (continuation reads for files\n"
           "larger than the chain's first read).",
           U32<"slot">, U64<"offset">, U32<"len">>,
    Method<"submit_write_fixed", submit_write_fixed,
           "Write to the direct descriptor in `slot` (continuation writes after a\n"
           "short chained write).",
           U32<"slot">, U64<"offset">, Bytes<"data">>,
    Method<"submit_close_fixed", submit_close_fixed,
           "Close the direct descriptor in `slot`, freeing it for reuse.", U32<"slot">>,
    Method<"submit_statx", submit_statx, "statx on a path. `follow` controls symlink resolution.",
           Path<"path">, Flag<"follow", true>>,
    Method<"submit_fstatx", submit_fstatx,
           "statx on an already-open fd (AT_EMPTY_PATH). Used to size read-all in a\n"
           "single extra round-trip.",
           I32<"fd">>,
    Method<"submit_mkdir", submit_mkdir, "", Path<"path">, U32Or<"mode", 0777>>,
    Method<"submit_unlink", submit_unlink, "unlink (file) or rmdir (when `remove_dir` is true).",
           Path<"path">, Flag<"remove_dir", false>>,
    Method<"submit_rename", submit_rename, "", Path<"src">, Path<"dst">>,
    Method<"submit_symlink", submit_symlink, "", Path<"target">, Path<"linkpath">>,
    Method<"submit_link", submit_link, "", Path<"src">, Path<"dst">>,
    Action<"reap", reap, ExclusiveBorrow,
           "Drain all available completions. Returns a list of\n"
           "`(user_data, result, payload)`. `result` is the raw kernel return value\n"
           "(negative is `-errno`). `payload` is bytes for reads, a statx tuple for\n"
           "statx, otherwise `None`.">>;

using Construction = Constructor<U32Or<"entries", 256>>;

// The three texts from here on belong to properties, so they go into the PyGetSetDef table in
// ring_class.cpp and not into a method row. That table stores bare pointers, which is why the
// texts are constants with static storage. They have no signature line, since a property takes no
// arguments. The getter makes a new Python int from the descriptor at each access; the int is only
// a number and keeps nothing open. The loop's reader callback has to call `drain_eventfd`, or a
// level-triggered loop wakes again at once.
inline constexpr char eventfd_doc[] = "The eventfd to hand to `loop.add_reader`.";
// Callers need this number before they choose a way to open files. With 0 there is no slot to name
// in `submit_open_read`, `submit_open_write` or the `_fixed` methods, which leaves `submit_open`
// and the methods that take an ordinary `fd`. With 64, at most 64 direct descriptors can be held
// at once, and a slot is free for reuse after `submit_close_fixed`. The property has no setter, so
// assigning to it raises AttributeError.
inline constexpr char fixed_slots_doc[] =
    "Number of direct-descriptor slots available for linked chains (0 when\n"
    "the kernel lacks sparse fixed-file registration).";
// The getter returns the size of `pending` at the moment of access, so there is no separate
// counter to keep in step with it. The same container keeps the buffers of a write alive, so a
// change to when entries leave it alters both this number and how long that memory lasts. The
// value is a snapshot and may be out of date once another method has run. It is read under a
// shared borrow, whereas `submit` and `reap` take the exclusive one.
inline constexpr char inflight_doc[] = "Number of submissions still awaiting completion.";

}  // namespace uring::surface
