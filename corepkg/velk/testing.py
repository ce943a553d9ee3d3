"""Test runs of projects (stand-in: nothing here yet)."""
