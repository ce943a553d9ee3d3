"""Components of a project (stand-in: nothing here yet)."""
