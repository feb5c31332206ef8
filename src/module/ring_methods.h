// The Python-visible surface of Ring: names, signatures and docstrings, in the order
// the class presents them. The bodies are in ring_class.cpp.
#pragma once

namespace uring::docs {

// CPython splits such a string at the `--` marker: the part before it becomes
// `__text_signature__`, the part after it `__doc__`. This works only if the text starts with the
// exact name and an opening parenthesis; otherwise the signature line shows up as ordinary
// documentation.
inline constexpr char ring[] = "Ring(entries=256)\n--\n\n";

// `$self` marks the bound argument, so inspect shows `ring.submit` as taking no arguments.
inline constexpr char submit[] =
    "submit($self)\n--\n\n"
    "Flush all queued submissions to the kernel in one `io_uring_enter`.\n"
    "Called once per event-loop tick by the driver after a batch of pushes.";
// A level-triggered loop reports the descriptor as readable for as long as its counter is not
// zero.
inline constexpr char drain_eventfd[] =
    "drain_eventfd($self)\n--\n\n"
    "Clear the eventfd counter. Reads until EAGAIN so the level-triggered\n"
    "reader does not spin.";
inline constexpr char submit_read[] = "submit_read($self, fd, offset, len)\n--\n\n";
inline constexpr char submit_write[] = "submit_write($self, fd, offset, data)\n--\n\n";
// The buffers must outlive the call because the kernel may read them after it returns. Three
// buffers make three iovecs but still one submission and one completion.
inline constexpr char submit_writev[] =
    "submit_writev($self, fd, offset, bufs)\n--\n\n"
    "Vectored write: one submission, one iovec per buffer \u2014 no join copy.\n"
    "Zero-copy like `submit_write`: the kernel reads each `bytes` object's\n"
    "own buffer, all held alive in `pending` until completion.";
// Two completions are to be expected, one for the target and one for the cancel request itself,
// each with its own `user_data`.
inline constexpr char submit_cancel[] =
    "submit_cancel($self, user_data)\n--\n\n"
    "Ask the kernel to abort the in-flight op submitted with `user_data`.\n"
    "Fire-and-forget: the target's own completion still arrives (with\n"
    "-ECANCELED or its real result); this op's completion reports whether\n"
    "the cancellation found anything, which the driver ignores.";
// An unsupported kernel shows up in the reaped result, not as an exception from this call, so the
// fallback has to start from the completion.
inline constexpr char submit_ftruncate[] =
    "submit_ftruncate($self, fd, len)\n--\n\n"
    "ftruncate(2) as an io_uring op (kernel 6.9+). On older kernels the\n"
    "completion carries -EINVAL/-EOPNOTSUPP and the backend falls back to\n"
    "the executor.";
inline constexpr char submit_fsync[] = "submit_fsync($self, fd, datasync=False)\n--\n\n";
inline constexpr char submit_open[] = "submit_open($self, path, flags, mode)\n--\n\n";
inline constexpr char submit_close[] = "submit_close($self, fd)\n--\n\n";
// In a linked pair the read starts only after the open has succeeded. If the open fails, the read
// completes with -ECANCELED, so both ids still get a completion.
inline constexpr char submit_open_read[] =
    "submit_open_read($self, path, flags, mode, len, slot)\n--\n\n"
    "Open `path` into `slot` and read `len` bytes from offset 0, linked.\n"
    "Returns `(open_id, read_id)`.";
inline constexpr char submit_open_write[] =
    "submit_open_write($self, path, flags, mode, data, slot)\n--\n\n"
    "Open `path` into `slot` and write `data` at offset 0, linked (zero-copy\n"
    "from the caller's `bytes`). Returns `(open_id, write_id)`.";
inline constexpr char submit_read_fixed[] =
    "submit_read_fixed($self, slot, offset, len)\n--\n\n"
    "Read from the direct descriptor in `slot` (continuation reads for files\n"
    "larger than the chain's first read).";
inline constexpr char submit_write_fixed[] =
    "submit_write_fixed($self, slot, offset, data)\n--\n\n"
    "Write to the direct descriptor in `slot` (continuation writes after a\n"
    "short chained write).";
// The slot number is not a file descriptor, so `submit_close` cannot stand in for this.
inline constexpr char submit_close_fixed[] =
    "submit_close_fixed($self, slot)\n--\n\n"
    "Close the direct descriptor in `slot`, freeing it for reuse.";
inline constexpr char submit_statx[] =
    "submit_statx($self, path, follow=True)\n--\n\n"
    "statx on a path. `follow` controls symlink resolution.";
inline constexpr char submit_fstatx[] =
    "submit_fstatx($self, fd)\n--\n\n"
    "statx on an already-open fd (AT_EMPTY_PATH). Used to size read-all in a\n"
    "single extra round-trip.";
// 511 is octal 0777 in decimal: 7*64 + 7*8 + 7.
inline constexpr char submit_mkdir[] = "submit_mkdir($self, path, mode=511)\n--\n\n";
inline constexpr char submit_unlink[] =
    "submit_unlink($self, path, remove_dir=False)\n--\n\n"
    "unlink (file) or rmdir (when `remove_dir` is true).";
inline constexpr char submit_rename[] = "submit_rename($self, src, dst)\n--\n\n";
inline constexpr char submit_symlink[] = "submit_symlink($self, target, linkpath)\n--\n\n";
inline constexpr char submit_link[] = "submit_link($self, src, dst)\n--\n\n";
// A failed open of a missing file, for example, gives a `result` of -2, which is -ENOENT; no
// exception is raised for it.
inline constexpr char reap[] =
    "reap($self)\n--\n\n"
    "Drain all available completions. Returns a list of\n"
    "`(user_data, result, payload)`. `result` is the raw kernel return value\n"
    "(negative is `-errno`). `payload` is bytes for reads, a statx tuple for\n"
    "statx, otherwise `None`.";

inline constexpr char eventfd[] = "The eventfd to hand to `loop.add_reader`.";
inline constexpr char fixed_slots[] =
    "Number of direct-descriptor slots available for linked chains (0 when\n"
    "the kernel lacks sparse fixed-file registration).";
inline constexpr char inflight[] = "Number of submissions still awaiting completion.";

}  // namespace uring::docs
