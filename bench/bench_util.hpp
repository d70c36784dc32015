#pragma once
// Timing of the C++ benchmarks.
#include <algorithm>
#include <chrono>
#include <vector>

namespace patchctf::bench {

// Median wall-clock seconds of `reps` runs of f.
template <class F>
double median_seconds(int reps, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace patchctf::bench
