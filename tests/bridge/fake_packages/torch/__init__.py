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
