"""Downloads of packages (stand-in: nothing here yet)."""
