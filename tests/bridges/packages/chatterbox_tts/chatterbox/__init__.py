"""Stand-in for chatterbox-tts 0.1.7."""
