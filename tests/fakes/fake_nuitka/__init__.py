"""Stands in for the Nuitka compiler where a test checks how it is run (see
__main__.py); a fixture installs it as the package `nuitka` of a venv."""
