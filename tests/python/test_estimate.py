"""The complete call: the record, the 1D search, both 2D fits and the assessment."""
import io
import math
import sys

import numpy as np
import pytest

from morvaleth2_compute.engine import cuda_core
from morvaleth2_compute.jobs.ctf_estimation.patchctf import patchctf
import _simulate
from phase_labels import LABELS

OPTICS = dict(akv=300.0, cs=2.7, wgh=0.1)
KEYS = ["df_average", "dfxx", "dfxy", "df1_A", "df2_A", "angast_rad", "phase_shift", "splDF",
        "gridshape", "splshape", "N_patch", "psize_raw", "patch_coords", "pos_raw", "N_P",
        "freqs_trim", "PSA_trim", "BGSPL", "ENVSPL", "dfs_1D", "pss_1D", "objs_1D",
        "df_opt_1D", "ps_opt_1D", "BGINT_1D", "ENVINT_1D", "df_opt_2D_1", "ps_opt_2D_1",
        "ast_opt_2D_1", "EPA_1", "BGINT_2D", "ENVINT_2D", "df_opt_2D_2", "ps_opt_2D_2",
        "ast_opt_2D_2", "EPA_2", "diag_ctf", "diag_cc", "diag_ctf_res", "diag_patch_avg_2D",
        "ice_thickness_rel", "timing"]


def small(**kw):
    """1200 x 1280 pixels of 2 A: 30 patches of 500 pixels, fast to estimate."""
    args = dict(ny=1200, nx=1280, psize=2.0, df=15000.0, seed=11, **OPTICS)
    args.update(kw)
    return _simulate.simulate_micrograph(**args)


def estimate(mic, psize, **kw):
    return patchctf(mic, psize, OPTICS["akv"], OPTICS["cs"], **kw)


@pytest.fixture(scope="module")
def mic():
    return small(astigmatism=600.0, angast=0.7)


@pytest.fixture(scope="module")
def rec(mic):
    return estimate(mic, 2.0)


# ---------------------------------------------------------------- the record

def test_record_has_the_42_entries_with_their_kinds(rec):
    assert list(rec) == KEYS
    L = rec["freqs_trim"].size
    N_P = rec["N_P"]
    for key in ("df_average", "dfxx", "dfxy", "df1_A", "df2_A", "angast_rad", "phase_shift",
                "ps_opt_2D_1", "ps_opt_2D_2", "diag_ctf_res", "ice_thickness_rel"):
        assert isinstance(rec[key], np.float64), key
    for key in ("PSA_trim", "EPA_1", "EPA_2"):
        assert rec[key].dtype == np.float32 and rec[key].shape == (L,), key
    for key in ("BGSPL", "ENVSPL", "BGINT_1D", "ENVINT_1D", "BGINT_2D", "ENVINT_2D", "diag_ctf",
                "diag_cc"):
        assert rec[key].shape == (L,), key
    assert rec["BGSPL"].dtype == np.float32 and rec["ENVSPL"].dtype == np.float64
    assert np.all(rec["ENVSPL"] > 0)
    for key in ("df_opt_2D_1", "df_opt_2D_2"):
        assert rec[key].dtype == np.float64 and rec[key].shape == (N_P,), key
    assert rec["gridshape"] == (1, 1200, 1280) and all(type(v) is int for v in rec["gridshape"])
    assert rec["splshape"] == (1, 2, 2) and all(type(v) is int for v in rec["splshape"])
    assert rec["splDF"].dtype == np.float64 and rec["splDF"].shape == rec["splshape"]
    assert np.all((rec["splDF"] >= 1000) & (rec["splDF"] <= 40000))
    N = rec["N_patch"]
    assert rec["diag_patch_avg_2D"].dtype == np.float32
    assert rec["diag_patch_avg_2D"].shape == (N, N // 2 + 1)
    assert list(rec["timing"]) == LABELS


def test_final_entries_agree_with_each_other(rec):
    assert rec["phase_shift"] == rec["ps_opt_2D_2"]
    assert rec["ast_opt_2D_2"] == (rec["dfxx"], rec["dfxy"])
    assert all(isinstance(v, np.float64) for v in rec["ast_opt_2D_1"] + rec["ast_opt_2D_2"])
    assert rec["df_average"] == pytest.approx(np.mean(rec["df_opt_2D_2"]), rel=1e-14)
    lam = math.hypot(rec["dfxx"], rec["dfxy"])
    assert rec["df1_A"] == pytest.approx(rec["df_average"] + lam, rel=1e-12)
    assert rec["df2_A"] == pytest.approx(rec["df_average"] - lam, rel=1e-12)
    assert not np.array_equal(rec["df_opt_2D_1"], rec["df_opt_2D_2"])


def test_1D_search_grid_with_the_defaults(rec):
    dfs = rec["dfs_1D"]
    assert dfs.dtype == np.int64
    np.testing.assert_array_equal(dfs, np.arange(1000, 40000, 50))
    assert type(rec["pss_1D"]) is list and rec["pss_1D"] == [0] and type(rec["pss_1D"][0]) is int
    assert rec["objs_1D"].dtype == np.float64 and rec["objs_1D"].shape == (780, 1)
    assert isinstance(rec["df_opt_1D"], np.int64) and rec["df_opt_1D"] in dfs
    assert type(rec["ps_opt_1D"]) is int and rec["ps_opt_1D"] == 0
    assert rec["df_opt_1D"] == dfs[np.argmax(rec["objs_1D"][:, 0])]
    assert np.all(rec["objs_1D"] <= 0)
    # The fits kept the phase shift, as float64 zeros.
    assert rec["ps_opt_2D_1"] == 0.0 and rec["phase_shift"] == 0.0


@pytest.mark.parametrize("kw, dtype, length", [
    (dict(df_search_step=50.0), np.float64, 780),
    (dict(df_search_min=2000.0, df_search_max=30000), np.float64, 560),
    (dict(df_search_min=1000, df_search_max=20000, df_search_step=100), np.int64, 190),
])
def test_defocus_grid_kind_follows_the_bounds(mic, kw, dtype, length):
    r = estimate(mic, 2.0, **kw)
    assert r["dfs_1D"].dtype == dtype and r["dfs_1D"].size == length
    assert type(r["df_opt_1D"]) is dtype
    np.testing.assert_array_equal(r["dfs_1D"], np.arange(kw.get("df_search_min", 1000),
                                                         kw.get("df_search_max", 40000),
                                                         kw.get("df_search_step", 50)))


@pytest.mark.parametrize("kw, error, message", [
    (dict(df_search_max=1000), ValueError, "attempt to get argmax of an empty sequence"),
    (dict(df_search_min=5000, df_search_max=4000), ValueError, "argmax of an empty sequence"),
    (dict(do_phase_shift_search=True, phase_shift_max=0), ValueError, "argmax of an empty"),
    (dict(df_search_step=0), ZeroDivisionError, "^division by zero$"),
    (dict(df_search_step=0.0), ZeroDivisionError, "^float division by zero$"),
    (dict(do_phase_shift_search=True, phase_shift_step=0.0), ZeroDivisionError,
     "^float division by zero$"),
    (dict(df_search_max=float("nan")), ValueError, "arange: cannot compute length"),
    # the defocus grid is built before the phase grid: its error comes first
    (dict(df_search_max=float("nan"), do_phase_shift_search=True, phase_shift_step=0),
     ValueError, "arange: cannot compute length"),
])
def test_bad_search_grids_raise(mic, kw, error, message):
    with pytest.raises(error, match=message):
        estimate(mic, 2.0, **kw)


@pytest.mark.parametrize("df", [5000.0, 12000.0, 22000.0, 35000.0])
def test_1D_optimum_within_two_grid_steps(df):
    r = estimate(small(df=df, seed=int(df) % 97), 2.0)
    assert abs(r["df_opt_1D"] - df) <= 100


def test_phase_shift_search_and_refinement():
    truth = 1.1
    m = small(df=11000.0, phase_shift=truth, seed=4)
    r = estimate(m, 2.0, do_phase_shift_search=True, do_phase_shift_refine=True)
    pss = r["pss_1D"]
    assert pss.dtype == np.float64 and pss.size == 36
    np.testing.assert_array_equal(pss, np.arange(0, np.pi, np.deg2rad(5)))
    assert r["objs_1D"].shape == (780, 36)
    assert isinstance(r["ps_opt_1D"], np.float64)
    assert abs(r["ps_opt_1D"] - truth) <= np.deg2rad(5)
    assert abs(r["phase_shift"] - truth) <= np.deg2rad(5)
    assert r["phase_shift"] == r["ps_opt_2D_2"] != r["ps_opt_1D"]


# ---------------------------------------------------------------- end to end

def angle_mod_pi(a, b):
    d = (a - b) % math.pi
    return min(d, math.pi - d)


CASES = {
    "defocus only": dict(df=12000.0),
    "astigmatism": dict(df=20000.0, astigmatism=800.0, angast=0.4),
    "astigmatism at an obtuse angle": dict(df=9000.0, astigmatism=600.0, angast=2.3),
    "defocus gradient": dict(df=15000.0, ddf_dx=0.25, ddf_dy=-0.15),
    "phase plate": dict(df=8000.0, phase_shift=0.8),
}


@pytest.fixture(scope="module")
def estimates():
    out = {}
    for name, truth in CASES.items():
        sim = dict(ny=2048, nx=2048, psize=1.0, seed=21, **OPTICS)
        sim.update(truth)
        kw = {}
        if "phase_shift" in truth:
            kw = dict(do_phase_shift_search=True, do_phase_shift_refine=True)
        out[name] = (sim, estimate(_simulate.simulate_micrograph(**sim), 1.0, **kw))
    return out


@pytest.mark.parametrize("name", list(CASES))
def test_end_to_end_against_the_truth(estimates, name):
    sim, r = estimates[name]
    assert r["df_average"] == pytest.approx(sim["df"], rel=0.005)
    ast = sim.get("astigmatism", 0.0)
    assert r["df1_A"] >= r["df2_A"]
    if ast >= 500:
        assert r["df1_A"] - r["df2_A"] == pytest.approx(ast, rel=0.10)
        assert angle_mod_pi(r["angast_rad"], sim["angast"]) <= np.deg2rad(3)
    else:
        assert r["df1_A"] - r["df2_A"] < 100
    assert abs(r["phase_shift"] - sim.get("phase_shift", 0.0)) <= np.deg2rad(5)
    # The simulation's envelope (B = 60 A^2) leaves the fit good nearly out to
    # Nyquist at 1 A per pixel, far past the first CTF zero (13 to 20 A for
    # these defoci); the resolution is a position on the sampled axis, so
    # never finer than its last frequency.
    assert (1.0 - 1e-12) / r["freqs_trim"][-1] <= r["diag_ctf_res"] < 4.0


def test_defocus_gradient_is_recovered_per_patch(estimates):
    sim, r = estimates["defocus gradient"]
    x, y = r["pos_raw"][:, 0].astype(float), r["pos_raw"][:, 1].astype(float)
    truth = sim["df"] + sim["ddf_dx"] * (x - sim["nx"] / 2) + sim["ddf_dy"] * (y - sim["ny"] / 2)
    spread = truth.max() - truth.min()
    assert spread > 400
    assert np.max(np.abs(r["df_opt_2D_2"] - truth)) < 0.15 * spread


# ---------------------------------------------------------------- fit resolution

BFACTORS = [100.0, 300.0, 800.0]


@pytest.fixture(scope="module")
def resolutions():
    """diag_ctf_res of one 2048 x 2048 micrograph of 1 A per pixel per envelope B-factor."""
    out = []
    for bfactor in BFACTORS:
        mic = _simulate.simulate_micrograph(ny=2048, nx=2048, psize=1.0, df=12000.0, seed=21,
                                            bfactor=bfactor, **OPTICS)
        out.append(estimate(mic, 1.0)["diag_ctf_res"])
    return out


def test_fit_resolution_follows_the_envelope(resolutions):
    # The correlation dips below 0.3 briefly around the first CTF zero (about
    # 15 A) whatever the envelope; the resolution must come from where the
    # envelope lets the signal sink into the noise, coarser for a larger B.
    assert resolutions[0] < 5.0
    for finer, coarser in zip(resolutions, resolutions[1:]):
        assert coarser > 1.25 * finer, resolutions


# ---------------------------------------------------------------- spline grid

@pytest.mark.parametrize("ny, nx, step, shape", [
    (1200, 1120, 960.0, (1, 2, 2)),    # 2400 / 960 = 2.5 rounds to 2; 2240 / 960 = 2.33
    (1200, 1120, 640.0, (1, 4, 4)),    # 3.75 rounds to 4; 2240 / 640 = 3.5 rounds to 4
    (1200, 1120, 1200, (1, 2, 2)),     # an integer step is converted to float
])
def test_spline_counts_round_half_to_even(ny, nx, step, shape):
    r = estimate(small(ny=ny, nx=nx), 2, spline_step_A=step)
    assert r["splshape"] == shape and r["splDF"].shape == shape


def test_one_given_spline_count_is_ignored(mic):
    r = estimate(mic, 2.0, K_Y=5)
    assert r["splshape"] == (1, 2, 2)
    r = estimate(mic, 2.0, K_Y=3, K_X=1)
    assert r["splshape"] == (1, 3, 1)


@pytest.mark.parametrize("kw, error, message", [
    (dict(K_Y=6, K_X=6), AssertionError, "Not enough patches to constrain spline fit"),
    (dict(K_Y=0, K_X=3), ValueError, "control value"),
    (dict(K_Y=2.0, K_X=2), TypeError, "'float' object cannot be interpreted as an integer"),
    (dict(K_Y=-1, K_X=3), ValueError, "negative dimensions are not allowed"),
    (dict(spline_step_A=0.0), ZeroDivisionError, "float division by zero"),
])
def test_bad_spline_grids_raise(mic, kw, error, message):
    with pytest.raises(error, match=message):
        estimate(mic, 2.0, **kw)


# ---------------------------------------------------------------- output and bad data

def test_each_fit_writes_its_seconds_to_the_current_stdout(mic, monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    estimate(mic, 2.0)
    lines = out.getvalue().split("\n")
    assert len(lines) == 3 and lines[2] == ""
    for line in lines[:2]:
        assert 0.0 < float(line) < 60.0 and "." in line


def test_stdout_without_write_raises_the_hosts_error(mic, monkeypatch):
    monkeypatch.setattr(sys, "stdout", object())
    with pytest.raises(AttributeError, match="write"):
        estimate(mic, 2.0)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_one_non_finite_pixel_is_refused_before_any_stage(mic, value):
    bad = mic.copy()
    bad[700, 333] = value
    ET = cuda_core.EngineBaseThread()
    ET.tic()
    ET.toc("before")
    with pytest.raises(ValueError, match="^the micrograph has 1 pixel that is NaN or infinite"):
        estimate(bad, 2.0, ET=ET)
    # no stage ran: the engine's timing was not even cleared, and no buffer was requested
    assert list(ET.timing.keys()) == ["before"]
    with pytest.raises(AttributeError):
        ET.prepframe_gpu


def test_the_message_counts_every_non_finite_pixel(mic):
    bad = mic.copy()
    bad[0, :5] = np.nan
    bad[-1, -2:] = np.inf
    with pytest.raises(ValueError, match="^the micrograph has 7 pixels that are NaN or infinite"):
        estimate(bad, 2.0)


def test_record_owns_its_values_when_the_engine_serves_again(mic):
    ET = cuda_core.EngineBaseThread()
    first = estimate(mic, 2.0, ET=ET, free_all_mem=False)
    kept = {k: np.array(v, copy=True) for k, v in first.items()
            if isinstance(v, np.ndarray)}
    estimate(small(df=25000.0, seed=3), 2.0, ET=ET, free_all_mem=False)
    estimate(mic, 2.0, ET=ET, free_all_mem=True)
    for k, v in kept.items():
        np.testing.assert_array_equal(first[k], v, err_msg=k)


# ---------------------------------------------------------------- wiring of the stages

@pytest.fixture(scope="module")
def kept(mic):
    """A call that keeps its engine, and the engine with its buffers."""
    ET = cuda_core.EngineBaseThread()
    out, sys.stdout = sys.stdout, io.StringIO()
    try:
        r = estimate(mic, 2.0, ET=ET, free_all_mem=False)
    finally:
        sys.stdout = out
    return ET, r


def call_scale(ET, r):
    """The call's float32 scale: the one value by which the kept second EPA
    sums, divided by their counts, give EPA_2."""
    sums = ET.EPARES_gpu.get() / np.maximum(ET.EPANRM_gpu.get(), np.float32(1))
    q = sums[sums.size - r["EPA_2"].size:]
    up = down = np.float32(np.median(q / r["EPA_2"]))
    candidates = [up]
    for _ in range(4):  # the median quotient is within a few ulps of the scale
        up, down = np.nextafter(up, np.float32(np.inf)), np.nextafter(down, np.float32(0))
        candidates += [up, down]
    for s in candidates:
        if np.array_equal(q / s, r["EPA_2"]):
            return s
    raise AssertionError("no float32 scale reproduces EPA_2")


def test_update_is_estimated_from_EPA_1_at_the_first_fit(kept):
    import _spectrum_testing as st
    _, r = kept
    BG, ENV = st.compute_BGINT_ENVINT(r["freqs_trim"], r["EPA_1"], OPTICS["akv"], OPTICS["cs"],
                                      OPTICS["wgh"], np.mean(r["df_opt_2D_1"]),
                                      r["ps_opt_2D_1"])
    np.testing.assert_array_equal(r["BGINT_2D"], BG)
    np.testing.assert_array_equal(r["ENVINT_2D"], ENV)


def test_fit_correlation_is_of_the_fitted_ctf_with_EPA_2_over_the_update(kept):
    import _assessment_testing as at
    ET, r = kept
    CC = at.compute_cc_fit(r["diag_ctf"], r["EPA_2"], r["BGINT_2D"], call_scale(ET, r), sigma=30)
    np.testing.assert_array_equal(r["diag_cc"], CC)


def test_kept_engine_holds_the_updated_maps_at_the_kept_samples(kept):
    import _spectrum_testing as st
    ET, r = kept
    N = r["N_patch"]
    radwns = r["freqs_trim"] * (r["psize_raw"] * N)
    tc = ET.trunccoords_gpu.get()
    for name, profile in (("truncBG2D", r["BGINT_2D"]), ("truncENV2D", r["ENVINT_2D"])):
        expected = st.rotational_expand(radwns, profile, N)[tc[:, 0], tc[:, 1]].astype(np.float32)
        np.testing.assert_array_equal(getattr(ET, name + "_gpu").get(), expected, err_msg=name)
