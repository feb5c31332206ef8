// How a failure travels through native code: a value, returned in std::expected, that
// becomes the one Python exception of the call only at the method boundary.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <expected>
#include <source_location>

namespace uring {

class NativeError {
 public:
  enum class Kind {
    system,       // a system call failed: OSError built from the errno
    detected,     // a condition the module found itself: OSError with only a message
    interpreter,  // the interpreter has already set its error indicator
    panic,        // an internal fatal error: PanicException
  };

  static NativeError system(int errno_value) {
    NativeError e(Kind::system);
    e.errno_ = errno_value;
    return e;
  }
  [[gnu::format(printf, 1, 2)]] static NativeError detected(const char* format, ...) {
    NativeError e(Kind::detected);
    va_list args;
    va_start(args, format);
    std::vsnprintf(e.message_, sizeof e.message_, format, args);
    va_end(args);
    return e;
  }
  static NativeError interpreter() { return NativeError(Kind::interpreter); }
  static NativeError panic(const char* message,
                           std::source_location where = std::source_location::current()) {
    NativeError e(Kind::panic);
    std::snprintf(e.message_, sizeof e.message_, "%s", message);
    e.where_ = where;
    return e;
  }

  Kind kind() const { return kind_; }
  int errno_value() const { return errno_; }
  const char* message() const { return message_; }
  const std::source_location& where() const { return where_; }

 private:
  explicit NativeError(Kind kind) : kind_(kind) {}
  Kind kind_;
  int errno_ = 0;
  char message_[192] = {};
  std::source_location where_{};
};

template <class T>
using Result = std::expected<T, NativeError>;

// Result<void> success value, for readability at return sites.
inline constexpr std::expected<void, NativeError> ok() { return {}; }

}  // namespace uring
