"""Device-tree items (stand-in: nothing here yet)."""
