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
#include <cmath>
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

// Whether any of the n values is a gap.
template <class S>
bool has_gap(const S* y, Eigen::Index n) {
    for (Eigen::Index t = 0; t < n; ++t) {
        if (std::isnan(real_part(y[t]))) {
            return true;
        }
    }
    return false;
}

// The first observed of the n values (0 when none is): what the start-up values read at a gap.
template <class T, class S>
T first_observed(const S* y, Eigen::Index n) {
    for (Eigen::Index t = 0; t < n; ++t) {
        if (!std::isnan(real_part(T(y[t])))) {
            return T(y[t]);
        }
    }
    return T(0.0);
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
    // A gap (NaN) reads as the value its residual is zero for, its prediction; the start-up
    // values read a gap as the first observed value (nothing better is known of the level).
    const bool gaps = has_gap(y, n);
    vec<T> filled;
    if (gaps) {
        filled = vec<T>(n);
        const T first = first_observed<T>(y, n);
        for (Eigen::Index t = 0; t < std::min(r, n); ++t) {
            filled[t] = std::isnan(real_part(T(y[t]))) ? first : T(y[t]);
        }
    }
    std::uint32_t poll = 0;
    for (Eigen::Index t = r; t < n; ++t) {
        cancellation_point(poll);
        T ar(0.0);
        T bounded_ar(0.0);
        for (const std::int32_t k : ar_lags) {
            ar += a[k - 1] * ((gaps ? filled[t - k] : T(y[t - k])) - u[t - k]);
            bounded_ar += a[k - 1] * bounded[t - k];
        }
        T ma(0.0);
        for (const std::int32_t k : ma_lags) {
            ma += theta[k - 1] * bounded[t - k];
        }
        if (gaps && std::isnan(real_part(T(y[t])))) {
            u[t] = T(0.0);
            filled[t] = ((c + ar) + ma) + bounded_ar;
        } else {
            u[t] = (((y[t] - c) - ar) - ma) - bounded_ar;
            if (gaps) {
                filled[t] = T(y[t]);
            }
        }
        bounded[t] = sigma * psi_opt(T(u[t] / sigma));
    }
    give(std::move(bounded));
    return u;
}

// The ordinary residual recursion of the levels,
//
//     e_t = (y_t - c) - sum_k a_k x_{t-k} - sum_k theta_k e_{t-k},   t >= r = max(len a, len theta),
//
// with x = y, and at a gap (NaN) e_t = 0 and x_t its one-step prediction; the start-up values
// read a gap as the first observed value. One gap of the levels is one missing residual, where
// the differenced series would lose every value the gap enters.
template <class T, class S>
vec<T> ordinary_residuals(const S* y, Eigen::Index n, const vec<T>& a, const vec<T>& theta,
                          const T& c) {
    const Eigen::Index p = a.size();
    const Eigen::Index q = theta.size();
    const Eigen::Index r = std::max(p, q);
    vec<T> e = take<T>(n);
    e.head(std::min(r, n)).setConstant(T(0.0));
    if (r >= n) {
        return e;
    }
    vec<T> x(n);
    const T first = first_observed<T>(y, n);
    for (Eigen::Index t = 0; t < r; ++t) {
        x[t] = std::isnan(real_part(T(y[t]))) ? first : T(y[t]);
    }
    // The non-zero lags alone (see nonzero_lags): a seasonal model has few among many.
    const std::vector<std::int32_t> ar_lags = nonzero_lags(a);
    const std::vector<std::int32_t> ma_lags = nonzero_lags(theta);
    std::uint32_t poll = 0;
    for (Eigen::Index t = r; t < n; ++t) {
        cancellation_point(poll);
        T prediction = c;
        for (const std::int32_t k : ar_lags) {
            prediction += a[k - 1] * x[t - k];
        }
        for (const std::int32_t k : ma_lags) {
            prediction += theta[k - 1] * e[t - k];
        }
        if (std::isnan(real_part(T(y[t])))) {
            e[t] = T(0.0);
            x[t] = prediction;
        } else {
            e[t] = y[t] - prediction;
            x[t] = T(y[t]);
        }
    }
    return e;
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

    // The residuals at the observed values of y (every one without gaps).
    template <class T>
    vec<T> observed(vec<T> u) const {
        if (!y.hasNaN()) {
            return u;
        }
        vec<T> out(u.size());
        Eigen::Index k = 0;
        for (Eigen::Index t = 0; t < u.size(); ++t) {
            if (!std::isnan(y[t])) {
                out[k++] = u[t];
            }
        }
        give(std::move(u));
        return out.head(k);
    }

    // The number of observed values of y.
    Eigen::Index observed_count() const { return (y.array() == y.array()).count(); }

    // The ordinary residuals of the levels at the expanded parameters; `values`, when given,
    // holds the levels read in place of y.
    template <class T, class S = double>
    vec<T> ordinary(const vec<T>& phi, const vec<T>& theta, const T& mu,
                    const S* values = nullptr) const {
        const T c = (1.0 - ordered_sum(phi)) * mu;
        return ordinary_residuals(series_values(y, values), y.size(), integrated_ar(phi, delta),
                                  theta, c);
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
        vec<T> u = data_.observed(data_.residuals(phi, theta, mu, sigma_u, values));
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

// The S objective on the levels, for a series with gaps: the M-scale (rho_s, b = 1.625) of the
// ordinary residuals at the observed values (as the S objective of the differenced series).
class s_cost {
  public:
    explicit s_cost(series data) : data_(std::move(data)) {}

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* values = nullptr) const {
        auto [phi, theta, mu] = data_.unpack(blocks);
        vec<T> e = data_.observed(data_.ordinary(phi, theta, mu, values));
        residual[0] = m_scale(e, T(1.625), rho_function<T>(&rho_s<T>));
        give(std::move(e));
        return true;
    }

  private:
    series data_;
};

// The MM objective on the levels at the fixed scale s, for a series with gaps:
// (1 / (n - p* - L)) sum_t rho_opt(e_t / s) over the ordinary residuals, n the observed values
// (the divisor of the differenced series' objective without gaps).
class mm_cost {
  public:
    mm_cost(series data, double scale) : data_(std::move(data)), scale_(scale) {
        divisor_ = static_cast<double>(data_.observed_count() - data_.p - data_.delta.size());
    }

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* values = nullptr) const {
        auto [phi, theta, mu] = data_.unpack(blocks);
        vec<T> e = data_.ordinary(phi, theta, mu, values);
        const double inverse = 1.0 / scale_;
        T total(0.0);
        for (Eigen::Index t = 0; t < e.size(); ++t) {
            total += rho_opt(T(e[t] * inverse));
        }
        give(std::move(e));
        residual[0] = total * (1.0 / divisor_);
        return true;
    }

  private:
    series data_;
    double scale_;
    double divisor_ = 1.0;
};

// Conditional least squares on the levels, for a series with gaps: the sum of the squared
// ordinary residuals (a gap's residual is zero).
class ols_cost {
  public:
    explicit ols_cost(series data) : data_(std::move(data)) {}

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* values = nullptr) const {
        auto [phi, theta, mu] = data_.unpack(blocks);
        vec<T> e = data_.ordinary(phi, theta, mu, values);
        T sum(0.0);
        for (Eigen::Index t = 0; t < e.size(); ++t) {
            sum += e[t] * e[t];
        }
        give(std::move(e));
        residual[0] = sum;
        return true;
    }

  private:
    series data_;
};

}  // namespace vornake::levels
