"""The core package's runtime patches (long paths and the like on Windows).
The stand-in's patches change nothing in the runtime; it counts and records
each application."""

from velk._calllog import record

applied = 0


def patch_all(*flags):
    global applied
    applied += 1
    record("velk.util.monkey.patch_all", *flags)
