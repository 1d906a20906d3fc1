"""Stand-in for safetensors.torch."""
