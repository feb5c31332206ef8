/*
 * Converts native failures into Python exceptions. raise_native_error picks the route by the
 * error's kind: an errno becomes an OSError, a message becomes a plain OSError, a panic is
 * reported on standard error and raised as PanicException, and an exception already pending is
 * left alone. The remaining helpers build conversion errors and add notes to them. They all work
 * on the calling thread's error indicator, so that thread must be attached to the interpreter.
 */
#include "module/errors.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "python/once_object.h"
#include "python/py_ref.h"

namespace uring {
namespace {

OnceObject panic_type;

constexpr const char* panic_doc =
    "The exception raised when native code panics.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "typically propagates all the way up and ends the interpreter.";

constexpr const char* generic_panic_message = "internal error in the _uring module";

void write_panic_report(const NativeError& error) {
  char thread_name[32] = "<unnamed>";
  ::pthread_getname_np(::pthread_self(), thread_name, sizeof thread_name);
  const std::source_location& where = error.where();
  std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%s\n", thread_name,
               where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()), error.message());
  std::fflush(stderr);
}

void raise_panic(const NativeError& error) {
  // The report comes first, so it is written even if creating the exception type fails.
  write_panic_report(error);
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // its creation failed and left that exception set
  // Only the exception gets the generic text; the report prints an empty message as it is.
  const char* message = error.message()[0] ? error.message() : generic_panic_message;
  PyErr_SetString(type, message);
}

}  // namespace

PyObject* panic_exception_type() {
  return panic_type.get([] {
    return PyErr_NewExceptionWithDoc("_uring_runtime.PanicException", panic_doc,
                                     PyExc_BaseException, nullptr);
  });
}

void raise_os_error(int errno_value) {
  char description[128];
  // The GNU strerror_r may return a static string and leave the buffer unused, so only the
  // returned pointer is read.
  const char* text = ::strerror_r(errno_value, description, sizeof description);
  OwnedRef args = OwnedRef::steal(
      Py_BuildValue("(iN)", errno_value,
                    PyUnicode_FromFormat("%s (os error %d)", text, errno_value)));
  if (!args) return;
  // Calling the class lets OSError choose the subclass: errno 2 gives a FileNotFoundError reading
  // "[Errno 2] No such file or directory (os error 2)".
  OwnedRef exception = OwnedRef::steal(PyObject_Call(PyExc_OSError, args.get(), nullptr));
  if (!exception) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
}

void raise_native_error(const NativeError& error) {
  switch (error.kind()) {
    case NativeError::Kind::system:
      raise_os_error(error.errno_value());
      return;
    case NativeError::Kind::detected:
      PyErr_SetString(PyExc_OSError, error.message());
      return;
    case NativeError::Kind::interpreter:
      // Returning null to the interpreter without an exception would surface as a SystemError, so
      // a missing one becomes a panic.
      if (!PyErr_Occurred()) raise_panic(NativeError::panic("error indicator lost"));
      return;
    case NativeError::Kind::panic:
      raise_panic(error);
      return;
  }
}

void add_parameter_note(const char* parameter) {
  // Takes the exception out of the indicator, because add_note must not be called with one
  // pending. The reference is owned here until PyErr_SetRaisedException takes it back.
  PyObject* exception = PyErr_GetRaisedException();
  if (exception == nullptr) return;
  OwnedRef note = OwnedRef::steal(PyUnicode_FromFormat("while processing '%s'", parameter));
  OwnedRef method = OwnedRef::steal(PyUnicode_InternFromString("add_note"));
  if (note && method) {
    PyObject* call_args[] = {exception, note.get()};
    OwnedRef result = OwnedRef::steal(PyObject_VectorcallMethod(
        method.get(), call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    (void)result;
  }
  PyErr_Clear();  // a failed note leaves the original exception as it was
  PyErr_SetRaisedException(exception);
}

void raise_not_an_instance(PyObject* object, const char* target) {
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    return;
  }
  OwnedRef name = OwnedRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name) {
    // The failed name lookup set its own exception, which is replaced by the TypeError callers
    // expect.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'<failed to extract type name>' object is not an instance of '%s'",
                 target);
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), target);
}

void report_unraisable_runtime_error(const char* message) {
  // This replaces an exception already pending, and the next call clears the indicator, so save
  // one that is still needed.
  PyErr_SetString(PyExc_RuntimeError, message);
  PyErr_WriteUnraisable(nullptr);
}

}  // namespace uring
