"""A stand-in for pip, put first on PYTHONPATH by tests that check when and
how scripts call `python -m pip`: it installs nothing."""
