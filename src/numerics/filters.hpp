#pragma once
// One-dimensional filters with the rules of scipy.ndimage.
#include <span>
#include <vector>

namespace patchctf::numerics {

// scipy.ndimage.gaussian_filter1d(input, sigma) with its defaults: order 0,
// truncate 4.0 (radius int(4 sigma + 0.5)), mode "reflect" (d c b a | a b c d |
// d c b a, repeated for inputs shorter than the radius). The sampled Gaussian
// is normalised to sum 1; sums are taken in float64 and rounded to the input's
// element type, which the result keeps (float32 or float64, as SciPy does).
// ValueError unless sigma is finite and positive.
std::vector<float> gaussian_filter1d(std::span<const float> input, double sigma);
std::vector<double> gaussian_filter1d(std::span<const double> input, double sigma);

// scipy.ndimage.convolve(input, weights, mode="constant", cval=0) in one
// dimension, origin 0: out[i] = sum_k weights[k] * input[i + L/2 - k] over
// L = weights.size() (integer halving, so an even kernel reaches one sample
// further forward than back), samples outside the input counting as 0.
// Weights of magnitude at most DBL_EPSILON are skipped, as SciPy does.
// ValueError for empty weights.
std::vector<double> convolve(std::span<const double> input, std::span<const double> weights);

}  // namespace patchctf::numerics
