/*
 * Runs fmin_l_bfgs_b on functions with known minima and checks how it stops. Each objective
 * returns its value and writes the gradient into the span it is given, and the minimiser reports
 * the final point together with its stop reason and counters. The cases cover convergence, the
 * iteration and evaluation limits, non-finite values, exceptions and an entry with no gradient.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "numerics/lbfgsb.hpp"

using namespace patchctf::numerics;

namespace {

// f(x) = sum_i (i + 1) (x_i - c_i)^2 with c_i = i - 1.5
double quadratic(std::span<const double> x, std::span<double> g) {
  double f = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Growing weights give each coordinate a different curvature, so a plain gradient step does
    // not solve the problem at once.
    const double w = static_cast<double>(i + 1);
    const double d = x[i] - (static_cast<double>(i) - 1.5);
    f += w * d * d;
    g[i] = 2.0 * w * d;
  }
  return f;
}

// A curved narrow valley with its minimum of 0 at (1, 1). Both gradient entries are written on
// each call, as the minimiser reads them afterwards.
double rosenbrock(std::span<const double> x, std::span<double> g) {
  const double a = 1.0 - x[0], b = x[1] - x[0] * x[0];
  g[0] = -2.0 * a - 400.0 * x[0] * b;
  g[1] = 200.0 * b;
  return a * a + 100.0 * b * b;
}

}  // namespace

TEST(NumericsLbfgsb, QuadraticConvergesToItsMinimum) {
  const std::vector<double> x0 = {3.0, -2.0, 0.5, 10.0};
  int calls = 0;
  auto counted = [&](std::span<const double> x, std::span<double> g) {
    ++calls;
    return quadratic(x, g);
  };
  const auto r = fmin_l_bfgs_b(counted, x0);
  EXPECT_EQ(r.info.warnflag, LbfgsbStop::Converged);
  // rfind with position 0 is a prefix test, so the text after the first word may vary.
  EXPECT_EQ(r.info.task.rfind("CONVERGENCE", 0), 0u) << r.info.task;
  ASSERT_EQ(r.x.size(), x0.size());
  for (std::size_t i = 0; i < x0.size(); ++i)
    EXPECT_NEAR(r.x[i], static_cast<double>(i) - 1.5, 1e-5);
  EXPECT_LT(r.f, 1e-10);
  // funcalls must match the real number of objective calls, including those made inside line
  // searches.
  EXPECT_EQ(r.info.funcalls, calls);
  EXPECT_GT(r.info.nit, 0);
}

TEST(NumericsLbfgsb, TighterToleranceGetsCloserOnRosenbrock) {
  const std::vector<double> x0 = {-1.2, 1.0};
  const auto loose = fmin_l_bfgs_b(rosenbrock, x0);
  LbfgsbOptions tight;
  // factr scales machine epsilon in the test on the relative decrease of f, so 1000 stops near
  // 2.2e-13.
  tight.factr = 1000.0;
  tight.pgtol = 1e-10;
  const auto strict = fmin_l_bfgs_b(rosenbrock, x0, tight);
  EXPECT_EQ(strict.info.warnflag, LbfgsbStop::Converged);
  EXPECT_NEAR(strict.x[0], 1.0, 1e-8);
  EXPECT_NEAR(strict.x[1], 1.0, 1e-8);
  // Both runs share a start, so the stricter one can only continue further: f is no higher and the
  // iteration count no lower.
  EXPECT_LE(strict.f, loose.f);
  EXPECT_GE(strict.info.nit, loose.info.nit);
}

TEST(NumericsLbfgsb, IterationLimitStopsWithCallbackPerIteration) {
  LbfgsbOptions opt;
  opt.maxiter = 4;
  std::vector<std::vector<double>> iterates;
  const auto r = fmin_l_bfgs_b(rosenbrock, std::vector<double>{-1.2, 1.0}, opt,
                               [&](std::span<const double> x) { iterates.emplace_back(x.begin(), x.end()); });
  EXPECT_EQ(r.info.warnflag, LbfgsbStop::Limit);
  EXPECT_EQ(r.info.nit, 4);
  ASSERT_EQ(iterates.size(), 4u);
  // The last callback sees exactly the point that is returned.
  EXPECT_EQ(iterates.back(), r.x);
}

TEST(NumericsLbfgsb, EvaluationLimitIsCheckedAfterAnIteration) {
  LbfgsbOptions opt;
  opt.maxfun = 5;
  const auto r = fmin_l_bfgs_b(rosenbrock, std::vector<double>{-1.2, 1.0}, opt);
  EXPECT_EQ(r.info.warnflag, LbfgsbStop::Limit);
  // An iteration in progress is completed, so the count may exceed maxfun; callers must treat it
  // as a soft limit.
  EXPECT_GT(r.info.funcalls, 5);
}

// A NaN or infinite value anywhere must end the run after finitely many
// evaluations, whatever the gradient says.
TEST(NumericsLbfgsb, NonFiniteObjectiveEndsTheRun) {
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()};
  for (double bad : values) {
    for (bool bad_gradient : {false, true}) {
      int calls = 0;
      auto f = [&](std::span<const double> x, std::span<double> g) {
        ++calls;
        const double v = rosenbrock(x, g);
        // The start at x[0] = -1.2 is finite, but the minimum lies at x[0] = 1. The run therefore
        // begins normally and meets the bad values on its way.
        if (x[0] <= 0.0) return v;
        // Covers both a bad value with a usable gradient and one where the gradient is bad as
        // well.
        if (bad_gradient) g[0] = g[1] = bad;
        return bad;
      };
      const auto r = fmin_l_bfgs_b(f, std::vector<double>{-1.2, 1.0});
      // A generous ceiling that turns an endless search into a failure; the stop reason itself is
      // left open.
      EXPECT_LT(calls, 200) << bad << " " << bad_gradient;
      EXPECT_EQ(r.info.funcalls, calls);
      EXPECT_FALSE(r.info.task.empty());
    }
  }
}

TEST(NumericsLbfgsb, ObjectiveExceptionPropagates) {
  int calls = 0;
  auto f = [&](std::span<const double> x, std::span<double> g) -> double {
    if (++calls == 3) throw std::runtime_error("device failure");
    return rosenbrock(x, g);
  };
  EXPECT_THROW(fmin_l_bfgs_b(f, std::vector<double>{-1.2, 1.0}), std::runtime_error);
  // The count stays at 3, so the objective is not called again after it throws.
  EXPECT_EQ(calls, 3);
}

// A vector entry whose gradient is always 0 never moves.
TEST(NumericsLbfgsb, EntryWithZeroGradientStaysPut) {
  auto f = [](std::span<const double> x, std::span<double> g) {
    const double v = rosenbrock(x.first(2), g.first(2));
    // The call above fills only the first two gradient entries, so the third has to be written
    // here.
    g[2] = 0.0;
    return v;
  };
  const auto r = fmin_l_bfgs_b(f, std::vector<double>{-1.2, 1.0, 500.0});
  // Exact equality: even rounding in the updates of the other entries must not disturb this one.
  EXPECT_EQ(r.x[2], 500.0);
}
