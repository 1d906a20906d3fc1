"""Stand-in torch: the version it was installed as, and CUDA as FAKE_TORCH_CUDA says ("1")."""
import os as _os

from . import cuda


def _installed_version():
    try:
        with open(_os.path.join(_os.path.dirname(__file__), "_requirement.txt"), encoding="utf-8") as f:
            return f.read().partition("==")[2] or "0"
    except OSError:
        return "0"


__version__ = _installed_version()


# The few names the bridge scripts use beyond the version and CUDA.
class dtype:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"torch.{self.name}"


float16 = dtype("float16")
float32 = dtype("float32")
bfloat16 = dtype("bfloat16")


class device:
    def __init__(self, name):
        self.type = name.split(":")[0]
        self.name = name

    def __str__(self):
        return self.name
