// Envelope of the background-relative spectrum: an exponential of a straight
// line in frequency, fitted along the upper side of log|V| by asymmetric least
// squares.
#include <cmath>
#include <limits>
#include <string>

#include "numerics/lbfgsb.hpp"
#include "numerics/statistics.hpp"
#include "patchctf/errors.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

namespace patchctf::spectrum_1d {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy.minimum / numpy.maximum with a scalar: NaN propagates.
double np_minimum(double x, double y) { return (std::isnan(x) || std::isnan(y)) ? kNaN : (x < y ? x : y); }
double np_maximum(double x, double y) { return (std::isnan(x) || std::isnan(y)) ? kNaN : (x > y ? x : y); }

double relu(double x, double neg, double pos) {
  return neg * np_minimum(x, 0.0) + pos * np_maximum(x, 0.0);
}

void check_line(std::span<const double> splE) {
  if (splE.size() < 2)
    throw ValueError("the envelope line needs two parameters, got " + std::to_string(splE.size()));
}

template <class T>
ValueGrad envelope_objective(std::span<const double> freqs, std::span<const T> V,
                             std::span<const double> splE, double neg, double pos) {
  check_line(splE);
  if (freqs.size() != V.size())
    throw ValueError("operands could not be broadcast together with shapes (" +
                     std::to_string(V.size()) + ",) (" + std::to_string(freqs.size()) + ",)");
  const std::size_t n = freqs.size();
  const double a = splE[0], b = splE[1];
  const double wneg = 2.0 * (neg * neg), wpos = 2.0 * (pos * pos);
  // Squared ramp values and the two gradient terms, each summed as numpy.sum
  // would sum the array of its terms.
  std::vector<double> q(n), g0(n), g1(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double E = a + b * freqs[i];
    const double D = static_cast<double>(V[i]) - E;
    const double r = relu(D, neg, pos);
    q[i] = r * r;
    // The products are formed first and then masked by the strict comparisons,
    // so an infinite residual gives NaN through the other mask's zero.
    const double dQ = (wneg * D) * (D < 0.0 ? 1.0 : 0.0) + (wpos * D) * (D > 0.0 ? 1.0 : 0.0);
    g0[i] = dQ;
    g1[i] = freqs[i] * dQ;
  }
  ValueGrad out;
  out.value = numerics::pairwise_sum(q);
  out.grad = {-numerics::pairwise_sum(g0), -numerics::pairwise_sum(g1)};
  return out;
}

}  // namespace

std::vector<double> two_sided_relu(std::span<const double> x, double neg, double pos) {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = relu(x[i], neg, pos);
  return out;
}

EnvLine get_env(std::span<const double> freqs, std::span<const double> splE) {
  check_line(splE);
  const std::size_t n = freqs.size();
  EnvLine line;
  line.E.resize(n);
  line.dE.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    line.E[i] = splE[0] + splE[1] * freqs[i];
    line.dE[i] = 1.0;
    line.dE[n + i] = freqs[i];
  }
  return line;
}

ValueGrad obj_1D_envelope(std::span<const double> freqs, std::span<const float> V,
                          std::span<const double> splE, double neg, double pos) {
  return envelope_objective(freqs, V, splE, neg, pos);
}

ValueGrad obj_1D_envelope(std::span<const double> freqs, std::span<const double> V,
                          std::span<const double> splE, double neg, double pos) {
  return envelope_objective(freqs, V, splE, neg, pos);
}

std::size_t prefix_length(std::size_t n, std::int64_t k) {
  const auto sn = static_cast<std::int64_t>(n);
  if (k >= sn) return n;
  if (k >= 0) return static_cast<std::size_t>(k);
  return k + sn > 0 ? static_cast<std::size_t>(k + sn) : 0;
}

std::vector<double> estimate_env_spline(std::span<const double> freqs_trim,
                                        std::span<const float> V, std::int64_t trimlen) {
  const auto band_f = freqs_trim.first(prefix_length(freqs_trim.size(), trimlen));
  const auto band_v = V.first(prefix_length(V.size(), trimlen));
  // log|V| of the band, in float32 like the data; the same at every evaluation,
  // so it is made once.
  std::vector<float> target(band_v.size());
  for (std::size_t i = 0; i < band_v.size(); ++i) target[i] = std::log(std::fabs(band_v[i]));

  const numerics::LbfgsbObjective objective = [&](std::span<const double> x,
                                                  std::span<double> grad) {
    const ValueGrad vg = obj_1D_envelope(band_f, std::span<const float>(target), x);
    grad[0] = vg.grad[0];
    grad[1] = vg.grad[1];
    return vg.value;
  };
  numerics::LbfgsbOptions options;
  options.factr = 1e4;
  const std::vector<double> x0 = {0.0, 0.0};
  // The optimiser's verdict is not examined: whatever ended the run, its
  // parameters are the fit.
  const numerics::LbfgsbResult fit = numerics::fmin_l_bfgs_b(objective, x0, options);

  std::vector<double> env = get_env(freqs_trim, fit.x).E;
  for (double& e : env) e = std::exp(e);
  return env;
}

}  // namespace patchctf::spectrum_1d
