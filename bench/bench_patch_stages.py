"""Benchmark of the patch stages on a simulated 4096 x 4096 micrograph at 1 A/pixel.

Runs patchctf with the defaults several times in a fresh process each and
prints, per phase label, the median seconds; then the batched transform
against the patch stages together, and the peak memory of the call against
the bytes of the engine's device buffers.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

from memory import peak_bytes, reset_peak, rss_bytes

PATCH_LABELS = ["setup_patches_coords", "setup_gpu_mem_allocate_for_patches",
                "setup_gpu_align_download", "setup_gpu_align_extract",
                "setup_gpu_align_transform", "setup_gpu_align_fextract_weight",
                "setup_gpu_do_rot_avg", "get_avg_psa"]


def run_once(path):
    """One call in this process: timings, peak memory growth, device bytes."""
    from morvaleth2_compute.engine import cuda_core
    from morvaleth2_compute.jobs.ctf_estimation.patchctf import patchctf
    mic = np.load(path)
    ET = cuda_core.EngineBaseThread()
    reset_peak()
    base = rss_bytes()
    rec = patchctf(mic, 1.0, 300.0, 2.7, ET=ET, free_all_mem=False)
    peak = peak_bytes()
    print(json.dumps({"timing": rec["timing"], "peak_growth": peak - base,
                      "device_bytes": ET.allocated_bytes()}))


def main(runs=5):
    import _simulate
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mic.npy")
        np.save(path, _simulate.simulate_micrograph(ny=4096, nx=4096, psize=1.0, df=15000.0,
                                                    ddf_dx=0.1, astigmatism=300.0, seed=3))
        results = []
        for _ in range(runs):
            out = subprocess.run([sys.executable, __file__, "--once", path], check=True,
                                 capture_output=True, text=True, env=os.environ)
            results.append(json.loads(out.stdout.strip().splitlines()[-1]))
    print(f"patch stages, 4096 x 4096 at 1.0 A/px, {runs} runs, {os.cpu_count()} cores")
    med = {}
    for label in results[0]["timing"]:
        med[label] = statistics.median(r["timing"][label] for r in results)
        print(f"  {label:38s} {med[label]:8.4f} s")
    stages = sum(med[l] for l in PATCH_LABELS if l in med)
    fft = med["setup_gpu_align_transform"]
    print(f"patch stages together {stages:.3f} s = {stages / fft:.2f} x the batched transform ({fft:.3f} s)")
    peak = statistics.median(r["peak_growth"] for r in results)
    dev = results[0]["device_bytes"]
    print(f"peak memory of the call {peak / 2**20:.0f} MiB = {peak / dev:.2f} x the device buffers "
          f"({dev / 2**20:.0f} MiB)")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--once":
        run_once(sys.argv[2])
    else:
        main()
