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

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# A second build of the core and its C++ tests (whole calls of the entry
# among them). libstdc++'s temporary buffers trip a known false
# alloc-dealloc report of the sanitizer runtime, so that one check is off.
if cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATCHCTF_SANITIZE=ON \
         -DPython_EXECUTABLE=/usr/bin/python3 > "$root/build-asan.configure.log" &&
   cmake --build "$root/build-asan" -j "$(nproc)" --target patchctf_tests > "$root/build-asan.log" 2>&1; then
  ASAN_OPTIONS=alloc_dealloc_mismatch=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$root/build-asan/patchctf_tests" --gtest_brief=1 2>&1 | tail -n 40
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
else
  cat "$root/build-asan.configure.log"; tail -n 40 "$root/build-asan.log"; status=1
fi

if [ $status -ne 0 ]; then echo "== FAILED"; else echo "== all tests passed"; fi
exit $status
