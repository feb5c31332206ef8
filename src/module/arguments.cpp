/*
 * Turns the arguments of a Python call into native values in two stages. The match functions first
 * place borrowed references in one slot per parameter, leaving null for an absent optional one,
 * and reject calls that do not fit the signature. ArgReader then walks the slots in order, and its
 * conversions share index_, so a body must read parameters in signature order. A failed step
 * returns false with a Python exception set, and the caller has to stop there.
 */
#include "module/arguments.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "module/errors.h"
#include "python/once_object.h"

namespace uring {
namespace {

constexpr Py_ssize_t kernel_iovec_limit = 1024;

const char* plural(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Called only when `given` exceeds spec.count, so "was" appears only for a method without
// parameters. With 2 required of 3 and 5 given, the text reads "takes from 2 to 3 positional
// arguments but 5 were given".
void raise_too_many_positional(const ArgSpec& spec, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (spec.required == spec.count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 spec.full_name, spec.count, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 spec.full_name, spec.required, spec.count, given, verb);
  }
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
bool raise_missing(const ArgSpec& spec, PyObject* const* slots) {
  const char* missing[max_parameters];
  std::size_t n = 0;
  // Only required parameters are checked; a null slot beyond them is legal and later selects the
  // default.
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (slots[i] == nullptr) missing[n++] = spec.names[i];
  }
  if (n == 0) return true;
  char list[256] = "";
  for (std::size_t i = 0; i < n; ++i) {
    // With three names missing, i = 0 adds no separator, i = 1 adds ", " and i = 2 adds ", and ".
    const char* separator = i == 0 ? "" : (n == 2 ? " and " : (i + 1 == n ? ", and " : ", "));
    const std::size_t used = std::strlen(list);
    // The size passed is the space left after the text so far, so an overlong list is cut short
    // instead of running past the buffer.
    std::snprintf(list + used, sizeof list - used, "%s'%s'", separator, missing[i]);
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", spec.full_name, n,
               plural(n, "argument", "arguments"), list);
  return false;
}

// Assigns one keyword argument; false with TypeError set when it names no parameter or
// one already filled.
bool assign_keyword(const ArgSpec& spec, PyObject* name, PyObject* value, PyObject** slots) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &length) : nullptr;
  if (text == nullptr) {
    // A str that has no UTF-8 form, such as one with a lone surrogate, also lands here; its
    // encoding error is dropped in favour of the TypeError.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", spec.full_name);
    return false;
  }
  for (std::size_t i = 0; i < spec.count; ++i) {
    // Comparing with the explicit length keeps a keyword containing a NUL character from matching
    // a parameter that equals only its first part.
    if (std::string_view(spec.names[i]) != std::string_view(text, length)) continue;
    // A filled slot means the value already came by position or through an earlier keyword.
    if (slots[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", spec.full_name,
                   spec.names[i]);
      return false;
    }
    slots[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", spec.full_name, name);
  return false;
}

bool assign_positional(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                       PyObject** slots) {
  if (static_cast<std::size_t>(nargs) > spec.count) {
    raise_too_many_positional(spec, nargs);
    return false;
  }
  for (std::size_t i = 0; i < spec.count; ++i) {
    // The caller's array arrives uninitialised, so the remaining slots must be nulled here:
    // assign_keyword and raise_missing both read null as "not given".
    slots[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  }
  return true;
}

OnceObject sequence_class;

// Returns collections.abc.Sequence, looked up on demand since only an error message needs it, or
// null with an exception set.
PyObject* sequence_abc() {
  return sequence_class.get([]() -> PyObject* {
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString("collections.abc"));
    if (!name) return nullptr;
    OwnedRef module = OwnedRef::steal(PyImport_Import(name.get()));
    if (!module) return nullptr;
    OwnedRef cls = OwnedRef::steal(PyObject_GetAttrString(module.get(), "Sequence"));
    // raise_not_a_sequence casts the result to PyTypeObject, so anything but a type must be
    // refused here.
    if (cls && !PyType_Check(cls.get())) {
      raise_not_an_instance(cls.get(), "type");
      return nullptr;
    }
    return cls.release();
  });
}

void raise_not_a_sequence(PyObject* object) {
  PyObject* cls = sequence_abc();
  // If the lookup fails, its own exception stays pending and the caller still reports a failure.
  if (cls == nullptr) return;
  OwnedRef name = OwnedRef::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(cls)));
  if (!name) return;
  raise_not_an_instance(object, PyUnicode_AsUTF8(name.get()));
}

// Most arguments are small exact ints: their value is read straight from the object.
bool compact_int(PyObject* object, long& out) {
  // bool and other int subclasses are not exact ints, so they take the callers' slower path.
  if (!PyLong_CheckExact(object)) return false;
  auto* number = reinterpret_cast<PyLongObject*>(object);
  if (!PyUnstable_Long_IsCompact(number)) return false;
  out = static_cast<long>(PyUnstable_Long_CompactValue(number));
  return true;
}

// PyLong_AsLong, then the narrower range of the parameter.
bool long_in_range(PyObject* object, long low, long high, long& out) {
  long value;
  if (!compact_int(object, value)) {
    value = PyLong_AsLong(object);
    // -1 is also a legal value, so only a pending exception tells a failure apart.
    if (value == -1 && PyErr_Occurred()) return false;
  }
  if (value < low || value > high) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = value;
  return true;
}

// Recognises NumPy's boolean scalar by its type's names, so numpy need not be imported. NumPy 1
// calls the type "bool_", NumPy 2 "bool".
bool is_numpy_bool(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  OwnedRef module = OwnedRef::steal(PyType_GetModuleName(type));
  OwnedRef name = OwnedRef::steal(PyType_GetName(type));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  // A class may set any object as its __module__; only a str can name numpy.
  if (!PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) return false;
  return PyUnicode_EqualToUTF8(module.get(), "numpy") &&
         (PyUnicode_EqualToUTF8(name.get(), "bool_") || PyUnicode_EqualToUTF8(name.get(), "bool"));
}

}  // namespace

bool match_fastcall_in_general(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, PyObject** slots) {
  if (!assign_positional(spec, args, nargs, slots)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // Keyword values follow the positional ones in `args`: for f(1, b=2), nargs is 1 and the
      // value of b is args[1].
      if (!assign_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  return raise_missing(spec, slots);
}

bool match_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots) {
  // For an empty tuple only the address is formed; with a count of zero nothing is read through
  // it.
  if (!assign_positional(spec, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), slots)) {
    return false;
  }
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!assign_keyword(spec, name, value, slots)) return false;
    }
  }
  return raise_missing(spec, slots);
}

bool ArgReader::done(bool converted) {
  // The note must come before the increment, while index_ still names the parameter that failed.
  // It is attached to the pending exception, so a failing conversion has to set one first.
  if (!converted) add_parameter_note(spec_.names[index_]);
  ++index_;
  return converted;
}

bool ArgReader::i32_in_general(std::int32_t& out) {
  // Starting from zero gives `out` a defined value even when the conversion fails. There is no
  // default here, so the slot must not be null.
  long value = 0;
  const bool converted = long_in_range(next(), INT32_MIN, INT32_MAX, value);
  out = static_cast<std::int32_t>(value);
  return done(converted);
}

bool ArgReader::u32_in_general(std::uint32_t& out, std::uint32_t default_value) {
  // next() does not advance, so it can be called again below for the same argument; only done()
  // moves on.
  if (next() == nullptr) {
    out = default_value;
    return done(true);
  }
  long value = 0;
  const bool converted = long_in_range(next(), 0, UINT32_MAX, value);
  out = static_cast<std::uint32_t>(value);
  return done(converted);
}

bool ArgReader::u64_in_general(std::uint64_t& out) {
  PyObject* object = next();
  long small;
  // A negative int falls through to PyLong_AsUnsignedLongLong, which raises OverflowError.
  if (compact_int(object, small) && small >= 0) {
    out = static_cast<std::uint64_t>(small);
    return done(true);
  }
  unsigned long long value;
  if (PyLong_Check(object)) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    // PyLong_AsUnsignedLongLong accepts only int objects, so others are first converted through
    // __index__. If that fails, the all-ones value together with the pending exception marks the
    // failure below.
    OwnedRef index = OwnedRef::steal(PyNumber_Index(object));
    value = index ? PyLong_AsUnsignedLongLong(index.get()) : static_cast<unsigned long long>(-1);
  }
  // 18446744073709551615 is a valid argument with the same bits as the error result, hence the
  // second test.
  const bool converted = !(value == static_cast<unsigned long long>(-1) && PyErr_Occurred());
  out = value;
  return done(converted);
}

bool ArgReader::flag(bool& out, bool default_value) {
  PyObject* object = next();
  if (object == nullptr) {
    out = default_value;
    return done(true);
  }
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return done(true);
  }
  // Only real booleans are accepted: the int 1 is refused with "'int' object is not an instance of
  // 'bool'".
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    out = truth == 1;
    return done(truth >= 0);
  }
  raise_not_an_instance(object, "bool");
  return done(false);
}

bool ArgReader::path(std::string_view& out) {
  PyObject* object = next();
  if (!PyUnicode_Check(object)) {
    raise_not_an_instance(object, "str");
    return done(false);
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
  // The view points into the UTF-8 buffer held by the str object, so it must not outlive that
  // object. A str that cannot be encoded leaves `out` untouched.
  if (utf8 != nullptr) out = std::string_view(utf8, static_cast<std::size_t>(length));
  return done(utf8 != nullptr);
}

bool ArgReader::bytes(CheckedBytes& out) {
  PyObject* object = next();
  if (!PyBytes_Check(object)) {
    raise_not_an_instance(object, "bytes");
    return done(false);
  }
  out = CheckedBytes(object);
  return done(true);
}

bool ArgReader::bytes_list(OwnedRefList& out) {
  PyObject* object = next();
  // A str would pass the sequence check below, so it is refused first. A bytes object also passes,
  // but its items are ints and fail the item check.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a 'str' cannot be extracted into a list of buffers");
    return done(false);
  }
  if (!PySequence_Check(object)) {
    raise_not_a_sequence(object);
    return done(false);
  }
  // The length only sizes the list, and a sequence may claim any length: the iteration
  // decides. The kernel takes at most 1024 buffers (IOV_MAX), so no more are reserved up front;
  // an object that cannot tell is iterated all the same.
  const Py_ssize_t hint = PySequence_Size(object);
  if (hint < 0) {
    // The error must not stay pending while the iterator runs.
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, kernel_iovec_limit)));
  }
  OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(object));
  if (!iterator) return done(false);
  while (true) {
    PyObject* raw_item = nullptr;
    // Returns 1 with a new reference, 0 at the end and -1 with an exception set.
    const int status = PyIter_NextItem(iterator.get(), &raw_item);
    if (status < 0) return done(false);
    if (status == 0) break;
    OwnedRef item = OwnedRef::steal(raw_item);
    if (!PyBytes_Check(item.get())) {
      raise_not_an_instance(item.get(), "bytes");
      return done(false);
    }
    // The list keeps its own reference, since an iterator may produce items that nothing else
    // holds.
    out.push_back(std::move(item));
  }
  return done(true);
}

}  // namespace uring
