from .perth_net_implicit.perth_watermarker import PerthImplicitWatermarker  # noqa: F401
