"""Validation of manifests and options (stand-in: nothing here yet)."""
