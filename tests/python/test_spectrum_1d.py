"""Background, envelope, 1D CTF score and radial maps of the averaged spectrum
against NumPy/SciPy transcriptions of the same steps."""
import warnings

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from scipy.interpolate import Rbf, interp1d
from scipy.ndimage import gaussian_filter1d
from scipy.optimize import fmin_l_bfgs_b

import _platform_testing as pt
import _spectrum_testing as st

AKV, CS, WGH = 300.0, 2.7, 0.1


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kwargs)


# ---------------------------------------------------------------- inputs

def radial_axis(N=512, psize=1.0, res_min=30.0):
    """freqs_trim of an N box: radii from that of res_min up to N/2 - 1."""
    extent = N * psize
    trimmin = int(np.floor(extent / res_min))
    return np.arange(trimmin, N // 2) / extent, extent


def simulated_spectrum(freqs, df=15000.0, noise=0.05, seed=0, ps=0.0):
    """A decaying background times (1 + envelope * CTF^2), with multiplicative
    noise, divided by its median; float32 like the driver's PSA_trim."""
    rng = np.random.default_rng(seed)
    ctf = st.compute_ctf(freqs, AKV, CS, WGH, df, ps)
    bg = 0.2 + np.exp(-freqs / 0.05)
    env = 0.8 * np.exp(-40.0 * freqs ** 2)
    psa = bg * (1.0 + env * ctf ** 2) * (1.0 + noise * rng.standard_normal(freqs.size))
    psa = psa.astype(np.float32)
    return psa / np.median(psa)


def background_relative(freqs, psa):
    """V = (PSA - BGSPL) / BGSPL, BGSPL the cube of the background of cbrt(PSA)."""
    bgspl = st.estimate_bg_hack(freqs, np.cbrt(psa)) ** 3
    return (psa - bgspl) / bgspl


FREQS, EXTENT = radial_axis()
PSA = simulated_spectrum(FREQS)


# ---------------------------------------------------------------- background

def estimate_bg_hack_ref(freqs_trim, PSA_trim):
    Q = PSA_trim
    for _ in range(30):
        S = gaussian_filter1d(Q, 10)
        Q = np.minimum(S, PSA_trim)
    Q = gaussian_filter1d(Q, 10)
    res = Q.copy()
    if freqs_trim.max() > 0.25:
        cut = np.where(freqs_trim > 0.20)[0][0]
        Q = PSA_trim
        for _ in range(30):
            S = gaussian_filter1d(Q, 3)
            Q = np.minimum(S, PSA_trim)
        res[cut:] = Q[cut:]
    return gaussian_filter1d(res, 5)


def dip(n):
    x = np.ones(n, np.float32)
    x[n // 2] = 0.01
    return x


AXIS_THROUGH_020 = np.round(np.linspace(0.10, 0.30, 41), 3)

BG_CASES = {
    # realistic spectra on the cube-root scale, with the second pass
    "spectrum": (FREQS, np.cbrt(PSA)),
    "spectrum, phase plate": (FREQS, np.cbrt(simulated_spectrum(FREQS, df=8000.0, ps=1.2, seed=3))),
    # frequencies reaching exactly 0.25: no second pass
    "reach 0.25": (np.linspace(0.02, 0.25, 120), np.cbrt(simulated_spectrum(np.linspace(0.02, 0.25, 120)))),
    # reaching just beyond 0.25: the second pass runs
    "reach 0.255": (np.linspace(0.02, 0.255, 120), np.cbrt(simulated_spectrum(np.linspace(0.02, 0.255, 120)))),
    # 0.20 itself lies before the cut (rounded, so that the axis holds the float 0.2)
    "sample at 0.20": (AXIS_THROUGH_020, np.cbrt(simulated_spectrum(AXIS_THROUGH_020))),
    # every frequency above 0.20: the cut is 0
    "cut at 0": (np.linspace(0.21, 0.40, 60), np.cbrt(simulated_spectrum(np.linspace(0.21, 0.40, 60)))),
    "constant": (FREQS, np.full(FREQS.size, 2.5, np.float32)),
    "single sample": (np.array([0.3]), np.array([1.7], np.float32)),
    "shorter than the kernel": (np.linspace(0.1, 0.4, 9), np.cbrt(simulated_spectrum(np.linspace(0.1, 0.4, 9)))),
    "sharp dip": (np.linspace(0.05, 0.45, 101), dip(101)),
}


@pytest.mark.parametrize("key", list(BG_CASES))
def test_estimate_bg_hack_matches_transcription(key):
    freqs, spectrum = BG_CASES[key]
    ref = estimate_bg_hack_ref(freqs, spectrum)
    got = st.estimate_bg_hack(freqs, spectrum)
    assert got.dtype == np.float32 == ref.dtype
    assert_array_equal(got, ref)


def test_estimate_bg_hack_threshold_cases_sit_on_the_thresholds():
    # The cut case holds the float 0.2 itself, and reaches beyond 0.25.
    freqs = BG_CASES["sample at 0.20"][0]
    assert np.count_nonzero(freqs == 0.2) == 1 and freqs.max() > 0.25
    # The reach case passes 0.25 by less than a hundredth.
    assert 0.25 < BG_CASES["reach 0.255"][0].max() < 0.26


def test_estimate_bg_hack_keeps_a_constant_and_lies_under_the_peaks():
    c = np.full(FREQS.size, 2.5, np.float32)
    assert_allclose(st.estimate_bg_hack(FREQS, c), c, rtol=1e-6)
    # Along the lower side: the Thon-ring peaks rise well above the background.
    bg = st.estimate_bg_hack(FREQS, np.cbrt(PSA)) ** 3
    assert np.median(PSA / bg) > 1.05
    assert np.quantile(PSA / bg, 0.05) > 0.8


def test_estimate_bg_hack_empty_axis_is_an_error():
    with pytest.raises(ValueError):
        estimate_bg_hack_ref(np.array([]), np.array([], np.float32))
    with pytest.raises(ValueError):
        st.estimate_bg_hack(np.array([]), np.array([], np.float32))


# ---------------------------------------------------------------- envelope

def two_sided_relu_ref(x, neg, pos):
    return neg * np.minimum(x, 0) + pos * np.maximum(x, 0)


def get_env_ref(freqs, splE):
    E = splE[0] + splE[1] * freqs
    dE = np.array([np.ones_like(freqs), freqs])
    return E, dE


def obj_1D_envelope_ref(freqs, V, splE, neg=-0.05, pos=1):
    E, dE = get_env_ref(freqs, splE)
    D = V - E
    Q = np.sum(two_sided_relu_ref(D, neg, pos) ** 2)
    dQ = 2 * neg ** 2 * D * (D < 0) + 2 * pos ** 2 * D * (D > 0)
    return Q, -(dE.dot(dQ))


def estimate_env_spline_ref(freqs_trim, V, trimlen):
    def objective(x):
        return obj_1D_envelope_ref(freqs_trim[:trimlen], np.log(np.abs(V[:trimlen])), x)
    splE, _, _ = fmin_l_bfgs_b(objective, x0=np.zeros(2), factr=1e4)
    return np.exp(get_env_ref(freqs_trim, splE)[0])


V_SIM = background_relative(FREQS, PSA)
LOG_V = np.log(np.abs(V_SIM[:120]))

ENVELOPE_OBJECTIVE_CASES = {
    "start point": (FREQS[:120], LOG_V, [0.0, 0.0], -0.05, 1.0),
    "along the peaks": (FREQS[:120], LOG_V, [-1.0, -8.0], -0.05, 1.0),
    "float64 data": (FREQS[:120], LOG_V.astype(np.float64), [0.3, -2.0], -0.05, 1.0),
    "other weights": (FREQS[:120], LOG_V, [-1.0, -8.0], 0.3, -2.0),
    "infinite residual": (np.array([0.1, 0.2, 0.3]), np.array([1.0, -np.inf, 0.5], np.float32), [0.0, 0.0], -0.05, 1.0),
    "NaN datum": (np.array([0.1, 0.2, 0.3]), np.array([1.0, np.nan, 0.5]), [0.0, 1.0], -0.05, 1.0),
    "empty": (np.array([]), np.array([], np.float32), [1.0, 2.0], -0.05, 1.0),
}


@pytest.mark.parametrize("key", list(ENVELOPE_OBJECTIVE_CASES))
def test_obj_1D_envelope_matches_transcription(key):
    freqs, V, splE, neg, pos = ENVELOPE_OBJECTIVE_CASES[key]
    Q_ref, g_ref = quiet(obj_1D_envelope_ref, freqs, V, np.array(splE), neg, pos)
    Q, g = st.obj_1D_envelope(freqs, V, np.array(splE), neg, pos)
    assert_array_equal(Q, Q_ref)  # summed in NumPy's order
    assert_array_equal(np.isnan(g), np.isnan(g_ref))
    assert_allclose(g, g_ref, rtol=1e-13, atol=1e-13 * np.nanmax(np.abs(np.append(g_ref, 1.0))))


@pytest.mark.parametrize("x", [np.linspace(-3, 3, 13), np.array([-np.inf, np.nan, np.inf, -0.0])])
@pytest.mark.parametrize("neg,pos", [(-0.05, 1.0), (0.5, 2.0)])
def test_two_sided_relu_matches_transcription(x, neg, pos):
    assert_array_equal(st.two_sided_relu(x, neg, pos), quiet(two_sided_relu_ref, x, neg, pos))


ENV_SPLINE_CASES = {
    # the driver's envelope band (res_max_env 7 A), then the whole axis and beyond
    "envelope band": (FREQS, V_SIM, int(np.ceil(EXTENT / 7.0)) - int(EXTENT / 30.0)),
    "whole axis": (FREQS, V_SIM, FREQS.size),
    "beyond the axis": (FREQS, V_SIM, FREQS.size + 40),
    "all but the last": (FREQS, V_SIM, -1),
    "negative": (FREQS, V_SIM, -100),
    "empty band": (FREQS, V_SIM, 0),
    "all left out": (FREQS, V_SIM, -FREQS.size - 3),
    "noisier spectrum": (FREQS, background_relative(FREQS, simulated_spectrum(FREQS, df=25000.0, noise=0.3, seed=5)), 60),
    "short band": (FREQS[:5], V_SIM[:5], 3),
}


@pytest.mark.parametrize("key", list(ENV_SPLINE_CASES))
def test_estimate_env_spline_matches_transcription(key):
    freqs, V, trimlen = ENV_SPLINE_CASES[key]
    ref = estimate_env_spline_ref(freqs, V, trimlen)
    got = st.estimate_env_spline(freqs, V, trimlen)
    assert got.dtype == np.float64 and got.shape == freqs.shape
    # The last digits depend on the optimiser's iterates (float32 logarithms
    # and sums of another order).
    assert_allclose(got, ref, rtol=2e-7)


def test_estimate_env_spline_recovers_an_exact_exponential_and_ignores_the_tail():
    a, b = -0.7, -6.0
    V = np.exp(a + b * FREQS).astype(np.float32)
    V[1::2] *= -1  # only magnitudes count
    got = st.estimate_env_spline(FREQS, V, 100)
    # up to the optimiser's tolerance, past the band too
    assert_allclose(got, np.exp(a + b * FREQS), rtol=1e-3)
    tail = V.copy()
    tail[100:] = 1e3
    assert_array_equal(st.estimate_env_spline(FREQS, tail, 100), got)
    assert_array_equal(st.estimate_env_spline(FREQS, -V, 100), got)


def test_estimate_env_spline_runs_along_the_peaks():
    env = st.estimate_env_spline(FREQS, V_SIM, 120)
    above = np.abs(V_SIM[:120]) > env[:120]
    # An expectile at level 400/401: few samples lie above the line.
    assert 0 < above.sum() < 0.1 * 120


def test_estimate_env_spline_with_a_zero_in_the_band_does_not_crash():
    V = V_SIM.copy()
    V[10] = 0.0
    ref = quiet(estimate_env_spline_ref, FREQS, V, 120)
    got = st.estimate_env_spline(FREQS, V, 120)
    assert_allclose(got, ref, rtol=1e-12)


def narrow_band_with_dips(n=2000, seed=161):
    """|V| along exp(-1 - 6 f) on a band of n frequencies from 0.100 to 0.101,
    with dips below the line of random depth (mean 10 on the log scale). Over so
    narrow a band intercept and slope are nearly interchangeable, and the deep
    dips make the objective large: the fit creeps along a flat valley until the
    relative-reduction test ends it, with the gradient still well above the
    projected-gradient tolerance. The seed is one for which that test, not the
    gradient, ends the run."""
    freqs = np.linspace(0.100, 0.101, n)
    depth = np.random.default_rng(seed).exponential(10.0, n)
    return freqs, np.exp(-1.0 - 6.0 * freqs - depth).astype(np.float32)


def test_estimate_env_spline_stops_on_the_relative_reduction():
    freqs, V = narrow_band_with_dips()
    target = np.log(np.abs(V))
    runs = {factr: fmin_l_bfgs_b(lambda x: obj_1D_envelope_ref(freqs, target, x), x0=np.zeros(2), factr=factr)
            for factr in (1e4, 1e7)}
    splE, _, info = runs[1e4]
    assert info["task"] == "CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH"
    assert np.max(np.abs(info["grad"])) > 1e-5
    ref = np.exp(get_env_ref(freqs, splE)[0])
    # A looser factr stops the run elsewhere, far beyond the tolerance below.
    looser = np.exp(get_env_ref(freqs, runs[1e7][0])[0])
    assert np.max(np.abs(looser / ref - 1.0)) > 1e-4
    got = st.estimate_env_spline(freqs, V, freqs.size)
    assert_allclose(got, ref, rtol=2e-7)


# ---------------------------------------------------------------- 1D CTF score

def obj_1D_df_ref(freqs, PS, ENV, df, phase_shift):
    ctf = st.compute_ctf(freqs, AKV, CS, WGH, df, phase_shift)
    A = PS
    B = np.sqrt(ENV * ctf ** 2)
    return -np.linalg.norm(A - B)


SEARCH_LEN = int(np.ceil(EXTENT / 4.0)) - int(EXTENT / 30.0)
ENV_SIM = st.estimate_env_spline(FREQS, V_SIM, 120)
PS_PREP = np.sqrt(np.abs(V_SIM[:SEARCH_LEN]))

SCORE_CASES = {
    "search band": (FREQS[:SEARCH_LEN], PS_PREP, ENV_SIM[:SEARCH_LEN]),
    "short": (FREQS[:4], PS_PREP[:4], ENV_SIM[:4]),
    "empty": (np.array([]), np.array([], np.float32), np.array([])),
    "NaN in PS": (FREQS[:6], np.array([1, 2, np.nan, 1, 1, 1], np.float32), ENV_SIM[:6]),
    "negative PS": (FREQS[:6], -PS_PREP[:6], ENV_SIM[:6]),
}


@pytest.mark.parametrize("df,ps", [(1000, 0), (15000, 0), (15000.5, 0.7), (39950, np.pi / 36 * 35)])
@pytest.mark.parametrize("key", list(SCORE_CASES))
def test_obj_1D_df_matches_transcription(key, df, ps):
    freqs, PS, ENV = SCORE_CASES[key]
    ref = obj_1D_df_ref(freqs, PS, ENV, df, ps)
    got = st.obj_1D_df(freqs, PS, ENV, df, ps, AKV, CS, WGH)
    assert_allclose(got, ref, rtol=1e-13, equal_nan=True)


def test_score_grid_finds_the_simulated_defocus():
    dfs = np.arange(1000, 40000, 50)
    pss = np.arange(0, np.pi, np.pi / 36)
    freqs, PS, ENV = SCORE_CASES["search band"]
    grid = st.score_1d_grid(freqs, PS, ENV, dfs, pss, AKV, CS, WGH)
    # Every cell is the score of its pair.
    for i, j in [(0, 0), (280, 0), (500, 17), (779, 35)]:
        assert grid[i, j] == st.obj_1D_df(freqs, PS, ENV, dfs[i], pss[j], AKV, CS, WGH)
    dfidx, psidx = np.unravel_index(np.argmax(grid), grid.shape)
    assert dfs[dfidx] == 15000
    # A phase shift of pi leaves the CTF's square unchanged: 175 degrees is 5 from 0.
    assert min(pss[psidx], np.pi - pss[psidx]) <= np.pi / 36 + 1e-12


def test_score_of_mismatched_lengths_is_an_error():
    with pytest.raises(ValueError):
        st.obj_1D_df(FREQS[:5], PS_PREP[:4], ENV_SIM[:5], 1000.0, 0.0, AKV, CS, WGH)


# ---------------------------------------------------------------- background and envelope at CTF samples

def compute_BGINT_ENVINT_ref(freqs_trim, PSA_trim, akv, cs, wgh, DFT, phase_shift):
    def logabs(x):
        return np.log(np.abs(x))
    fmin, fmax = freqs_trim.min(), freqs_trim.max()
    CZ = st.ctf_zeros(fmin, fmax, akv, cs, wgh, DFT, phase_shift, np.pi / 4, np.pi / 2)
    CM = st.ctf_zeros(fmin, fmax, akv, cs, wgh, DFT, phase_shift, 0, np.pi / 2)
    if len(CZ) <= 5 or len(CM) <= 5:
        BGINT = np.exp(gaussian_filter1d(logabs(PSA_trim), 10))
        ENVINT = np.sqrt(gaussian_filter1d((PSA_trim - BGINT) ** 2, 10)) * np.sqrt(2)
    else:
        BG = gaussian_filter1d(PSA_trim, 3)
        BGCZ = interp1d(freqs_trim, BG)(CZ)
        offset = PSA_trim.min()
        BGINT = np.exp(interp1d(CZ, logabs(BGCZ - offset), kind="linear",
                                fill_value="extrapolate")(freqs_trim)) + offset
        BGINT = gaussian_filter1d(BGINT, 3)
        PSACM = interp1d(freqs_trim, PSA_trim - BGINT)(CM)
        ENVINT = interp1d(CM, logabs(PSACM), kind="linear", fill_value="extrapolate")(freqs_trim)
        ENVINT = np.exp(gaussian_filter1d(ENVINT, 8))
    return BGINT, ENVINT


def band_with(n_zeros, n_maxima, df=15000.0, L=150):
    """An axis of L frequencies whose range holds exactly n_zeros CTF zeros and
    n_maxima maxima of its square, found among consecutive special frequencies."""
    Z = st.ctf_zeros(0.01, 0.5, AKV, CS, WGH, df, 0.0, np.pi / 4, np.pi / 2)
    M = st.ctf_zeros(0.01, 0.5, AKV, CS, WGH, df, 0.0, 0.0, np.pi / 2)
    P = np.concatenate([Z, M])
    is_zero = np.concatenate([np.ones(Z.size, bool), np.zeros(M.size, bool)])
    order = np.argsort(P)
    P, is_zero = P[order], is_zero[order]
    for i in range(1, P.size - 1):
        for j in range(i, P.size - 1):
            if is_zero[i:j + 1].sum() == n_zeros and (~is_zero[i:j + 1]).sum() == n_maxima:
                return np.linspace(0.5 * (P[i - 1] + P[i]), 0.5 * (P[j] + P[j + 1]), L)
    raise AssertionError("no such band")


BAND_66, BAND_56, BAND_65 = band_with(6, 6), band_with(5, 6), band_with(6, 5)


def dented(psa):
    x = psa.copy()
    x[70] = 0.0
    return x


BGINT_CASES = {
    "spectrum": (FREQS, PSA, 15000.0, 0.0, "main"),
    "spectrum, off defocus": (FREQS, PSA, 14000.0, 0.0, "main"),
    "phase plate": (FREQS, simulated_spectrum(FREQS, df=8000.0, ps=1.2, seed=3), 8000.0, 1.2, "main"),
    "EPA-like, smooth": (FREQS, simulated_spectrum(FREQS, noise=0.0), 15000.0, 0.0, "main"),
    "6 zeros, 6 maxima": (BAND_66, simulated_spectrum(BAND_66), 15000.0, 0.0, "main"),
    "5 zeros, 6 maxima": (BAND_56, simulated_spectrum(BAND_56), 15000.0, 0.0, "fallback"),
    "6 zeros, 5 maxima": (BAND_65, simulated_spectrum(BAND_65), 15000.0, 0.0, "fallback"),
    "low defocus": (FREQS[:40], PSA[:40], 1000.0, 0.0, "fallback"),
    "constant, fallback": (FREQS[:40], np.full(40, 1.5, np.float32), 1000.0, 0.0, "fallback"),
    "zero sample, fallback": (FREQS[:150], dented(PSA[:150]), 1000.0, 0.0, "fallback"),
    "zero sample, main": (FREQS, dented(PSA), 15000.0, 0.0, "main"),
}


@pytest.mark.parametrize("key", list(BGINT_CASES))
def test_compute_BGINT_ENVINT_matches_transcription(key):
    freqs, psa, DFT, ps, branch = BGINT_CASES[key]
    BG_ref, ENV_ref = quiet(compute_BGINT_ENVINT_ref, freqs, psa, AKV, CS, WGH, DFT, ps)
    BG, ENV = st.compute_BGINT_ENVINT(freqs, psa, AKV, CS, WGH, DFT, ps)
    # float32 values exactly in the fallback, float64 in the main branch
    assert BG.dtype == ENV.dtype == BG_ref.dtype == ENV_ref.dtype
    assert BG.dtype == (np.float32 if branch == "fallback" else np.float64)
    assert BG.shape == ENV.shape == freqs.shape
    for got, ref in ((BG, BG_ref), (ENV, ENV_ref)):
        if branch == "main":
            assert_array_equal(got, ref)
            continue
        assert_array_equal(np.isfinite(got), np.isfinite(ref))
        finite = np.isfinite(ref)
        # float32 logarithms and exponentials of NumPy's own SIMD code differ
        # from the C library's by a few units in the last place.
        assert_allclose(got[finite], ref[finite], rtol=1e-6)


def test_compute_BGINT_ENVINT_main_background_stays_above_the_floor():
    for psa in (PSA, dented(PSA)):
        BG, _ = st.compute_BGINT_ENVINT(FREQS, psa, AKV, CS, WGH, 15000.0, 0.0)
        assert BG.min() >= psa.min() * (1 - 1e-12)


def test_compute_BGINT_ENVINT_constant_fallback_is_flat():
    BG, ENV = st.compute_BGINT_ENVINT(FREQS[:40], np.full(40, 1.5, np.float32), AKV, CS, WGH, 1000.0, 0.0)
    assert_allclose(BG, 1.5, rtol=1e-6)
    assert_allclose(ENV, 0.0, atol=1e-6)


@pytest.mark.parametrize("freqs,psa", [
    (np.array([]), np.array([], np.float32)),               # no minimum
    (FREQS, PSA[:-1]),                                       # main branch, lengths differ
])
def test_compute_BGINT_ENVINT_errors(freqs, psa):
    with pytest.raises(ValueError):
        compute_BGINT_ENVINT_ref(freqs, psa, AKV, CS, WGH, 15000.0, 0.0)
    with pytest.raises(ValueError):
        st.compute_BGINT_ENVINT(freqs, psa, AKV, CS, WGH, 15000.0, 0.0)


# ---------------------------------------------------------------- radial expansion

def rotational_expand_ref(radwns, sig, N):
    r = pt.gen_radwn_herm(N, True)
    return interp1d(radwns, sig, fill_value=0.0, bounds_error=False)(r)


BGINT_1D, ENVINT_1D = st.compute_BGINT_ENVINT(FREQS, PSA, AKV, CS, WGH, 15000.0, 0.0)
BGINT_FB, _ = st.compute_BGINT_ENVINT(FREQS[:40], PSA[:40], AKV, CS, WGH, 1000.0, 0.0)
SHUFFLE = np.random.default_rng(1).permutation(FREQS.size)

EXPAND_CASES = {
    "driver background": (FREQS * EXTENT, BGINT_1D, 512),
    "driver envelope": (FREQS * EXTENT, ENVINT_1D, 512),
    "float32 profile": (FREQS[:40] * EXTENT, BGINT_FB, 512),
    "shuffled": ((FREQS * EXTENT)[SHUFFLE], BGINT_1D[SHUFFLE], 512),
    "descending": ((FREQS * EXTENT)[::-1], ENVINT_1D[::-1], 512),
    "two samples": (np.array([2.5, 7.0]), np.array([-1.0, 3.0]), 16),
    "non-integer radii": (np.array([0.0, 1.5, np.sqrt(5), 4.0]), np.array([0.0, -2.0, 1.0, 0.5]), 9),
}


@pytest.mark.parametrize("key", list(EXPAND_CASES))
def test_rotational_expand_matches_transcription(key):
    radwns, sig, N = EXPAND_CASES[key]
    ref = rotational_expand_ref(radwns, sig, N)
    got = st.rotational_expand(radwns, sig, N)
    assert got.dtype == np.float64 and got.shape == (N, N // 2 + 1)
    assert_array_equal(got, ref)


def test_rotational_expand_is_zero_outside_and_exact_at_the_ends():
    radwns, sig = np.array([1.0, 2.0, 3.0]), np.array([5.0, 6.0, 7.5])
    got = st.radial_profile_at(radwns, sig, np.array([1.0, 3.0, 2.0, np.nextafter(3.0, 4.0),
                                                      np.nextafter(1.0, 0.0), 2.5, 0.0]))
    assert_array_equal(got, [5.0, 7.5, 6.0, 0.0, 0.0, 6.75, 0.0])
    m = st.rotational_expand(FREQS * EXTENT, BGINT_1D, 512)
    assert m[0, 0] == 0.0 and m[256, 0] == 0.0 and m[0, 256] == 0.0


def test_rotational_expand_errors():
    with pytest.raises(ValueError):
        rotational_expand_ref(np.array([1.0, 2.0]), np.array([2.0, 3.0, 4.0]), 8)
    with pytest.raises(ValueError):
        st.rotational_expand(np.array([1.0, 2.0]), np.array([2.0, 3.0, 4.0]), 8)
    # One sample is no interpolant (SciPy 1.10 itself would accept it).
    with pytest.raises(ValueError):
        st.rotational_expand(np.array([1.0]), np.array([2.0]), 8)


# ---------------------------------------------------------------- kept samples

def ring_mask(N, lo, hi):
    r2 = pt.gen_radwn_herm(N, False)
    return (r2 > lo ** 2) & (r2 <= hi ** 2)


def untruncate_ref(N_patch, truncmask, x):
    res = np.zeros((N_patch, N_patch // 2 + 1), np.float32)
    res[truncmask] = x
    return res


MASK_8, MASK_5 = ring_mask(8, 1.0, 3.0), ring_mask(5, 0.5, 2.0)
RNG = np.random.default_rng(4)

UNTRUNCATE_CASES = {
    "float64 values": (8, MASK_8, RNG.standard_normal(MASK_8.sum()) * 1e3),
    "odd box": (5, MASK_5, RNG.standard_normal(MASK_5.sum())),
    "single value": (8, MASK_8, 2.25),
    "one-element array": (8, MASK_8, np.array([-1.0 / 3.0])),
    "nothing kept, empty": (8, np.zeros((8, 5), bool), np.array([])),
    "nothing kept, a value": (8, np.zeros((8, 5), bool), 7.0),
}


@pytest.mark.parametrize("key", list(UNTRUNCATE_CASES))
def test_untruncate_matches_transcription(key):
    N, mask, x = UNTRUNCATE_CASES[key]
    ref = untruncate_ref(N, mask, x)
    got = st.untruncate(N, mask, x)
    assert got.dtype == np.float32
    assert_array_equal(got, ref)
    assert_array_equal(got[mask], np.broadcast_to(np.float32(x), (mask.sum(),)))


@pytest.mark.parametrize("extra", [-1, 1])
def test_untruncate_wrong_count_is_an_error(extra):
    x = np.ones(MASK_8.sum() + extra)
    with pytest.raises(ValueError):
        untruncate_ref(8, MASK_8, x)
    with pytest.raises(ValueError):
        st.untruncate(8, MASK_8, x)


# ---------------------------------------------------------------- node derivative matrix

def get_spdiff_ref(freqs, rbf_nodes, function="thin_plate"):
    M, K = len(rbf_nodes), len(freqs)
    dS = np.empty((M, K))
    for i in range(M):
        v = np.zeros(M)
        v[i] = 1.0
        dS[i] = Rbf(rbf_nodes, v, function=function)(freqs)
    return dS


NODES = np.linspace(0.03, 0.45, 9)


@pytest.mark.parametrize("freqs,nodes,function", [
    (FREQS, NODES, "thin_plate"),
    (FREQS, NODES[::-1].copy(), "thin_plate"),
    (FREQS[:7], np.array([0.05, 0.2, 0.31]), "thin_plate"),
    (FREQS, NODES, "multiquadric"),
    (FREQS, NODES, "gaussian"),
    (FREQS, NODES, "cubic"),
    (NODES, NODES, "thin_plate"),
    (FREQS, np.array([]), "thin_plate"),
    (FREQS, NODES, None),  # no basis named: the thin-plate default
])
def test_get_spdiff_matches_transcription(freqs, nodes, function):
    basis = {} if function is None else {"function": function}
    ref = quiet(get_spdiff_ref, freqs, nodes, **basis)
    got = st.get_spdiff(freqs, nodes, **basis)
    assert got.dtype == np.float64 and got.shape == (nodes.size, freqs.size)
    assert_allclose(got, ref, rtol=1e-9, atol=1e-9 * max(1.0, np.abs(ref).max(initial=0.0)))


def test_get_spdiff_rows_combine_to_the_interpolant():
    v = np.random.default_rng(2).standard_normal(NODES.size)
    dS = st.get_spdiff(FREQS, NODES)
    assert_allclose(v @ dS, Rbf(NODES, v, function="thin_plate")(FREQS), rtol=1e-9, atol=1e-9)
    assert_allclose(st.get_spdiff(NODES, NODES), np.eye(NODES.size), atol=1e-9)


# SciPy reports a singular system as LinAlgError; the core raises ValueError.
@pytest.mark.parametrize("nodes,function,error,scipy_error", [
    (np.array([0.1, 0.2, 0.2]), "thin_plate", ValueError, np.linalg.LinAlgError),  # repeated node
    (np.array([0.1]), "thin_plate", ZeroDivisionError, ZeroDivisionError),  # no spread of the nodes
    (NODES, "spline", ValueError, ValueError),                              # unknown basis
])
def test_get_spdiff_errors(nodes, function, error, scipy_error):
    with pytest.raises(scipy_error):
        quiet(get_spdiff_ref, FREQS, nodes, function)
    with pytest.raises(error):
        st.get_spdiff(FREQS, nodes, function)
