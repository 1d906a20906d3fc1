"""Folder helpers shared by the Python tests."""

import os


def folder_files(root):
    """Every file below `root` (links followed) as a path with "/" to its bytes."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                out[os.path.relpath(path, root).replace(os.sep, "/")] = file.read()
    return out
