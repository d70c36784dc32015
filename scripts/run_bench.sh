#!/usr/bin/env bash
# Builds and runs the patch-stage benchmark.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"
PYTHONPATH="$root/build/python:$root/build/tests${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 "$root/bench/bench_patch_stages.py"
