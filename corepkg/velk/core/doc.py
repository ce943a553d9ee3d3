"""Documentation of packages (stand-in: nothing here yet)."""
