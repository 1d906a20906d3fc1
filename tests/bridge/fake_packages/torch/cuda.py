import os


def is_available():
    return os.environ.get("FAKE_TORCH_CUDA") == "1"


def is_bf16_supported(including_emulation=True):
    # GPUs before Ampere lack it; FAKE_TORCH_BF16=0 stands for one.
    return is_available() and os.environ.get("FAKE_TORCH_BF16", "1") == "1"


def set_device(device):
    if not is_available():
        raise RuntimeError("No CUDA GPUs are available")


def empty_cache():
    pass
