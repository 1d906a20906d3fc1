"""Imported by the check: writes bytes that are not UTF-8 before the check's own line."""
import sys

sys.stdout.buffer.write(b"warning \xff\xfe\n")
sys.stdout.buffer.flush()
