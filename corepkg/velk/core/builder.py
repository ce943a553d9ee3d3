"""Board builders (stand-in: nothing here yet)."""
