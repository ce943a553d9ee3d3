"""Development platforms (stand-in: nothing here yet)."""
