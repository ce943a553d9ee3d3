"""Device-tree helpers (stand-in: nothing here yet)."""
