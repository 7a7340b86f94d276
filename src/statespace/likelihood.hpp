// The exact Gaussian likelihood of an integrated ARMA model through its levels, by the filter of
// filter.hpp, with the innovation variance profiled out:
//
//     r = n ln(sum_t v_t^2 / F_t) + sum_t ln F_t,
//
// the sums over the observed steps that add to the likelihood and n their number (the observed
// values less those that fixed the diffuse start). -2 log L = n ln(2 pi) + n + r - n ln n. With
// the series complete this is the likelihood of the differenced series (the diffuse likelihood
// of the levels equals it, differencing having unit Jacobian), as R's arima computes it; with
// gaps it is the likelihood of the observed levels, which the differenced series cannot give.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <Eigen/Core>

#include "estimators/jet_cost.hpp"
#include "kernels/scalar.hpp"
#include "kernels/stationary.hpp"
#include "statespace/filter.hpp"

namespace vornake::statespace {

template <class T>
struct likelihood_sums {
    T r;
    std::int64_t count;
};

// r and n above for the levels u (NaN for a gap) at (phi, theta, mu); r = +infinity without a
// stationary AR part (no stationary start: the solver treats it as a failed step) or without an
// observation that adds to the likelihood.
template <class T, class S = double>
likelihood_sums<T> profile_likelihood(const vec<T>& phi, const vec<T>& theta, const T& mu,
                                      const Eigen::VectorXd& delta, const S* u, Eigen::Index n) {
    using std::log;
    const T infinite(std::numeric_limits<double>::infinity());
    if (!is_stationary_ar(phi)) {
        return {infinite, 0};
    }
    const arima_form<T> form(phi, theta, mu, delta);
    const mat<T> start = stationary_state_covariance(phi, theta, form.arma_dim());
    const filter_result<T> out = run(form, u, n, start);
    if (out.regular == 0 || !(real_part(out.sum_u2) > 0.0)) {
        return {infinite, out.regular};
    }
    const double count = static_cast<double>(out.regular);
    return {count * log(out.sum_u2) + out.sum_log_f, out.regular};
}

// The cost functor of the solver (blocks phi, theta, mu of the expanded model), on the levels it
// holds or on the values the regression layer hands it. As for the likelihood of a stationary
// model, the residual is exp(r / (2n)), which is positive and increases with r.
class levels_cost {
  public:
    levels_cost(Eigen::VectorXd levels, Eigen::VectorXd delta, std::int32_t p, std::int32_t q)
        : levels_(std::move(levels)), delta_(std::move(delta)), p_(p), q_(q) {}

    template <class T, class S = double>
    likelihood_sums<T> sums(const vec<T>& phi, const vec<T>& theta, const T& mu,
                            const S* series = nullptr) const {
        if (series == nullptr) {
            return profile_likelihood<T, double>(phi, theta, mu, delta_, levels_.data(),
                                                 levels_.size());
        }
        return profile_likelihood<T, S>(phi, theta, mu, delta_, series, levels_.size());
    }

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* series = nullptr) const {
        using std::exp;
        vec<T> phi(p_);
        vec<T> theta(q_);
        for (std::int32_t k = 0; k < p_; ++k) {
            phi[k] = blocks[0][k];
        }
        for (std::int32_t k = 0; k < q_; ++k) {
            theta[k] = blocks[1][k];
        }
        const likelihood_sums<T> s = sums(phi, theta, blocks[2][0], series);
        const double count = static_cast<double>(s.count > 0 ? s.count : 1);
        residual[0] = exp(s.r / (2.0 * count));
        return true;
    }

    std::int32_t p() const { return p_; }
    std::int32_t q() const { return q_; }

  private:
    Eigen::VectorXd levels_;
    Eigen::VectorXd delta_;
    std::int32_t p_;
    std::int32_t q_;
};

}  // namespace vornake::statespace

namespace vornake {

// One filter per evaluation: pairs of passes pay for the helper on longer series.
template <>
struct paired_passes_from<statespace::levels_cost> {
    static constexpr Eigen::Index length = 5000;
};

}  // namespace vornake
