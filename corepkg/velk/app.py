"""The platform's application object (stand-in: nothing here yet)."""
