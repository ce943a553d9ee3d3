"""7z archives (stand-in: nothing here yet)."""
