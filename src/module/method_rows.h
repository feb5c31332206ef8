// The parts a row of the Ring surface is made of: parameter kinds with their names and
// defaults, and the method rows that turn a name, a parameter list, a docstring and an
// operation into the argument descriptor, the text signature and the method table entry.
// Everything is computed at compile time; a call runs the same steps it would when
// written out by hand.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "module/arguments.h"
#include "module/entry_sequence.h"
#include "python/checked_bytes.h"

namespace uring {

// A string usable as a template argument and joinable at compile time; `N` counts the
// terminating NUL.
template <std::size_t N>
struct Text {
  char chars[N]{};

  constexpr Text() = default;
  constexpr Text(const char (&text)[N]) { std::copy_n(text, N, chars); }
  static constexpr std::size_t length = N - 1;
};

template <std::size_t A, std::size_t B>
constexpr Text<A + B - 1> operator+(const Text<A>& left, const Text<B>& right) {
  Text<A + B - 1> joined;
  std::copy_n(left.chars, A - 1, joined.chars);
  std::copy_n(right.chars, B, joined.chars + A - 1);
  return joined;
}

constexpr std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

template <std::uint64_t Value>
constexpr Text<decimal_digits(Value) + 1> decimal() {
  Text<decimal_digits(Value) + 1> text;
  std::uint64_t rest = Value;
  for (std::size_t i = decimal_digits(Value); i > 0; --i, rest /= 10) {
    text.chars[i - 1] = static_cast<char>('0' + rest % 10);
  }
  return text;
}

// ---- parameter kinds ---------------------------------------------------------------------
// Each kind names its native type, reads it with the ArgReader, and spells itself in the
// text signature: `bare` is "name" or "name=default", `signature` the same after ", ".

template <Text Name>
struct Required {
  static constexpr auto name = Name;
  static constexpr bool has_default = false;
  static constexpr auto bare = Name;
  static constexpr auto signature = Text(", ") + bare;
};

template <Text Name>
struct I32 : Required<Name> {
  using type = std::int32_t;
  static bool read(ArgReader& in, type& out) { return in.i32(out); }
};

template <Text Name>
struct U64 : Required<Name> {
  using type = std::uint64_t;
  static bool read(ArgReader& in, type& out) { return in.u64(out); }
};

template <Text Name>
struct U32 : Required<Name> {
  using type = std::uint32_t;
  static bool read(ArgReader& in, type& out) { return in.u32(out); }
};

template <Text Name, std::uint32_t Default>
struct U32Or {
  using type = std::uint32_t;
  static constexpr auto name = Name;
  static constexpr bool has_default = true;
  static constexpr auto bare = Name + Text("=") + decimal<Default>();
  static constexpr auto signature = Text(", ") + bare;
  static bool read(ArgReader& in, type& out) { return in.u32(out, Default); }
};

template <Text Name, bool Default>
struct Flag {
  using type = bool;
  static constexpr auto name = Name;
  static constexpr bool has_default = true;
  static constexpr auto python_literal() {
    if constexpr (Default) return Text("True");
    else return Text("False");
  }
  static constexpr auto bare = Name + Text("=") + python_literal();
  static constexpr auto signature = Text(", ") + bare;
  static bool read(ArgReader& in, type& out) { return in.flag(out, Default); }
};

template <Text Name>
struct Path : Required<Name> {
  using type = std::string_view;
  static bool read(ArgReader& in, type& out) { return in.path(out); }
};

template <Text Name>
struct Bytes : Required<Name> {
  using type = CheckedBytes;
  static bool read(ArgReader& in, type& out) { return in.bytes(out); }
};

template <Text Name>
struct BytesList : Required<Name> {
  using type = OwnedRefList;
  static bool read(ArgReader& in, type& out) { return in.bytes_list(out); }
};

// ---- method rows -------------------------------------------------------------------------

// METH_FASTCALL | METH_KEYWORDS functions are stored under the generic PyCFunction type.
template <class Function>
PyCFunction as_method_function(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <class... Params>
constexpr std::size_t required_count() {
  constexpr bool has_default[] = {Params::has_default..., true};
  std::size_t required = 0;
  while (required < sizeof...(Params) && !has_default[required]) ++required;
  return required;
}

// Every parameter may be passed by position, so the defaults can only come last.
template <class... Params>
constexpr bool defaults_last() {
  constexpr bool has_default[] = {Params::has_default..., true};
  for (std::size_t i = required_count<Params...>(); i < sizeof...(Params); ++i) {
    if (!has_default[i]) return false;
  }
  return true;
}

// Room for one converted argument. A scalar is left unset rather than zeroed: the reader
// writes it before anything reads it, and the zeroing would be the call's only extra work.
template <class T>
struct Unset {
  Unset() {}
  T value;
};

// A method with parameters: converts them in signature order, stopping at the first
// that fails, then calls `Operation(ring, converted...)`.
template <Text Name, auto Operation, Text Doc, class... Params>
struct Method {
  static_assert(sizeof...(Params) <= max_parameters);
  static_assert(defaults_last<Params...>());
  static constexpr auto full_name = Text("Ring.") + Name + Text("()");
  static constexpr ArgSpec spec{full_name.chars, {Params::name.chars...}, sizeof...(Params),
                                required_count<Params...>()};
  static constexpr auto signature_head = Name + Text("($self");
  static constexpr auto doc =
      (signature_head + ... + Params::signature) + Text(")\n--\n\n") + Doc;

  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return call_with_arguments<spec>(self, args, nargs, kwnames, [](RingState& ring,
                                                                    ArgReader& in) {
      std::tuple<Unset<typename Params::type>...> values;
      using Returned = decltype(Operation(ring, std::declval<typename Params::type>()...));
      const bool converted = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (Params::read(in, std::get<I>(values).value) && ...);
      }(std::index_sequence_for<Params...>{});
      // A conversion failed: its exception, with the parameter's note, is already set.
      if (!converted) return Returned(std::unexpected(NativeError::interpreter()));
      return std::apply(
          [&](Unset<typename Params::type>&... slot) {
            return Operation(ring, std::move(slot.value)...);
          },
          values);
    });
  }

  static PyMethodDef definition() {
    return {Name.chars, as_method_function(call), METH_FASTCALL | METH_KEYWORDS, doc.chars};
  }
};

// A method without parameters, under the borrow `Borrow`.
template <Text Name, auto Operation, class Borrow, Text Doc>
struct Action {
  static constexpr auto doc = Name + Text("($self)\n--\n\n") + Doc;

  static PyObject* call(PyObject* self, PyObject*) {
    return call_without_arguments<Borrow>(self, [](RingState& ring) { return Operation(ring); });
  }

  static PyMethodDef definition() { return {Name.chars, call, METH_NOARGS, doc.chars}; }
};

// The constructor's one parameter: its descriptor, and the class docstring, which is
// only the text signature.
template <class Param>
struct Constructor {
  using parameter = Param;
  static constexpr ArgSpec spec{"Ring.__new__()", {Param::name.chars}, 1,
                                required_count<Param>()};
  static constexpr auto doc = Text("Ring(") + Param::bare + Text(")\n--\n\n");
};

// The method table of a std::tuple of rows, in their order, closed by the sentinel.
template <class Rows>
struct MethodTable;

template <class... Rows>
struct MethodTable<std::tuple<Rows...>> {
  static inline PyMethodDef entries[] = {Rows::definition()..., {nullptr, nullptr, 0, nullptr}};
};

}  // namespace uring
