"""Stand-in for PyTorch: the few names the bridge scripts use."""

__version__ = "2.11.0+cpu"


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


class cuda:
    @staticmethod
    def is_available():
        return False

    @staticmethod
    def empty_cache():
        pass
