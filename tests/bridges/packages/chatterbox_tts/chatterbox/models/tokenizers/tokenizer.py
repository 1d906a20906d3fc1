"""Stand-in for chatterbox/models/tokenizers/tokenizer.py of 0.1.7: the Cangjie converter asks the hub
for its table with the model folder as cache folder, and on failure only warns."""

import json
import logging
import os
from pathlib import Path

from huggingface_hub import hf_hub_download

REPO_ID = "ResembleAI/chatterbox"
logger = logging.getLogger(__name__)


class ChineseCangjieConverter:
    def __init__(self, model_dir=None):
        self.word2cj = {}
        self._load_cangjie_mapping(model_dir)

    def _load_cangjie_mapping(self, model_dir=None):
        try:
            cangjie_file = hf_hub_download(repo_id=REPO_ID, filename="Cangjie5_TC.json", cache_dir=model_dir)
            with open(cangjie_file, "r", encoding="utf-8") as fp:
                data = json.load(fp)
            for entry in data:
                word, code = entry.split("\t")[:2]
                self.word2cj[word] = code
        except Exception as e:
            logger.warning(f"Could not load Cangjie mapping: {e}")

    def __call__(self, text):
        return "".join(f"[cj_{self.word2cj[char]}]" if char in self.word2cj else char for char in text)


class MTLTokenizer:
    def __init__(self, vocab_file_path):
        if not os.path.isfile(vocab_file_path):
            raise FileNotFoundError(vocab_file_path)
        model_dir = Path(vocab_file_path).parent
        self.cangjie_converter = ChineseCangjieConverter(model_dir)

    def encode(self, txt, language_id=None, lowercase=True, nfkd_normalize=True):
        if language_id == "zh":
            txt = self.cangjie_converter(txt)
        return txt
