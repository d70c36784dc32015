#!/usr/bin/env bash
# Sets up, builds and runs the main job: estimates the CTF of a simulated micrograph.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
PYTHONPATH="$root/build/python:$root/build/tests${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 "$root/bench/main_job.py" "$@"
