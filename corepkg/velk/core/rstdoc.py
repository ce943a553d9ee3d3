"""reStructuredText documentation (stand-in: nothing here yet)."""
