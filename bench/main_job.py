"""Main job: estimate the CTF of a simulated micrograph and compare with the truth.

Prints the estimate (as far as the pipeline computes it), the simulated truth
and the phase timings.
"""
import argparse
import time

import numpy as np

from morvaleth2_compute.jobs.ctf_estimation.patchctf import patchctf
import _simulate


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--size", type=int, default=2048, help="micrograph side, pixels")
    ap.add_argument("--psize", type=float, default=1.0, help="Angstrom per pixel")
    ap.add_argument("--df", type=float, default=15000.0, help="mean defocus, Angstrom")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    truth = dict(ny=args.size, nx=args.size, psize=args.psize, akv=300.0, cs=2.7, wgh=0.1,
                 df=args.df, ddf_dx=0.1, ddf_dy=-0.05, astigmatism=400.0, angast=0.6,
                 phase_shift=0.0, seed=args.seed)
    t0 = time.perf_counter()
    mic = _simulate.simulate_micrograph(**truth)
    print(f"simulated {mic.shape[0]} x {mic.shape[1]} micrograph in {time.perf_counter() - t0:.2f} s")

    t0 = time.perf_counter()
    rec = patchctf(mic, args.psize, truth["akv"], truth["cs"])
    print(f"patchctf took {time.perf_counter() - t0:.2f} s")

    print("\nestimate:")
    for key in ("df_average", "df1_A", "df2_A", "angast_rad", "phase_shift", "diag_ctf_res",
                "N_patch", "N_P"):
        if key in rec:
            print(f"  {key:14s} {rec[key]}")
    if "PSA_trim" in rec:
        psa = rec["PSA_trim"]
        print(f"  averaged spectrum: {psa.size} radial samples from "
              f"{rec['freqs_trim'][0]:.4f} to {rec['freqs_trim'][-1]:.4f} 1/A "
              f"(median-normalised, max {np.nanmax(psa):.3g})")
    print("\ntruth:")
    print(f"  df_average     {truth['df']} (centre; gradient {truth['ddf_dx']}, {truth['ddf_dy']} A/px)")
    print(f"  df1_A, df2_A   {truth['df'] + truth['astigmatism'] / 2}, {truth['df'] - truth['astigmatism'] / 2}")
    print(f"  angast_rad     {truth['angast']}")
    print(f"  phase_shift    {truth['phase_shift']}")
    print("\nphase timings (s):")
    for label, seconds in rec["timing"].items():
        print(f"  {label:38s} {seconds:8.4f}")


if __name__ == "__main__":
    main()
