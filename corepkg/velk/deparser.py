"""Parsing of package requirements (stand-in: nothing here yet)."""
