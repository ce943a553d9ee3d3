"""Maintenance tasks of the client (stand-in: nothing here yet)."""
