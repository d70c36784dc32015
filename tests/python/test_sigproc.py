"""The defocus spline weights against SciPy's clamped B-spline basis."""
import numpy as np
import pytest
from scipy.interpolate import BSpline

import _sigproc_testing as sp


def clamped_basis(n, K, x):
    """(len(x), K) basis of the clamped uniform B-spline over pixels 0 .. n-1."""
    p = min(3, K - 1)
    segs = K - p
    t = np.concatenate([np.zeros(p), np.arange(segs + 1), np.full(p, segs)]).astype(float)
    u = x * segs / (n - 1) if n > 1 else np.zeros(len(x))
    if p == 0:
        return np.ones((len(x), 1))
    return BSpline.design_matrix(u, t, p).toarray()


@pytest.mark.parametrize("ny,nx,KY,KX", [
    (300, 500, 1, 2), (300, 500, 2, 3), (300, 500, 3, 4), (4096, 4096, 3, 3),
    (777, 901, 7, 6), (1, 64, 1, 5),
])
def test_weights_are_tensor_product_bspline(ny, nx, KY, KX):
    rng = np.random.default_rng(0)
    pos = np.stack([rng.integers(0, nx, 300), rng.integers(0, ny, 300)], axis=1).astype(np.int32)
    pos[:2] = [[0, 0], [nx - 1, ny - 1]]
    D = sp.spline_diff_traj((1, ny, nx), (1, KY, KX), pos)
    By = clamped_basis(ny, KY, pos[:, 1].astype(float))
    Bx = clamped_basis(nx, KX, pos[:, 0].astype(float))
    expected = (By[:, :, None] * Bx[:, None, :]).reshape(len(pos), KY * KX).T
    np.testing.assert_allclose(D, expected, rtol=0, atol=1e-13)
