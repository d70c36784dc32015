"""The patch stages of a call: record, engine lifecycle, buffers and the averaged spectrum."""
import math

import numpy as np
import pytest

from morvaleth2_compute.engine import cuda_core
from morvaleth2_compute.jobs.ctf_estimation.patchctf import patchctf
import _platform_testing as plat
import _simulate
from phase_labels import LABELS

PSIZE = 2.0          # 1000 A patches of 500 pixels
OPTICS = dict(akv=300.0, cs=2.7, wgh=0.1)


@pytest.fixture(scope="module")
def mic():
    return _simulate.simulate_micrograph(ny=1200, nx=1280, psize=PSIZE, df=15000.0, seed=5,
                                         **OPTICS)


def run(mic, **kw):
    return patchctf(mic, kw.pop("psize_raw", PSIZE), OPTICS["akv"], OPTICS["cs"], **kw)


def test_record_holds_the_patch_stage_entries(mic):
    psize = np.float64(PSIZE)
    rec = run(mic, psize_raw=psize)
    assert {"N_patch", "psize_raw", "patch_coords", "pos_raw", "N_P", "freqs_trim",
            "PSA_trim", "timing"} <= set(rec)
    assert rec["psize_raw"] is psize
    assert rec["N_patch"] == 500 and type(rec["N_patch"]) is int
    assert rec["N_P"] == 6 * 5 and type(rec["N_P"]) is int
    assert rec["patch_coords"].dtype == np.int64 and rec["patch_coords"].shape == (30, 2)
    assert rec["pos_raw"].dtype == np.int32
    np.testing.assert_array_equal(rec["pos_raw"], rec["patch_coords"])
    assert rec["freqs_trim"].dtype == np.float64 and rec["PSA_trim"].dtype == np.float32
    assert rec["freqs_trim"].shape == rec["PSA_trim"].shape == (250 - 40,)
    np.testing.assert_allclose(rec["freqs_trim"], np.arange(40, 250) / 1000.0, rtol=1e-12)
    assert list(rec["timing"]) == LABELS
    assert all(isinstance(v, float) and v >= 0 for v in rec["timing"].values())


def test_callers_engine_timing_and_buffers_across_calls(mic):
    ET = cuda_core.EngineBaseThread()
    first = run(mic, ET=ET, free_all_mem=False)
    assert list(ET.timing) == LABELS
    ET.toc("left_over")
    assert ET.prepframe_gpu.shape == (1280, 1280)
    second = run(mic, ET=ET, free_all_mem=True)
    assert list(second["timing"]) == LABELS
    assert "left_over" not in ET.timing
    for name in ("prepframe", "patches", "patches_f", "framedata", "PS", "NRM"):
        assert not hasattr(ET, name + "_gpu")
    # The record owns its data: freeing the engine changed nothing of it.
    np.testing.assert_array_equal(first["PSA_trim"], second["PSA_trim"])
    # A freed engine serves again.
    third = run(mic, ET=ET)
    np.testing.assert_array_equal(third["PSA_trim"], first["PSA_trim"])


def test_buffer_registry_after_a_call(mic):
    ET = cuda_core.EngineBaseThread()
    rec = run(mic, ET=ET, free_all_mem=False)
    N, NP = rec["N_patch"], rec["N_P"]
    NJ = ET.framedata_gpu.shape[1]
    expected = {
        "prepframe": ((1280, 1280), np.float32), "trunccoords": ((NJ, 2), np.int32),
        "truncfreqs": ((NJ, 2), np.float32), "bfactor_weights": ((NJ, 2), np.float32),
        "framedata": ((NP, NJ), np.complex64), "patches": ((NP, N, N), np.float32),
        "patches_f": ((NP, N, N // 2 + 1), np.complex64), "patchwindow": ((N, N), np.float32),
        "coords": ((NP, 2), np.int32), "PS": ((NP, N // 2), np.float32),
        "NRM": ((N // 2,), np.float32),
    }
    for name, (shape, dtype) in expected.items():
        buf = getattr(ET, name + "_gpu")
        assert buf.shape == shape and buf.dtype == np.dtype(dtype), name
    np.testing.assert_array_equal(ET.bfactor_weights_gpu.get(), 1.0)
    offset = np.array([0, 1280 // 2 - 1200 // 2])
    np.testing.assert_array_equal(ET.coords_gpu.get(), rec["pos_raw"] + offset)
    radius = np.sqrt(plat.gen_radwn_herm(N, False))
    tc = ET.trunccoords_gpu.get()
    assert np.all(radius[tc[:, 0], tc[:, 1]] > 40) and np.all(radius[tc[:, 0], tc[:, 1]] <= 249)


def test_engine_reused_for_another_size_gives_fresh_results(mic):
    ET = cuda_core.EngineBaseThread()
    other = _simulate.simulate_micrograph(ny=1100, nx=1100, psize=PSIZE, df=9000.0, seed=9,
                                          **OPTICS)
    run(other, ET=ET, free_all_mem=False)
    reused = run(mic, ET=ET, free_all_mem=False)
    fresh = run(mic)
    np.testing.assert_array_equal(reused["PSA_trim"], fresh["PSA_trim"])
    assert ET.prepframe_gpu.shape == (1280, 1280)


def radial_bins(N):
    """Nearest whole Fourier radius of every half-plane sample of an N box."""
    return np.floor(np.sqrt(plat.gen_radwn_herm(N, False)) + 0.5).astype(int)


def test_averaged_spectrum_against_direct_computation(mic):
    ET = cuda_core.EngineBaseThread()
    rec = run(mic, ET=ET, free_all_mem=False)
    N, NP = rec["N_patch"], rec["N_P"]
    window = ET.patchwindow_gpu.get()
    boxes = np.stack([mic[y - N // 2:y - N // 2 + N, x - N // 2:x - N // 2 + N] * window
                      for x, y in rec["pos_raw"]])
    np.testing.assert_allclose(ET.patches_gpu.get(), boxes, rtol=1e-6, atol=1e-6)
    spectra = np.fft.rfft2(boxes.astype(np.float64))
    scale_f = np.abs(spectra).max()
    np.testing.assert_allclose(ET.patches_f_gpu.get(), spectra, atol=2e-5 * scale_f)
    tc = ET.trunccoords_gpu.get()
    np.testing.assert_array_equal(ET.framedata_gpu.get(), ET.patches_f_gpu.get()[:, tc[:, 0], tc[:, 1]])

    bins = radial_bins(N).ravel()
    keep = bins < N // 2
    power = (np.abs(spectra) ** 2).reshape(NP, -1)[:, keep]
    counts = np.bincount(bins[keep], minlength=N // 2)
    sums = np.stack([np.bincount(bins[keep], weights=pw, minlength=N // 2) for pw in power])
    PSA = np.mean(np.sqrt(sums / np.maximum(counts, 1)), axis=0) ** 2
    trimmin = int(math.floor(N * PSIZE / 25))
    expected = PSA[trimmin:] / np.median(PSA[trimmin:])
    np.testing.assert_allclose(rec["PSA_trim"], expected, rtol=2e-4)
    # The median of an even count is the mean of the two middle values.
    assert len(expected) % 2 == 0
    assert abs(np.median(rec["PSA_trim"]) - 1.0) < 1e-5


def test_minima_of_the_spectrum_lie_at_the_ctf_zeros(mic):
    rec = run(mic)
    f, psa = rec["freqs_trim"], rec["PSA_trim"]
    band = (f > 0.05) & (f < 0.2)
    zeros = plat.ctf_zeros(0.05, 0.2, OPTICS["akv"], OPTICS["cs"], OPTICS["wgh"], 15000.0, 0.0,
                           math.pi / 4, math.pi / 2)
    peaks = plat.ctf_zeros(0.05, 0.2, OPTICS["akv"], OPTICS["cs"], OPTICS["wgh"], 15000.0, 0.0,
                           0.0, math.pi / 2)
    assert len(zeros) > 5
    at = lambda x: psa[np.argmin(np.abs(f - x))]
    for z in zeros:
        neighbours = [p for p in peaks if abs(p - z) < 0.02]
        assert neighbours and all(at(z) < at(p) for p in neighbours), z
    assert band.sum() > 100


@pytest.mark.parametrize("res_min_align, first_bin", [
    (25, 40),                # radius 40 exactly
    (1000.0 / 40.5, 40),     # radius 40.5 rounds down
    (-25, 250 - 40),         # a negative radius counts back from the end
])
def test_trim_start(mic, res_min_align, first_bin):
    rec = run(mic, res_min_align=res_min_align)
    np.testing.assert_allclose(rec["freqs_trim"], np.arange(first_bin, 250) / 1000.0, rtol=1e-12)


def test_empty_band_fails_at_the_background_estimate(mic):
    # finer than the patch Nyquist: no radial bin is left, and the background
    # of an empty spectrum has no largest frequency
    with pytest.raises(ValueError, match="zero-size array to reduction operation maximum"):
        run(mic, res_min_align=1)


@pytest.mark.parametrize("dtype", [np.int16, np.float64, np.uint8])
def test_any_numeric_micrograph_type(mic, dtype):
    rec = run(np.clip(mic * 10 + 100, 0, 255).astype(dtype))
    assert np.all(np.isfinite(rec["PSA_trim"]))


@pytest.mark.parametrize("kwargs, error", [
    (dict(psize_raw=0.0), ZeroDivisionError),
    (dict(psize_raw=0), ZeroDivisionError),
    (dict(patch_overlap=0.0), ZeroDivisionError),
    (dict(patch_overlap=0), ZeroDivisionError),
    (dict(patch_overlap=float("nan")), ValueError),
    (dict(psize_raw=-2.0), ValueError),
    (dict(psize_raw=float("nan")), ValueError),
])
def test_bad_optics_or_spacing_raise(mic, kwargs, error):
    with pytest.raises(error):
        run(mic, **kwargs)


def test_micrograph_too_small_for_a_patch(mic):
    with pytest.raises(AssertionError) as err:
        run(mic[:400, :1280])
    assert str(err.value) == "Get rid of patches that are too close to edges"


def test_failed_call_keeps_a_callers_engine_buffers(mic):
    ET = cuda_core.EngineBaseThread()
    run(mic, ET=ET, free_all_mem=False)
    with pytest.raises(AssertionError):
        run(mic[:400, :1280], ET=ET)
    assert ET.prepframe_gpu.shape == (1280, 1280)  # nothing freed on the error path
    assert list(ET.timing) == []                   # cleared at the start of the failed call


def test_spectrum_does_not_depend_on_the_thread_count(tmp_path, mic):
    import os
    import subprocess
    import sys
    path = tmp_path / "mic.npy"
    np.save(path, mic)
    script = ("import sys, numpy as np\n"
              "from morvaleth2_compute.jobs.ctf_estimation.patchctf import patchctf\n"
              f"rec = patchctf(np.load(sys.argv[1]), {PSIZE}, 300.0, 2.7)\n"
              "np.save(sys.argv[2], rec['PSA_trim'])\n")
    results = []
    for threads in ("1", "6"):
        out = tmp_path / f"psa{threads}.npy"
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", script, str(path), str(out)], check=True, env=env)
        results.append(np.load(out))
    np.testing.assert_array_equal(results[0], results[1])
