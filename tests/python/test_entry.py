"""The module and its entry: import, defaults, signature and bad calls."""
import ctypes
import importlib
import inspect
import math

import numpy as np
import pytest

from morvaleth2_compute.jobs.ctf_estimation import patchctf as module

patchctf = module.patchctf

NAMES = ["mic", "psize_raw", "akv", "cs", "extent_patch", "patch_overlap", "res_min_align",
         "res_max_align", "res_max_env", "patchwindow_inrad", "patchwindow_outrad", "wgh",
         "df_search_min", "df_search_max", "df_search_step", "do_phase_shift_search",
         "phase_shift_min", "phase_shift_max", "phase_shift_step", "do_phase_shift_refine",
         "K_Y", "K_X", "spline_step_A", "cuda_dev", "ET", "free_all_mem"]


def test_module_imports_under_full_name_and_loads_engine():
    m = importlib.import_module("morvaleth2_compute.jobs.ctf_estimation.patchctf")
    assert m.__name__ == "morvaleth2_compute.jobs.ctf_estimation.patchctf"
    assert m.cuda_core is importlib.import_module("morvaleth2_compute.engine.cuda_core")
    assert callable(m.patchctf)


def test_defaults_in_parameter_order_with_their_kinds():
    d = patchctf.__defaults__
    assert len(d) == 22
    expected = (1000, 0.5, 25, 4, 7, 0.2, 0.99, 0.1, 1000, 40000, 50, False, 0, math.pi,
                np.deg2rad(5), False, None, None, 1200.0, None, None, True)
    assert d == expected
    kinds = [type(v) for v in d]
    assert kinds == [type(v) for v in expected[:13]] + [float, float] + \
        [type(v) for v in expected[15:]]
    assert d[14] == 5 * math.pi / 180


def test_signature_shows_the_26_parameters():
    sig = inspect.signature(patchctf)
    assert list(sig.parameters) == NAMES
    params = list(sig.parameters.values())
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert all(p.default is inspect.Parameter.empty for p in params[:4])
    assert tuple(p.default for p in params[4:]) == patchctf.__defaults__
    assert patchctf.__name__ == "patchctf"


MIC = np.zeros((8, 8), np.float32)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "patchctf() takes at least 4 positional arguments (0 given)"),
    ((MIC, 1.0, 300), {}, "patchctf() takes at least 4 positional arguments (3 given)"),
    ((), {"psize_raw": 1.0, "akv": 300, "cs": 2.7},
     "patchctf() takes at least 4 positional arguments (0 given)"),
    ((MIC,), {"akv": 300, "cs": 2.7}, "patchctf() takes at least 4 positional arguments (1 given)"),
    ((MIC, 1.0, 300), {"wgh": 0.1}, "patchctf() takes at least 4 positional arguments (3 given)"),
    ((MIC,) * 27, {}, "patchctf() takes at most 26 positional arguments (27 given)"),
    ((MIC, 1.0, 300, 2.7), {"bogus": 1}, "patchctf() got an unexpected keyword argument 'bogus'"),
    ((MIC, 1.0, 300, 2.7), {"akv": 300},
     "patchctf() got multiple values for keyword argument 'akv'"),
])
def test_bad_calls_raise_type_error_with_host_messages(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        patchctf(*args, **kwargs)
    assert str(err.value) == message


def test_non_string_keyword_from_c_caller():
    # The interpreter refuses such keywords at a Python call site, and under
    # Python 3 also on the C call path, with its own wording; either way the
    # call fails with the host's type error before any work.
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    with pytest.raises(TypeError) as err:
        call(patchctf, (MIC, 1.0, 300, 2.7), {1: 2})
    assert str(err.value).endswith("keywords must be strings")


@pytest.mark.parametrize("mic, message", [
    (np.zeros(10, np.float32), "not enough values to unpack (expected 2, got 1)"),
    (np.float32(3.0), "not enough values to unpack (expected 2, got 0)"),
    (np.zeros((4, 4, 4), np.float32), "too many values to unpack (expected 2)"),
])
def test_micrograph_must_be_two_dimensional(mic, message):
    with pytest.raises(ValueError) as err:
        patchctf(mic, 1.0, 300, 2.7)
    assert str(err.value) == message


def test_non_numeric_inputs_are_clear_errors():
    with pytest.raises(ValueError):
        patchctf(np.array([["a", "b"], ["c", "d"]]), 1.0, 300, 2.7)
    with pytest.raises(TypeError, match="psize_raw"):
        patchctf(MIC, "1.0", 300, 2.7)
    with pytest.raises(TypeError, match="ET"):
        patchctf(MIC, 1.0, 300, 2.7, ET=object())
    with pytest.raises(TypeError, match="cuda_dev"):
        patchctf(MIC, 1.0, 300, 2.7, cuda_dev="0")
