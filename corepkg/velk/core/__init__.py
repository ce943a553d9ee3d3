"""Packages, their requests and managers, boards, platforms and toolchains."""
