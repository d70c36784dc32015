"""Main job: estimate the CTF of a simulated micrograph and compare with the truth.

Simulates a micrograph with astigmatism and a defocus gradient, runs patchctf
with the defaults and prints the estimate beside the truth, the phase
timings and the time of the whole call.
"""
import argparse
import io
import sys
import time

import numpy as np

from morvaleth2_compute.jobs.ctf_estimation.patchctf import patchctf
import _simulate


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--size", type=int, default=4096, help="micrograph side, pixels")
    ap.add_argument("--psize", type=float, default=1.0, help="Angstrom per pixel")
    ap.add_argument("--df", type=float, default=15000.0, help="mean defocus, Angstrom")
    ap.add_argument("--astigmatism", type=float, default=600.0, help="df1 - df2, Angstrom")
    ap.add_argument("--angast", type=float, default=0.6, help="direction of df1, radians")
    ap.add_argument("--gradient", type=float, default=0.1, help="defocus gradient along x, A/px")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    truth = dict(ny=args.size, nx=args.size, psize=args.psize, akv=300.0, cs=2.7, wgh=0.1,
                 df=args.df, ddf_dx=args.gradient, ddf_dy=-args.gradient / 2,
                 astigmatism=args.astigmatism, angast=args.angast, phase_shift=0.0,
                 seed=args.seed)
    t0 = time.perf_counter()
    mic = _simulate.simulate_micrograph(**truth)
    print(f"simulated {mic.shape[0]} x {mic.shape[1]} micrograph at {args.psize} A/px "
          f"in {time.perf_counter() - t0:.2f} s")

    fit_lines = io.StringIO()
    stdout, sys.stdout = sys.stdout, fit_lines  # the 2D fits' elapsed-seconds lines
    try:
        t0 = time.perf_counter()
        rec = patchctf(mic, args.psize, truth["akv"], truth["cs"])
        elapsed = time.perf_counter() - t0
    finally:
        sys.stdout = stdout

    x = rec["pos_raw"][:, 0].astype(float)
    y = rec["pos_raw"][:, 1].astype(float)
    df_true = (truth["df"] + truth["ddf_dx"] * (x - args.size / 2)
               + truth["ddf_dy"] * (y - args.size / 2))
    df2d = rec["df_opt_2D_2"]
    rows = [
        ("df1_A", rec["df1_A"], truth["df"] + truth["astigmatism"] / 2),
        ("df2_A", rec["df2_A"], truth["df"] - truth["astigmatism"] / 2),
        ("angast_rad (mod pi)", rec["angast_rad"] % np.pi, truth["angast"] % np.pi),
        ("phase_shift", rec["phase_shift"], truth["phase_shift"]),
        ("df_average", rec["df_average"], float(np.mean(df_true))),
        ("spread of df_opt_2D_2", df2d.max() - df2d.min(), df_true.max() - df_true.min()),
        ("max |df_opt_2D_2 - truth|", float(np.max(np.abs(df2d - df_true))), 0.0),
    ]
    print(f"\n{'':28s} {'estimate':>14s} {'truth':>14s}")
    for name, est, tru in rows:
        print(f"  {name:26s} {est:14.4f} {tru:14.4f}")
    print(f"  {'diag_ctf_res (A)':26s} {rec['diag_ctf_res']:14.4f}")
    print(f"  {'ice_thickness_rel':26s} {rec['ice_thickness_rel']:14.4f}")
    print(f"  {N_P_line(rec)}")
    print("\nphase timings (s):")
    for label, seconds in rec["timing"].items():
        print(f"  {label:38s} {seconds:8.4f}")
    print(f"  {'sum of the phases':38s} {sum(rec['timing'].values()):8.4f}")
    print(f"  {'whole call':38s} {elapsed:8.4f}")
    print("2D fits (s): " + ", ".join(fit_lines.getvalue().split()))


def N_P_line(rec):
    return (f"{rec['N_P']} patches of {rec['N_patch']} pixels, spline {rec['splshape'][1]} x "
            f"{rec['splshape'][2]}")


if __name__ == "__main__":
    main()
