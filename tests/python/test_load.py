"""The whole call under load: repeated calls, thread counts, concurrent calls, bad input."""
import io
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from morvaleth2_compute.engine import cuda_core
from morvaleth2_compute.jobs.ctf_estimation.patchctf import patchctf
import _simulate

HERE = os.path.dirname(os.path.abspath(__file__))
ENV = dict(os.environ)


def small(seed=11, **kw):
    args = dict(ny=1200, nx=1280, psize=2.0, df=15000.0, astigmatism=500.0, angast=0.3,
                ddf_dx=0.2, seed=seed)
    args.update(kw)
    return _simulate.simulate_micrograph(**args)


def quiet_call(mic, **kw):
    out, sys.stdout = sys.stdout, io.StringIO()
    try:
        return patchctf(mic, 2.0, 300.0, 2.7, **kw)
    finally:
        sys.stdout = out


def assert_same_record(a, b):
    assert list(a) == list(b)
    for key in a:
        if key == "timing":
            assert list(a[key]) == list(b[key])
            continue
        va, vb = a[key], b[key]
        if isinstance(va, np.ndarray):
            assert va.dtype == vb.dtype, key
            np.testing.assert_array_equal(va, vb, err_msg=key)
        else:
            assert type(va) is type(vb) and (va == vb or (va != va and vb != vb)), key


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def mic():
    return small()


@pytest.fixture(scope="module")
def reference(mic):
    return quiet_call(mic)


def test_fifty_calls_on_one_engine_repeat_the_fresh_result_in_steady_memory(mic, reference):
    ET = cuda_core.EngineBaseThread()
    sizes = []
    for i in range(50):
        rec = quiet_call(mic, ET=ET, free_all_mem=False)
        assert_same_record(rec, reference)
        del rec
        sizes.append(rss())
    assert sizes[49] <= 1.05 * sizes[1]


def test_freeing_calls_return_memory_to_its_level_before_the_first(mic, reference):
    ET = cuda_core.EngineBaseThread()
    before = rss()
    for i in range(10):
        assert_same_record(quiet_call(mic, ET=ET, free_all_mem=True), reference)
    assert ET.allocated_bytes() == 0
    assert rss() <= 1.05 * before


RUN_AND_DUMP = textwrap.dedent("""
    import io, pickle, sys
    import numpy as np
    from morvaleth2_compute.jobs.ctf_estimation.patchctf import patchctf
    mic = np.load(sys.argv[1])
    out, sys.stdout = sys.stdout, io.StringIO()
    rec = patchctf(mic, 2.0, 300.0, 2.7, do_phase_shift_search=True)
    sys.stdout = out
    rec.pop("timing")
    sys.stdout.buffer.write(pickle.dumps(rec))
""")


def test_record_does_not_depend_on_the_thread_count(mic, tmp_path):
    import pickle
    path = tmp_path / "mic.npy"
    np.save(path, mic)
    recs = []
    for threads in ("1", str(os.cpu_count())):
        env = dict(ENV, OMP_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", RUN_AND_DUMP, str(path)], env=env,
                             capture_output=True, check=True)
        recs.append(pickle.loads(out.stdout))
    recs[0]["timing"] = recs[1]["timing"] = {}
    assert_same_record(recs[0], recs[1])


def run_at_once(mics, engines, repeats=1, **kw):
    """Each micrograph on its own Python thread, started together; the fit
    lines of all threads go to one replaced sys.stdout."""
    results = [None] * len(mics)
    errors = []
    barrier = threading.Barrier(len(mics))

    def work(i):
        try:
            barrier.wait()
            for _ in range(repeats):
                results[i] = patchctf(mics[i], 2.0, 300.0, 2.7, ET=engines(i), **kw)
        except Exception as e:  # reported below
            errors.append(e)

    out, sys.stdout = sys.stdout, io.StringIO()
    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(mics))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lines = sys.stdout.getvalue().splitlines()
    finally:
        sys.stdout = out
    assert not errors
    assert len(lines) == 2 * repeats * len(mics)
    return results


def test_two_threads_with_their_own_engines_at_once(mic):
    mics = [mic, small(seed=12, df=22000.0)]
    expected = [quiet_call(m) for m in mics]
    results = run_at_once(mics, lambda i: cuda_core.EngineBaseThread(), repeats=3)
    for got, want in zip(results, expected):
        assert_same_record(got, want)


@pytest.mark.parametrize("n, free_all_mem", [(2, False), (4, True)])
def test_threads_sharing_one_engine_get_what_they_would_get_alone(mic, n, free_all_mem):
    # Different micrographs, so that a call that saw another's buffers or
    # spectra would give another estimate; the engine keeps its buffers
    # between the calls in one case and frees them after each in the other.
    mics = [mic] + [small(seed=20 + i, df=9000.0 + 4000.0 * i) for i in range(n - 1)]
    ET = cuda_core.EngineBaseThread()
    expected = [quiet_call(m, ET=ET, free_all_mem=free_all_mem) for m in mics]
    results = run_at_once(mics, lambda i: ET, free_all_mem=free_all_mem)
    for got, want in zip(results, expected):
        assert_same_record(got, want)


# ---------------------------------------------------------------- bad input

BAD_CALL = textwrap.dedent("""
    import io, json, sys, warnings
    import numpy as np
    from morvaleth2_compute.jobs.ctf_estimation.patchctf import patchctf
    base = np.load(sys.argv[1])
    nan, inf = float("nan"), float("inf")
    mic = eval(sys.argv[2])
    kw = dict(psize_raw=2.0, akv=300.0, cs=2.7)
    kw.update(eval(sys.argv[3]))
    sys.stdout = io.StringIO()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            rec = patchctf(mic, **kw)
        res = dict(ok=True, df=float(rec["df_average"]), ast=float(rec["df1_A"] - rec["df2_A"]))
    except Exception as e:
        res = dict(ok=False, error=type(e).__name__, message=str(e))
    sys.__stdout__.write(json.dumps(res))
""")

# Placeholders for non-finite arguments, written out as nan and inf in the call.
nan_, inf_ = "NAN", "INF"

# (name, micrograph expression over `base`, keyword arguments, expected
# exception or None for a record, a part of its message)
BAD = [
    ("1D", "base[0]", {}, "ValueError", "not enough values to unpack (expected 2, got 1)"),
    ("3D", "np.stack([base, base])", {}, "ValueError", "too many values to unpack"),
    ("empty", "np.zeros((0, 0), np.float32)", {}, "ValueError", "positive"),
    ("no rows", "np.zeros((0, 1280), np.float32)", {}, "ValueError", "zero-size array"),
    ("strings", "np.full((1200, 1280), 'a')", {}, "ValueError", "could not convert string"),
    ("objects", "np.full((1200, 1280), object())", {}, "TypeError", "float() argument"),
    ("objects of None", "np.full((1200, 1280), None)", {}, "ValueError",
     "has 1536000 pixels that are NaN or infinite"),
    ("all NaN", "np.full_like(base, nan)", {}, "ValueError",
     "has 1536000 pixels that are NaN or infinite"),
    ("one NaN inside a patch", "np.where(np.arange(base.size).reshape(base.shape) == base.size // 2 + 640, nan, base)", {},
     "ValueError", "has 1 pixel that is NaN or infinite"),
    ("one +inf pixel", "np.where(np.arange(base.size).reshape(base.shape) == 7, inf, base)", {},
     "ValueError", "has 1 pixel that is NaN or infinite"),
    ("one -inf pixel", "np.where(np.arange(base.size).reshape(base.shape) == base.size - 1, -inf, base)", {},
     "ValueError", "has 1 pixel that is NaN or infinite"),
    ("all infinite", "np.full_like(base, inf)", {}, "ValueError",
     "has 1536000 pixels that are NaN or infinite"),
    # finite pixels whose float32 patch spectra overflow: the first check the
    # non-finite values meet is the astigmatism conversion's
    ("spectra that overflow", "base * np.float32(1e16)", {}, "LinAlgError",
     "Array must not contain infs or NaNs"),
    ("constant", "np.full_like(base, 3.0)", {}, "ValueError", "the micrograph is constant"),
    ("zeros", "np.zeros_like(base)", {}, "ValueError", "the micrograph is constant"),
    ("smaller than a patch", "base[:400, :400]", {}, "AssertionError",
     "Get rid of patches that are too close to edges"),
    ("too few patches for the spline", "base", dict(K_Y=7, K_X=7), "AssertionError",
     "Not enough patches to constrain spline fit"),
    ("zero pixel size", "base", dict(psize_raw=0.0), "ZeroDivisionError", "float division by zero"),
    ("integer zero pixel size", "base", dict(psize_raw=0), "ZeroDivisionError", "by zero"),
    ("negative pixel size", "base", dict(psize_raw=-2.0), "ValueError", "positive finite"),
    ("NaN pixel size", "base", dict(psize_raw=nan_), "ValueError", "positive finite"),
    ("infinite pixel size", "base", dict(psize_raw=inf_), "ValueError", "positive finite"),
    ("zero voltage", "base", dict(akv=0.0), "ValueError", "accelerating voltage"),
    ("negative voltage", "base", dict(akv=-300.0), "ValueError", "accelerating voltage"),
    ("NaN voltage", "base", dict(akv=nan_), "ValueError", "accelerating voltage"),
    ("infinite voltage", "base", dict(akv=inf_), "ValueError", "accelerating voltage"),
    ("infinite Cs", "base", dict(cs=inf_), "ValueError", "spherical aberration"),
    ("NaN Cs", "base", dict(cs=nan_), "ValueError", "spherical aberration"),
    ("zero overlap", "base", dict(patch_overlap=0.0), "ZeroDivisionError", "division by zero"),
    ("negative overlap", "base", dict(patch_overlap=-0.5), "ValueError", "non-negative"),
    ("NaN overlap", "base", dict(patch_overlap=nan_), "ValueError", "NaN"),
    ("infinite overlap", "base", dict(patch_overlap=inf_), "ValueError", "zero-size array"),
    ("swapped resolution limits", "base", dict(res_min_align=4, res_max_align=25), "ValueError",
     "zero-size array"),
    ("empty defocus grid", "base", dict(df_search_min=9000, df_search_max=9000), "ValueError",
     "argmax of an empty sequence"),
    ("empty phase grid", "base", dict(do_phase_shift_search=True, phase_shift_min=1.0,
                                      phase_shift_max=0.5), "ValueError", "argmax of an empty"),
    ("zero spline counts", "base", dict(K_Y=0, K_X=0), "ValueError", "control value"),
    ("huge patch extent", "base", dict(extent_patch=10 ** 12), "AssertionError",
     "too close to edges"),
    ("complex", "base.astype(np.complex64)", {}, None, None),
    ("integer", "np.round(base).astype(np.int32)", {}, None, None),
    ("Fortran order", "np.asfortranarray(base)", {}, None, None),
    ("strided", "np.repeat(base, 2, axis=1)[:, ::2]", {}, None, None),
]


def _literal(kw):
    return repr(kw).replace("'NAN'", "nan").replace("'INF'", "inf")


@pytest.fixture(scope="module")
def bad_results(mic, tmp_path_factory):
    path = tmp_path_factory.mktemp("bad") / "mic.npy"
    np.save(path, mic)
    env = dict(ENV, OMP_NUM_THREADS="2")
    procs = {name: subprocess.Popen([sys.executable, "-c", BAD_CALL, str(path), expr, _literal(kw)],
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
             for name, expr, kw, _, _ in BAD}
    out = {}
    for name, p in procs.items():
        stdout, stderr = p.communicate(timeout=300)
        out[name] = (p.returncode, stdout, stderr)
    return out


@pytest.mark.parametrize("name, expr, kw, error, message", BAD, ids=[b[0] for b in BAD])
def test_bad_input_ends_in_a_clear_error_or_a_sound_record(bad_results, mic, reference,
                                                           name, expr, kw, error, message):
    code, stdout, stderr = bad_results[name]
    assert code == 0, stderr[-2000:]
    res = json.loads(stdout)
    if error is None:
        assert res["ok"], res
        # the same pixels in another layout or type give the same estimate
        assert res["df"] == pytest.approx(float(reference["df_average"]), abs=5.0)
    else:
        assert not res["ok"], res
        assert res["error"] == error and message in res["message"], res
