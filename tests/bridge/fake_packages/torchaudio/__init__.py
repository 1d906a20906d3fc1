"""Stand-in torchaudio."""
__version__ = "2.11.0"
