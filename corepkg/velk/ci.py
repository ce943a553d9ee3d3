"""Continuous-integration helpers (stand-in: nothing here yet)."""
