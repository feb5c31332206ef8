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
