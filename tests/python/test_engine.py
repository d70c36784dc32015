"""The engine and device context as the host sees them."""
import collections.abc

import numpy as np
import pytest

from morvaleth2_compute.engine import cuda_core


@pytest.fixture
def ET():
    return cuda_core.EngineBaseThread()


def test_context_accepts_none_and_never_swallows_errors():
    with cuda_core.GPUContext(None) as ctx:
        assert ctx.cuda_dev is None
    with pytest.raises(KeyError):
        with cuda_core.GPUContext(0):
            raise KeyError("inside")
    with pytest.raises(TypeError):
        cuda_core.GPUContext("gpu0")
    with pytest.raises(ValueError):
        cuda_core.GPUContext(-1)


def test_timing_records_labels_in_order_and_copies_independently(ET):
    ET.tic()
    first = ET.toc("a")
    ET.toc("b")
    assert isinstance(first, float) and first >= 0.0
    assert list(ET.timing.keys()) == ["a", "b"]
    snapshot = ET.timing.copy()
    assert isinstance(snapshot, dict)
    assert isinstance(ET.timing, collections.abc.Mapping)
    ET.timing.clear()
    assert len(ET.timing) == 0 and "a" not in ET.timing
    assert list(snapshot) == ["a", "b"]


def test_toc_measures_time_since_previous_mark(ET):
    import time
    ET.tic()
    time.sleep(0.05)
    slept = ET.toc("sleep")
    quick = ET.toc("quick")
    assert slept >= 0.05
    assert quick < slept
    assert ET.timing["sleep"] == slept


@pytest.mark.parametrize("shape, dtype, expect_shape, expect_dtype", [
    ((3, 4), np.float32, (3, 4), np.float32),
    (5, np.float32, (5,), np.float32),
    ((2, 3), np.int32, (2, 3), np.int32),
    ((2, 1, 3), np.complex64, (2, 1, 3), np.complex64),
    ((4,), np.float32(0), (4,), np.float32),
    ((0, 2), np.dtype("int32"), (0, 2), np.int32),
])
def test_ensure_allocated_gives_exact_shape_and_type(ET, shape, dtype, expect_shape, expect_dtype):
    ET.ensure_allocated("buf", shape, dtype, cpu=False)
    buf = ET.buf_gpu
    assert buf.shape == expect_shape
    assert buf.dtype == np.dtype(expect_dtype)
    assert buf.get().shape == expect_shape and buf.get().dtype == np.dtype(expect_dtype)


def test_request_beyond_memory_is_memory_error(ET):
    with pytest.raises(MemoryError):
        ET.ensure_allocated("huge", (1 << 45,), np.float32)
    with pytest.raises(ValueError):
        ET.ensure_allocated("huge", (1 << 40, 1 << 40), np.float32)
    with pytest.raises(ValueError):
        ET.ensure_allocated("neg", (-1, 2), np.float32)


def test_unsupported_type_is_rejected(ET):
    with pytest.raises(TypeError):
        ET.ensure_allocated("x", (2,), np.float64)


def test_request_again_with_other_shape_replaces_buffer(ET):
    ET.ensure_allocated("PS", (2, 3), np.float32)
    ET.PS_gpu.fill(2.0)
    ET.ensure_allocated("PS", (4, 5), np.float32)
    assert ET.PS_gpu.shape == (4, 5)
    ET.ensure_allocated("PS", 7, np.float32)
    assert ET.PS_gpu.shape == (7,)


def test_free_releases_every_buffer(ET):
    ET.ensure_allocated("a", (2,), np.float32)
    ET.ensure_allocated("b", (2,), np.int32)
    assert ET.allocated_bytes() == 16
    ET.free()
    assert ET.allocated_bytes() == 0
    with pytest.raises(AttributeError):
        ET.a_gpu
    ET.ensure_allocated("a", (3,), np.float32)  # the engine serves again
    assert ET.a_gpu.shape == (3,)


def test_set_get_and_fill_round_trip(ET):
    ET.ensure_allocated("c", (2, 3), np.complex64)
    host = (np.arange(6) + 1j * np.arange(6)[::-1]).astype(np.complex64).reshape(2, 3)
    ET.c_gpu.set(host)
    out = ET.c_gpu.get()
    np.testing.assert_array_equal(out, host)
    out[0, 0] = 99  # a new host array, not a window onto the device
    assert ET.c_gpu.get()[0, 0] == host[0, 0]
    ET.c_gpu.fill(1.0)
    np.testing.assert_array_equal(ET.c_gpu.get(), np.ones((2, 3), np.complex64))


def test_set_rejects_other_type_or_shape(ET):
    ET.ensure_allocated("f", (2, 2), np.float32)
    with pytest.raises(TypeError):
        ET.f_gpu.set(np.zeros((2, 2), np.float64))
    with pytest.raises(ValueError):
        ET.f_gpu.set(np.zeros((4,), np.float32))


def test_set_accepts_non_contiguous_host(ET):
    ET.ensure_allocated("f", (2, 2), np.float32)
    host = np.arange(16, dtype=np.float32).reshape(4, 4)[::2, ::2]
    ET.f_gpu.set(host)
    np.testing.assert_array_equal(ET.f_gpu.get(), host)


def test_reshape_is_a_view_of_the_same_memory(ET):
    ET.ensure_allocated("framedata", (3, 4), np.complex64)
    ET.framedata_gpu.fill(0.0)
    view = ET.framedata_gpu.reshape(3, 1, 4)
    assert view.shape == (3, 1, 4)
    view.set(np.full((3, 1, 4), 2 + 1j, np.complex64))
    np.testing.assert_array_equal(ET.framedata_gpu.get(), np.full((3, 4), 2 + 1j, np.complex64))
    assert ET.framedata_gpu.reshape((-1,)).shape == (12,)
    with pytest.raises(ValueError):
        ET.framedata_gpu.reshape(5, 2)


def test_stream_ordering_of_uploads_fills_and_downloads(ET):
    stream = ET.stream
    ET.ensure_allocated("v", (4,), np.float32)
    host = np.arange(4, dtype=np.float32)
    ET.v_gpu.set_async(host, stream=stream)
    host[:] = -1  # the upload took the data when it was queued
    np.testing.assert_array_equal(ET.v_gpu.get(), np.arange(4, dtype=np.float32))
    ET.v_gpu.fill(0.0, stream=stream)
    ET.v_gpu.fill(3.0)  # without the stream: after the queued zeroing
    stream.synchronize()
    np.testing.assert_array_equal(ET.v_gpu.get(), np.full(4, 3.0, np.float32))
    ET.v_gpu.set_async(np.ones(4, np.float32), stream=stream)
    np.testing.assert_array_equal(ET.v_gpu.get(), np.ones(4, np.float32))


def test_missing_attribute_is_attribute_error(ET):
    with pytest.raises(AttributeError):
        ET.nothing_gpu
    with pytest.raises(AttributeError):
        ET.unrelated
