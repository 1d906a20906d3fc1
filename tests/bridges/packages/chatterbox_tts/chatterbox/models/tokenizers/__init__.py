from .tokenizer import MTLTokenizer  # noqa: F401
