"""Documentation of packages.

Empty in the stand-in: the build side calls nothing of it. It exists
because stoker imports it at start-up (the import list of
programs/stoker/__main__.py) and would stop there without it."""
