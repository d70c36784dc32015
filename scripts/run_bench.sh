#!/usr/bin/env bash
# Builds and runs the benchmarks: the patch stages, the fit stages and the
# whole call (with its scaling over micrograph sizes).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" > /dev/null
export PYTHONPATH="$root/build/python:$root/build/tests${PYTHONPATH:+:$PYTHONPATH}"
/usr/bin/python3 "$root/bench/bench_patch_stages.py"
echo
"$root/build/bench_fit_2d"
echo
"$root/build/bench_fit_2d" --phase-search | grep -E "ctf_search_1D|five"
echo
/usr/bin/python3 "$root/bench/bench_whole_call.py" "$@"
