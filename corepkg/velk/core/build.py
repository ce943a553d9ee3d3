"""Builds of projects (stand-in: nothing here yet)."""
