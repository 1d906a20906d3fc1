"""Stand-in for tqdm: the environment check imports it; the stand-in models do not use it."""
