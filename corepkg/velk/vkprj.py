"""Project files of the platform (stand-in: nothing here yet)."""
