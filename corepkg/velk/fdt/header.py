"""Device-tree headers (stand-in: nothing here yet)."""
