"""The mode strings of `open()`: what the built-in accepts, and the open flags
and raw mode each one stands for."""

from __future__ import annotations

import functools
import os

__all__ = ["_Mode", "_parse_mode"]


class _Mode:
    """A mode string of the built-in `open()`, checked as it checks it."""

    __slots__ = ("appending", "binary", "creating", "flags", "raw_mode", "readable", "writable")

    def __init__(self, mode: str) -> None:
        if not isinstance(mode, str):
            raise TypeError(f"invalid mode: {mode!r}")
        chars = set(mode)
        if chars - set("axrwb+t") or len(mode) > len(chars):
            raise ValueError(f"invalid mode: {mode!r}")
        creating, reading = "x" in chars, "r" in chars
        writing, appending = "w" in chars, "a" in chars
        updating = "+" in chars
        if "t" in chars and "b" in chars:
            raise ValueError("can't have text and binary mode at once")
        # In the built-in's words, which differ in case as well.
        if creating + reading + writing + appending > 1:
            raise ValueError("must have exactly one of create/read/write/append mode")
        if not (creating or reading or writing or appending):
            raise ValueError(
                "Must have exactly one of create/read/write/append mode and at most one plus"
            )
        self.binary = "b" in chars
        self.creating = creating
        self.appending = appending
        self.readable = reading or updating
        self.writable = not reading or updating
        if creating:
            flags, raw = os.O_EXCL | os.O_CREAT, "xb"
        elif reading:
            flags, raw = 0, "rb"
        elif writing:
            flags, raw = os.O_CREAT | os.O_TRUNC, "wb"
        else:
            flags, raw = os.O_APPEND | os.O_CREAT, "ab"
        if updating:
            flags |= os.O_RDWR
            raw = "rb+" if writing else raw + "+"
        elif self.writable:
            flags |= os.O_WRONLY
        self.flags = flags | os.O_CLOEXEC
        self.raw_mode = raw


# Programs open files with a handful of mode strings, over and over.
_parse_mode = functools.lru_cache(maxsize=64)(_Mode)
