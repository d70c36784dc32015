"""Fit assessment and the EPA sum stage against NumPy/SciPy computations."""
import math

import numpy as np
import pytest
from scipy import ndimage
from scipy.interpolate import interp1d

from morvaleth2_compute.engine import cuda_core
import _assessment_testing as at
import _platform_testing as plat


# ------------------------------------------------------------------ references

def cc_fit_ref(CTF_trim, EPA_trim, BGINT, scale, sigma=5):
    A = (EPA_trim - BGINT) / scale
    B = 2 * CTF_trim ** 2 - 1
    box = np.hamming(sigma)
    AB = ndimage.convolve(A * B, box, mode="constant", cval=0)
    AA = ndimage.convolve(A * A, box, mode="constant", cval=0)
    BB = ndimage.convolve(B * B, box, mode="constant", cval=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        return AB / np.sqrt(AA * BB)


def ice_ref(freqs_trim, BGINT, ENVINT):
    maxfreq = freqs_trim.max()
    if maxfreq < 0.28:
        return 1.0
    df = min(maxfreq - 0.265, 0.1)
    fmin, fmax = 0.265 - df, 0.265 + df
    vmin, vmax, vmid = interp1d(freqs_trim, BGINT - ENVINT)([fmin, fmax, 0.265])
    with np.errstate(divide="ignore", invalid="ignore"):
        return vmid / (0.5 * (vmin + vmax))


def ast_ref(DFT, dfxx, dfxy):
    ev, R = np.linalg.eig([[dfxx, dfxy], [dfxy, -dfxx]])
    # The rotation about z of [[R, 0], [0, 1]]: the angle of R's first column.
    angast = math.atan2(R[1, 0], R[0, 0])
    if ev[0] > 0:
        return DFT + ev[0], DFT + ev[1], angast
    return DFT + ev[1], DFT + ev[0], angast + np.pi / 2


def profiles(n, seed, fmin=0.02, fmax=0.4):
    """A radial axis with a fitted CTF, a background and a noisy float32 EPA curve."""
    rng = np.random.default_rng(seed)
    f = np.linspace(fmin, fmax, n)
    ctf = np.sin(2500.0 * f ** 2 + 0.3)
    bg = 1.5 + np.exp(-10.0 * f)
    env = np.exp(-12.0 * f)
    epa = (bg + env * (2 * ctf ** 2 - 1) + 0.3 * rng.normal(size=n)).astype(np.float32)
    return f, ctf, epa, bg


# ------------------------------------------------------------------ compute_cc_fit

@pytest.mark.parametrize("n, sigma, scale, do_cbrt", [
    (200, 30, 1.0, False),     # the driver's window: even
    (201, 5, 0.37, False),     # default window: odd
    (57, 2, 2.5, False),
    (57, 1, 1.0, False),
    (20, 50, 1.0, False),      # window longer than the curve
    (120, 30, -1.7, False),    # negative scale
    (120, 30, 1.0, True),      # do_cbrt leaves the curve as it is
])
def test_cc_fit_matches_numpy_scipy(n, sigma, scale, do_cbrt):
    _, ctf, epa, bg = profiles(n, seed=n + sigma)
    s = np.float32(scale)
    got = at.compute_cc_fit(ctf, epa, bg, s, sigma=sigma, do_cbrt=do_cbrt)
    want = cc_fit_ref(ctf, epa, bg, s, sigma)
    assert got.dtype == np.float64 and got.shape == (n,)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)


def test_cc_fit_nan_where_the_window_sees_no_signal():
    _, ctf, epa, bg = profiles(150, seed=3)
    bg = bg.astype(np.float32).astype(np.float64)
    epa[40:100] = bg[40:100]      # EPA equals the background on a stretch
    got = at.compute_cc_fit(ctf, epa, bg, np.float32(1.0), sigma=30)
    want = cc_fit_ref(ctf, epa, bg, np.float32(1.0), 30)
    nan = np.isnan(want)
    assert nan.sum() > 20
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_allclose(got[~nan], want[~nan], rtol=1e-12, atol=1e-14)


def test_cc_fit_length_one_background_broadcasts_other_mismatches_fail():
    _, ctf, epa, bg = profiles(60, seed=8)
    got = at.compute_cc_fit(ctf, epa, bg[:1], np.float32(1.0), sigma=7)
    np.testing.assert_allclose(got, cc_fit_ref(ctf, epa, bg[:1], np.float32(1.0), 7), rtol=1e-12)
    with pytest.raises(ValueError, match="broadcast"):
        at.compute_cc_fit(ctf, epa, bg[:59], np.float32(1.0))


# ------------------------------------------------------------------ get_ice_thickness_rel

def ice_inputs(n, fmin, fmax, shape, seed=0):
    f = np.linspace(fmin, fmax, n)
    rng = np.random.default_rng(seed)
    bg = 2.0 + np.exp(-3 * f) + {"flat": 0.0, "bump": 0.4 * np.exp(-((f - 0.265) / 0.02) ** 2),
                                 "dip": -0.4 * np.exp(-((f - 0.265) / 0.02) ** 2),
                                 "noisy": 0.05 * rng.normal(size=n)}[shape]
    env = np.exp(-5 * f)
    return f, bg, env


@pytest.mark.parametrize("n, fmin, fmax, shape", [
    (300, 0.02, 0.5, "bump"),      # df = 0.1
    (300, 0.02, 0.5, "dip"),
    (211, 0.05, 0.33, "noisy"),    # df = 0.065, upper probe at the last sample
    (91, 0.1, 0.28, "noisy"),      # largest frequency exactly 0.28
    (97, 0.165, 0.6, "flat"),      # lower probe on the first sample
    (60, 0.01, 0.2799, "bump"),    # below 0.28: 1.0
])
def test_ice_thickness_matches_scipy(n, fmin, fmax, shape):
    f, bg, env = ice_inputs(n, fmin, fmax, shape, seed=n)
    got = at.get_ice_thickness_rel(f, bg, env)
    want = ice_ref(f, bg, env)
    assert got == pytest.approx(want, rel=1e-13)
    if shape == "bump" and fmax >= 0.28:
        assert got > 1.0
    if shape == "dip":
        assert got < 1.0


def test_ice_thickness_range_error_like_interp1d():
    f, bg, env = ice_inputs(100, 0.2, 0.5, "flat")   # lower probe 0.165 is not sampled
    with pytest.raises(ValueError):
        ice_ref(f, bg, env)
    with pytest.raises(ValueError, match="below the interpolation range"):
        at.get_ice_thickness_rel(f, bg, env)


# ------------------------------------------------------------------ convert_df_ast

CASES = [(0.0, 0.0), (250.0, 0.0), (-250.0, 0.0), (0.0, 400.0), (0.0, -400.0),
         (300.0, 400.0), (-300.0, 400.0), (300.0, -400.0), (-300.0, -400.0),
         (1e-3, 1e4), (-1e4, 1e-3)]
CASES += [tuple(v) for v in np.random.default_rng(4).normal(scale=600.0, size=(12, 2))]


@pytest.mark.parametrize("dfxx, dfxy", CASES)
def test_convert_df_ast_matches_numpy_eig(dfxx, dfxy):
    DFT = 14321.5
    df1, df2, ang = at.convert_df_ast(DFT, dfxx, dfxy)
    r1, r2, rang = ast_ref(DFT, dfxx, dfxy)
    lam = math.hypot(dfxx, dfxy)
    assert df1 == pytest.approx(r1, abs=1e-9) and df2 == pytest.approx(r2, abs=1e-9)
    assert df1 == pytest.approx(DFT + lam, abs=1e-9) and df2 == pytest.approx(DFT - lam, abs=1e-9)
    assert ang == pytest.approx(rang, abs=1e-12)


# ------------------------------------------------------------------ fit resolution

def test_fit_resolution_zero_frequency_is_a_zero_division():
    # CC at or below 0.3 from the first sample, at frequency 0, to the end.
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        at.fit_resolution(np.array([0.0, 0.01, 0.02]), np.array([0.1, 0.3, 0.2]), 500.0)


# ------------------------------------------------------------------ EPA sum and mean patch power

P, N = 3, 32
OPTICS = (300.0, 2.7, 0.1)


@pytest.fixture
def engine():
    """An engine holding patch transforms, with stale contents in the EPA buffers."""
    rng = np.random.default_rng(12)
    F = (rng.normal(size=(P, N, N // 2 + 1)) * 40 +
         1j * rng.normal(size=(P, N, N // 2 + 1)) * 40).astype(np.complex64)
    ET = cuda_core.EngineBaseThread()
    ET.ensure_allocated("patches_f", F.shape, np.complex64)
    ET.patches_f_gpu.set(F)
    at.request_epa_buffers(ET, N, P)
    for name in ("EPARES", "EPANRM", "DF"):
        getattr(ET, name + "_gpu").fill(7.0)
    return ET, F


def test_epa_buffers_requested_with_their_shapes(engine):
    ET, _ = engine
    assert ET.EPARES_gpu.shape == ET.EPANRM_gpu.shape == (N // 2,)
    assert ET.DF_gpu.shape == (P,)
    assert {getattr(ET, n + "_gpu").dtype for n in ("EPARES", "EPANRM", "DF")} == {np.dtype(np.float32)}


@pytest.mark.parametrize("DF, DFT, extent, trimmin, scale, zero_cs", [
    ([20000.0, 20000.0, 20000.0], 2000.0, 64.0, 0, 0.8, False),   # bins without samples
    ([14000.123456, 15000.0, 16500.5], 15166.9, 48.0, 3, 1.9, False),
    ([14000.0, 15000.0, 16500.0], 15166.7, 48.0, 5, 0.02, True),
])
def test_epa_sum_host_arithmetic(engine, DF, DFT, extent, trimmin, scale, zero_cs):
    ET, F = engine
    DF = np.array(DF)
    dfxx, dfxy, phase_shift = 120.0, -45.0, 0.25
    got = at.compute_patch_epa(ET, *OPTICS, np.float32(scale), DF, dfxx, dfxy, phase_shift, DFT,
                               zero_cs, extent, trimmin)
    np.testing.assert_array_equal(ET.DF_gpu.get(), DF.astype(np.float32))
    # The kernel alone, on fresh zeroed buffers, gives the sums and counts.
    k = plat.chi_consts(*OPTICS, phase_shift)
    EPARES, EPANRM = plat.epa_sum(F, extent, *k, DF.astype(np.float32), dfxx, dfxy, DFT, zero_cs)
    np.testing.assert_array_equal(ET.EPARES_gpu.get(), EPARES)
    np.testing.assert_array_equal(ET.EPANRM_gpu.get(), EPANRM)
    EPA = EPARES / np.maximum(EPANRM, 1.0) / np.float32(scale)
    assert EPA.dtype == np.float32
    assert got.dtype == np.float32 and got.shape == (N // 2 - trimmin,)
    np.testing.assert_array_equal(got, EPA[trimmin:])
    if DFT == 2000.0:
        assert (EPANRM == 0).any() and np.all(got[EPANRM == 0] == 0.0)


def test_mean_patch_power(engine):
    ET, F = engine
    got = at.average_patch_pow_fspace_2D(ET)
    assert got.dtype == np.float32 and got.shape == (N, N // 2 + 1)
    power = np.abs(F) ** 2                       # float32, as the host computes it
    assert power.dtype == np.float32
    np.testing.assert_array_equal(got, power.astype(np.float64).mean(axis=0).astype(np.float32))
    np.testing.assert_allclose(got, power.mean(axis=0), rtol=1e-6)
