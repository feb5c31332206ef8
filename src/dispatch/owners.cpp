// Owners: the map from user_data to who waits for that operation's completion (a Slot, a
// Wait or a Future), kept natively so that filing an entry and finding its completion's
// owner make no int. Open addressing with linear probing and backward-shift removal, as
// the ring's pending table: the steady state (one insert and one removal per operation)
// never allocates. user_data are issued in sequence, so a multiplicative hash spreads
// them well. The driver's slower paths use it as a small mapping of ints.
#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dispatch/dispatch_types.h"
#include "python/once_object.h"

namespace uring::dispatch {

// Implements a Python mapping type over one flat array of key and value pairs, with native
// functions beside it. Both sides meet in owners_set, owners_get and owners_pop: the Python
// methods turn their key into a 64-bit number with python_key, then call these. Probing, doubling
// and removal keep one rule between them: no free entry lies between an entry's home and the place
// where it sits. The map owns one reference to each value it holds, and the type takes part in
// garbage collection because those values may lead back to the map.
struct OwnersObject {
  PyObject_HEAD
  OwnerEntry* entries;  // mask + 1 of them; a null value marks a free entry
  // The capacity is a power of two (64, then doubled), so `& mask` wraps an index round the table:
  // with 64 entries, (63 + 1) & 63 is 0.
  std::size_t mask;
  // Entries in use. owners_set keeps it to half the capacity at most, so a probe is bound to meet
  // a free entry, which is what ends the loop in find.
  std::size_t size;
};

namespace {

constexpr std::size_t initial_capacity = 64;

OwnersObject* as_owners(PyObject* self) { return reinterpret_cast<OwnersObject*>(self); }

// Takes the bits from 32 up of the product, as many as the mask keeps. In a table of 64, keys 0, 1
// and 2 have their homes at 0, 57 and 50. The result depends on the mask, so it is stale once the
// table changes size.
std::size_t home_of(const OwnersObject* owners, std::uint64_t key) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & owners->mask;
}

// Zeroed memory makes each entry free, since a null value is the mark. No exception is set on
// failure: grow and new_owners raise MemoryError themselves, while owners_clear_all falls back to
// another way.
OwnerEntry* allocate_entries(std::size_t count) {
  return static_cast<OwnerEntry*>(PyMem_Calloc(count, sizeof(OwnerEntry)));
}

// Doubles the table and files each entry anew. If the allocation fails, the old table is still in
// place and whole, and -1 is returned with MemoryError set.
int grow(OwnersObject* owners) {
  const std::size_t old_capacity = owners->mask + 1;
  OwnerEntry* fresh = allocate_entries(old_capacity * 2);
  if (fresh == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  OwnerEntry* old = owners->entries;
  owners->entries = fresh;
  owners->mask = old_capacity * 2 - 1;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old[i].value == nullptr) continue;
    // The new mask must be stored by now, as home_of reads it. Keys in the old table are distinct,
    // so the probe looks for a free entry and compares none.
    std::size_t j = home_of(owners, old[i].key);
    while (fresh[j].value != nullptr) j = (j + 1) & owners->mask;
    fresh[j] = old[i];
  }
  // The references moved with the entries, so only the array is freed and no count changes.
  PyMem_Free(old);
  return 0;
}

// Stops at the first free entry: by the rule on gaps, the key cannot lie beyond it. Gives the
// index, or owners_absent.
std::size_t find(const OwnersObject* owners, std::uint64_t key) {
  std::size_t i = home_of(owners, key);
  while (owners->entries[i].value != nullptr) {
    if (owners->entries[i].key == key) return i;
    i = (i + 1) & owners->mask;
  }
  return owners_absent;
}

// Takes the value out of entry `i` (a new reference for the caller) and closes the gap.
PyObject* take_at(OwnersObject* owners, std::size_t i) {
  OwnerEntry* entries = owners->entries;
  // The map's own reference passes to the caller, so nothing is released here and no outside code
  // runs while the gap is open.
  PyObject* value = entries[i].value;
  entries[i].value = nullptr;
  --owners->size;
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & owners->mask; entries[j].value != nullptr;
       j = (j + 1) & owners->mask) {
    // With the hole at 10, an entry at 11 whose home is 10 gives 1 < 1, so it moves; one whose
    // home is 11 gives 0 < 1 and stays, since a move would put it before its home, where find
    // would miss it. Unsigned subtraction under the mask keeps this right when the run wraps past
    // the end.
    const std::size_t want = home_of(owners, entries[j].key);
    // Movable when its home is not in the cyclic interval (hole, j].
    if (((j - want) & owners->mask) < ((j - hole) & owners->mask)) continue;
    entries[hole] = entries[j];
    entries[j].value = nullptr;
    hole = j;
  }
  return value;
}

// Every value out of the map, which is left empty; the caller releases them.
PyObject* values_list(OwnersObject* owners, bool with_keys) {
  // The entries stay in the map; the list gets references of its own. owners_take_all does the
  // emptying as a separate step.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(owners->size));
  if (list == nullptr) return nullptr;
  Py_ssize_t n = 0;
  // The bound on `n` ends the scan as soon as the list is full and keeps PyList_SET_ITEM, which
  // checks nothing, inside it.
  for (std::size_t i = 0; i <= owners->mask && n < PyList_GET_SIZE(list); ++i) {
    const OwnerEntry& entry = owners->entries[i];
    if (entry.value == nullptr) continue;
    PyObject* item;
    if (with_keys) {
      PyObject* key = PyLong_FromUnsignedLongLong(entry.key);
      // PyTuple_Pack takes its own references, so the key made here is released whether or not the
      // tuple was made.
      item = key == nullptr ? nullptr : PyTuple_Pack(2, key, entry.value);
      Py_XDECREF(key);
    } else {
      item = Py_NewRef(entry.value);
    }
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, n++, item);
  }
  return list;
}

// A key from Python: an int the map can hold, or false (with no exception for an int
// out of range, which is simply not there).
bool python_key(PyObject* key, std::uint64_t& out, bool& present) {
  if (!PyLong_Check(key)) {
    PyErr_Format(PyExc_TypeError, "owners are filed under ints, not %T", key);
    return false;
  }
  out = PyLong_AsUnsignedLongLong(key);
  present = true;
  // 2**64 - 1 is a valid key and converts to the same number that reports an error, so only a
  // pending exception tells them apart. Negative ints and those of 2**64 or more raise
  // OverflowError, which becomes `present` = false.
  if (out == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    present = false;
  }
  return true;
}

Py_ssize_t owners_length(PyObject* self) {
  return static_cast<Py_ssize_t>(as_owners(self)->size);
}

PyObject* owners_subscript(PyObject* self, PyObject* key) {
  std::uint64_t native = 0;
  bool present = false;
  if (!python_key(key, native, present)) return nullptr;
  PyObject* found = present ? owners_get(as_owners(self), native) : nullptr;
  if (found == nullptr) {
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  // owners_get lends the map's reference; Python needs one of its own.
  return Py_NewRef(found);
}

int owners_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  std::uint64_t native = 0;
  bool present = false;
  if (!python_key(key, native, present)) return -1;
  // An int out of range reads as a missing key when deleting, but cannot be stored, hence the two
  // exceptions.
  if (!present) {
    if (value == nullptr) {
      PyErr_SetObject(PyExc_KeyError, key);
    } else {
      PyErr_SetString(PyExc_OverflowError, "a user_data is a 64-bit unsigned int");
    }
    return -1;
  }
  if (value != nullptr) return owners_set(as_owners(self), native, value);
  PyObject* gone = owners_pop(as_owners(self), native);
  if (gone == nullptr) {
    PyErr_SetObject(PyExc_KeyError, key);
    return -1;
  }
  // Released after take_at has closed the gap, so a finalizer that uses the map finds it
  // consistent.
  Py_DECREF(gone);
  return 0;
}

int owners_contains(PyObject* self, PyObject* key) {
  std::uint64_t native = 0;
  bool present = false;
  // `in` answers false for a key that is no int, where subscripting raises TypeError.
  if (!PyLong_Check(key)) return 0;
  if (!python_key(key, native, present)) return -1;
  return present && owners_get(as_owners(self), native) != nullptr;
}

PyObject* owners_get_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "get(user_data, default=None)");
    return nullptr;
  }
  std::uint64_t native = 0;
  bool present = false;
  if (!python_key(args[0], native, present)) return nullptr;
  PyObject* found = present ? owners_get(as_owners(self), native) : nullptr;
  if (found == nullptr) found = nargs == 2 ? args[1] : Py_None;
  return Py_NewRef(found);
}

PyObject* owners_pop_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "pop(user_data[, default])");
    return nullptr;
  }
  std::uint64_t native = 0;
  bool present = false;
  if (!python_key(args[0], native, present)) return nullptr;
  PyObject* found = present ? owners_pop(as_owners(self), native) : nullptr;
  // owners_pop already handed over the reference, so it is returned as it is; the default is
  // borrowed from the caller and needs a new one.
  if (found != nullptr) return found;
  if (nargs == 2) return Py_NewRef(args[1]);
  PyErr_SetObject(PyExc_KeyError, args[0]);
  return nullptr;
}

PyObject* owners_values(PyObject* self, PyObject*) { return values_list(as_owners(self), false); }
PyObject* owners_items(PyObject* self, PyObject*) { return values_list(as_owners(self), true); }

PyObject* owners_take_all(PyObject* self, PyObject*) {
  // The list is made first: if that fails, the map keeps its owners. The list's references also
  // keep the values alive while the map drops its own.
  PyObject* values = values_list(as_owners(self), false);
  if (values != nullptr) owners_clear_all(as_owners(self));
  return values;
}

// `type` can be ignored because owners_spec does not allow subclasses, so it is the type
// new_owners uses.
PyObject* owners_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "Owners() takes no arguments");
    return nullptr;
  }
  (void)type;
  return reinterpret_cast<PyObject*>(new_owners());
}

int owners_traverse(PyObject* self, visitproc visit, void* arg) {
  OwnersObject* owners = as_owners(self);
  Py_VISIT(Py_TYPE(self));
  if (owners->entries == nullptr) return 0;
  for (std::size_t i = 0; i <= owners->mask; ++i) Py_VISIT(owners->entries[i].value);
  return 0;
}

int owners_tp_clear(PyObject* self) {
  owners_clear_all(as_owners(self));
  return 0;
}

// Untracked first, so that the collector does not meet the object half torn down. owners_clear_all
// leaves a table behind, which is freed here, and the type's reference goes last because tp_free
// is read from it.
void owners_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  owners_clear_all(as_owners(self));
  PyMem_Free(as_owners(self)->entries);
  type->tp_free(self);
  Py_DECREF(type);
}

// METH_FASTCALL functions have another signature than PyCFunction; the step through void (*)()
// keeps compilers from warning about the cast. The flag in the method table decides how they are
// called.
#define URING_FAST(function) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

PyMethodDef owners_methods[] = {
    {"get", URING_FAST(owners_get_method), METH_FASTCALL, "The owner of a user_data, or default."},
    {"pop", URING_FAST(owners_pop_method), METH_FASTCALL, "Remove and return an owner."},
    {"values", owners_values, METH_NOARGS, "A list of the owners."},
    {"items", owners_items, METH_NOARGS, "A list of (user_data, owner)."},
    {"take_all", owners_take_all, METH_NOARGS, "Empty the map; a list of what it held."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot owners_slots[] = {
    {Py_tp_doc, const_cast<char*>("Who waits for each operation in flight, by user_data.")},
    {Py_tp_new, reinterpret_cast<void*>(owners_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(owners_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(owners_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(owners_tp_clear)},
    {Py_mp_length, reinterpret_cast<void*>(owners_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(owners_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(owners_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(owners_contains)},
    {Py_tp_methods, owners_methods},
    {0, nullptr},
};

PyType_Spec owners_spec = {
    "palvek_uring._dispatch.Owners",
    sizeof(OwnersObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    owners_slots,
};

}  // namespace

PyTypeObject* owners_type() {
  static OnceObject type;
  return reinterpret_cast<PyTypeObject*>(type.get([] { return PyType_FromSpec(&owners_spec); }));
}

OwnersObject* new_owners() {
  PyTypeObject* type = owners_type();
  if (type == nullptr) return nullptr;
  // The memory past the object header is not initialised, so all three fields are set before
  // anything can release the object.
  OwnersObject* owners = PyObject_GC_New(OwnersObject, type);
  if (owners == nullptr) return nullptr;
  owners->entries = allocate_entries(initial_capacity);
  owners->mask = initial_capacity - 1;
  owners->size = 0;
  // owners_dealloc accepts a null table: owners_clear_all returns at once and PyMem_Free ignores
  // null.
  if (owners->entries == nullptr) {
    owners->mask = 0;
    Py_DECREF(owners);
    PyErr_NoMemory();
    return nullptr;
  }
  // Tracked only when complete, as the collector may traverse it from here on.
  PyObject_GC_Track(owners);
  return owners;
}

int owners_set(OwnersObject* owners, std::uint64_t key, PyObject* value) {
  std::size_t i = find(owners, key);
  if (i != owners_absent) {
    // Replacing leaves the size alone and never grows the table. The new value is in place before
    // the old one is released, since that release may run code that reads the map.
    Py_SETREF(owners->entries[i].value, Py_NewRef(value));
    return 0;
  }
  // At most half full, so probe runs stay short.
  if ((owners->size + 1) * 2 > owners->mask + 1 && grow(owners) < 0) return -1;
  // Worked out again because grow may have changed the mask. The 33rd entry in a table of 64 gives
  // 66 > 64 and doubles it to 128.
  i = home_of(owners, key);
  while (owners->entries[i].value != nullptr) i = (i + 1) & owners->mask;
  owners->entries[i] = {key, Py_NewRef(value)};
  ++owners->size;
  return 0;
}

// The reference is borrowed from the map: a caller that keeps it, or runs code that may remove the
// entry, takes its own first.
PyObject* owners_get(OwnersObject* owners, std::uint64_t key) {
  if (owners->size == 0) return nullptr;
  const std::size_t i = find(owners, key);
  return i == owners_absent ? nullptr : owners->entries[i].value;
}

// Unlike owners_get, gives the caller a reference to release; null means absent, with no exception
// set.
PyObject* owners_pop(OwnersObject* owners, std::uint64_t key) {
  if (owners->size == 0) return nullptr;
  const std::size_t i = find(owners, key);
  return i == owners_absent ? nullptr : take_at(owners, i);
}

std::size_t owners_size(const OwnersObject* owners) { return owners->size; }

void owners_clear_all(OwnersObject* owners) {
  if (owners->entries == nullptr || owners->size == 0) return;
  // Taken out first: releasing a value may run code that files another owner.
  const std::size_t capacity = owners->mask + 1;
  OwnerEntry* old = owners->entries;
  OwnerEntry* fresh = allocate_entries(initial_capacity);
  if (fresh == nullptr) {
    // No room for a fresh table: release the values in place, one by one.
    for (std::size_t i = 0; i <= owners->mask; ++i) {
      if (owners->entries[i].value == nullptr) continue;
      PyObject* value = take_at(owners, i);
      Py_DECREF(value);
      i = static_cast<std::size_t>(-1);  // the shift may have moved any entry
      // Values filed by a finalizer during this loop are released as well, as the scan starts
      // again from 0 after each removal.
      if (owners->size == 0) break;
    }
    return;
  }
  // The map is empty and usable before the first release below, and a table that had grown is back
  // to 64 entries.
  owners->entries = fresh;
  owners->mask = initial_capacity - 1;
  owners->size = 0;
  for (std::size_t i = 0; i < capacity; ++i) Py_XDECREF(old[i].value);
  PyMem_Free(old);
}

}  // namespace uring::dispatch
