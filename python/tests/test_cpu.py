"""zorvane.cpu: the CPU feature snapshot."""
import platform
import re

import pytest

import zorvane.cpu
from zorvane.cpu import CpuFeatures, cpu_features

FIELDS = ["has_avx2", "has_fma", "has_avx512f", "has_avx512bw", "has_neon", "has_fp16", "has_dotprod", "has_sve"]


def cpuinfo_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return None


def test_repr_lists_the_fields_in_lower_case():
    f = cpu_features()
    words = ["true" if getattr(f, name) else "false" for name in FIELDS]
    expected = ("CpuFeatures(avx2={}, fma={}, avx512f={}, avx512bw={}, neon={}, fp16={}, dotprod={}, sve={})"
                .format(*words))
    assert repr(f) == expected
    assert re.fullmatch(r"CpuFeatures\((\w+=(true|false)(, )?){8}\)", repr(f))


@pytest.mark.skipif(platform.machine() != "x86_64", reason="x86-64 flags")
def test_x86_flags_match_the_kernel_report():
    flags = cpuinfo_flags()
    if flags is None:
        pytest.skip("no /proc/cpuinfo")
    f = cpu_features()
    assert f.has_avx2 == ("avx2" in flags)
    assert f.has_fma == ("fma" in flags)
    assert f.has_avx512f == ("avx512f" in flags)
    assert f.has_avx512bw == ("avx512bw" in flags)
    assert not (f.has_neon or f.has_fp16 or f.has_dotprod or f.has_sve)


def test_each_call_returns_a_new_equal_snapshot():
    a, b = cpu_features(), cpu_features()
    assert a is not b
    for name in FIELDS:
        assert getattr(a, name) is getattr(b, name)
        assert isinstance(getattr(a, name), bool)


def test_properties_are_read_only_and_class_is_not_constructible():
    f = cpu_features()
    with pytest.raises(AttributeError):
        f.has_neon = True
    with pytest.raises(TypeError):
        CpuFeatures()
    with pytest.raises(TypeError, match=r"^cpu_features\(\) takes 0 positional arguments but 1 was given$"):
        cpu_features(1)


def test_names_and_docs():
    assert CpuFeatures.__module__ == "zorvane.cpu"
    assert CpuFeatures.__qualname__ == "CpuFeatures"
    assert CpuFeatures.__doc__ == (
        "Runtime CPU SIMD feature snapshot, as observed by the loaded wheel.\n\n"
        "Mirrors `mivra_imgproc::simd::CpuFeatures`. Cross-arch fields are always\n"
        "`False` \u2014 e.g. on aarch64 `has_avx2` is `False`, on x86_64 `has_neon` is\n"
        "`False` \u2014 so callers can probe both without arch guards.")
    assert cpu_features.__doc__.startswith("Probe and return the runtime CPU SIMD feature snapshot.")
    assert zorvane.cpu.__all__ == ["CpuFeatures", "cpu_features"]
