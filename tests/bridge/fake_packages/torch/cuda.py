import os


def is_available():
    return os.environ.get("FAKE_TORCH_CUDA") == "1"


def is_bf16_supported(including_emulation=True):
    # As torch: GPUs before Ampere (FAKE_TORCH_BF16=0) lack it, but can emulate it.
    if not is_available():
        return False
    return os.environ.get("FAKE_TORCH_BF16", "1") == "1" or including_emulation


def set_device(device):
    if not is_available():
        raise RuntimeError("No CUDA GPUs are available")


def empty_cache():
    pass
