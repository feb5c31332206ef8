"""The latency device: bench/latency_fs.cpp mounted for the length of a `with` block,
and the content it serves, so that every read from it can be checked.

FUSE offers no asynchronous buffered reads: a read that misses the page cache there
cannot be started and left to finish, so io_uring hands it to one of its kernel workers
(io-wq), which waits for it, as a thread pool's thread would.
"""

import os
import random
import select
import struct
import subprocess
import time
import zlib

BLOCK = 4096
HEADER = 16
FILES_PER_DIR = 1000


def patterns():
    """The 256 patterns of 4 KiB whose tails the device's blocks carry."""
    rng = random.Random(0xFA57)
    return [rng.randbytes(BLOCK) for _ in range(256)]


class Group:
    def __init__(self, index, name, count, size, root):
        self.index, self.name, self.count, self.size = index, name, count, size
        self.paths = [os.path.join(root, name, f"{i // FILES_PER_DIR:03d}", f"f{i:05d}")
                      for i in range(count)]


class LatencyDevice:
    """Mounts the device at `mountpoint` with `groups` ((name, count, size), ...),
    answering every data read after `delay_us` microseconds."""

    def __init__(self, program, mountpoint, delay_us, groups):
        self.program = program
        self.mountpoint = mountpoint
        self.delay_us = delay_us
        self.layout = groups
        self.groups = {name: Group(k, name, count, size, mountpoint)
                       for k, (name, count, size) in enumerate(groups)}
        self._patterns = patterns()
        self._patterns_file = mountpoint.rstrip("/") + ".patterns"
        self._proc = None

    @property
    def command(self):
        listing = ",".join(f"{n}:{c}:{s}" for n, c, s in self.layout)
        return [self.program, self.mountpoint, "--delay-us", str(self.delay_us),
                "--patterns", self._patterns_file, "--groups", listing]

    def __enter__(self):
        os.makedirs(self.mountpoint, exist_ok=True)
        unmount(self.mountpoint)  # one a killed run left behind
        with open(self._patterns_file, "wb") as f:
            f.write(b"".join(self._patterns))
        self._proc = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL)
        try:
            ready, _, _ = select.select([self._proc.stdout], [], [], 20)
            line = self._proc.stdout.readline() if ready else b""
            if line.strip() != b"ready" or not os.path.ismount(self.mountpoint):
                raise OSError(f"the latency device did not mount on {self.mountpoint}: "
                              f"{self._stop() or 'no message'}")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _stop(self):
        """Ends the device and returns what it wrote to stderr."""
        if self._proc is None:
            return ""
        self._proc.terminate()
        try:
            _, err = self._proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            _, err = self._proc.communicate()
        self._proc = None
        return err.decode(errors="replace").strip()

    def __exit__(self, *exc):
        self._stop()
        unmount(self.mountpoint)
        for path in (self._patterns_file,):
            try:
                os.unlink(path)
            except OSError:
                pass
        try:
            os.rmdir(self.mountpoint)
        except OSError:
            pass
        return False

    def set_readahead_like(self, path):
        """Gives the device the readahead of the disk that holds `path` (a FUSE mount
        starts with 128 KiB, which would make sequential reads a test of readahead
        rather than of latency); returns it in KiB."""
        kib = disk_readahead_kb(path)
        st = os.stat(self.mountpoint)
        with open(f"/sys/class/bdi/{os.major(st.st_dev)}:{os.minor(st.st_dev)}/read_ahead_kb", "w") as f:
            f.write(f"{kib}\n")
        return kib

    # -- what it serves ------------------------------------------------------------------

    def read_range(self, group, i, offset, length):
        """Bytes [offset, offset + length) of file `i` of `group`."""
        g = self.groups[group]
        end = min(offset + length, g.size)
        first, last = offset // BLOCK, (end + BLOCK - 1) // BLOCK
        pats = self._patterns
        data = b"".join(struct.pack("<IIQ", g.index, i, b) + pats[(7919 * g.index + 31 * i + b) & 0xFF][HEADER:]
                        for b in range(first, last))
        start = offset - first * BLOCK
        return data[start:start + (end - offset)]

    def crc(self, group, i):
        g = self.groups[group]
        crc = 0
        step = 16 * 1024 * 1024
        for offset in range(0, g.size, step):
            crc = zlib.crc32(self.read_range(group, i, offset, min(step, g.size - offset)), crc)
        return crc


def disk_readahead_kb(path, default=128):
    """read_ahead_kb of the block device (or its disk, for a partition) under `path`."""
    st = os.stat(path)
    base = f"/sys/dev/block/{os.major(st.st_dev)}:{os.minor(st.st_dev)}"
    for candidate in (f"{base}/queue/read_ahead_kb", f"{base}/../queue/read_ahead_kb"):
        try:
            with open(candidate) as f:
                return int(f.read())
        except (OSError, ValueError):
            continue
    return default


def unmount(path):
    """Unmounts `path` if something is mounted there; lazily, so that a busy mount goes
    as soon as its last user does."""
    if not os.path.ismount(path):
        return
    for command in (["fusermount3", "-u", "-z", path], ["umount", "-l", path]):
        try:
            subprocess.run(command, capture_output=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if not os.path.ismount(path):
            return
    deadline = time.monotonic() + 5
    while os.path.ismount(path) and time.monotonic() < deadline:
        time.sleep(0.05)
