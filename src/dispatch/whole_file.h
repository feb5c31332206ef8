// read_whole(fd, size): a regular file read whole into one bytes object, for the
// whole-file reads of files too large to be read twice over in memory.
#pragma once

#include <Python.h>

namespace uring::dispatch {

PyObject* read_whole(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace uring::dispatch
