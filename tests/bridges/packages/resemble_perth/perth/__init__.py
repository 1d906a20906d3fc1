"""Stand-in for resemble-perth 1.0.1: like the real package, an implementation that fails to import
leaves PerthImplicitWatermarker as None instead of failing the import."""

try:
    from .perth_net.perth_net_implicit.perth_watermarker import PerthImplicitWatermarker
except ImportError:
    PerthImplicitWatermarker = None
