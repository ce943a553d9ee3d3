"""Solutions: groups of projects (stand-in: nothing here yet)."""
