// The link to `_uring`'s ring seam. The table is looked up in the shared object the
// interpreter loaded for `_uring` (its file, opened with RTLD_NOLOAD, which only names an
// object already loaded; for a type, the object holding its code, found by dladdr): the
// very module Python imported, never another copy found on a search path. A table of another version, size or fingerprint, or one
// whose ring type is not the Ring given, means the two modules were not built together,
// and the import is refused rather than trusted.
#include "dispatch/seam_link.h"

#include <dlfcn.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>

namespace uring::dispatch {
namespace {

// Process-wide, as the module's types are: every interpreter loads the same objects.
std::atomic<const seam::Table*> linked{nullptr};

PyObject* refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyObject* message = PyUnicode_FromFormatV(format, args);
  va_end(args);
  if (message == nullptr) return nullptr;
  PyErr_SetImportError(message, nullptr, nullptr);
  Py_DECREF(message);
  return nullptr;
}

}  // namespace

namespace {

// The checked table of the loaded shared object `file`, which must serve `ring_type`
// when one is given; null with ImportError.
const seam::Table* table_of(const char* file, PyObject* ring_type) {
  // Kept open for the life of the process, as the interpreter keeps the module: it pins
  // the table's memory.
  void* object = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  void* symbol = object == nullptr ? nullptr : dlsym(object, URING_RING_SEAM_SYMBOL);
  if (symbol == nullptr) {
    if (object != nullptr) dlclose(object);
    refuse("palvek_uring._dispatch: %s exports no ring seam %s: it is not the _uring this "
           "module was built with",
           file, URING_RING_SEAM_SYMBOL);
    return nullptr;
  }
  const seam::Table* table = reinterpret_cast<seam::TableGetter>(symbol)();
  if (table == nullptr || table->version != seam::version || table->size != sizeof(seam::Table) ||
      table->fingerprint != seam::fingerprint) {
    refuse("palvek_uring._dispatch was built for another _uring: its ring seam is version %u, "
           "%u bytes, fingerprint %016" PRIx64 "; %s has version %u, %u bytes, fingerprint "
           "%016" PRIx64 ". Build both modules from one tree for one interpreter.",
           seam::version, static_cast<unsigned>(sizeof(seam::Table)), seam::fingerprint, file,
           table == nullptr ? 0u : table->version, table == nullptr ? 0u : table->size,
           table == nullptr ? 0 : table->fingerprint);
    dlclose(object);
    return nullptr;
  }
  PyObject* served = reinterpret_cast<PyObject*>(table->ring_type());
  if (served == nullptr || (ring_type != nullptr && served != ring_type)) {
    dlclose(object);
    if (served == nullptr) return nullptr;  // its exception says why
    refuse("palvek_uring._dispatch: the ring seam of %s serves %R, not %R", file, served,
           ring_type);
    return nullptr;
  }
  return table;
}

}  // namespace

const seam::Table* find_ring_seam(PyObject* ring_type) {
  if (!PyType_Check(ring_type)) {
    refuse("palvek_uring._dispatch: a Ring type is wanted, not %R", ring_type);
    return nullptr;
  }
  void* code = PyType_GetSlot(reinterpret_cast<PyTypeObject*>(ring_type), Py_tp_new);
  Dl_info where{};
  if (code == nullptr || dladdr(code, &where) == 0 || where.dli_fname == nullptr) {
    refuse("palvek_uring._dispatch: no shared object holds the code of %R", ring_type);
    return nullptr;
  }
  return table_of(where.dli_fname, ring_type);
}

int link_ring_seam() {
  if (linked.load(std::memory_order_acquire) != nullptr) return 0;
  PyObject* module = PyImport_ImportModule("_uring");
  if (module == nullptr) return -1;
  // The module's file is the object the interpreter loaded for `_uring`; its table
  // names the Ring type it serves. (`_uring.Ring` itself may have been replaced, to
  // stand for a kernel that refuses rings: its instances are then no exact Ring and
  // are driven through their methods.)
  PyObject* file = PyModule_GetFilenameObject(module);
  Py_DECREF(module);
  if (file == nullptr) {
    PyErr_Clear();
    refuse("palvek_uring._dispatch: _uring is not loaded from a shared object");
    return -1;
  }
  const char* path = PyUnicode_AsUTF8(file);
  const seam::Table* table = path == nullptr ? nullptr : table_of(path, nullptr);
  Py_DECREF(file);
  if (table == nullptr) return -1;
  // Release: pairs with the acquire of ring_seam() on other threads.
  linked.store(table, std::memory_order_release);
  return 0;
}

const seam::Table& ring_seam() { return *linked.load(std::memory_order_acquire); }

}  // namespace uring::dispatch
