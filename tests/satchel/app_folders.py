"""Application folders for the packer tool's tests, made from a dict."""

from pathlib import Path


def make_tree(root, layout):
    """Makes files and folders below root from a dict: a text value is a
    file's content, a dict a folder."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    for name, value in layout.items():
        if isinstance(value, dict):
            make_tree(root / name, value)
        else:
            (root / name).write_text(value, encoding="utf-8")
    return root
