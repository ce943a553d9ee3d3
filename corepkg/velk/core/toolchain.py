"""Toolchains (stand-in: nothing here yet)."""
