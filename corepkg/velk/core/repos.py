"""Package repositories (stand-in: nothing here yet)."""
