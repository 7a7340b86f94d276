// The BIP objectives of an integrated model, run on the levels.
//
// Differencing turns one additive outlier of the levels into a patch of the differenced series
// w_t = delta(B) y_t: +A, -A for d = 1, and four values for d = D = 1. The BIP recursion of w
// would meet every value of the patch as an outlier of its own. Run on the levels instead, with
// the unit roots multiplied into the AR side,
//
//     a(z) = 1 - sum_k a_k z^k = phi*(z) delta(z),   c = phi*(1) mu,
//
// (phi*(B) delta(B) y_t = c + theta*(B) e_t is the same model), the recursion
//
//     u_t = (y_t - c) - sum_k a_k (y_{t-k} - u_{t-k}) - sum_k theta*_k s psi(u_{t-k} / s)
//                     - sum_k a_k s psi(u_{t-k} / s),
//
// replaces an observation whose residual is beyond 3 s by its prediction y_{t-k} - u_{t-k}
// wherever later steps read it, so that one outlier of the levels gives one large residual.
// While every |u / s| <= 2 the residuals are those of the ordinary recursion of the levels,
// which are those of w once the start-up has passed. The innovation scale of the BIP-S
// objective comes from the stationary part: sigma_u = sigma_w / (1 + kappa^2 sum lambda_j^2),
// lambda the MA(infinity) weights of (phi*, theta*) and sigma_w the robust scale of w.
//
// The objectives take the expanded coefficients (phi*, theta*, mu) of the parameter layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "estimators/bip.hpp"
#include "kernels/bip.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "kernels/scalar.hpp"
#include "vornake/cancel.hpp"

namespace vornake::levels {

// The integrated AR coefficients a (p* + L values) of phi* and delta (delta_1..delta_L).
template <class T>
vec<T> integrated_ar(const vec<T>& phi, const Eigen::VectorXd& delta) {
    const Eigen::Index p = phi.size();
    const Eigen::Index lags = delta.size();
    // phi*(z) delta(z) = (1 - sum phi_i z^i)(1 + sum delta_j z^j); a_k = -(coefficient of z^k)
    vec<T> a = vec<T>::Constant(p + lags, T(0.0));
    for (Eigen::Index i = 0; i < p; ++i) {
        a[i] += phi[i];
    }
    for (Eigen::Index j = 0; j < lags; ++j) {
        a[j] -= T(delta[j]);
    }
    // The cross products over the non-zero coefficients alone (see nonzero_lags): the same
    // numbers, without the p* L products of zeros of a seasonal model.
    for (const std::int32_t i : nonzero_lags(phi)) {
        for (Eigen::Index j = 0; j < lags; ++j) {
            if (delta[j] != 0.0) {
                a[i + j] += phi[i - 1] * delta[j];
            }
        }
    }
    return a;
}

// The n BIP residuals of the levels y for the AR coefficients a, the MA coefficients theta and
// the intercept c, with the scale sigma inside the bounded psi; the first r = max(len a,
// len theta) are the start-up zeros. y points to the n values of the levels (doubles, or the
// regression errors y_t - x_t'beta in the solver's scalar type).
template <class T, class S>
vec<T> bip_residuals(const S* y, Eigen::Index n, const vec<T>& a, const vec<T>& theta,
                     const T& c, const T& sigma) {
    const Eigen::Index p = a.size();
    const Eigen::Index q = theta.size();
    const Eigen::Index r = std::max(p, q);
    // From a scratch buffer (see kernels/scratch.hpp): the start-up zeros are written here and
    // every later element by the recursion.
    vec<T> u = take<T>(n);
    u.head(std::min(r, n)).setConstant(T(0.0));
    if (r >= n) {
        return u;
    }
    // The non-zero lags alone (see nonzero_lags), and bounded[t] = s psi(u_t / s) kept whole
    // and read at the lags, as in kernels/bip.hpp.
    const std::vector<std::int32_t> ar_lags = nonzero_lags(a);
    const std::vector<std::int32_t> ma_lags = nonzero_lags(theta);
    vec<T> bounded = take<T>(n);
    for (Eigen::Index t = 0; t < r; ++t) {
        bounded[t] = sigma * psi_opt(T(u[t] / sigma));
    }
    std::uint32_t poll = 0;
    for (Eigen::Index t = r; t < n; ++t) {
        cancellation_point(poll);
        T ar(0.0);
        T bounded_ar(0.0);
        for (const std::int32_t k : ar_lags) {
            ar += a[k - 1] * (y[t - k] - u[t - k]);
            bounded_ar += a[k - 1] * bounded[t - k];
        }
        T ma(0.0);
        for (const std::int32_t k : ma_lags) {
            ma += theta[k - 1] * bounded[t - k];
        }
        u[t] = (((y[t] - c) - ar) - ma) - bounded_ar;
        bounded[t] = sigma * psi_opt(T(u[t] / sigma));
    }
    give(std::move(bounded));
    return u;
}

// What both objectives hold: the levels, the differencing coefficients and the expanded orders.
struct series {
    Eigen::VectorXd y;
    Eigen::VectorXd delta;
    std::int32_t p = 0;
    std::int32_t q = 0;

    template <class T>
    std::tuple<vec<T>, vec<T>, T> unpack(T const* const* blocks) const {
        vec<T> phi(p);
        for (std::int32_t k = 0; k < p; ++k) {
            phi[k] = blocks[0][k];
        }
        vec<T> theta(q);
        for (std::int32_t k = 0; k < q; ++k) {
            theta[k] = blocks[1][k];
        }
        return {std::move(phi), std::move(theta), blocks[2][0]};
    }

    // The BIP residuals of the levels at the expanded parameters and the scale; `values`, when
    // given, holds the levels read in place of y.
    template <class T, class S = double>
    vec<T> residuals(const vec<T>& phi, const vec<T>& theta, const T& mu, const T& scale,
                     const S* values = nullptr) const {
        const T c = (1.0 - ordered_sum(phi)) * mu;
        return bip_residuals(series_values(y, values), y.size(), integrated_ar(phi, delta), theta,
                             c, scale);
    }
};

// The BIP-S objective on the levels: the M-scale (rho_s, b = 1.625) of the n BIP residuals at
// the innovation scale sigma_u of the stationary part.
class bip_s_cost {
  public:
    bip_s_cost(series data, double sigma) : data_(std::move(data)), sigma_(sigma) {}

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* values = nullptr) const {
        auto [phi, theta, mu] = data_.unpack(blocks);
        const T sigma_u =
            estimators::bip_s_functor::innovation_scale(sigma_, ma_weights(phi, theta));
        vec<T> u = data_.residuals(phi, theta, mu, sigma_u, values);
        residual[0] = m_scale(u, T(1.625), rho_function<T>(&rho_s<T>));
        give(std::move(u));
        return true;
    }

  private:
    series data_;
    double sigma_;
};

// The BMM objective on the levels at the fixed scale s: sum_t rho_opt(u_t / s).
class bmm_cost {
  public:
    bmm_cost(series data, double scale) : data_(std::move(data)), scale_(scale) {}

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* values = nullptr) const {
        auto [phi, theta, mu] = data_.unpack(blocks);
        vec<T> u = data_.residuals(phi, theta, mu, T(scale_), values);
        T sum(0.0);
        for (Eigen::Index t = 0; t < u.size(); ++t) {
            sum += rho_opt(T(u[t] / scale_));
        }
        give(std::move(u));
        residual[0] = sum;
        return true;
    }

  private:
    series data_;
    double scale_;
};

}  // namespace vornake::levels
