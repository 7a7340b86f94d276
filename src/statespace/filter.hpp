// The state-space form of an integrated ARMA model and the one Kalman filter through it.
//
// The model of the series u_0 ... u_{n-1} (the levels less their regression part) is
//
//     phi(B) (delta(B) u_t - mu) = theta(B) e_t,   delta(B) = 1 + delta_1 B + ... + delta_l B^l,
//
// with phi and theta the expanded (multiplied-out seasonal) polynomials and delta the
// differencing polynomial (1 - B)^d (1 - B^s)^D; l = 0 is a stationary ARMA model with mean mu.
// Writing z_t = delta(B) u_t - mu, the state at time t is
//
//     alpha_t = (x_t, u_{t-1}, ..., u_{t-l}),
//
// x_t the m = max(p, q + 1) state of the ARMA process z (phi in the first column of its
// transition, ones on the superdiagonal, loading R = (1, theta_1, ..., theta_q, 0, ...)), and
//
//     u_t = mu + x_t[0] - delta_1 u_{t-1} - ... - delta_l u_{t-l} = mu + Z alpha_t,
//     alpha_{t+1} = (T_x x_t + R e_{t+1},  u_t, u_{t-1}, ..., u_{t-l+1}),
//
// so that the observation has no noise of its own and the differencing lives inside the state,
// as in R's arima and statsmodels' SARIMAX. The start is the stationary distribution of x
// (mean 0, covariance solving P = T_x P T_x' + R R') and a diffuse distribution of the l past
// levels, which nothing before the series determines. The filter treats the diffuse part
// exactly (Koopman's exact initial filter): the covariance is P* + kappa P_inf with kappa
// unbounded, and while Z P_inf Z' > 0 an observation fixes a direction of the diffuse part
// instead of adding to the likelihood. P_inf lives on the lag block and evolves by the integer
// coefficients of delta alone, so those tests are exact.
//
// One loop serves every user. Per step: a gap (u_t NaN, or a step marked missing) is a
// prediction only; an observation updates the state with the Gaussian (Kalman) gain, or with the
// psi-weighted gain of a robust filter (the gain scaled by psi(r_t) / r_t, r_t the standardised
// prediction error; the covariance update by psi(r_t) / r_t), which rejects a gross error as if
// it were missing. The sinks are the likelihood sums, the per-step record (predictions, their
// variances, weights, filtered values) and the end state, from which forecasts run on.
//
// Every covariance is in units of the innovation variance sigma^2. Generic over the scalar type
// (double or jet): branch tests look at real parts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

#include "kernels/scalar.hpp"
#include "kernels/stationary.hpp"
#include "vornake/cancel.hpp"

namespace vornake::statespace {

// Below this F_inf = Z P_inf Z' an observation carries no diffuse information. P_inf holds
// sums and differences of the integer coefficients of delta, so F_inf is an integer, or 0 up
// to rounding.
inline constexpr double diffuse_tolerance = 1e-8;

template <class T>
class arima_form {
  public:
    // phi and theta: the expanded ARMA coefficients of z; mu its mean; delta: delta_1 ... delta_l.
    arima_form(const vec<T>& phi, const vec<T>& theta, const T& mu, const Eigen::VectorXd& delta)
        : m_(std::max<Eigen::Index>(phi.size(), theta.size() + 1)),
          l_(delta.size()),
          ar_(vec<T>::Constant(m_, T(0.0))),
          loading_(vec<T>::Constant(m_, T(0.0))),
          mu_(mu),
          delta_(delta) {
        ar_.head(phi.size()) = phi;
        loading_[0] = T(1.0);
        loading_.segment(1, theta.size()) = theta;
        for (Eigen::Index k = 0; k < l_; ++k) {
            if (delta[k] != 0.0) {
                lags_.push_back(k);
            }
        }
        // The coefficients that are not zero in every part: a seasonal model's expanded
        // polynomials are mostly zeros without derivatives, which add nothing (see
        // nonzero_lags).
        for (const std::int32_t k : nonzero_lags(ar_)) {
            ar_lags_.push_back(k - 1);
        }
        for (Eigen::Index i = 0; i < m_; ++i) {
            if (!is_zero(loading_[i])) {
                loaded_.push_back(i);
            }
        }
    }

    Eigen::Index arma_dim() const { return m_; }
    Eigen::Index lags() const { return l_; }
    Eigen::Index dim() const { return m_ + l_; }
    const T& mean() const { return mu_; }
    const vec<T>& ar() const { return ar_; }
    const vec<T>& loading() const { return loading_; }
    const Eigen::VectorXd& delta() const { return delta_; }

    // Z a without the mean: x[0] - sum_k delta_k u_{t-k}.
    template <class V>
    typename V::Scalar observe(const V& a) const {
        typename V::Scalar value = a[0];
        for (const Eigen::Index k : lags_) {
            value -= delta_[k] * a[m_ + k];
        }
        return value;
    }

    // a <- T a (+ the intercept mu of the new lag u_t when `intercept`), in place.
    template <class V>
    void transition(V&& a, bool intercept) const {
        using S = typename std::decay_t<V>::Scalar;
        const S level = observe(a);
        if (l_ > 0) {
            for (Eigen::Index k = l_ - 1; k > 0; --k) {
                a[m_ + k] = a[m_ + k - 1];
            }
            a[m_] = intercept ? S(level + mu_) : level;
        }
        shift_arma(a);
    }

    // The ARMA part of v <- T v: v_i <- phi_{i+1} v_0 + v_{i+1}, the non-zero phi alone.
    template <class V>
    void shift_arma(V&& v) const {
        using S = typename std::decay_t<V>::Scalar;
        const S x0 = v[0];
        for (Eigen::Index i = 0; i + 1 < m_; ++i) {
            v[i] = v[i + 1];
        }
        v[m_ - 1] = S(0.0);
        for (const Eigen::Index i : ar_lags_) {
            v[i] += ar_[i] * x0;
        }
    }

    // P <- P + noise R R' over the non-zero loadings.
    template <class S>
    void add_noise(mat<S>& cov, double noise) const {
        for (const Eigen::Index i : loaded_) {
            for (const Eigen::Index j : loaded_) {
                cov(i, j) += S(noise * (loading_[i] * loading_[j]));
            }
        }
    }

    // P Z' for a symmetric P.
    template <class M>
    vec<typename M::Scalar> times_observation(const M& cov) const {
        vec<typename M::Scalar> out(cov.rows());
        times_observation_into(cov, out);
        return out;
    }

    // The same into `out` (of the dimension of the state), without allocating.
    template <class M, class V>
    void times_observation_into(const M& cov, V& out) const {
        out = cov.col(0);
        for (const Eigen::Index k : lags_) {
            out -= delta_[k] * cov.col(m_ + k);
        }
    }

    // The same for a P whose lag columns are zero where `uncertain` (one flag per lag) is not
    // set.
    template <class M, class V>
    void times_observation_into(const M& cov, V& out, const std::vector<char>& uncertain) const {
        out = cov.col(0);
        for (const Eigen::Index k : lags_) {
            if (uncertain[static_cast<std::size_t>(k)]) {
                out -= delta_[k] * cov.col(m_ + k);
            }
        }
    }

    // P <- T P T' + noise R R', P symmetric.
    template <class S>
    void predict_covariance(mat<S>& cov, double noise) const {
        const Eigen::Index n = dim();
        for (Eigen::Index j = 0; j < n; ++j) {
            transition(cov.col(j), false);
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            transition(cov.row(i), false);
        }
        if (noise != 0.0) {
            add_noise(cov, noise);
        }
        mirror(cov, n);
    }

    // v <- T v for a v that is zero at the lags outside `slots` (ascending lag indices), where
    // the new first lag is known to be zero unless `uncertain_first`: O(m + the slots).
    template <class V>
    void transition_sparse(V&& v, const std::vector<Eigen::Index>& slots,
                           bool uncertain_first) const {
        using S = typename std::decay_t<V>::Scalar;
        S level = v[0];
        for (const Eigen::Index k : slots) {
            if (delta_[k] != 0.0) {
                level -= delta_[k] * v[m_ + k];
            }
        }
        for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
            const Eigen::Index k = *it;
            const S value = v[m_ + k];
            v[m_ + k] = S(0.0);
            if (k + 1 < l_) {
                v[m_ + k + 1] = value;
            }
        }
        v[m_] = uncertain_first ? level : S(0.0);
        shift_arma(v);
    }

    // P <- T P T' + R R' for a P that is zero outside the rows and columns of the ARMA block
    // and the lags `slots` (the indices m + k of `before`), the new first lag known to be zero
    // unless `uncertain_first`; `after` holds the indices that can be non-zero in the result.
    // The products run over those rows and columns only.
    template <class S>
    void predict_covariance_sparse(mat<S>& cov, const std::vector<Eigen::Index>& slots,
                                   const std::vector<Eigen::Index>& before,
                                   const std::vector<Eigen::Index>& after,
                                   bool uncertain_first) const {
        for (const Eigen::Index j : before) {
            transition_sparse(cov.col(j), slots, uncertain_first);
        }
        for (const Eigen::Index i : after) {
            transition_sparse(cov.row(i), slots, uncertain_first);
        }
        add_noise(cov, 1.0);
    }

    // The ARMA block of P <- T P T' + R R' alone, for a P whose lag block and cross terms are
    // zero (every past level the state holds was observed): T_x applied to the columns, then
    // to the rows, O(m^2) from its structure (a shift plus the non-zero phi).
    template <class S>
    void predict_arma_covariance(mat<S>& cov) const {
        for (Eigen::Index j = 0; j < m_; ++j) {
            shift_arma(cov.col(j).head(m_));
        }
        for (Eigen::Index i = 0; i < m_; ++i) {
            shift_arma(cov.row(i).head(m_));
        }
        add_noise(cov, 1.0);
        mirror(cov, m_);
    }

    // The lower triangle of the leading n x n block set to the upper one: the two passes
    // round (i, j) and (j, i) differently, and a covariance that is symmetric to the bit can
    // reach a steady state the exact comparison sees.
    template <class S>
    static void mirror(mat<S>& cov, Eigen::Index n) {
        for (Eigen::Index j = 0; j < n; ++j) {
            for (Eigen::Index i = j + 1; i < n; ++i) {
                cov(i, j) = cov(j, i);
            }
        }
    }

    // P_inf <- T P_inf T' for a diffuse covariance, which lives on the lag block (the ARMA block
    // and its cross terms are zero and stay so).
    void predict_diffuse(Eigen::MatrixXd& cov) const {
        auto lags = [&](Eigen::VectorXd& a) {
            if (l_ == 0) {
                return;
            }
            const double level = observe(a);
            for (Eigen::Index k = l_ - 1; k > 0; --k) {
                a[m_ + k] = a[m_ + k - 1];
            }
            a[m_] = level;
        };
        const Eigen::Index n = dim();
        Eigen::VectorXd line(n);
        for (Eigen::Index j = m_; j < n; ++j) {
            line = cov.col(j);
            lags(line);
            cov.col(j) = line;
        }
        for (Eigen::Index i = m_; i < n; ++i) {
            line = cov.row(i).transpose();
            lags(line);
            cov.row(i) = line.transpose();
        }
    }

  private:
    Eigen::Index m_;
    Eigen::Index l_;
    vec<T> ar_;
    vec<T> loading_;
    T mu_;
    Eigen::VectorXd delta_;
    std::vector<Eigen::Index> lags_;      // the k with delta_{k+1} != 0
    std::vector<Eigen::Index> ar_lags_;   // the i with phi_{i+1} not zero in every part
    std::vector<Eigen::Index> loaded_;    // the i with R_i not zero in every part
};

// What the filter does with an observation.
enum class step_mode : std::uint8_t {
    robust = 0,   // psi-weighted (the Gaussian update when the filter has no psi)
    trusted = 1,  // the Gaussian update whatever the filter's psi
    missing = 2,  // prediction only
};

// How a step went: a gap, an observation that fixed part of the diffuse start, or an ordinary
// observation (which adds to the likelihood).
enum class step_kind : std::uint8_t { missing = 0, diffuse = 1, regular = 2 };

// The per-step record: filled when the filter is given one.
struct step_record {
    Eigen::VectorXd prediction;  // mu + Z a-, the one-step prediction of u_t
    Eigen::VectorXd variance;    // F_t = Z P- Z' (unit innovation variance; inf while diffuse)
    Eigen::VectorXd weight;      // psi(r) / r: 1 taken, 0 rejected or missing
    Eigen::VectorXd filtered;    // mu + Z a after the update
    std::vector<step_kind> kind;
    // Column t holds P- Z', the predicted state's covariance with the observation (what the
    // update moves the state along), when the record was made with gains; else empty.
    Eigen::MatrixXd gain;

    // A record of n steps; with `gain_rows` (the state dimension) it keeps the gains too.
    explicit step_record(Eigen::Index n, Eigen::Index gain_rows = 0)
        : prediction(n),
          variance(n),
          weight(n),
          filtered(n),
          kind(static_cast<std::size_t>(n)),
          gain(gain_rows, gain_rows > 0 ? n : 0) {}
};

// A robust observation update: psi of the standardised prediction error r = v / (scale sqrt F).
// With `huber` > 0 the psi is Huber's, clip(r, -huber, huber), evaluated in the filter's scalar
// type, so that a filter in jets differentiates through the update (the filtered tau
// objective); else the function `psi`, evaluated at the value of r.
struct robust_update {
    double scale = 0.0;
    double (*psi)(double) = nullptr;
    double huber = 0.0;
};

// The per-step values in the filter's scalar type, filled when the filter is given them: the
// prediction error v_t = u_t - mu - Z a- (0 at a gap) and its standard deviation sqrt(F_t),
// F_t = Z P- Z' (unit innovation variance).
template <class T>
struct step_taps {
    vec<T> error;
    vec<T> deviation;

    explicit step_taps(Eigen::Index n) : error(n), deviation(n) {}
};

template <class T>
struct filter_result {
    T sum_u2 = T(0.0);     // sum of v_t^2 / F_t over the regular steps
    T sum_log_f = T(0.0);  // sum of ln F_t over the regular steps
    std::int64_t regular = 0;
    std::int64_t diffuse = 0;
    vec<T> state;         // a after the last step (filtered)
    mat<T> covariance;    // P*, in units of sigma^2
    bool diffuse_left = false;  // whether part of the start is still unknown at the end
};

// The observation update of a robust filter for the prediction error v and its variance F:
// sets `step`, the multiple of P- Z' added to the state (sigma psi(r) / sqrt(F), the Gaussian
// v / F when psi(r) = r), and `shrink`, the weight psi(r) / r of the covariance update, and
// returns the weight's value (1 taken, 0 rejected).
// `root` is sqrt(F).
template <class T>
double robust_weights(const robust_update& robust, const T& v, const T& f_star, const T& root,
                      T& step, T& shrink) {
    if (robust.huber > 0.0) {
        const T sd = robust.scale * root;
        if (!(real_part(sd) > 0.0)) {
            const double weight = real_part(v) == 0.0 ? 1.0 : 0.0;
            shrink = T(weight);
            step = T(0.0);
            return weight;
        }
        const T r = v / sd;
        const double c = robust.huber;
        if (real_part(r) > c || real_part(r) < -c) {
            const T psi(real_part(r) > c ? c : -c);
            shrink = psi / r;
            step = (robust.scale * psi) / root;
        } else {
            // psi(r) / r is 1 inside the clip, the limit at r = 0 included.
            shrink = T(1.0);
            step = (robust.scale * r) / root;
        }
        return real_part(shrink);
    }
    const double f = real_part(f_star);
    const double sd = robust.scale * std::sqrt(std::max(f, 0.0));
    const double vr = real_part(v);
    double r = 0.0;
    if (sd > 0.0) {
        r = vr / sd;
    } else if (vr != 0.0) {
        r = vr > 0.0 ? std::numeric_limits<double>::infinity()
                     : -std::numeric_limits<double>::infinity();
    }
    const double psi = robust.psi(r);
    double weight = 0.0;
    if (sd > 0.0) {
        weight = r == 0.0 ? 1.0 : psi / r;
        step = T(robust.scale * psi) / root;
    } else {
        weight = r == 0.0 ? 1.0 : 0.0;
        step = T(0.0);
    }
    shrink = T(weight);
    return weight;
}

// P <- P - factor g g' on the upper triangle of the leading m x m block (the lower one is left
// as it was, for the caller to mirror).
template <class T, class V>
void subtract_outer_upper(mat<T>& cov, const V& g, const T& factor, Eigen::Index m) {
    for (Eigen::Index i = 0; i < m; ++i) {
        const T row = factor * g[i];
        for (Eigen::Index j = i; j < m; ++j) {
            cov(i, j) -= row * g[j];
        }
    }
}

// The steps of a robust filter of a stationary model (no lags), from step t (with the state
// `a` filtered at t - 1, and `cov` the covariance filtered at t - 1, or already predicted for t
// when `predicted`) up to (not including) `end`. The prediction and the update use the
// structure of T (phi in its first column, ones on the superdiagonal):
//
//     (T a)[i] = phi_{i+1} a[0] + a[i+1],
//     (T P T')[i][j] = phi_{i+1} phi_{j+1} P[0][0] + phi_{i+1} P[0][j+1] + phi_{j+1} P[i+1][0]
//                      + P[i+1][j+1],
//     a <- a + P- Z' step,   P <- P - (shrink / F) (P- Z')(P- Z')',
//
// with the entries of index m taken as 0: O(m^2) per step on the upper triangle of P. Leaves
// the state and the covariance (symmetric again) filtered at end - 1.
template <class T, class S>
void stationary_robust_steps(const arima_form<T>& form, const S* u, Eigen::Index t,
                             Eigen::Index end, const std::vector<step_mode>* modes,
                             const robust_update& robust, bool predicted, vec<T>& a, mat<T>& cov,
                             step_taps<T>* taps, std::uint32_t& poll) {
    using std::sqrt;
    const Eigen::Index m = form.arma_dim();
    const vec<T>& ar = form.ar();
    const vec<T>& loading = form.loading();
    vec<T> first(m + 1);
    first[m] = T(0.0);
    for (; t < end; ++t) {
        cancellation_point(poll);
        form.shift_arma(a);
        if (!predicted) {
            for (Eigen::Index k = 0; k < m; ++k) {
                first[k] = cov(0, k);
            }
            // In place, row by row from the top: entry (i, j) reads row 0 (saved) and
            // (i + 1, j + 1), not yet overwritten.
            for (Eigen::Index i = 0; i < m; ++i) {
                for (Eigen::Index j = i; j < m; ++j) {
                    T value =
                        ar[i] * ar[j] * first[0] + ar[i] * first[j + 1] + ar[j] * first[i + 1];
                    if (j + 1 < m) {
                        value += cov(i + 1, j + 1);
                    }
                    cov(i, j) = value + loading[i] * loading[j];
                }
            }
        }
        predicted = false;
        const T f_star = cov(0, 0);
        const T root = sqrt(f_star);
        if (taps != nullptr) {
            taps->deviation[t] = root;
            taps->error[t] = T(0.0);
        }
        const step_mode mode =
            modes == nullptr ? step_mode::robust : (*modes)[static_cast<std::size_t>(t)];
        if (mode == step_mode::missing || std::isnan(real_part(u[t]))) {
            continue;
        }
        const T v = u[t] - (form.mean() + a[0]);
        if (taps != nullptr) {
            taps->error[t] = v;
        }
        if (!(real_part(f_star) > 0.0)) {
            continue;
        }
        const T inverse_f = T(1.0) / f_star;
        T step = v * inverse_f;
        T shrink(1.0);
        const double weight =
            mode == step_mode::robust ? robust_weights(robust, v, f_star, root, step, shrink)
                                      : 1.0;
        if (weight == 0.0) {
            continue;
        }
        for (Eigen::Index k = 0; k < m; ++k) {
            first[k] = cov(0, k);
            a[k] += first[k] * step;
        }
        subtract_outer_upper(cov, first, shrink * inverse_f, m);
    }
    arima_form<T>::mirror(cov, m);
}

// The steps of the Gaussian filter of a stationary model (no lags), from step t (with the state
// `a` filtered at t - 1 and `cov` the covariance P- predicted for t) up to (not including)
// `end`: the observations, and the gaps (a NaN, or a step marked missing). The observation
// makes the first state component known exactly, so the state is carried in levels,
// b = a + E a (E a the stationary mean of the state, b[0] the prediction of u_t), and the
// update and the next prediction are one pass:
//
//     b[i] <- phi_{i+1} u_t + b[i+1] + k[i+1] v_t   (+ mu (1 - sum phi) for i = 0),
//     P-[i][j] <- P-[i+1][j+1] - P-[i+1][0] k[j+1] + R_i R_j,
//
// with k = P- Z' / F_t and the entries of index m taken as 0: O(m^2) per step on the upper
// triangle of P-. Once that pass leaves P- exactly as it was (in every part of every entry) the
// filter is steady: F_t, ln F_t and k stay fixed and only the state moves on, and the result
// is the same to the bit as running the covariance recursion on. A gap is the prediction alone,
//
//     b[i] <- phi_{i+1} b[0] + b[i+1]   (+ mu (1 - sum phi) for i = 0),
//     P-[i][j] <- phi_{i+1} phi_{j+1} P-[0][0] + phi_{i+1} P-[0][j+1] + phi_{j+1} P-[i+1][0]
//                 + P-[i+1][j+1] + R_i R_j,
//
// after which the covariance is followed again until it is steady. Until then F_t changes at
// every step, and sum_t ln F_t is taken as the logarithm of products of the F_t (each F_t >= 1,
// the innovation's own variance, so a product joins the sum before it could overflow): one
// logarithm per run of steps instead of one per step. Returns the step at which the run
// stopped, with `a` the state predicted for it and `cov` (symmetric again) its covariance.
template <class T, class S>
Eigen::Index stationary_steps(const arima_form<T>& form, const S* u, Eigen::Index t,
                              Eigen::Index end, const std::vector<step_mode>* modes, vec<T>& a,
                              mat<T>& cov, bool& steady, T& inverse_f, T& log_f,
                              filter_result<T>& out, std::uint32_t& poll) {
    using std::log;
    const Eigen::Index m = form.arma_dim();
    const vec<T>& ar = form.ar();
    const vec<T>& loading = form.loading();
    const T& mu = form.mean();
    form.transition(a, true);
    T tail(0.0);  // phi_{i+1} + ... + phi_m
    T intercept(1.0);
    for (Eigen::Index i = m - 1; i > 0; --i) {
        tail += ar[i];
        a[i] += mu * tail;
    }
    for (Eigen::Index i = 0; i < m; ++i) {
        intercept -= ar[i];
    }
    intercept *= mu;
    a[0] += mu;
    vec<T> first(m + 1);
    vec<T> gain(m);
    if (steady) {
        for (Eigen::Index k = 1; k < m; ++k) {
            gain[k] = cov(0, k) * inverse_f;
        }
    }
    std::int64_t steady_count = 0;
    T product_f(1.0);  // F_t of the steps not yet in the sum of ln F_t
    for (; t < end; ++t) {
        cancellation_point(poll);
        const S& y = u[t];
        if ((modes != nullptr &&
             (*modes)[static_cast<std::size_t>(t)] == step_mode::missing) ||
            std::isnan(real_part(y))) {
            const T b0 = a[0];
            for (Eigen::Index i = 0; i + 1 < m; ++i) {
                a[i] = ar[i] * b0 + a[i + 1];
            }
            a[m - 1] = ar[m - 1] * b0;
            a[0] += intercept;
            for (Eigen::Index k = 0; k < m; ++k) {
                first[k] = cov(0, k);
            }
            first[m] = T(0.0);
            for (Eigen::Index i = 0; i < m; ++i) {
                for (Eigen::Index j = i; j < m; ++j) {
                    T value = ar[i] * ar[j] * first[0] + ar[i] * first[j + 1] +
                              ar[j] * first[i + 1] + loading[i] * loading[j];
                    if (j + 1 < m) {
                        value += cov(i + 1, j + 1);
                    }
                    cov(i, j) = value;
                }
            }
            if (steady) {
                out.sum_log_f += log_f * static_cast<double>(steady_count);
                steady_count = 0;
                steady = false;
            }
            continue;
        }
        if (!steady) {
            inverse_f = 1.0 / cov(0, 0);
            product_f *= cov(0, 0);
            if (!(real_part(product_f) < 1e250)) {
                out.sum_log_f += log(product_f);
                product_f = T(1.0);
            }
            for (Eigen::Index k = 1; k < m; ++k) {
                first[k] = cov(0, k);
                gain[k] = first[k] * inverse_f;
            }
        }
        const T v = y - a[0];
        out.sum_u2 += (v * v) * inverse_f;
        ++out.regular;
        for (Eigen::Index i = 0; i + 1 < m; ++i) {
            a[i] = ar[i] * y + (a[i + 1] + gain[i + 1] * v);
        }
        a[m - 1] = ar[m - 1] * y;
        a[0] += intercept;
        if (steady) {
            ++steady_count;
            continue;
        }
        // In place, row by row from the top: entry (i, j) reads (i + 1, j + 1), not yet
        // overwritten.
        bool unchanged = true;
        for (Eigen::Index i = 0; i < m; ++i) {
            for (Eigen::Index j = i; j < m; ++j) {
                T value = loading[i] * loading[j];
                if (j + 1 < m) {
                    value += cov(i + 1, j + 1) - first[i + 1] * gain[j + 1];
                }
                unchanged = unchanged && identical(value, cov(i, j));
                cov(i, j) = value;
            }
        }
        steady = unchanged;
        if (steady) {
            log_f = log(cov(0, 0));
        }
    }
    out.sum_log_f += log(product_f) + log_f * static_cast<double>(steady_count);
    arima_form<T>::mirror(cov, m);
    // Back to deviations from the mean.
    tail = T(0.0);
    for (Eigen::Index i = m - 1; i > 0; --i) {
        tail += ar[i];
        a[i] -= mu * tail;
    }
    a[0] -= mu;
    return t;
}

// Runs the filter through the n values u (NaN for a gap). `start_covariance` is the stationary
// covariance of x, or, when the AR part is not stationary, a large multiple of the identity
// (a rough diffuse start of x, which is then not exact). `modes` is empty or holds one mode
// per step; `robust` (nullptr: Gaussian) gives the psi-weighted update; `record` (nullptr:
// none) receives the per-step record.
template <class T, class S = double>
filter_result<T> run(const arima_form<T>& form, const S* u, Eigen::Index n,
                     const mat<T>& start_covariance, const std::vector<step_mode>* modes = nullptr,
                     const robust_update* robust = nullptr, step_record* record = nullptr,
                     step_taps<T>* taps = nullptr) {
    using std::log;
    using std::sqrt;
    const Eigen::Index m = form.arma_dim();
    const Eigen::Index dim = form.dim();
    filter_result<T> out;
    vec<T> a = vec<T>::Constant(dim, T(0.0));
    mat<T> cov = mat<T>::Constant(dim, dim, T(0.0));
    cov.topLeftCorner(m, m) = start_covariance;
    Eigen::MatrixXd diffuse = Eigen::MatrixXd::Zero(dim, dim);
    diffuse.bottomRightCorner(form.lags(), form.lags()).setIdentity();
    bool is_diffuse = form.lags() > 0;
    // The lag block starts at zero; its unknown part is in `diffuse`. The ARMA block starts at
    // its mean 0.
    //
    // A lag that holds an observed value (taken as it is) is known exactly: its row and column
    // of P are zero, and stay so as the lag moves down the state. After the diffuse start the
    // covariance is therefore followed on the ARMA block and the lags that hold gaps (or
    // down-weighted observations) only; with every lag observed, on the ARMA block alone, at
    // the cost of the stationary filter.
    const Eigen::Index l = form.lags();
    std::vector<char> uncertain(static_cast<std::size_t>(l), 0);  // lag k not known exactly
    bool exact = true;   // whether the last value was observed and taken as it is
    bool sparse = false;  // whether P is followed on the uncertain indices only
    std::vector<Eigen::Index> before;  // the indices of P that can be non-zero, before the step
    std::vector<Eigen::Index> after;   // and after it
    std::vector<Eigen::Index> slots;   // the uncertain lags before the step
    auto uncertain_indices = [&](std::vector<Eigen::Index>& out, std::vector<Eigen::Index>* lags) {
        out.clear();
        if (lags != nullptr) {
            lags->clear();
        }
        for (Eigen::Index i = 0; i < m; ++i) {
            out.push_back(i);
        }
        for (Eigen::Index k = 0; k < l; ++k) {
            if (uncertain[static_cast<std::size_t>(k)]) {
                out.push_back(m + k);
                if (lags != nullptr) {
                    lags->push_back(k);
                }
            }
        }
    };
    Eigen::VectorXd gain_inf(dim);      // P_inf Z'
    std::vector<Eigen::Index> reached;  // its non-zero entries
    vec<T> gain_star(dim);  // P Z'
    // With every lag known, an observation taken as it is makes x_t[0] known: the filtered
    // covariance has a zero first row, and the next prediction is, on the ARMA block,
    //
    //     P-[i][j] <- P-[i+1][j+1] - P-[i+1][0] P-[j+1][0] / F_t + R_i R_j,
    //
    // (entries of index m taken as 0), the update and the prediction in one pass (`fused`:
    // the next step's prediction of P is done). Once that pass leaves P- exactly as it was (in
    // every part of every entry), every later step would repeat it: F_t, ln F_t and the gain
    // stay fixed and only the state moves on, until a gap. The steady state is detected by
    // exact comparison, so the result is the same to the bit as running the covariance
    // recursion on. (The Gaussian filter only: a robust one's weights move the covariance.)
    bool steady = false;
    bool fused = false;
    bool cached = false;  // whether inverse_f and log_f are those of the steady covariance
    T inverse_f(0.0);
    T log_f(0.0);
    T pending(0.0);  // the update a steady step left out (0: none)
    vec<T> first(m + 1);
    std::uint32_t poll = 0;
    bool ahead = false;  // whether stationary_steps left the state predicted for t
    for (Eigen::Index t = 0; t < n; ++t) {
        cancellation_point(poll);
        if ((steady || fused) && l == 0 && robust == nullptr && record == nullptr &&
            taps == nullptr && t + 1 < n) {
            // The Gaussian filter of a stationary model, with P- predicted: up to the last step
            // (whose filtered covariance is the end state).
            if (steady && !cached) {
                inverse_f = T(1.0) / cov(0, 0);
                log_f = log(cov(0, 0));
            }
            t = stationary_steps(form, u, t, n - 1, modes, a, cov, steady, inverse_f, log_f, out,
                                 poll);
            // The general step below takes the state as predicted and P- as it is.
            ahead = true;
            fused = true;
            cached = false;
            form.times_observation_into(cov, gain_star);
        } else if (robust != nullptr && l == 0 && record == nullptr && t > 0 && t + 1 < n) {
            // The robust filter of a stationary model, up to the last step.
            stationary_robust_steps(form, u, t, n - 1, modes, *robust, fused, a, cov, taps,
                                    poll);
            t = n - 1;
            fused = false;
        }
        if (t > 0) {
            if (!ahead) {
                form.transition(a, true);
            }
            ahead = false;
            // The sparse prediction needs the uncertain lags before the step as well as after.
            const bool sparse_step = !(steady || fused) && !is_diffuse && l > 0;
            if (sparse_step) {
                uncertain_indices(before, &slots);
            }
            for (Eigen::Index k = l - 1; k > 0; --k) {
                uncertain[static_cast<std::size_t>(k)] = uncertain[static_cast<std::size_t>(k - 1)];
            }
            if (l > 0) {
                uncertain[0] = exact ? 0 : 1;
            }
            if (steady || fused) {
                // The covariance stays as it is, or was predicted with the update.
                fused = false;
            } else if (l == 0) {
                form.predict_arma_covariance(cov);
            } else if (is_diffuse) {
                form.predict_covariance(cov, 1.0);
            } else {
                if (!sparse) {
                    // The lags known exactly have rows and columns that are zero up to the
                    // rounding of the updates that made them so: made exactly zero.
                    for (Eigen::Index k = 0; k < l; ++k) {
                        if (std::find(slots.begin(), slots.end(), k) == slots.end()) {
                            cov.row(m + k).setZero();
                            cov.col(m + k).setZero();
                        }
                    }
                    sparse = true;
                }
                uncertain_indices(after, nullptr);
                if (slots.empty() && after.size() == static_cast<std::size_t>(m)) {
                    form.predict_arma_covariance(cov);
                } else {
                    form.predict_covariance_sparse(cov, slots, before, after, !exact);
                }
            }
            if (is_diffuse) {
                form.predict_diffuse(diffuse);
            }
        }
        const T predicted = form.mean() + form.observe(a);
        const step_mode mode =
            modes == nullptr ? step_mode::robust : (*modes)[static_cast<std::size_t>(t)];
        const bool observed = mode != step_mode::missing && !std::isnan(real_part(T(u[t])));
        if ((!steady || t == 0) && sparse) {
            form.times_observation_into(cov, gain_star, uncertain);
        } else if (!steady || t == 0) {
            form.times_observation_into(cov, gain_star);
        }
        const T f_star = form.observe(gain_star);
        if (record != nullptr) {
            record->prediction[t] = real_part(predicted);
            if (record->gain.cols() == n) {
                for (Eigen::Index i = 0; i < dim; ++i) {
                    record->gain(i, t) = real_part(gain_star[i]);
                }
            }
        }
        if (taps != nullptr) {
            taps->deviation[t] = sqrt(f_star);
            taps->error[t] = T(0.0);
        }
        if (!observed) {
            exact = false;
            steady = false;
            cached = false;
            pending = T(0.0);
            if (record != nullptr) {
                record->variance[t] = real_part(f_star);
                record->weight[t] = 0.0;
                record->filtered[t] = real_part(predicted);
                record->kind[static_cast<std::size_t>(t)] = step_kind::missing;
                if (is_diffuse) {
                    record->variance[t] = std::numeric_limits<double>::infinity();
                }
            }
            continue;
        }
        pending = T(0.0);
        const T v = T(u[t]) - predicted;
        if (is_diffuse) {
            form.times_observation_into(diffuse, gain_inf);
            const double f_inf = form.observe(gain_inf);
            if (f_inf > diffuse_tolerance) {
                // The observation fixes one direction of the diffuse part; the likelihood
                // gets nothing from it.
                // With k = P_inf Z' (zero outside the lags it reaches, `reached`):
                // a <- a + k v / F_inf and P* <- P* + k k' F* / F_inf^2 - (P* Z' k' + k Z P*) / F_inf.
                reached.clear();
                for (Eigen::Index i = 0; i < dim; ++i) {
                    if (gain_inf[i] != 0.0) {
                        reached.push_back(i);
                    }
                }
                const T along = v / f_inf;
                for (const Eigen::Index i : reached) {
                    a[i] += gain_inf[i] * along;
                }
                for (const Eigen::Index i : reached) {
                    const double c = gain_inf[i] / f_inf;
                    for (Eigen::Index j = 0; j < dim; ++j) {
                        cov(j, i) -= gain_star[j] * c;
                    }
                }
                for (const Eigen::Index i : reached) {
                    const double c = gain_inf[i] / f_inf;
                    for (Eigen::Index j = 0; j < dim; ++j) {
                        cov(i, j) -= gain_star[j] * c;
                    }
                }
                const T ratio = f_star / (f_inf * f_inf);
                for (const Eigen::Index i : reached) {
                    for (const Eigen::Index j : reached) {
                        cov(i, j) += ratio * (gain_inf[i] * gain_inf[j]);
                    }
                }
                diffuse -= (gain_inf * gain_inf.transpose()) / f_inf;
                ++out.diffuse;
                exact = true;
                is_diffuse = diffuse.cwiseAbs().maxCoeff() > diffuse_tolerance;
                if (record != nullptr) {
                    record->variance[t] = std::numeric_limits<double>::infinity();
                    record->weight[t] = 1.0;
                    record->filtered[t] = real_part(T(form.mean() + form.observe(a)));
                    record->kind[static_cast<std::size_t>(t)] = step_kind::diffuse;
                }
                continue;
            }
        }
        // An ordinary observation.
        double weight = 1.0;
        // 1 / F and ln F, once per covariance: a steady filter keeps them.
        if (!steady || !cached) {
            inverse_f = T(1.0) / f_star;
            log_f = log(f_star);
            cached = steady;
        }
        T step = v * inverse_f;  // the multiple of P Z' added to the state
        const double f = real_part(f_star);
        T shrink(1.0);  // the weight psi(r) / r in the scalar type, for the covariance update
        if (taps != nullptr) {
            taps->error[t] = v;
        }
        if (robust != nullptr && mode == step_mode::robust) {
            weight = robust_weights(*robust, v, f_star, T(sqrt(f_star)), step, shrink);
        }
        // Every lag known (after this step's observation too) and the observation taken as it
        // is: the fused pass, unless this is the last step (whose filtered covariance is the
        // end state).
        const bool known = !is_diffuse && (l == 0 || (sparse && after.size() ==
                                                                    static_cast<std::size_t>(m)));
        if (f > 0.0 && weight != 0.0) {
            a += gain_star * step;
            if (steady) {
                // The filtered covariance predicts to the steady one: nothing to update, but
                // the end state must have it.
                pending = shrink * inverse_f;
            } else if (known && weight == 1.0 && t + 1 < n) {
                for (Eigen::Index k = 0; k < m; ++k) {
                    first[k] = cov(0, k);
                }
                first[m] = T(0.0);
                bool unchanged = true;
                // In place, row by row from the top: entry (i, j) reads (i + 1, j + 1), not
                // yet overwritten.
                for (Eigen::Index ii = 0; ii < m; ++ii) {
                    for (Eigen::Index jj = ii; jj < m; ++jj) {
                        T value = form.loading()[ii] * form.loading()[jj];
                        if (jj + 1 < m) {
                            value += cov(ii + 1, jj + 1) - first[ii + 1] * (first[jj + 1] * inverse_f);
                        }
                        unchanged = unchanged && identical(value, cov(ii, jj));
                        cov(ii, jj) = value;
                    }
                }
                for (Eigen::Index jj = 0; jj < m; ++jj) {
                    for (Eigen::Index ii = jj + 1; ii < m; ++ii) {
                        cov(ii, jj) = cov(jj, ii);
                    }
                }
                fused = true;
                steady = unchanged && robust == nullptr;
            } else if (sparse) {
                // P Z' is zero outside the uncertain indices (ascending): the upper triangle
                // of their block, then mirrored.
                const T factor = shrink * inverse_f;
                for (std::size_t a_i = 0; a_i < after.size(); ++a_i) {
                    const Eigen::Index i = after[a_i];
                    const T row = factor * gain_star[i];
                    for (std::size_t a_j = a_i; a_j < after.size(); ++a_j) {
                        const Eigen::Index j = after[a_j];
                        cov(i, j) -= row * gain_star[j];
                    }
                }
                for (std::size_t a_i = 0; a_i < after.size(); ++a_i) {
                    for (std::size_t a_j = a_i + 1; a_j < after.size(); ++a_j) {
                        cov(after[a_j], after[a_i]) = cov(after[a_i], after[a_j]);
                    }
                }
            } else if (l == 0) {
                subtract_outer_upper(cov, gain_star, shrink * inverse_f, m);
                arima_form<T>::mirror(cov, m);
            } else {
                cov -= (gain_star * gain_star.transpose()) * (shrink * inverse_f);
            }
        }
        exact = weight == 1.0;
        if (robust == nullptr && f > 0.0) {
            out.sum_u2 += (v * v) * inverse_f;
            out.sum_log_f += log_f;
            ++out.regular;
        }
        if (record != nullptr) {
            record->variance[t] = real_part(f_star);
            record->weight[t] = weight;
            record->filtered[t] = real_part(T(form.mean() + form.observe(a)));
            record->kind[static_cast<std::size_t>(t)] = step_kind::regular;
        }
    }
    if (real_part(pending) != 0.0) {
        cov -= (gain_star * gain_star.transpose()) * pending;
    }
    out.state = std::move(a);
    out.covariance = std::move(cov);
    out.diffuse_left = is_diffuse;
    return out;
}

// The covariance of the start of x: stationary when the AR part is, else `rough` times I.
template <class T>
mat<T> start_covariance(const arima_form<T>& form, const vec<T>& phi, const vec<T>& theta,
                        double rough = 1e6) {
    const Eigen::Index m = form.arma_dim();
    if (is_stationary_ar(phi)) {
        mat<T> cov = stationary_state_covariance(phi, theta, m);
        bool finite = true;
        for (Eigen::Index i = 0; i < m; ++i) {
            for (Eigen::Index j = 0; j < m; ++j) {
                finite = finite && std::isfinite(real_part(cov(i, j)));
            }
        }
        if (finite) {
            return cov;
        }
    }
    mat<T> cov = mat<T>::Constant(m, m, T(0.0));
    for (Eigen::Index i = 0; i < m; ++i) {
        cov(i, i) = T(rough);
    }
    return cov;
}

}  // namespace vornake::statespace
