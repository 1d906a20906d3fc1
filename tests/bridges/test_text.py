"""Text splitting of the shared bridge package."""

import os
import sys
import unicodedata
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("VOSSEL_TEST_BRIDGES_DIR") or os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                                                              "bridges"))

from vossel_bridge import text as vb  # noqa: E402


def squeeze(text):
    return "".join(text.split())


def words(text):
    return [char for char in text if char.isalnum()]


def spoken(text):
    """Everything but punctuation and spaces."""
    return [char for char in text if not unicodedata.category(char).startswith(("P", "Z", "C"))]


class SplitText(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("fits", "One. Two.", 20, ["One. Two."]),
            ("no limit", "A" * 5000, None, ["A" * 5000]),
            ("sentences packed", "One two. Three four. Five six.", 20, ["One two. Three four.", "Five six."]),
            ("question and exclamation", "Why? Because! Yes.", 10, ["Why?", "Because!", "Yes."]),
            ("quote after the stop", 'He said "go." Then left.', 15, ['He said "go."', "Then left."]),
            ("chinese stops", "你好。今天天气很好。我们走吧！", 8, ["你好。", "今天天气很好。", "我们走吧！"]),
            ("line breaks", "Title\nBody text here", 14, ["Title", "Body text here"]),
            ("clauses", "alpha beta, gamma delta, epsilon", 14, ["alpha beta,", "gamma delta,", "epsilon"]),
            ("words", "aaa bbb ccc ddd", 8, ["aaa bbb", "ccc ddd"]),
            ("one long word", "x" * 25, 10, ["x" * 10, "x" * 10, "x" * 5]),
            ("outer space", "  One. Two.  ", 5, ["One.", "Two."]),
            ("final stop joined where it fits", "Hello there. .", 14, ["Hello there. ."]),
            ("final stop alone", "Hello there. .", 12, ["Hello there."]),
            ("final ellipsis alone", "Hello there. …", 12, ["Hello there."]),
            ("leading marks", "!!! Hello there.", 12, ["Hello there."]),
            ("chinese mark alone", "你好吗？！", 3, ["你好吗"]),
            ("symbols are spoken on their own", "★★★★ Hi.", 4, ["★★★★", "Hi."]),
        ]
        for label, text, limit, expected in cases:
            with self.subTest(label):
                chunks = vb.split_text(text, limit)
                self.assertEqual(chunks, expected)
                self.assertEqual(words("".join(chunks)), words(text))
                self.assertTrue(limit is None or all(len(chunk) <= limit for chunk in chunks))

    def test_no_chunk_is_over_the_limit_whatever_the_text(self):
        cases = [
            ("stars", "★" * 2000),
            ("emoji and spaces", "😀 " * 2000),
            ("letters then dots", "a" * 299 + "." * 200),
            ("dots between words", "word " + ". " * 600 + "word"),
            ("one long word", "x" * 5000),
        ]
        for label, text in cases:
            with self.subTest(label):
                chunks = vb.split_text(text, 20, vb.speaking_seconds)
                self.assertEqual([chunk for chunk in chunks if vb.speaking_seconds(chunk) > 20], [])
                # What can be said is all kept; marks that fit nowhere may go.
                self.assertEqual(spoken("".join(chunks)), spoken(text))

    def test_work_grows_with_the_length_not_its_square(self):
        # Counts the characters handed to the measure, which every cut used to re-measure.
        cases = [("one long word", "x"), ("emoji and spaces", "😀 "), ("chinese without marks", "天气"),
                 ("a run of dots", "."), ("short sentences", "Go. ")]
        for label, unit in cases:
            with self.subTest(label):
                text = unit * (40000 // len(unit))
                measured = []

                def measure(piece):
                    measured.append(len(piece))
                    return vb.speaking_seconds(piece)

                vb.split_text(text, 20, measure)
                self.assertLess(sum(measured), 12 * len(text))

    def test_limits_in_seconds_hold_fewer_cjk_characters(self):
        english = "The quick brown fox jumps over the lazy dog. " * 20
        chinese = "今天天气很好，我们一起去公园散步吧。" * 20
        for label, text, longest in (("english", english, 300), ("chinese", chinese, 80)):
            with self.subTest(label):
                chunks = vb.split_text(text, 20, vb.speaking_seconds)
                self.assertTrue(all(vb.speaking_seconds(chunk) <= 20 for chunk in chunks))
                self.assertLessEqual(max(len(chunk) for chunk in chunks), longest)
                self.assertGreater(max(len(chunk) for chunk in chunks), longest * 0.8)
                self.assertEqual(squeeze("".join(chunks)), squeeze(text))


if __name__ == "__main__":
    unittest.main()
