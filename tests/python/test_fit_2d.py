"""The 2D fit's minimisation against SciPy's L-BFGS-B on a NumPy transcription
of the objective.

The nine-pass objective (the package kernel's per-patch sums, the scores and
the central differences) is transcribed below operation by operation, in the
kernel's order and precision (float64 terms summed one after another, float32
sums and scores, NumPy's float32 sum over the patches). Both sides take the
cosine from the C library, so every value and gradient agrees to the last bit
and SciPy's `fmin_l_bfgs_b(func, x0, factr=1000.0, pgtol=1e-10)` on the
transcription must visit exactly the vectors that the fit visits. Another
stopping tolerance or history length shows as another sequence of vectors or
another number of evaluations.
"""
import numpy as np
import pytest
from numpy.testing import assert_array_equal
from scipy.optimize import fmin_l_bfgs_b

import _fit_testing as ft
import _platform_testing as pt
import _sigproc_testing as st

AKV, CS, WGH = 300.0, 2.7, 0.1
N_BOX, PSIZE = 64, 2.0           # patch box (pixels) and pixel size (Angstrom)
GRIDSHAPE = (1, 512, 512)
SPLSHAPE = (1, 2, 2)
EPS_DF, EPS_PS = 1.0, np.pi / 360


def synthetic_patches(seed, low_freq_excess):
    """A 4 x 4 grid of patches on a tilted defocus plane with astigmatism.

    Kept samples: the half-plane of the box from radius 3 to 20 Fourier
    pixels (about 600). Each sample's power is scale (BG + ENV CTF^2) times
    log-normal noise. Below radius 4.5 the envelope is zero and the power is
    `low_freq_excess` times larger, as the strong low-frequency power of a
    micrograph that no CTF model describes: these samples add to AA alone and
    keep every score below 1e-3. The objective, about -0.01, then steps in
    float32 units of 1e-9 or less, finer than the relative tolerance 2.2e-9
    of factr 1e7, so that factr 1e7 stops the fit iterations before factr
    1000 does.
    """
    rng = np.random.default_rng(seed)
    rows = np.arange(N_BOX)
    ky = np.where(rows <= (N_BOX - 1) // 2, rows, rows - N_BOX)
    kx = np.arange(N_BOX // 2 + 1)
    KY, KX = np.meshgrid(ky, kx, indexing="ij")
    radius = np.hypot(KX, KY)
    keep = (radius >= 3) & (radius <= 20)
    truncfreqs = (np.stack([KX[keep], KY[keep]], axis=1) / (N_BOX * PSIZE)).astype(np.float32)
    fx, fy = truncfreqs[:, 0].astype(float), truncfreqs[:, 1].astype(float)
    s2 = fx * fx + fy * fy
    s = np.sqrt(s2)
    low = radius[keep] < 4.5
    BG = (1.0 + 2.0 * np.exp(-s / 0.03)).astype(np.float32)
    ENV = np.where(low, 0.0, 0.8 * np.exp(-(s / 0.12) ** 2)).astype(np.float32)
    scale = np.float32(3.5)

    centres = np.arange(4) * 128 + 64
    X, Y = np.meshgrid(centres, centres)
    pos_raw = np.stack([X.ravel(), Y.ravel()], axis=1).astype(np.int32)
    df_true = 5000.0 + 0.8 * (pos_raw[:, 0] - 256) - 0.5 * (pos_raw[:, 1] - 256)
    dfxx, dfxy = 150.0, -80.0
    CTF2, CTF4, chi_offset = pt.chi_consts(AKV, CS, WGH, 0.0)
    astig = dfxx * (fx * fx - fy * fy) / s2 + dfxy * 2 * fx * fy / s2
    framedata = np.empty((len(pos_raw), len(fx)), np.complex64)
    for p, df in enumerate(df_true):
        chi = (CTF2 * (df + astig) + CTF4 * s2) * s2 + chi_offset
        power = scale * (BG + ENV * np.sin(chi) ** 2) * np.exp(0.3 * rng.standard_normal(len(fx)))
        power = np.where(low, low_freq_excess * power, power)
        framedata[p] = np.sqrt(power) * np.exp(1j * rng.uniform(0.0, 2 * np.pi, len(fx)))
    return dict(framedata=framedata, truncfreqs=truncfreqs, truncBG2D=BG, truncENV2D=ENV,
                scale=scale, pos_raw=pos_raw)


def patch_scores(data, DF, dfxx, dfxy, phase_shift):
    """AB / sqrt(AA BB) per patch, as the package kernel and the objective form them."""
    CTF2, CTF4, chi_offset = pt.chi_consts(AKV, CS, WGH, phase_shift)
    f = data["truncfreqs"].astype(np.float64)
    fx, fy = f[:, 0], f[:, 1]
    s2 = fx * fx + fy * fy
    DF32 = DF.astype(np.float32).astype(np.float64)
    D = DF32[:, None] + ((dfxx * (fx * fx - fy * fy)) / s2 + (dfxy * (2.0 * fx * fy)) / s2)
    chi = (CTF2 * D + CTF4 * s2) * s2 + chi_offset
    env = data["truncENV2D"].astype(np.float64)
    v = data["framedata"]
    pw = v.real.astype(np.float64) * v.real + v.imag.astype(np.float64) * v.imag
    a = pw * (1.0 / np.float64(data["scale"])) - data["truncBG2D"].astype(np.float64) - 0.5 * env
    m = -env * np.cos(2.0 * chi)
    # Sums in sample order, one term after another, then rounded to float32.
    AB, AA, BB = (np.cumsum(t, axis=1)[:, -1].astype(np.float32) for t in (a * m, a * a, m * m))
    return AB / np.sqrt(AA * BB)


def spline_objective(data, spldiff, do_phase_shift):
    """(value, gradient) at u: minus the summed scores and its central differences."""
    K, P = spldiff.shape

    def weighted_sum(weights, values):
        # Over the non-zero weights, one term after another in index order.
        out = 0.0
        for w, v in zip(weights, values):
            if w != 0.0:
                out += w * v
        return out

    def func(u):
        DF = np.array([weighted_sum(spldiff[:, p], u) for p in range(P)])
        dfxx, dfxy, phase_shift = u[K], u[K + 1], u[K + 2] / 1000
        obj = -np.sum(patch_scores(data, DF, dfxx, dfxy, phase_shift))

        def minus_scores(DF_, xx, xy, ps):
            return -patch_scores(data, DF_, xx, xy, ps)

        dOdDF = (minus_scores(DF + EPS_DF, dfxx, dfxy, phase_shift)
                 - minus_scores(DF - EPS_DF, dfxx, dfxy, phase_shift)) / np.float32(2.0)

        def central(up, down, step):
            diff = np.float32(np.sum(minus_scores(*up))) - np.float32(np.sum(minus_scores(*down)))
            return float(diff) / (2.0 * step)

        grad = np.empty(K + 3)
        grad[:K] = [weighted_sum(spldiff[k], dOdDF.astype(np.float64)) for k in range(K)]
        grad[K] = central((DF, dfxx + EPS_DF, dfxy, phase_shift),
                          (DF, dfxx - EPS_DF, dfxy, phase_shift), EPS_DF)
        grad[K + 1] = central((DF, dfxx, dfxy + EPS_DF, phase_shift),
                              (DF, dfxx, dfxy - EPS_DF, phase_shift), EPS_DF)
        ps_up = central((DF, dfxx, dfxy, phase_shift + EPS_PS),
                        (DF, dfxx, dfxy, phase_shift - EPS_PS), EPS_PS) / 1000
        grad[K + 2] = ps_up if do_phase_shift else 0.0
        return obj, grad

    return func


# (seed, low_freq_excess, do_phase_shift)
FIT_CASES = [(0, 1000.0, False), (3, 600.0, True)]


@pytest.mark.parametrize("seed,excess,do_phase_shift", FIT_CASES)
def test_nine_pass_fit_follows_scipy_lbfgsb(seed, excess, do_phase_shift):
    data = synthetic_patches(seed, excess)
    start = np.full(SPLSHAPE, 5300.0)
    dfxx0, dfxy0, ps0 = 0.0, 0.0, 0.05
    got = ft.fit_2d(**data, gridshape=GRIDSHAPE, akv=AKV, cs=CS, wgh=WGH, splDF=start,
                    dfxx=dfxx0, dfxy=dfxy0, phase_shift=ps0, do_phase_shift=do_phase_shift)

    spldiff = st.spline_diff_traj(GRIDSHAPE, SPLSHAPE, data["pos_raw"]).reshape(4, -1)
    func = spline_objective(data, spldiff, do_phase_shift)
    visited = []

    def recorded(u):
        visited.append(u.copy())
        return func(u)

    x0 = np.concatenate([start.ravel(), [dfxx0, dfxy0, ps0 * 1000]])
    x, _, info = fmin_l_bfgs_b(recorded, x0, factr=1000.0, pgtol=1e-10)
    # The fixture holds more iterations than a short history keeps pairs.
    assert info["nit"] > 8

    assert got["funcalls"] == info["funcalls"] == len(visited)
    assert_array_equal(got["evaluated"], np.array(visited))
    assert got["nit"] == info["nit"]
    assert got["task"] == info["task"]
    assert_array_equal(got["grad"], info["grad"])
    assert_array_equal(got["splDF"], x[:4].reshape(SPLSHAPE))
    assert (got["dfxx"], got["dfxy"], got["phase_shift"]) == (x[4], x[5], x[6] / 1000)
