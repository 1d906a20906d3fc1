"""Stand-in for safetensors: the environment check imports it; the stand-in models do not use it."""
