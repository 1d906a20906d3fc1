"""Imported by the check: puts a folder where the environment's marker file is to be written."""
import os
import sys

os.makedirs(os.path.join(sys.prefix, "vossel-env.json"), exist_ok=True)
