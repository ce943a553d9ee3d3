"""Flattened device trees (stand-in: nothing here yet)."""
