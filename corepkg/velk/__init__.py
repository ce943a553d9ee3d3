"""Stand-in for the platform's core package ``velk``.

The build side calls into the core package for utilities, package managers,
archives and exceptions. The real package belongs to the platform; this one
offers the same module paths and names with small, real behaviour so that
every build and test of this repository runs on its own.
"""
