"""The benchmark's data set: generated in a scratch directory, read back warm from the
page cache, removed afterwards.

Everything a variant reads can be checked against what was written: whole files by
the CRC-32 recorded when they were written, blocks of the large file by a formula
(`block_content`), written files by `write_content`.
"""

import os
import random
import shutil
import struct
import tempfile
import zlib
from dataclasses import dataclass, field

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB

BLOCK = 4 * KIB
# Small files live in directories of this many, as trees of real programs do.
FILES_PER_DIR = 1000


@dataclass
class FileSet:
    """`count` files of `size` bytes each, with the CRC-32 of each one's content."""

    size: int
    paths: list = field(default_factory=list)
    crcs: list = field(default_factory=list)
    list_file: str = ""  # the paths, one a line, for the native program

    @property
    def total_bytes(self):
        return self.size * len(self.paths)


@dataclass
class DataSet:
    root: str
    small: FileSet  # 4 KiB files (W1, W5 statx)
    medium: FileSet  # 64 KiB files (W1)
    big_path: str  # the large file of W2 and W3
    big_size: int
    dirs_root: str  # where W5 makes, renames and removes directories
    write_root: str  # where W6 writes its files
    write_paths: list
    write_list_file: str
    write_data: list  # the content of every written file, by index
    text_path: str = ""  # the text file of W8's line iteration
    text_size: int = 0
    text_crc: int = 0  # of its UTF-8 bytes
    chunk_path: str = ""  # the binary file of W8's chunked reads
    chunk_size: int = 0
    chunk_crc: int = 0
    large: list = field(default_factory=list)  # FileSets of large files (W9)
    big_bytes: object = None  # (offset, length) -> the large file's bytes there

    def __post_init__(self):
        if self.big_bytes is None:
            self.big_bytes = big_range

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


# -- the large file: 4 KiB blocks whose content follows from their index -----------------

def _block_patterns():
    rng = random.Random(0x5EED)
    return [rng.randbytes(BLOCK - 8) for _ in range(256)]


_PATTERNS = None


def block_content(index):
    """The 4 KiB block number `index` of the large file."""
    global _PATTERNS
    if _PATTERNS is None:
        _PATTERNS = _block_patterns()
    return struct.pack("<Q", index) + _PATTERNS[index & 0xFF]


def big_range(offset, length):
    """The bytes of the large file in [offset, offset + length), block-aligned."""
    assert offset % BLOCK == 0 and length % BLOCK == 0
    first = offset // BLOCK
    return b"".join(block_content(b) for b in range(first, first + length // BLOCK))


def _write_big(path, size):
    with open(path, "wb") as f:
        step = MIB // BLOCK
        for first in range(0, size // BLOCK, step):
            f.write(b"".join(block_content(b) for b in range(first, first + step)))


# -- written files: index, then a formula the native program shares --------------------

def _write_patterns(size):
    base = bytes((13 * j) & 0xFF for j in range(8, size))
    patterns = []
    for k in range(256):
        shift = (7 * k) & 0xFF
        table = bytes((b + shift) & 0xFF for b in range(256))
        patterns.append(base.translate(table))
    return patterns


def write_contents(count, size):
    """File i: i as 8 little-endian bytes, then byte j = (7 i + 13 j) mod 256."""
    patterns = _write_patterns(size)
    return [struct.pack("<Q", i) + patterns[i & 0xFF] for i in range(count)]


# -- generation ---------------------------------------------------------------------------

def _make_files(root, name, count, size):
    fs = FileSet(size=size)
    top = os.path.join(root, name)
    for i in range(count):
        directory = os.path.join(top, f"{i // FILES_PER_DIR:03d}")
        if i % FILES_PER_DIR == 0:
            os.makedirs(directory)
        path = os.path.join(directory, f"f{i:05d}")
        data = os.urandom(size)
        with open(path, "wb") as f:
            f.write(data)
        fs.paths.append(path)
        fs.crcs.append(zlib.crc32(data))
    fs.list_file = os.path.join(root, f"{name}.list")
    with open(fs.list_file, "w") as f:
        f.write("".join(p + "\n" for p in fs.paths))
    return fs


def _write_text(path, size):
    """Lines of 1 to 199 characters of words, some of them not ASCII, to about `size`
    bytes of UTF-8; returns the CRC-32 of what was written."""
    rng = random.Random(0x7E47)
    words = [w.encode() for w in ("the", "ring", "page", "cache", "déjà", "vu", "file", "read",
                                  "kernel", "naïve", "zero", "copy", "queue", "€", "line")]
    lines = []
    for _ in range(4096):
        length = rng.randrange(1, 200)
        line = b""
        while len(line) < length:
            line += rng.choice(words) + b" "
        lines.append(line[:length].decode("utf-8", "ignore").encode() + b"\n")
    block = b"".join(lines)
    crc = 0
    written = 0
    with open(path, "wb") as f:
        while written < size:
            f.write(block)
            crc = zlib.crc32(block, crc)
            written += len(block)
    return written, crc


def _write_random(path, size):
    crc = 0
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            chunk = os.urandom(MIB)
            f.write(chunk)
            crc = zlib.crc32(chunk, crc)
    return crc


def _make_large(root, k, count, size):
    """`count` files of `size` bytes; block b of file i is the large file's block
    (i + 1) * 2**32 + b, so that no two files share content."""
    fs = FileSet(size=size)
    top = os.path.join(root, f"large{k}")
    os.makedirs(top)
    step = MIB // BLOCK
    for i in range(count):
        path = os.path.join(top, f"f{i:05d}")
        base = (i + 1) << 32
        crc = 0
        with open(path, "wb") as f:
            for first in range(0, size // BLOCK, step):
                chunk = b"".join(block_content(base + b) for b in range(first, min(first + step, size // BLOCK)))
                f.write(chunk)
                crc = zlib.crc32(chunk, crc)
        fs.paths.append(path)
        fs.crcs.append(crc)
    fs.list_file = os.path.join(root, f"large{k}.list")
    with open(fs.list_file, "w") as f:
        f.write("".join(p + "\n" for p in fs.paths))
    return fs


def _warm(paths):
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            while f.read(MIB):
                pass


def create(*, small_files, medium_files, big_size, write_files, write_size, text_size=0,
           chunk_size=0, large=(), scratch=None):
    """Generate the data set (parts of size 0 are left out); its files are read once so
    that the page cache is warm, and written back first, so that a cold round can evict
    them (dirty pages stay in the cache)."""
    root = tempfile.mkdtemp(prefix="uring-bench-", dir=scratch)
    try:
        small = _make_files(root, "small", small_files, 4 * KIB)
        medium = _make_files(root, "medium", medium_files, 64 * KIB)
        big_path = os.path.join(root, "big")
        if big_size:
            _write_big(big_path, big_size)
        dirs_root = os.path.join(root, "dirs")
        os.mkdir(dirs_root)
        write_root = os.path.join(root, "written")
        os.mkdir(write_root)
        write_paths = [os.path.join(write_root, f"w{i:05d}") for i in range(write_files)]
        write_list_file = os.path.join(root, "written.list")
        with open(write_list_file, "w") as f:
            f.write("".join(p + "\n" for p in write_paths))
        text_path = os.path.join(root, "text.txt")
        text_size, text_crc = _write_text(text_path, text_size) if text_size else (0, 0)
        chunk_path = os.path.join(root, "chunks.bin")
        chunk_crc = _write_random(chunk_path, chunk_size) if chunk_size else 0
        large_sets = [_make_large(root, k, count, size) for k, (count, size) in enumerate(large)]
        os.sync()
        _warm(small.paths + medium.paths + ([big_path] if big_size else [])
              + ([text_path] if text_size else []) + ([chunk_path] if chunk_size else [])
              + [p for fs in large_sets for p in fs.paths])
        return DataSet(
            root=root, small=small, medium=medium, big_path=big_path, big_size=big_size,
            dirs_root=dirs_root, write_root=write_root, write_paths=write_paths,
            write_list_file=write_list_file,
            write_data=write_contents(write_files, write_size),
            text_path=text_path, text_size=text_size, text_crc=text_crc,
            chunk_path=chunk_path, chunk_size=chunk_size, chunk_crc=chunk_crc,
            large=large_sets,
        )
    except BaseException:
        shutil.rmtree(root, ignore_errors=True)
        raise
