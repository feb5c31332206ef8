"""The Python-visible surface of `_uring`: module attributes, the Ring class and its tables."""

import gc
import importlib.util
import inspect
import types
import weakref

import pytest

import _uring
from _uring import Ring

MODULE_DOC = "Native async backend for palvek (io_uring on Linux, IOCP on Windows)."

# name, text signature, docstring (None where the method has no docstring text)
METHODS = [
    ("submit", "($self)",
     "Flush all queued submissions to the kernel in one `io_uring_enter`.\n"
     "Called once per event-loop tick by the driver after a batch of pushes."),
    ("drain_eventfd", "($self)",
     "Clear the eventfd counter. Reads until EAGAIN so the level-triggered\n"
     "reader does not spin."),
    ("submit_read", "($self, fd, offset, len)", None),
    ("submit_write", "($self, fd, offset, data)", None),
    ("submit_writev", "($self, fd, offset, bufs)",
     "Vectored write: one submission, one iovec per buffer \u2014 no join copy.\n"
     "Zero-copy like `submit_write`: the kernel reads each `bytes` object's\n"
     "own buffer, all held alive in `pending` until completion."),
    ("submit_cancel", "($self, user_data)",
     "Ask the kernel to abort the in-flight op submitted with `user_data`.\n"
     "Fire-and-forget: the target's own completion still arrives (with\n"
     "-ECANCELED or its real result); this op's completion reports whether\n"
     "the cancellation found anything, which the driver ignores."),
    ("submit_ftruncate", "($self, fd, len)",
     "ftruncate(2) as an io_uring op (kernel 6.9+). On older kernels the\n"
     "completion carries -EINVAL/-EOPNOTSUPP and the backend falls back to\n"
     "the executor."),
    ("submit_fsync", "($self, fd, datasync=False)", None),
    ("submit_open", "($self, path, flags, mode)", None),
    ("submit_close", "($self, fd)", None),
    ("submit_open_read", "($self, path, flags, mode, len, slot)",
     "Open `path` into `slot` and read `len` bytes from offset 0, linked.\n"
     "Returns `(open_id, read_id)`."),
    ("submit_open_write", "($self, path, flags, mode, data, slot)",
     "Open `path` into `slot` and write `data` at offset 0, linked (zero-copy\n"
     "from the caller's `bytes`). Returns `(open_id, write_id)`."),
    ("submit_read_fixed", "($self, slot, offset, len)",
     "Read from the direct descriptor in `slot` (continuation reads for files\n"
     "larger than the chain's first read)."),
    ("submit_write_fixed", "($self, slot, offset, data)",
     "Write to the direct descriptor in `slot` (continuation writes after a\n"
     "short chained write)."),
    ("submit_close_fixed", "($self, slot)",
     "Close the direct descriptor in `slot`, freeing it for reuse."),
    ("submit_statx", "($self, path, follow=True)",
     "statx on a path. `follow` controls symlink resolution."),
    ("submit_fstatx", "($self, fd)",
     "statx on an already-open fd (AT_EMPTY_PATH). Used to size read-all in a\n"
     "single extra round-trip."),
    ("submit_mkdir", "($self, path, mode=511)", None),
    ("submit_unlink", "($self, path, remove_dir=False)",
     "unlink (file) or rmdir (when `remove_dir` is true)."),
    ("submit_rename", "($self, src, dst)", None),
    ("submit_symlink", "($self, target, linkpath)", None),
    ("submit_link", "($self, src, dst)", None),
    ("reap", "($self)",
     "Drain all available completions. Returns a list of\n"
     "`(user_data, result, payload)`. `result` is the raw kernel return value\n"
     "(negative is `-errno`). `payload` is bytes for reads, a statx tuple for\n"
     "statx, otherwise `None`."),
]

PROPERTIES = [
    ("eventfd", "The eventfd to hand to `loop.add_reader`."),
    ("fixed_slots",
     "Number of direct-descriptor slots available for linked chains (0 when\n"
     "the kernel lacks sparse fixed-file registration)."),
    ("inflight", "Number of submissions still awaiting completion."),
]

Py_TPFLAGS_IMMUTABLETYPE = 1 << 8
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


def test_module_attributes():
    assert _uring.__all__ == ["Ring", "__doc__"]
    assert _uring.__doc__ == MODULE_DOC
    assert _uring.Ring is Ring
    public = {name for name in vars(_uring) if not name.startswith("__")}
    assert public == {"Ring"}


def test_second_module_execution_reuses_the_class():
    spec = importlib.util.find_spec("_uring")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _uring
    assert again.Ring is Ring
    assert again.__all__ == ["Ring", "__doc__"]
    assert again.__doc__ == MODULE_DOC


def test_class_identity_and_flags():
    assert Ring.__name__ == "Ring"
    assert Ring.__qualname__ == "Ring"
    assert Ring.__module__ == "builtins"
    assert Ring.__bases__ == (object,)
    assert Ring.__flags__ & (Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE) == 0
    assert Ring.__text_signature__ == "(entries=256)"
    assert str(inspect.signature(Ring)) == "(entries=256)"
    assert not Ring.__doc__


def test_class_is_not_frozen():
    Ring.extra_attribute = 1
    try:
        assert Ring.extra_attribute == 1
    finally:
        del Ring.extra_attribute


def test_instances_are_not_gc_tracked(ring):
    assert not gc.is_tracked(ring)


def test_subclassing_is_refused():
    with pytest.raises(TypeError):
        type("Sub", (Ring,), {})


def test_instances_refuse_weakrefs_and_new_attributes(ring):
    with pytest.raises(TypeError):
        weakref.ref(ring)
    with pytest.raises(AttributeError):
        ring.anything = 1
    assert not hasattr(ring, "__dict__")


def test_method_and_property_tables_in_order():
    names = [name for name in vars(Ring) if not name.startswith("__")]
    assert names == [m[0] for m in METHODS] + [p[0] for p in PROPERTIES]


@pytest.mark.parametrize("name, signature, doc", METHODS, ids=[m[0] for m in METHODS])
def test_method_signature_and_docstring(ring, name, signature, doc):
    method = vars(Ring)[name]
    assert isinstance(method, types.MethodDescriptorType)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc
    bound_signature = signature.replace("$self, ", "").replace("$self", "")
    assert str(inspect.signature(getattr(ring, name))) == bound_signature


@pytest.mark.parametrize("name, doc", PROPERTIES, ids=[p[0] for p in PROPERTIES])
def test_property_is_read_only_int(ring, name, doc):
    prop = vars(Ring)[name]
    assert isinstance(prop, types.GetSetDescriptorType)
    assert prop.__doc__ == doc
    assert type(getattr(ring, name)) is int
    with pytest.raises(AttributeError):
        setattr(ring, name, 5)
    with pytest.raises(AttributeError):
        delattr(ring, name)
