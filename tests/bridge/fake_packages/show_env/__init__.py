"""Imported by the check: shows on standard error the bridge variables the check was given."""
import os
import sys

print("device=" + os.environ.get("VOSSEL_TORCH_DEVICE", "-"), "hf=" + os.environ.get("HF_HOME", "-"), file=sys.stderr)
