"""Audio conversion of the shared bridge package: model output to mono samples, and the pauses
between chunks."""

import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("VOSSEL_TEST_BRIDGES_DIR") or os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                                                              "bridges"))

from vossel_bridge import audio as vb  # noqa: E402


class Samples(unittest.TestCase):
    def test_shapes_become_one_channel(self):
        cases = [
            ("flat", np.ones(5, dtype=np.float64), 5),
            ("one row", np.ones((1, 5)), 5),
            ("one column", np.ones((5, 1)), 5),
            ("two channels first", np.ones((2, 5)), 5),
            ("two channels last", np.ones((5, 2)), 5),
            ("a list", [0.0, 0.5, 1.0], 3),
            ("nothing in one row", np.zeros((1, 0)), 0),
            ("nothing in one column", np.zeros((0, 1)), 0),
            ("nothing", np.zeros(0), 0),
        ]
        for label, audio, size in cases:
            with self.subTest(label):
                samples = vb.mono_samples(audio)
                self.assertEqual((samples.dtype, samples.shape), (np.float32, (size,)))

    def test_not_a_number_becomes_silence(self):
        self.assertEqual(vb.mono_samples(np.array([np.nan, 0.5])).tolist(), [0.0, 0.5])

    def test_joined_with_pauses(self):
        joined = vb.join_audio([np.ones(3, np.float32), np.ones(2, np.float32)], 10)
        self.assertEqual(joined.tolist(), [1, 1, 1, 0, 0, 1, 1])


if __name__ == "__main__":
    unittest.main()
