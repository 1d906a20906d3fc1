"""Imported by the check: lets it print its line, then ends the interpreter with exit code 1."""
import atexit
import os
import sys


def _fail():
    sys.stdout.flush()
    os._exit(1)


atexit.register(_fail)
