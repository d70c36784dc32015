#pragma once
// A numeric parameter that remembers whether the caller gave an integer or a
// float. Arithmetic follows the host's classic rules: an integer combined with
// an integer stays an integer and their quotient is floored; anything with a
// float is a float. Division by zero raises ZeroDivisionError like the host.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "patchctf/errors.hpp"

namespace patchctf {

class Num {
 public:
  enum class Kind { Int, Float };

  constexpr Num() = default;
  static constexpr Num integer(std::int64_t v) { return Num(Kind::Int, v, 0.0); }
  static constexpr Num real(double v) { return Num(Kind::Float, 0, v); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_int() const { return kind_ == Kind::Int; }
  constexpr bool is_float() const { return kind_ == Kind::Float; }
  constexpr double as_double() const {
    return is_int() ? static_cast<double>(i_) : d_;
  }
  // The integer value; only for integer kinds.
  std::int64_t as_int() const {
    if (!is_int()) throw TypeError("integer value expected, got a float");
    return i_;
  }

  friend Num operator+(Num a, Num b) {
    if (a.is_int() && b.is_int()) return integer(checked(a.i_, b.i_, '+'));
    return real(a.as_double() + b.as_double());
  }
  friend Num operator-(Num a, Num b) {
    if (a.is_int() && b.is_int()) return integer(checked(a.i_, b.i_, '-'));
    return real(a.as_double() - b.as_double());
  }
  friend Num operator*(Num a, Num b) {
    if (a.is_int() && b.is_int()) return integer(checked(a.i_, b.i_, '*'));
    return real(a.as_double() * b.as_double());
  }
  // Classic division: floors between two integers, true quotient otherwise.
  friend Num operator/(Num a, Num b) {
    if (a.is_int() && b.is_int()) {
      if (b.i_ == 0) throw ZeroDivisionError("integer division or modulo by zero");
      if (a.i_ == std::numeric_limits<std::int64_t>::min() && b.i_ == -1)
        throw std::overflow_error("integer division overflows");
      std::int64_t q = a.i_ / b.i_;
      if ((a.i_ % b.i_ != 0) && ((a.i_ < 0) != (b.i_ < 0))) --q;
      return integer(q);
    }
    if (b.as_double() == 0.0) throw ZeroDivisionError("float division by zero");
    return real(a.as_double() / b.as_double());
  }
  friend Num operator-(Num a) { return integer(0) - a; }

  friend bool operator==(Num a, Num b) {
    if (a.is_int() && b.is_int()) return a.i_ == b.i_;
    return a.as_double() == b.as_double();
  }
  friend bool operator<(Num a, Num b) {
    if (a.is_int() && b.is_int()) return a.i_ < b.i_;
    return a.as_double() < b.as_double();
  }

  // The host's int() of a float that is already whole (a floor or a
  // ceiling): NaN and infinities cannot become an integer.
  static std::int64_t whole_to_int(double x) {
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (!(std::fabs(x) < 9.2e18))
      throw std::overflow_error("cannot convert float infinity to integer");
    return static_cast<std::int64_t>(x);
  }

  std::string repr() const {
    if (is_int()) return std::to_string(i_);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d_);
    return buf;
  }

 private:
  constexpr Num(Kind k, std::int64_t i, double d) : kind_(k), i_(i), d_(d) {}
  static std::int64_t checked(std::int64_t a, std::int64_t b, char op) {
    std::int64_t r = 0;
    bool ovf = op == '+' ? __builtin_add_overflow(a, b, &r)
             : op == '-' ? __builtin_sub_overflow(a, b, &r)
                         : __builtin_mul_overflow(a, b, &r);
    if (ovf) throw std::overflow_error("integer arithmetic overflows 64 bits");
    return r;
  }

  Kind kind_ = Kind::Int;
  std::int64_t i_ = 0;
  double d_ = 0.0;
};

}  // namespace patchctf
