#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ core (GoogleTest) and the module (pytest).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" || exit 1
"$root/scripts/build.sh" || exit 1

status=0
echo "== C++ tests"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" 2>&1 | tail -n 40
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1

echo "== Python tests"
PYTHONPATH="$root/build/python:$root/build/tests${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python" || status=1

if [ $status -ne 0 ]; then echo "== FAILED"; else echo "== all tests passed"; fi
exit $status
