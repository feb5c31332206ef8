// Matching call arguments to a method's parameters, and converting them to native
// values with the module's error messages.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "python/checked_bytes.h"
#include "python/py_ref.h"

namespace uring {

inline constexpr std::size_t max_parameters = 5;

// One method's parameters, in order; the first `required` have no default. Every
// parameter may be passed by position or by keyword.
struct ArgSpec {
  const char* full_name;  // "Ring.submit_read()", named in every message
  const char* names[max_parameters];
  std::size_t count;
  std::size_t required;
};

bool match_fastcall_in_general(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, PyObject** slots);

// Fills `slots[i]` with the borrowed argument for parameter i, or null when an optional
// one is absent. Returns false with TypeError set on a mismatch. The common call, every
// parameter by position, is inline: it is a fifth of a cheap operation's own cost.
inline bool match_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, PyObject** slots) {
  if (kwnames == nullptr && static_cast<std::size_t>(nargs) == spec.count) [[likely]] {
    for (std::size_t i = 0; i < spec.count; ++i) slots[i] = args[i];
    return true;
  }
  return match_fastcall_in_general(spec, args, nargs, kwnames, slots);
}
bool match_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots);

// Converts the matched arguments one parameter at a time, in signature order. Each
// conversion returns false with the exception set and the parameter's note added;
// absent optional parameters take the default given.
class ArgReader {
 public:
  ArgReader(const ArgSpec& spec, PyObject* const* slots) : spec_(spec), slots_(slots) {}

  bool i32(std::int32_t& out) {
    // A compact int has at most one 30-bit digit, so it always fits; anything else
    // takes the general path with its range check and messages.
    static_assert(PyLong_SHIFT <= 31);
    PyObject* object = next();
    if (PyLong_CheckExact(object) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(object))) [[likely]] {
      out = static_cast<std::int32_t>(
          PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(object)));
      ++index_;
      return true;
    }
    return i32_in_general(out);
  }
  bool u32(std::uint32_t& out, std::uint32_t default_value = 0) {
    long value;
    if (compact_non_negative(next(), value)) [[likely]] {
      out = static_cast<std::uint32_t>(value);
      ++index_;
      return true;
    }
    return u32_in_general(out, default_value);
  }
  bool u64(std::uint64_t& out) {
    long value;
    if (compact_non_negative(next(), value)) [[likely]] {
      out = static_cast<std::uint64_t>(value);
      ++index_;
      return true;
    }
    return u64_in_general(out);
  }
  bool flag(bool& out, bool default_value);
  // A borrowed view of the argument's UTF-8 form, valid while the call runs.
  bool path(std::string_view& out);
  bool bytes(CheckedBytes& out);
  bool bytes_list(OwnedRefList& out);

 private:
  PyObject* next() { return slots_[index_]; }
  bool i32_in_general(std::int32_t& out);
  bool u32_in_general(std::uint32_t& out, std::uint32_t default_value);
  bool u64_in_general(std::uint64_t& out);
  // An exact int of at most one 30-bit digit and not negative: it fits every unsigned
  // parameter. False for an absent argument.
  static bool compact_non_negative(PyObject* object, long& out) {
    if (object == nullptr || !PyLong_CheckExact(object)) return false;
    auto* number = reinterpret_cast<PyLongObject*>(object);
    if (!PyUnstable_Long_IsCompact(number)) return false;
    out = static_cast<long>(PyUnstable_Long_CompactValue(number));
    return out >= 0;
  }
  bool done(bool converted);

  const ArgSpec& spec_;
  PyObject* const* slots_;
  std::size_t index_ = 0;
};

}  // namespace uring
