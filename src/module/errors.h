// How failures reach Python: the native error value raised as the one exception of a
// call, the fatal-error type PanicException, conversion errors with their notes.
#pragma once

#include <Python.h>

#include "native/native_error.h"

namespace uring {

// Sets the interpreter's error indicator from `error`. For a panic, writes the report to
// standard error and raises PanicException.
void raise_native_error(const NativeError& error);

// The PanicException type (created once per process; not a module attribute).
PyObject* panic_exception_type();

// Adds the note "while processing '{parameter}'" to the pending exception. A failure
// while adding it is discarded.
void add_parameter_note(const char* parameter);

// Raises TypeError "'{type}' object is not an instance of '{target}'" for `object`
// ("'None' is not an instance of '{target}'" for None).
void raise_not_an_instance(PyObject* object, const char* target);

// Raises OSError(errno, "{strerror} (os error {errno})"): the interpreter picks the
// subclass of the errno.
void raise_os_error(int errno_value);

// Reports `message` as a RuntimeError through sys.unraisablehook, with no object.
void report_unraisable_runtime_error(const char* message);

}  // namespace uring
