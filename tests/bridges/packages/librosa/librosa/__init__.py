"""Stand-in for the one librosa call the stand-in watermarker makes."""


def resample(y, *, orig_sr, target_sr):
    assert orig_sr == target_sr
    return y
