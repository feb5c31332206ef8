// The three io_uring system calls, made directly (x86-64 numbers). Each returns what
// the kernel returned: a negative value means failure, with the reason in errno.
#pragma once

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace uring::sys {

inline constexpr long nr_io_uring_setup = 425;
inline constexpr long nr_io_uring_enter = 426;
inline constexpr long nr_io_uring_register = 427;

// The signal-set size the kernel expects when io_uring_enter gets no extended argument.
inline constexpr std::size_t enter_sigset_size = 128;

inline int io_uring_setup(unsigned entries, io_uring_params* params) {
  return static_cast<int>(::syscall(nr_io_uring_setup, entries, params));
}

inline int io_uring_enter(int ring_fd, unsigned to_submit, unsigned min_complete,
                          unsigned flags, const void* arg, std::size_t arg_size) {
  return static_cast<int>(
      ::syscall(nr_io_uring_enter, ring_fd, to_submit, min_complete, flags, arg, arg_size));
}

inline int io_uring_register(int ring_fd, unsigned opcode, const void* arg, unsigned nr_args) {
  return static_cast<int>(::syscall(nr_io_uring_register, ring_fd, opcode, arg, nr_args));
}

}  // namespace uring::sys
