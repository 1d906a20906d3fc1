"""Stand-in for soxr: the environment check imports it; the stand-in models do not use it."""
