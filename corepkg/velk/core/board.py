"""Boards (stand-in: nothing here yet)."""
