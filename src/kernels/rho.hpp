// Rho and psi functions of the robust estimators.
//
// The scalar forms (rho_opt, psi_opt, rho_tau2) map T to T; the vector forms (rho_s, rho_tau1)
// take a vector by value and return a new vector of the same length, so that a pointer to them
// can be wrapped into a rho_function. Segment tests look at the real part of a jet only; a NaN
// argument fails every test and lands in the last (constant) segment. Powers above the second
// are pow's (integer_power: the doubles std::pow returns, computed faster), squares the plain
// product.
//
// Bounds: rho_opt and rho_s are bounded by 3.25, rho_tau1, rho_tau2 and base::rho_bisquare by 1.
// Used as the rho of an M-scale, each is paired with b equal to half its bound.
#pragma once

#include <cmath>

#include "kernels/power.hpp"
#include "kernels/scalar.hpp"

namespace vornake {

namespace rho_detail {

// The polynomial segments, written once for both builds of with_fused_powers (see
// kernels/power.hpp).
struct opt_polynomial {
    template <bool Fused, class T>
    static VORNAKE_POWER_INLINE T run(const T& x) {
        return 1.792 - 0.972 * (x * x) + 0.432 * integer_power<4, Fused>(x) -
               0.052 * integer_power<6, Fused>(x) + 0.002 * integer_power<8, Fused>(x);
    }
};

struct opt_derivative_polynomial {
    template <bool Fused, class T>
    static VORNAKE_POWER_INLINE T run(const T& x) {
        return 0.016 * integer_power<7, Fused>(x) - 0.312 * integer_power<5, Fused>(x) +
               1.728 * integer_power<3, Fused>(x) - 1.944 * x;
    }
};

struct tau2_polynomial {
    template <bool Fused, class T>
    static VORNAKE_POWER_INLINE T run(const T& x) {
        return 0.14 * (x * x) + 0.012 * integer_power<4, Fused>(x) -
               0.0018 * integer_power<6, Fused>(x);
    }
};

template <bool Fused, class T>
VORNAKE_POWER_INLINE T rho_opt(const T& x) {
    const double ax = real_abs(x);
    if (ax <= 2.0) {
        return (x * x) / 2.0;
    }
    if (ax <= 3.0) {
        return opt_polynomial::run<Fused>(x);
    }
    return T(3.25);
}

// The loops of the vector forms, each built whole for both builds of with_fused_powers.
struct s_loop {
    template <bool Fused, class T>
    static VORNAKE_POWER_INLINE void run(vec<T>& x) {
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            x[i] = rho_opt<Fused>(T(x[i] / 0.405));
        }
    }
};

struct tau1_loop {
    template <bool Fused, class T>
    static VORNAKE_POWER_INLINE void run(vec<T>& x) {
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            if (real_abs(x[i]) <= 1.55) {
                const T u = x[i] / 1.55;
                x[i] = 3.0 * (u * u) - 3.0 * integer_power<4, Fused>(u) +
                       integer_power<6, Fused>(u);
            } else {
                x[i] = T(1.0);
            }
        }
    }
};

}  // namespace rho_detail

// The optimal rho, unscaled, with breakpoints 2 and 3:
//   x^2 / 2                                                    for |x| <= 2,
//   1.792 - 0.972 x^2 + 0.432 x^4 - 0.052 x^6 + 0.002 x^8      for 2 < |x| <= 3,
//   3.25                                                       otherwise.
// The polynomial meets x^2 / 2 at |x| = 2 (value 2) and the bound at |x| = 3.
template <class T>
T rho_opt(const T& x) {
    const double ax = real_abs(x);
    if (ax <= 2.0) {
        return (x * x) / 2.0;
    }
    if (ax <= 3.0) {
        return with_fused_powers<rho_detail::opt_polynomial>(x);
    }
    return T(3.25);
}

// The derivative of rho_opt:
//   x                                                   for |x| <= 2,
//   0.016 x^7 - 0.312 x^5 + 1.728 x^3 - 1.944 x          for 2 < |x| <= 3,
//   0                                                   otherwise.
template <class T>
T psi_opt(const T& x) {
    const double ax = real_abs(x);
    if (ax <= 2.0) {
        return x;
    }
    if (ax <= 3.0) {
        return with_fused_powers<rho_detail::opt_derivative_polynomial>(x);
    }
    return T(0.0);
}

// rho_opt(x / 0.405) element-wise, with no factor in front: bounded by 3.25.
// The vector forms work in place on the argument they take by value, so that a caller that
// hands its buffer over (std::move) gets it back without an allocation.
template <class T>
vec<T> rho_s(vec<T> x) {
    with_fused_powers<rho_detail::s_loop>(x);
    return x;
}

// Bisquare rho normalised to a bound of 1, tuning constant 1.55, element-wise:
//   3 u^2 - 3 u^4 + u^6 = 1 - (1 - u^2)^3 with u = x / 1.55   for |x| <= 1.55,
//   1                                                         otherwise.
template <class T>
vec<T> rho_tau1(vec<T> x) {
    with_fused_powers<rho_detail::tau1_loop>(x);
    return x;
}

// The second rho of the tau criterion, cut off at 2.8:
//   0.14 x^2 + 0.012 x^4 - 0.0018 x^6    for |x| <= 2.8,
//   1                                    otherwise.
// Not continuous: the polynomial is about 0.97 at |x| = 2.8.
template <class T>
T rho_tau2(const T& x) {
    if (real_abs(x) <= 2.8) {
        return with_fused_powers<rho_detail::tau2_polynomial>(x);
    }
    return T(1.0);
}

namespace base {

// Bisquare rho normalised to a bound of 1 with the constant 1.547645, for doubles only:
// 1 - (1 - u^2)^3 with u = x / 1.547645 for |x| <= 1.547645, and 1 otherwise. The rho of the
// M-scale that gives a model its sigma.
Eigen::VectorXd rho_bisquare(const Eigen::VectorXd& x);

}  // namespace base

}  // namespace vornake
