"""Stand-in for einops: the environment check imports it; the stand-in models do not use it."""
