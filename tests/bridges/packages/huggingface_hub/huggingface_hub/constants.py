import os

HF_HOME = os.environ.get("HF_HOME") or os.path.join(os.path.expanduser("~"), ".cache", "huggingface")
HF_HUB_CACHE = os.path.join(HF_HOME, "hub")
