"""The platform's patch transform and radial kernels against direct NumPy
computations on small random patches."""
import numpy as np
import pytest

import _platform_testing as pt


def random_patches(P, N, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((P, N, N)).astype(np.float32)


def half_plane_wavenumbers(N):
    """(kx, ky) of the rfft2 grid: columns non-negative, rows in DFT order."""
    kx = np.arange(N // 2 + 1, dtype=np.float64)
    ky = np.rint(np.fft.fftfreq(N) * N)
    return np.meshgrid(kx, ky)


@pytest.mark.parametrize("N", [24, 25])
def test_transform_is_numpy_rfft2(N):
    patches = random_patches(3, N, N)
    ours = pt.fft_patches(patches)
    ref = np.fft.rfft2(patches.astype(np.float64))
    assert ours.shape == ref.shape and ours.dtype == np.complex64
    np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-4 * np.abs(ref).max())


@pytest.mark.parametrize("N", [24, 25])
def test_rot_avg_is_mean_power_by_nearest_radius(N):
    F = np.fft.rfft2(random_patches(4, N, 100 + N)).astype(np.complex64)
    PS, NRM = pt.rot_avg(F)
    KX, KY = half_plane_wavenumbers(N)
    radius = np.sqrt(KX ** 2 + KY ** 2)
    np.testing.assert_array_equal(pt.gen_radwn_herm(N, True), radius)
    bins = np.floor(radius + 0.5).astype(int)
    keep = bins < N // 2
    count = np.bincount(bins[keep], minlength=N // 2)
    np.testing.assert_array_equal(NRM, count)
    power = np.abs(F.astype(np.complex128)) ** 2
    for p in range(F.shape[0]):
        ref = np.bincount(bins[keep], weights=power[p][keep], minlength=N // 2)
        np.testing.assert_allclose(PS[p], ref, rtol=1e-6)


def epa_reference(F, extent, CTF2, CTF4, DF, dfxx, dfxy, DFT, zero_cs):
    """Each sample goes to the nearest radius at which the CTF of defocus DFT
    has the phase the sample has under its local defocus."""
    P, N, _ = F.shape
    KX, KY = half_plane_wavenumbers(N)
    theta = np.arctan2(KY, KX)
    u = (KX ** 2 + KY ** 2) / extent ** 2
    c = 0.0 if zero_cs else CTF4
    b = CTF2 * DFT
    res = np.zeros(N // 2)
    cnt = np.zeros(N // 2)
    power = np.abs(F.astype(np.complex128)) ** 2
    for p in range(P):
        D = float(DF[p]) + dfxx * np.cos(2 * theta) + dfxy * np.sin(2 * theta)
        X = CTF2 * D * u + c * u ** 2
        with np.errstate(invalid="ignore", divide="ignore"):
            if c == 0.0:
                u_dft = X / b
            else:
                u_dft = (-b + np.sqrt(b * b + 4 * c * X)) / (2 * c)
            r = np.floor(np.sqrt(u_dft) * extent + 0.5)
        keep = np.isfinite(r) & (r < N // 2)
        rb = r[keep].astype(int)
        res += np.bincount(rb, weights=power[p][keep], minlength=N // 2)
        cnt += np.bincount(rb, minlength=N // 2)
    return res, cnt


@pytest.mark.parametrize(
    "N, psize, cs, zero_cs, dfxx, dfxy",
    [
        (32, 1.5, 2.7, False, 600.0, -900.0),
        (33, 2.0, 2.7, False, -1200.0, 300.0),
        (32, 1.0, 0.0, True, 800.0, 800.0),
        (40, 1.2, 0.01, True, 0.0, -1500.0),
        (32, 0.8, 2.7, False, 0.0, 0.0),
    ],
)
def test_epa_sum_matches_direct_computation(N, psize, cs, zero_cs, dfxx, dfxy):
    P = 3
    F = np.fft.rfft2(random_patches(P, N, 7 * N)).astype(np.complex64)
    DF = np.array([9000.0, 12500.0, 15000.0], dtype=np.float32)
    DFT = float(DF.astype(np.float64).mean())
    extent = N * psize
    CTF2, CTF4, chi_offset = pt.chi_consts(300.0, cs, 0.07, 0.3)
    ER, EN = pt.epa_sum(F, extent, CTF2, CTF4, chi_offset, DF, dfxx, dfxy, DFT, zero_cs)
    ref_res, ref_cnt = epa_reference(F, extent, CTF2, CTF4, DF, dfxx, dfxy, DFT, zero_cs)
    np.testing.assert_array_equal(EN, ref_cnt)
    np.testing.assert_allclose(ER, ref_res, rtol=1e-6, atol=1e-6 * ref_res.max())


def test_epa_and_rot_avg_share_one_scale():
    """Same per-sample mean power when every sample keeps its radius."""
    N, P = 28, 3
    F = np.fft.rfft2(random_patches(P, N, 5)).astype(np.complex64)
    PS, NRM = pt.rot_avg(F)
    CTF2, CTF4, chi_offset = pt.chi_consts(300.0, 2.7, 0.07, 0.0)
    DF = np.full(P, 11000.0, dtype=np.float32)
    ER, EN = pt.epa_sum(F, N * 1.3, CTF2, CTF4, chi_offset, DF, 0.0, 0.0, 11000.0, False)
    mean_rot = (PS / np.maximum(NRM, 1.0)).mean(axis=0)
    np.testing.assert_allclose(ER / np.maximum(EN, 1.0), mean_rot, rtol=1e-5)
