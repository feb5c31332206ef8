// The three io_uring system calls, made directly (x86-64 numbers). Each returns what
// the kernel returned: a negative value means failure, with the reason in errno.
#pragma once

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

namespace uring::sys {

inline constexpr long nr_io_uring_setup = 425;
inline constexpr long nr_io_uring_enter = 426;
inline constexpr long nr_io_uring_register = 427;
static_assert(nr_io_uring_setup == __NR_io_uring_setup);
static_assert(nr_io_uring_enter == __NR_io_uring_enter);
static_assert(nr_io_uring_register == __NR_io_uring_register);

// The size of the kernel's sigset_t, one bit for each of its 64 signals (glibc's
// sigset_t is 128 bytes and is not what the kernel checks). io_uring_enter compares a
// signal mask's size with it only when a mask is passed; the module never passes one,
// but states the size it would have to be, with or without the extended argument.
// glibc's _NSIG counts signal 0 as well.
inline constexpr std::size_t kernel_sigset_size = 8;
static_assert(kernel_sigset_size * 8 == _NSIG - 1);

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
