"""Build sessions of the platform (stand-in: nothing here yet)."""
