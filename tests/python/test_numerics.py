"""The numerics library of the core against NumPy and SciPy."""
import warnings

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from scipy import interpolate, ndimage
from scipy.optimize import fmin_l_bfgs_b

import _numerics_testing as nt

inf, nan = np.inf, np.nan


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kwargs)


# ---------------------------------------------------------------- L-BFGS-B

def quadratic(x):
    w = np.arange(1, len(x) + 1, dtype=float)
    d = x - np.linspace(-2.0, 3.0, len(x))
    return float(np.sum(w * d * d)), 2.0 * w * d


def rosenbrock(x):
    f = np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2)
    g = np.zeros_like(x)
    g[:-1] = -400.0 * x[:-1] * (x[1:] - x[:-1] ** 2) - 2.0 * (1.0 - x[:-1])
    g[1:] += 200.0 * (x[1:] - x[:-1] ** 2)
    return float(f), g


def noisy_float32(x):
    """Rosenbrock with a small ripple, value and gradient rounded to float32."""
    f, g = rosenbrock(x)
    f += 1e-4 * np.sum(np.sin(1e3 * x))
    g = g + 1e-1 * np.cos(1e3 * x)
    return float(np.float32(f)), g.astype(np.float32).astype(float)


def nan_beyond(x):
    f, g = rosenbrock(x)
    return (nan, g * nan) if x[0] > 0.2 else (f, g)


def inf_beyond(x):
    f, g = rosenbrock(x)
    return (inf, g) if x[0] > 0.2 else (f, g)


def run_both(func, x0, **kw):
    seen_scipy, seen_core = [], []
    ref = fmin_l_bfgs_b(func, x0, callback=lambda x: seen_scipy.append(x.copy()), **kw)
    got = nt.fmin_l_bfgs_b(func, x0, callback=lambda x: seen_core.append(x.copy()), **kw)
    return ref, got, seen_scipy, seen_core


LBFGSB_CASES = [
    ("quadratic", quadratic, [3.0, -1.0, 0.5, 10.0, -7.0], {}),
    ("quadratic factr 1e4", quadratic, [3.0, -1.0, 0.5], dict(factr=1e4)),
    ("rosenbrock", rosenbrock, [-1.2, 1.0], {}),
    ("rosenbrock 4d", rosenbrock, [-1.2, 1.0, 0.5, -0.3], {}),
    ("rosenbrock factr 1000 pgtol 1e-10", rosenbrock, [-1.2, 1.0], dict(factr=1000.0, pgtol=1e-10)),
    ("rosenbrock m 3", rosenbrock, [-1.2, 1.0, 2.0], dict(m=3)),
    ("rosenbrock maxiter 5", rosenbrock, [-1.2, 1.0], dict(maxiter=5)),
    ("rosenbrock maxfun 7", rosenbrock, [-1.2, 1.0], dict(maxfun=7)),
    ("noisy float32", noisy_float32, [-1.2, 1.0, 0.3], {}),
    ("noisy float32 factr 1000 pgtol 1e-10", noisy_float32, [-1.2, 1.0, 0.3],
     dict(factr=1000.0, pgtol=1e-10)),
    ("start at the minimum", quadratic, list(np.linspace(-2.0, 3.0, 3)), {}),
]


@pytest.mark.parametrize("name,func,x0,kw", LBFGSB_CASES, ids=[c[0] for c in LBFGSB_CASES])
def test_lbfgsb_follows_scipy(name, func, x0, kw):
    x0 = np.array(x0)
    (x_ref, f_ref, d_ref), (x, f, d), it_ref, it = run_both(func, x0, **kw)
    assert len(it) == len(it_ref)
    for a, b in zip(it, it_ref):
        assert_allclose(a, b, rtol=1e-12, atol=1e-300)
    assert_allclose(x, x_ref, rtol=1e-12, atol=1e-300)
    assert_allclose(f, f_ref, rtol=1e-12, atol=1e-300)
    assert_allclose(d["grad"], d_ref["grad"], rtol=1e-12, atol=1e-300)
    assert d["task"] == d_ref["task"]
    assert d["warnflag"] == d_ref["warnflag"]
    assert (d["nit"], d["funcalls"]) == (d_ref["nit"], d_ref["funcalls"])


NONFINITE_CASES = [
    ("nan beyond 0.2", nan_beyond, [-1.2, 1.0]),
    ("inf beyond 0.2", inf_beyond, [-1.2, 1.0]),
    ("nan everywhere, zero gradient", lambda x: (nan, np.zeros_like(x)), [1.0, 2.0]),
    ("nan everywhere", lambda x: (nan, np.full_like(x, nan)), [1.0, 2.0]),
]


@pytest.mark.parametrize("name,func,x0", NONFINITE_CASES, ids=[c[0] for c in NONFINITE_CASES])
def test_lbfgsb_non_finite_objective_ends_like_scipy(name, func, x0):
    x0 = np.array(x0)
    (x_ref, _, d_ref), (x, f, d), it_ref, it = quiet(run_both, func, x0)
    assert len(it) == len(it_ref)
    for a, b in zip(it, it_ref):
        assert_allclose(a, b, rtol=1e-12)
    assert_allclose(x, x_ref, rtol=1e-12)
    assert d["task"] == d_ref["task"]
    assert d["warnflag"] == d_ref["warnflag"]
    assert (d["nit"], d["funcalls"]) == (d_ref["nit"], d_ref["funcalls"])
    # The value returned is the one at the returned solution.
    assert_allclose(f, quiet(func, x)[0], rtol=1e-15)


def test_lbfgsb_defaults_are_scipys():
    # A run long enough for every default to matter: history length 10 and
    # the stopping tolerances shape the path.
    x0 = np.linspace(-1.5, 1.5, 12)
    (x_ref, _, d_ref), (x, _, d), it_ref, it = run_both(rosenbrock, x0)
    assert len(it) == len(it_ref) > 10
    assert_allclose(x, x_ref, rtol=1e-12)
    assert d["task"] == d_ref["task"]


def test_lbfgsb_objective_error_propagates():
    def fail(x):
        raise KeyError("objective failed")
    with pytest.raises(KeyError):
        nt.fmin_l_bfgs_b(fail, np.zeros(2))


# ---------------------------------------------------------------- interp1d

X_UNSORTED = np.array([0.5, 0.1, 0.9, 0.3, 0.7])
INTERP_SAMPLES = [
    ("ascending", np.array([0.0, 0.25, 0.5, 1.0]), np.array([1.0, -2.0, 3.5, 0.0])),
    ("unsorted", X_UNSORTED, np.array([5.0, 1.0, 9.0, 3.0, 7.0]) ** 2),
    ("descending", np.array([3.0, 2.0, 1.0]), np.array([1.0, 4.0, 9.0])),
    ("two samples", np.array([2.0, -1.0]), np.array([0.5, 7.0])),
    ("repeated abscissa", np.array([0.0, 0.5, 0.5, 1.0]), np.array([0.0, 1.0, 3.0, 2.0])),
    ("inf value", np.array([0.0, 0.2, 0.4, 0.6]), np.array([1.0, inf, 2.0, -inf])),
    ("nan value", np.array([0.0, 0.2, 0.4, 0.6]), np.array([1.0, nan, 2.0, 3.0])),
    ("equal neighbours", np.array([0.0, 1.0, 2.0]), np.array([inf, inf, 1.0])),
    ("fine grid", np.linspace(0.01, 0.4, 97), np.cos(np.linspace(0, 30, 97)) * 1e3),
]


def queries(x, outside):
    rng = np.random.default_rng(len(x))
    q = [rng.uniform(x.min(), x.max(), 25), x, x[::-1], [nan]]
    if outside:
        span = x.max() - x.min()
        q.append([x.min() - 0.3 * span, x.max() + 0.01 * span, -inf, inf])
    return np.concatenate(q)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name,x,y", INTERP_SAMPLES, ids=[c[0] for c in INTERP_SAMPLES])
@pytest.mark.parametrize("mode", ["error", "fill 0", "fill nan", "extrapolate"])
def test_interp1d_matches_scipy(mode, name, x, y, dtype):
    y = y.astype(dtype)
    if mode == "error":
        q = queries(x, outside=False)
        ref = quiet(lambda: interpolate.interp1d(x, y)(q))
        got = nt.interp1d(x, y, q)
    elif mode == "extrapolate":
        q = queries(x, outside=True)
        ref = quiet(lambda: interpolate.interp1d(x, y, kind="linear", fill_value="extrapolate")(q))
        got = nt.interp1d(x, y, q, "extrapolate")
    else:
        fill = 0.0 if mode == "fill 0" else nan
        q = queries(x, outside=True)
        ref = quiet(lambda: interpolate.interp1d(x, y, fill_value=fill, bounds_error=False)(q))
        got = nt.interp1d(x, y, q, "fill", fill)
    assert got.dtype == np.float64
    assert_array_equal(got, ref.astype(np.float64))


@pytest.mark.parametrize("q", [[0.05], [0.95], [0.5, 0.95, 0.05], [-inf]])
def test_interp1d_out_of_range_is_an_error_like_scipy(q):
    f = interpolate.interp1d(X_UNSORTED, X_UNSORTED)
    with pytest.raises(ValueError) as ref:
        f(q)
    with pytest.raises(ValueError) as got:
        nt.interp1d(X_UNSORTED, X_UNSORTED, q)
    # Same side reported (SciPy names the first value below, else above).
    side = "below" if "below" in str(ref.value) else "above"
    assert side in str(got.value)


@pytest.mark.parametrize("x,y", [([1.0, 2.0, 3.0], [1.0, 2.0]), ([3.0, 1.0], [1.0, 2.0, 3.0]),
                                 ([1.0], [1.0]), ([], [])])
def test_interp1d_rejects_bad_samples(x, y):
    with pytest.raises(ValueError):
        nt.interp1d(np.array(x), np.array(y), np.array([1.0]))
    with pytest.raises(ValueError):
        nt.interp1d(np.array(x), np.array(y, np.float32), np.array([1.0]))


# ---------------------------------------------------------------- gaussian_filter1d

def filter_inputs():
    rng = np.random.default_rng(7)
    cases = {n: rng.standard_normal(n) * 50 for n in (1, 2, 3, 7, 12, 41, 200, 999)}
    cases["spikes"] = np.where(np.arange(300) % 37 == 0, 1e6, 1.0)
    cases["positive tiny"] = rng.uniform(0, 1e-30, 64)
    return cases


@pytest.mark.parametrize("dtype,rtol,atol", [(np.float32, 2e-7, 1e-6), (np.float64, 1e-15, 1e-14)],
                         ids=["float32", "float64"])
@pytest.mark.parametrize("sigma", [0.2, 1.0, 3, 5, 8, 10, 23.7])
@pytest.mark.parametrize("key", list(filter_inputs()), ids=str)
def test_gaussian_filter1d_matches_scipy(key, sigma, dtype, rtol, atol):
    x = filter_inputs()[key].astype(dtype)
    ref = ndimage.gaussian_filter1d(x, sigma)
    got = nt.gaussian_filter1d(x, sigma)
    assert got.dtype == dtype == ref.dtype
    scale = float(np.max(np.abs(x)))
    assert_allclose(got, ref, rtol=rtol, atol=atol * scale)


@pytest.mark.parametrize("x", [
    [1.0, nan, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0],
    [inf] + [0.0] * 40,
    [inf, -inf, 1.0, 2.0],
    [0.0] * 30 + [-inf] + [0.0] * 30,
])
@pytest.mark.parametrize("sigma", [1.0, 3.0])
def test_gaussian_filter1d_non_finite_like_scipy(x, sigma):
    x = np.array(x, np.float32)
    ref = quiet(ndimage.gaussian_filter1d, x, sigma)
    got = nt.gaussian_filter1d(x, sigma)
    assert_array_equal(np.isnan(got), np.isnan(ref))
    assert_array_equal(np.isinf(got), np.isinf(ref))
    finite = np.isfinite(ref)
    assert_allclose(got[finite], ref[finite], rtol=2e-7, atol=1e-6)


# ---------------------------------------------------------------- convolve

def kernels(L):
    rng = np.random.default_rng(L)
    w = rng.standard_normal(L)
    w[::3] = 0.0
    return {"hamming": np.hamming(L), "random": rng.standard_normal(L), "with zeros": w}


@pytest.mark.parametrize("L", [1, 2, 3, 4, 5, 29, 30, 31, 64])
@pytest.mark.parametrize("n", [1, 2, 5, 30, 31, 150])
@pytest.mark.parametrize("kind", ["hamming", "random", "with zeros"])
def test_convolve_matches_scipy(kind, n, L):
    x = np.random.default_rng(n).standard_normal(n)
    w = kernels(L)[kind]
    ref = ndimage.convolve(x, w, mode="constant", cval=0)
    got = nt.convolve(x, w)
    assert_allclose(got, ref, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("x", [
    [1.0, nan, 2.0, 3.0, 4.0, 5.0],
    [inf, 1.0, 1.0, -inf, 2.0, 2.0, 2.0],
    [0.0] * 10 + [nan] + [0.0] * 10,
])
@pytest.mark.parametrize("w", [np.hamming(4), np.array([1.0, 0.0, 0.0, -1.0]), np.array([0.0, 2.0])])
def test_convolve_non_finite_like_scipy(x, w):
    x = np.array(x)
    ref = quiet(ndimage.convolve, x, w, mode="constant", cval=0)
    assert_allclose(quiet(nt.convolve, x, w), ref, rtol=1e-12, atol=1e-12)


def test_windowed_correlation_as_the_fit_assessment_forms_it():
    # Three windowed sums with a 30-point Hamming window, then AB / sqrt(AA BB).
    rng = np.random.default_rng(3)
    A, B = rng.standard_normal(120), rng.standard_normal(120)
    box = np.hamming(30)
    ref = [ndimage.convolve(p, box, mode="constant", cval=0) for p in (A * B, A * A, B * B)]
    got = [nt.convolve(p, nt.hamming(30)) for p in (A * B, A * A, B * B)]
    assert_allclose(got[0] / np.sqrt(got[1] * got[2]), ref[0] / np.sqrt(ref[1] * ref[2]), rtol=1e-12)


# ---------------------------------------------------------------- hamming, median, eig

@pytest.mark.parametrize("M", list(range(-2, 40)) + [101, 256])
def test_hamming_matches_numpy(M):
    ref = np.hamming(M)
    got = nt.hamming(M)
    assert got.dtype == np.float64 and got.shape == ref.shape
    assert_allclose(got, ref, rtol=0, atol=1e-15)


F32_MAX = np.finfo(np.float32).max
MEDIAN_CASES = [
    [], [3.0], [2.0, 1.0], [5.0, 1.0, 4.0], [1.0, 2.0, 3.0, 4.0], [7.0, 7.0, 7.0, 1.0],
    [F32_MAX, F32_MAX], [F32_MAX, -F32_MAX, F32_MAX, 0.0], [1e-45, 3e-45],
    [1.0, nan, 2.0], [nan], [inf, -inf], [inf, 1.0, 2.0], [-inf, -inf, 0.0],
    [0.1, 0.2, 0.3, 0.4, 0.5, 0.6],
]


@pytest.mark.parametrize("values", MEDIAN_CASES + [
    list(np.random.default_rng(n).standard_normal(n) * 1e3) for n in (10, 11, 100, 1001)])
def test_median_matches_numpy(values):
    a = np.array(values, np.float32)
    ref = quiet(np.median, a)
    got = nt.median(a)
    assert np.float32(got) == ref or (np.isnan(got) and np.isnan(ref))
    assert np.float32(got).view(np.int32) == np.float32(ref).view(np.int32) or np.isnan(ref)


ASTIGMATISM = [(0.0, 0.0), (5.0, 0.0), (-5.0, 0.0), (0.0, 7.0), (0.0, -7.0), (300.0, 400.0),
               (-300.0, 400.0), (1e-3, -2e4), (123.4, -0.5)]


@pytest.mark.parametrize("dfxx,dfxy", ASTIGMATISM)
def test_eig_of_astigmatism_matrix_matches_numpy(dfxx, dfxy):
    M = [[dfxx, dfxy], [dfxy, -dfxx]]
    ev_ref, R_ref = np.linalg.eig(M)
    ev, R = nt.eig(np.array(M))
    scale = max(np.hypot(dfxx, dfxy), 1.0)
    assert_allclose(ev, ev_ref, rtol=0, atol=1e-12 * scale)
    assert_allclose(R, R_ref, rtol=0, atol=1e-12)


@pytest.mark.parametrize("M", [[[2.0, 1.0], [0.5, -3.0]], [[1.0, 7.0], [0.0, 4.0]],
                               [[4.0, 4.0], [1.0, 4.0]], [[1.0, 1.0], [0.0, 1.0]]])
def test_eig_general_matrix_keeps_pairs(M):
    M = np.array(M)
    ev_ref, _ = np.linalg.eig(M)
    ev, R = nt.eig(M)
    assert_allclose(np.sort(ev), np.sort(ev_ref), rtol=1e-12)
    assert_allclose(M @ R, R * ev, atol=1e-12)
    assert_allclose(np.linalg.norm(R, axis=0), 1.0, rtol=1e-14)


def test_eig_rejects_complex_eigenvalues():
    with pytest.raises(ValueError):
        nt.eig(np.array([[0.0, 1.0], [-1.0, 0.0]]))


@pytest.mark.parametrize("M", [[[nan, 0.0], [0.0, 1.0]], [[inf, 0.0], [0.0, 1.0]]])
def test_eig_non_finite_fails_as_numpy(M):
    with pytest.raises(np.linalg.LinAlgError) as want:
        np.linalg.eig(M)
    with pytest.raises(np.linalg.LinAlgError) as got:
        nt.eig(np.array(M))
    assert str(got.value) == str(want.value)


# ---------------------------------------------------------------- thin-plate Rbf

RBF_NODES = [
    np.array([0.0, 0.3]),
    np.array([0.05, 0.12, 0.2]),
    np.array([0.3, 0.05, 0.2, 0.12, 0.25]),
    np.linspace(0.02, 0.45, 12),
    np.array([-3.0, 0.0, 10.0, 4.5]),
]


RBF_FUNCTIONS = ["thin_plate", "multiquadric", "inverse", "Gaussian", "linear", "cubic", "quintic",
                 "thin-plate", "inverse multiquadric"]


def core_rbf(function):
    if function == "thin_plate":
        return nt.rbf_thin_plate
    return lambda nodes, values, x: nt.rbf(nodes, values, x, function)


@pytest.mark.parametrize("function", RBF_FUNCTIONS)
@pytest.mark.parametrize("nodes", RBF_NODES, ids=lambda n: f"{len(n)}nodes")
def test_rbf_matches_scipy(nodes, function):
    rng = np.random.default_rng(len(nodes))
    freqs = np.concatenate([np.linspace(nodes.min() - 0.1, nodes.max() + 0.1, 40), nodes, [nan, inf]])
    # One unit vector per node, as the node-derivative matrix needs, and random values.
    for values in list(np.eye(len(nodes))) + [rng.standard_normal(len(nodes))]:
        ref = quiet(lambda: interpolate.Rbf(nodes, values, function=function)(freqs))
        got = quiet(core_rbf(function), nodes, values, freqs)
        finite = np.isfinite(ref)
        assert_array_equal(np.isfinite(got), finite)
        assert_allclose(got[finite], ref[finite], rtol=1e-9, atol=1e-9 * np.max(np.abs(ref[finite])))
    # Through its nodes: the unit vectors give the identity.
    eye = np.array([core_rbf(function)(nodes, v, nodes) for v in np.eye(len(nodes))])
    assert_allclose(eye, np.eye(len(nodes)), atol=1e-9)


def test_rbf_unknown_function_is_an_error_like_scipy():
    nodes, values = np.array([0.0, 0.2, 0.5]), np.array([1.0, 2.0, 0.5])
    with pytest.raises(ValueError):
        interpolate.Rbf(nodes, values, function="spline")
    with pytest.raises(ValueError):
        nt.rbf(nodes, values, np.array([0.1]), "spline")


LinAlgError = np.linalg.LinAlgError


# SciPy reports a singular system as LinAlgError; the core raises ValueError.
@pytest.mark.parametrize("nodes,values,error,scipy_error", [
    ([0.0, 0.5, 0.5], [1.0, 2.0, 3.0], ValueError, LinAlgError),   # repeated node
    ([0.0, 1.0], [1.0, 2.0], ValueError, LinAlgError),              # phi(1) = 0
    ([0.0, 3.0, 1.0], [1.0, 2.0, 3.0], ValueError, LinAlgError),    # singular, no repeats
    ([2.0], [1.0], ZeroDivisionError, ZeroDivisionError),           # no spread of the nodes
    ([2.0, 2.0], [1.0, 3.0], ZeroDivisionError, ZeroDivisionError),
    ([0.0, nan, 1.0], [1.0, 2.0, 3.0], ValueError, ValueError),
    ([0.0, 0.5], [1.0, inf], ValueError, ValueError),
    ([0.0, 0.5], [1.0, 2.0, 3.0], ValueError, ValueError),
])
def test_rbf_thin_plate_errors_like_scipy(nodes, values, error, scipy_error):
    with pytest.raises(scipy_error):
        quiet(lambda: interpolate.Rbf(nodes, values, function="thin_plate")([0.2]))
    with pytest.raises(error):
        nt.rbf_thin_plate(np.array(nodes), np.array(values), np.array([0.2]))
