// Scalar types of the kernels.
//
// Every kernel that a cost functor calls is written once as a template over the scalar type
// T and used with T = double and with T = jet, the dual number with four derivative slots
// under which Ceres differentiates the cost functors. A comparison that picks a branch looks
// at the real part only, and dividing a jet by a double multiplies by the reciprocal (Ceres'
// own operator), so the jet forms carry constants such as 1 / 0.405 = 2.4691358024691357.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <ceres/jet.h>
#include <Eigen/Core>

namespace vornake {

using jet = ceres::Jet<double, 4>;

template <class T>
using vec = Eigen::Matrix<T, Eigen::Dynamic, 1>;

// A rho function in vector form: element i of the result is rho(element i of the argument).
template <class T>
using rho_function = std::function<vec<T>(vec<T>)>;

// The values a kernel reads as its series: the model's own (a null `series`), or the values
// given, of another type. The regression with ARMA errors hands the kernels the errors
// y_t - x_t'beta, which depend on beta and are therefore values of the solver's scalar type.
template <class S>
const S* series_values(const Eigen::VectorXd& own, const S* series) {
    if constexpr (std::is_same_v<S, double>) {
        return series != nullptr ? series : own.data();
    } else {
        if (series == nullptr) {
            throw std::logic_error("a kernel of non-double series was given no series");
        }
        return series;
    }
}

inline double real_part(double x) {
    return x;
}

template <int N>
double real_part(const ceres::Jet<double, N>& x) {
    return x.a;
}

// The sum of the elements in index order. Written out rather than left to Eigen's vectorised
// reduction, so that the rounding is the same on every platform and for doubles and jets alike.
template <class T>
T ordered_sum(const vec<T>& v) {
    T sum(0.0);
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        sum += v[i];
    }
    return sum;
}

// Whether two values are the same number in every part (a jet's == compares real parts only).
inline bool identical(double a, double b) {
    return a == b;
}

template <int N>
bool identical(const ceres::Jet<double, N>& a, const ceres::Jet<double, N>& b) {
    return a.a == b.a && a.v == b.v;
}

// |x| for the branch tests: the absolute value of the real part.
template <class T>
double real_abs(const T& x) {
    const double a = real_part(x);
    return a < 0.0 ? -a : a;
}

// |x| as a value of T: a jet with a negative real part is negated whole.
template <class T>
T abs_value(const T& x) {
    return real_part(x) < 0.0 ? T(-x) : x;
}

// Whether x is zero in every part (a jet: its real part and every derivative). A term x * y with
// such an x adds exactly nothing to a sum, for every finite y, in value and in derivatives.
inline bool is_zero(double x) {
    return x == 0.0;
}

template <int N>
bool is_zero(const ceres::Jet<double, N>& x) {
    return x.a == 0.0 && (x.v.array() == 0.0).all();
}

// The lags k = 1 ... count (c.size() by default) whose coefficient c_k = c[k - 1] is not zero
// in every part, in increasing order. The expanded polynomial phi(B) Phi(B^s) of a seasonal
// model is mostly zeros that carry no derivative either (the coefficients between the products
// of the factors): a recursion that sums over these lags alone gives the same numbers as one
// over every lag, at the cost of the non-zero terms (3 instead of 169 for (1 - phi B)(1 -
// B^168)). A coefficient that is zero in value but not in its derivatives (a free parameter at
// 0) is kept.
template <class T>
std::vector<std::int32_t> nonzero_lags(const vec<T>& c, Eigen::Index count = -1) {
    std::vector<std::int32_t> lags;
    const Eigen::Index size = count < 0 ? c.size() : count;
    for (Eigen::Index k = 0; k < size; ++k) {
        if (!is_zero(c[k])) {
            lags.push_back(static_cast<std::int32_t>(k + 1));
        }
    }
    return lags;
}

}  // namespace vornake
