"""Applications (stand-in: nothing here yet)."""
