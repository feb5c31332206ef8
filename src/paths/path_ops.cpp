#include "kernel/path_entries.h"
#include "native/kernel_path.h"
#include "paths/path_operations.h"
#include "submission/push.h"

namespace uring {
namespace {

HeapArray<std::byte> new_statx_buffer() {
  return make_heap_array<std::byte>(statx_buffer_size, /*zeroed=*/true);
}

std::uint64_t address_of(const HeapArray<std::byte>& buffer) {
  return reinterpret_cast<std::uintptr_t>(buffer.get());
}

// The two-path operations copy both paths, first then second; when the second has a
// NUL the first copy goes with the error.
template <class Build>
Result<std::uint64_t> submit_two_paths(RingState& ring, std::string_view first,
                                       std::string_view second, Build build) {
  const std::uint64_t user_data = ring.take_user_data();
  auto first_path = to_kernel_path(first);
  if (!first_path) return std::unexpected(first_path.error());
  auto second_path = to_kernel_path(second);
  if (!second_path) return std::unexpected(second_path.error());
  const io_uring_sqe entry = build(user_data, first_path->address(), second_path->address());
  return store_and_push(ring, user_data,
                        PathsOp{{std::move(*first_path), std::move(*second_path)}}, entry);
}

}  // namespace

Result<std::uint64_t> submit_open(RingState& ring, std::string_view path, std::int32_t flags,
                                  std::uint32_t mode) {
  const std::uint64_t user_data = ring.take_user_data();
  auto copy = to_kernel_path(path);
  if (!copy) return std::unexpected(copy.error());
  const io_uring_sqe entry = open_sqe(user_data, copy->address(), flags, mode);
  return store_and_push(ring, user_data, OpenOp{std::move(*copy)}, entry);
}

Result<std::uint64_t> submit_statx(RingState& ring, std::string_view path, bool follow) {
  const std::uint64_t user_data = ring.take_user_data();
  auto copy = to_kernel_path(path);
  if (!copy) return std::unexpected(copy.error());
  HeapArray<std::byte> buffer = new_statx_buffer();
  const io_uring_sqe entry =
      path_statx_sqe(user_data, copy->address(), address_of(buffer), follow);
  return store_and_push(ring, user_data, StatxOp{std::move(*copy), std::move(buffer)}, entry);
}

Result<std::uint64_t> submit_fstatx(RingState& ring, std::int32_t fd) {
  const std::uint64_t user_data = ring.take_user_data();
  auto empty_path = to_kernel_path("");
  HeapArray<std::byte> buffer = new_statx_buffer();
  const io_uring_sqe entry =
      fd_statx_sqe(user_data, fd, empty_path->address(), address_of(buffer));
  return store_and_push(ring, user_data, StatxOp{std::move(*empty_path), std::move(buffer)},
                        entry);
}

Result<std::uint64_t> submit_mkdir(RingState& ring, std::string_view path, std::uint32_t mode) {
  const std::uint64_t user_data = ring.take_user_data();
  auto copy = to_kernel_path(path);
  if (!copy) return std::unexpected(copy.error());
  const io_uring_sqe entry = mkdir_sqe(user_data, copy->address(), mode);
  return store_and_push(ring, user_data, PathsOp{{std::move(*copy), KernelPath()}}, entry);
}

Result<std::uint64_t> submit_unlink(RingState& ring, std::string_view path, bool remove_dir) {
  const std::uint64_t user_data = ring.take_user_data();
  auto copy = to_kernel_path(path);
  if (!copy) return std::unexpected(copy.error());
  const io_uring_sqe entry = unlink_sqe(user_data, copy->address(), remove_dir);
  return store_and_push(ring, user_data, PathsOp{{std::move(*copy), KernelPath()}}, entry);
}

Result<std::uint64_t> submit_rename(RingState& ring, std::string_view src, std::string_view dst) {
  return submit_two_paths(ring, src, dst, rename_sqe);
}

Result<std::uint64_t> submit_symlink(RingState& ring, std::string_view target,
                                     std::string_view linkpath) {
  return submit_two_paths(ring, target, linkpath, symlink_sqe);
}

Result<std::uint64_t> submit_link(RingState& ring, std::string_view src, std::string_view dst) {
  return submit_two_paths(ring, src, dst, link_sqe);
}

}  // namespace uring
