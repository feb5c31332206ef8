// The native seam of `_uring.Ring`: a table of entry points that `_uring`'s shared object
// exports under one C symbol (no Python name), for `palvek_uring._dispatch` to work on a
// ring's native state without a Python method call, an int or a tuple per entry or per
// completion. Each entry point runs the very operation of the method it stands for,
// under the same rules: the ring's owner thread, its exclusive (or, for the counts,
// shared) borrow, and the method's exception on failure. Both modules compile this
// header; the fingerprint says whether they compiled the same one with the same
// interpreter ABI, and a module built against another is refused at import.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace uring::seam {

// Raised with each incompatible change of this header.
inline constexpr std::uint32_t version = 3;

// The C symbol of `_uring`'s shared object that returns the table; the version is part
// of the name, so a module of another version finds none rather than a wrong one.
#define URING_RING_SEAM_SYMBOL "palvek_uring_ring_seam_v3"

// One reaped completion. `payload` is a new reference: the read's bytes, the statx
// tuple, or None, as `Ring.reap()` gives it, except that a short read's bytes are the
// very buffer the kernel filled, shrunk to what arrived, where reap() copies them
// (one under a page or under half its buffer is copied here too).
struct Completion {
  std::uint64_t user_data;
  std::int32_t result;
  PyObject* payload;
};

// Every entry returns 0, or -1 with the exception the method would raise set (the
// panic of a call from another thread, "Already borrowed", an OSError of the kernel);
// `ring` must be an exact `_uring.Ring`, else TypeError.
struct Table {
  std::uint32_t version;
  std::uint32_t size;  // sizeof(Table) as the exporting module sees it
  std::uint64_t fingerprint;
  // The type whose instances the entries take.
  PyTypeObject* (*ring_type)();
  // Ring.submit().
  int (*submit)(PyObject* ring);
  // Ring.reap(), into `out`: at most `capacity` completions, in ring order, and only
  // those leave the completion ring; `*count` says how many. The caller owns each
  // payload. A failure leaves none of the taken completions to the caller and releases
  // their records, as reap() does.
  int (*reap)(PyObject* ring, Completion* out, std::uint32_t capacity, std::uint32_t* count);
  // Ring.drain_eventfd().
  int (*drain_eventfd)(PyObject* ring);
  // Ring.inflight.
  int (*inflight)(PyObject* ring, std::uint64_t* count);
  // Ring.submit_open_read(path, flags, mode, len, slot) with the path as UTF-8 bytes;
  // `ids` gets (open_id, read_id).
  int (*submit_open_read)(PyObject* ring, const char* path, std::size_t path_length,
                          std::int32_t flags, std::uint32_t mode, std::uint32_t len,
                          std::uint32_t slot, std::uint64_t ids[2]);
  // Ring.submit_read_fixed(slot, offset, len).
  int (*submit_read_fixed)(PyObject* ring, std::uint32_t slot, std::uint64_t offset,
                           std::uint32_t len, std::uint64_t* user_data);
  // Ring.submit_close_fixed(slot).
  int (*submit_close_fixed)(PyObject* ring, std::uint32_t slot, std::uint64_t* user_data);
  // Ring.submit_read(fd, offset, len).
  int (*submit_read)(PyObject* ring, std::int32_t fd, std::uint64_t offset, std::uint32_t len,
                     std::uint64_t* user_data);
  // A read of `len` bytes at `offset` through `slot` straight into `address`, which lies
  // inside the bytes object `owner` (ValueError otherwise): the ring keeps a reference to
  // `owner` until the completion is reaped, so the memory stays where the kernel writes
  // it whoever else lets go of it. The completion's payload is None. `to_workers` sends
  // the entry to the kernel's workers at once instead of trying it inline first. No
  // method of the Python surface does this: a Python caller has no address to give.
  int (*submit_read_fixed_into)(PyObject* ring, std::uint32_t slot, std::uint64_t offset,
                                PyObject* owner, char* address, std::uint32_t len,
                                bool to_workers, std::uint64_t* user_data);
  // Ring.submit_write(fd, offset, data): `data` a bytes object (TypeError otherwise),
  // which the ring keeps until the completion is reaped.
  int (*submit_write)(PyObject* ring, std::int32_t fd, std::uint64_t offset, PyObject* data,
                      std::uint64_t* user_data);
  // Ring.submit_close(fd).
  int (*submit_close)(PyObject* ring, std::int32_t fd, std::uint64_t* user_data);
  // Ring.submit_fsync(fd, datasync).
  int (*submit_fsync)(PyObject* ring, std::int32_t fd, bool datasync, std::uint64_t* user_data);
};

namespace detail {

constexpr std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xff;
    hash *= 0x100000001b3ULL;  // FNV-1a
  }
  return hash;
}

constexpr std::uint64_t mix(std::uint64_t hash, std::string_view text) {
  for (const char c : text) hash = mix(hash, static_cast<unsigned char>(c));
  return hash;
}

#ifdef Py_GIL_DISABLED
inline constexpr std::uint64_t free_threaded = 1;
#else
inline constexpr std::uint64_t free_threaded = 0;
#endif
#ifdef Py_DEBUG
inline constexpr std::uint64_t debug_build = 1;
#else
inline constexpr std::uint64_t debug_build = 0;
#endif
#ifdef Py_TRACE_REFS
inline constexpr std::uint64_t trace_refs = 1;
#else
inline constexpr std::uint64_t trace_refs = 0;
#endif

}  // namespace detail

// The layout of the table and of what crosses it, and the interpreter ABI both sides
// pass objects in: two modules agree on it only when they were built from the same
// header for the same interpreter.
inline constexpr std::uint64_t fingerprint = [] {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  hash = detail::mix(hash, std::string_view("palvek_uring ring seam"));
  hash = detail::mix(hash, version);
  hash = detail::mix(hash, sizeof(Table));
  hash = detail::mix(hash, offsetof(Table, fingerprint));
  hash = detail::mix(hash, offsetof(Table, ring_type));
  hash = detail::mix(hash, offsetof(Table, submit));
  hash = detail::mix(hash, offsetof(Table, reap));
  hash = detail::mix(hash, offsetof(Table, drain_eventfd));
  hash = detail::mix(hash, offsetof(Table, inflight));
  hash = detail::mix(hash, offsetof(Table, submit_open_read));
  hash = detail::mix(hash, offsetof(Table, submit_read_fixed));
  hash = detail::mix(hash, offsetof(Table, submit_close_fixed));
  hash = detail::mix(hash, offsetof(Table, submit_read));
  hash = detail::mix(hash, offsetof(Table, submit_read_fixed_into));
  hash = detail::mix(hash, offsetof(Table, submit_write));
  hash = detail::mix(hash, offsetof(Table, submit_close));
  hash = detail::mix(hash, offsetof(Table, submit_fsync));
  hash = detail::mix(hash, sizeof(Completion));
  hash = detail::mix(hash, offsetof(Completion, result));
  hash = detail::mix(hash, offsetof(Completion, payload));
  hash = detail::mix(hash, PY_VERSION_HEX >> 16);  // the ABI changes with minor versions
  hash = detail::mix(hash, sizeof(PyObject));
  hash = detail::mix(hash, detail::free_threaded);
  hash = detail::mix(hash, detail::debug_build);
  hash = detail::mix(hash, detail::trace_refs);
  return hash;
}();

// The symbol's type.
using TableGetter = const Table* (*)();

}  // namespace uring::seam
