"""The process's open descriptors, for tests that show nothing was left open."""

import os


def fd_links():
    """{descriptor: link target} of this process's open descriptors."""
    links = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            links[int(name)] = os.readlink(f"/proc/self/fd/{name}")
        except FileNotFoundError:  # the listing's own descriptor, closed by now
            pass
    return links


def io_uring_fds():
    """This process's io_uring descriptors."""
    return {fd for fd, link in fd_links().items() if link == "anon_inode:[io_uring]"}
