"""Benchmark of the whole call on simulated micrographs at 1 A/pixel, defaults.

For 4096 x 4096: the median over several runs (each in a fresh process) of
every phase, the whole call, the time outside the phases, and the peak
memory against the engine's device buffers, on all cores and on one thread.
Then the scaling of the whole call over micrograph sizes, with the number of
patches and of spline control values of each.
"""
import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from memory import peak_bytes, reset_peak, rss_bytes


def run_once(path):
    """One call in this process: timings, peak memory growth, device bytes."""
    from morvaleth2_compute.engine import cuda_core
    from morvaleth2_compute.jobs.ctf_estimation.patchctf import patchctf
    mic = np.load(path)
    out, sys.stdout = sys.stdout, io.StringIO()
    ET = cuda_core.EngineBaseThread()
    reset_peak()
    base = rss_bytes()
    t0 = time.perf_counter()
    rec = patchctf(mic, 1.0, 300.0, 2.7, ET=ET, free_all_mem=False)
    whole = time.perf_counter() - t0
    peak = peak_bytes()
    sys.stdout = out
    print(json.dumps({"timing": rec["timing"], "whole": whole, "peak_growth": peak - base,
                      "device_bytes": ET.allocated_bytes(), "N_P": rec["N_P"],
                      "N_patch": rec["N_patch"], "splshape": rec["splshape"]}))


def runs(path, n, threads=None):
    env = dict(os.environ)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    out = []
    for _ in range(n):
        p = subprocess.run([sys.executable, __file__, "--once", path], check=True,
                           capture_output=True, text=True, env=env)
        out.append(json.loads(p.stdout.strip().splitlines()[-1]))
    return out


def median(results, f):
    return statistics.median(f(r) for r in results)


def report(title, results):
    print(f"\n{title}: {len(results)} runs")
    for label in results[0]["timing"]:
        print(f"  {label:38s} {median(results, lambda r: r['timing'][label]):8.4f} s")
    phases = median(results, lambda r: sum(r["timing"].values()))
    whole = median(results, lambda r: r["whole"])
    fft = median(results, lambda r: r["timing"]["setup_gpu_align_transform"])
    outside = median(results, lambda r: r["whole"] - sum(r["timing"].values()))
    print(f"  {'sum of the phases':38s} {phases:8.4f} s")
    print(f"  {'outside the phases':38s} {outside:8.4f} s")
    print(f"  {'whole call':38s} {whole:8.4f} s = {whole / fft:.2f} x the batched transform")
    peak = median(results, lambda r: r["peak_growth"])
    dev = results[0]["device_bytes"]
    print(f"  peak memory of the call {peak / 2**20:.0f} MiB = {peak / dev:.2f} x the device "
          f"buffers ({dev / 2**20:.0f} MiB)")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--no-scaling", action="store_true")
    args = ap.parse_args()
    import _simulate
    sizes = [(4096, 4096)] + ([] if args.no_scaling else [(2048, 2048), (4092, 5760), (8192, 8192)])
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for ny, nx in sizes:
            paths[(ny, nx)] = os.path.join(tmp, f"mic_{ny}_{nx}.npy")
            np.save(paths[(ny, nx)], _simulate.simulate_micrograph(
                ny=ny, nx=nx, psize=1.0, df=15000.0, ddf_dx=0.1, astigmatism=300.0, seed=3))
        print(f"whole call, 1.0 A/px, defaults, {os.cpu_count()} cores")
        report("4096 x 4096, all cores", runs(paths[(4096, 4096)], args.runs))
        report("4096 x 4096, one thread", runs(paths[(4096, 4096)], max(1, args.runs // 2), 1))
        if not args.no_scaling:
            print("\nscaling (all cores, median of 3 runs):")
            print(f"  {'size':>12s} {'patches':>8s} {'N_patch':>8s} {'spline':>8s} "
                  f"{'whole call':>11s} {'transform':>10s} {'2D fits':>8s}")
            for ny, nx in sorted(sizes, key=lambda s: s[0] * s[1]):
                r = runs(paths[(ny, nx)], 3)
                whole = median(r, lambda x: x["whole"])
                fft = median(r, lambda x: x["timing"]["setup_gpu_align_transform"])
                fits = median(r, lambda x: x["timing"]["optimize_2D_patch_ctf"]
                              + x["timing"]["optimize_2D_patch_ctf_update"])
                sp = r[0]["splshape"]
                print(f"  {f'{ny} x {nx}':>12s} {r[0]['N_P']:8d} {r[0]['N_patch']:8d} "
                      f"{f'{sp[1]} x {sp[2]}':>8s} {whole:10.3f}s {fft:9.3f}s {fits:7.3f}s")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--once":
        run_once(sys.argv[2])
    else:
        main()
