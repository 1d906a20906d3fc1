from librosa import resample  # as the real module: a failing librosa makes the package hide it


class PerthImplicitWatermarker:
    def apply_watermark(self, wav, sample_rate=None):
        return resample(wav, orig_sr=sample_rate, target_sr=sample_rate)
