// The median, the M-scale and the residual recursions were made faster without changing a
// number: a selection in place of a full sort, an iteration that evaluates rho block by block
// in place instead of copying the residuals, a recursion that bounds each residual once instead
// of once per lag, and buffers reused from one evaluation to the next. Here they are compared,
// bit for bit, with the plain forms (a sorted copy, a rho that allocates its result over all n
// values, the bounded lags recomputed at every step, fresh zeroed vectors) on fixed series, in
// doubles and in jets, with fresh buffers and with reused ones that still hold earlier values.
// The recursions and the MA(infinity) weights then came to sum over the non-zero lags only (a
// seasonal model's expanded polynomials are mostly zeros), and the weights of models longer than
// the fixed buffer of 99 to run on until they have decayed: checked against the sums over every
// lag, for seasonal orders, and against the weights of that buffer for the models it held.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimators/bip_levels.hpp"
#include "kernels/bip.hpp"
#include "kernels/residuals.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "kernels/scratch.hpp"
#include "series.hpp"

namespace vornake {
namespace {

using testing::from;

template <class T>
T sorted_median(const vec<T>& v) {
    std::vector<T> sorted(v.data(), v.data() + v.size());
    std::sort(sorted.begin(), sorted.end(),
              [](const T& a, const T& b) { return real_part(a) < real_part(b); });
    const std::size_t half = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[half] : (sorted[half] + sorted[half - 1]) * 0.5;
}

// rho_s and rho_tau1 as functions that leave their argument alone and allocate the result.
template <class T>
vec<T> copying_rho_s(const vec<T>& x) {
    vec<T> out(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        out[i] = rho_opt(T(x[i] / 0.405));
    }
    return out;
}

template <class T>
vec<T> copying_rho_tau1(const vec<T>& x) {
    vec<T> in = x;
    return rho_tau1<T>(std::move(in));
}

template <class T, class Rho>
T plain_m_scale(const vec<T>& r, T b, Rho rho) {
    using std::sqrt;
    const Eigen::Index n = r.size();
    vec<T> a(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        a[i] = abs_value(r[i]);
    }
    T s = sorted_median(a) / 0.6745;
    T s_new = s;
    vec<T> u(n);
    for (int k = 1;; ++k) {
        const T s2 = s * s;
        for (Eigen::Index i = 0; i < n; ++i) {
            u[i] = r[i] / s;
        }
        const vec<T> w = rho(u);
        const T m = ordered_sum(w) / static_cast<double>(n);
        s_new = sqrt((m * s2) / b);
        const double change = std::abs(real_part(s_new) - real_part(s)) / real_part(s);
        if (!(change > 1e-6) || k == 100) {
            break;
        }
        s = s_new;
    }
    return s_new;
}

// The conditional residual recursion written out with a fresh zeroed vector.
template <class T>
vec<T> plain_arma_residuals(const arma_model& model, const vec<T>& phi, const vec<T>& theta,
                            T mu) {
    const std::int32_t n = model.n;
    vec<T> e = vec<T>::Constant(n, T(0.0));
    const T c = (1.0 - ordered_sum(phi)) * mu;
    for (std::int32_t t = model.r; t < n; ++t) {
        T a(0.0);
        for (std::int32_t k = 1; k <= model.p; ++k) {
            a += phi[k - 1] * model.y[t - k];
        }
        T b(0.0);
        for (std::int32_t k = 1; k <= model.q; ++k) {
            b += theta[k - 1] * e[t - k];
        }
        e[t] = ((model.y[t] - c) - a) - b;
    }
    return e;
}

// The BIP residual recursion with sigma psi(u_{t-k} / sigma) recomputed for every lag k at
// every step t.
template <class T>
vec<T> plain_bip_residuals(const arma_model& model, const vec<T>& phi, const vec<T>& theta, T mu,
                           T sigma) {
    const std::int32_t n = model.n;
    vec<T> u = vec<T>::Constant(n, T(0.0));
    if (model.r >= n) {
        return u;
    }
    const T c = (1.0 - ordered_sum(phi)) * mu;
    const std::int32_t lags = std::max(model.p, model.q);
    vec<T> bounded(lags);
    for (std::int32_t t = model.r; t < n; ++t) {
        for (std::int32_t k = 1; k <= lags; ++k) {
            bounded[k - 1] = sigma * psi_opt(T(u[t - k] / sigma));
        }
        T a(0.0);
        for (std::int32_t k = 1; k <= model.p; ++k) {
            a += phi[k - 1] * (model.y[t - k] - u[t - k]);
        }
        T b(0.0);
        for (std::int32_t k = 1; k <= model.q; ++k) {
            b += theta[k - 1] * bounded[k - 1];
        }
        T c_sum(0.0);
        for (std::int32_t k = 1; k <= model.p; ++k) {
            c_sum += phi[k - 1] * bounded[k - 1];
        }
        u[t] = (((model.y[t] - c) - a) - b) - c_sum;
    }
    return u;
}

using testing::same_bits;

bool same_bits(const jet& a, const jet& b) {
    bool same = same_bits(a.a, b.a);
    for (int k = 0; k < 4; ++k) {
        same = same && same_bits(a.v[k], b.v[k]);
    }
    return same;
}

// Inside a scratch scope the kernels draw on buffers given back earlier, which still hold the
// values of their last use. Before each kernel call the checks fill the kept buffers with NaN
// (outside a scope this does nothing), so that a value read before it is written shows.
template <class T>
void soil_scratch() {
    for (Eigen::Index n : {Eigen::Index(2048), Eigen::Index(5003)}) {
        std::vector<vec<T>> held;
        for (int k = 0; k < 3; ++k) {
            held.push_back(take<T>(n));
            held.back().setConstant(T(std::numeric_limits<double>::quiet_NaN()));
        }
        for (vec<T>& v : held) {
            give(std::move(v));
        }
    }
}

// Residuals of ARMA(1, 1) series of odd and even length, shorter than one block of the M-scale
// iteration, a multiple of it and with a partial last block, with a few gross errors, at a
// parameter point away from the truth; in jets with the three parameters seeded.
template <class T>
std::vector<vec<T>> residual_sets() {
    std::vector<vec<T>> sets;
    for (int n : {199, 200, 1001, 2 * static_cast<int>(m_scale_block), 5003}) {
        Eigen::VectorXd y = testing::arma_series(n, {0.6}, {0.3}, 1.0, 17 + n);
        y[n / 3] += 9.0;
        y[n / 2] -= 7.0;
        const arma_model model(y, 1, 1);
        T phi(0.5), theta(0.2), mu(0.9);
        if constexpr (!std::is_same_v<T, double>) {
            phi.v[0] = theta.v[1] = mu.v[2] = 1.0;
        }
        sets.push_back(arma_residuals<T>(model, vec<T>::Constant(1, phi),
                                         vec<T>::Constant(1, theta), mu));
    }
    return sets;
}

template <class T>
void check_unchanged() {
    for (const vec<T>& e : residual_sets<T>()) {
        SCOPED_TRACE("n = " + std::to_string(e.size()));
        soil_scratch<T>();
        EXPECT_TRUE(same_bits(median(e), sorted_median(e)));
        const vec<T> tail = e.tail(e.size() - 1);  // the other parity
        soil_scratch<T>();
        EXPECT_TRUE(same_bits(median(tail), sorted_median(tail)));
        soil_scratch<T>();
        EXPECT_TRUE(same_bits(m_scale(e, T(1.625), rho_function<T>(&rho_s<T>)),
                              plain_m_scale(e, T(1.625), &copying_rho_s<T>)));
        soil_scratch<T>();
        EXPECT_TRUE(same_bits(m_scale(e, T(0.5), rho_function<T>(&rho_tau1<T>)),
                              plain_m_scale(e, T(0.5), &copying_rho_tau1<T>)));
    }
}

template <class T>
bool same_bits(const vec<T>& a, const vec<T>& b) {
    bool same = a.size() == b.size();
    for (Eigen::Index i = 0; same && i < a.size(); ++i) {
        same = same_bits(a[i], b[i]);
    }
    return same;
}

// Orders with max(p, q) from 0 to 4 (p > q, p < q and p = q), on a series with gross errors
// whose scaled residuals fall in all three pieces of psi_opt, at three scales: the 0 of a
// degenerate fit among them (every u / sigma infinite or NaN, psi_opt 0).
template <class T>
void check_bip_unchanged() {
    // Longer than the smallest buffer the scratch cache keeps, so that reuse is exercised.
    const int n = 5003;
    Eigen::VectorXd y = testing::arma_series(n, {0.5, -0.2}, {0.4}, 2.0, 23);
    for (int t = 37; t < n; t += 53) {
        y[t] += (t % 2 == 0 ? 6.0 : -4.5);
    }
    const std::vector<std::pair<int, int>> orders = {{0, 0}, {1, 0}, {0, 1}, {1, 1},
                                                     {2, 1}, {1, 3}, {3, 3}, {4, 2}};
    for (const auto& [p, q] : orders) {
        const arma_model model(y, p, q);
        vec<T> phi(p);
        vec<T> theta(q);
        for (int k = 0; k < p; ++k) {
            phi[k] = T(0.4 / (k + 1));
        }
        for (int k = 0; k < q; ++k) {
            theta[k] = T(-0.3 / (k + 1));
        }
        T mu(1.8);
        if constexpr (!std::is_same_v<T, double>) {
            if (p > 0) {
                phi[0].v[0] = 1.0;
            }
            if (q > 0) {
                theta[q - 1].v[1] = 1.0;
            }
            mu.v[2] = 1.0;
        }
        for (double s : {0.8, 0.3, 0.0}) {
            SCOPED_TRACE("p = " + std::to_string(p) + ", q = " + std::to_string(q) +
                         ", sigma = " + std::to_string(s));
            T sigma(s);
            if constexpr (!std::is_same_v<T, double>) {
                sigma.v[3] = 1.0;
            }
            soil_scratch<T>();
            EXPECT_TRUE(same_bits(bip_residuals<T>(model, phi, theta, mu, sigma),
                                  plain_bip_residuals<T>(model, phi, theta, mu, sigma)));
            soil_scratch<T>();
            EXPECT_TRUE(same_bits(arma_residuals<T>(model, phi, theta, mu),
                                  plain_arma_residuals<T>(model, phi, theta, mu)));
        }
    }
}

// The levels recursion of bip_levels.hpp over every lag, with the bounded lags recomputed at
// every step.
template <class T>
vec<T> plain_levels_residuals(const Eigen::VectorXd& y, const vec<T>& a, const vec<T>& theta,
                              const T& c, const T& sigma) {
    const Eigen::Index n = y.size(), p = a.size(), q = theta.size(), r = std::max(p, q);
    vec<T> u = vec<T>::Constant(n, T(0.0));
    for (Eigen::Index t = r; t < n; ++t) {
        T ar(0.0), bounded_ar(0.0), ma(0.0);
        for (Eigen::Index k = 1; k <= p; ++k) {
            const T bounded = sigma * psi_opt(T(u[t - k] / sigma));
            ar += a[k - 1] * (y[t - k] - u[t - k]);
            bounded_ar += a[k - 1] * bounded;
        }
        for (Eigen::Index k = 1; k <= q; ++k) {
            ma += theta[k - 1] * (sigma * psi_opt(T(u[t - k] / sigma)));
        }
        u[t] = (((y[t] - c) - ar) - ma) - bounded_ar;
    }
    return u;
}

// The integrated AR coefficients with every cross product formed.
template <class T>
vec<T> plain_integrated_ar(const vec<T>& phi, const Eigen::VectorXd& delta) {
    const Eigen::Index p = phi.size(), lags = delta.size();
    vec<T> a = vec<T>::Constant(p + lags, T(0.0));
    for (Eigen::Index i = 0; i < p; ++i) {
        a[i] += phi[i];
    }
    for (Eigen::Index j = 0; j < lags; ++j) {
        a[j] -= T(delta[j]);
    }
    for (Eigen::Index i = 0; i < p; ++i) {
        for (Eigen::Index j = 0; j < lags; ++j) {
            a[i + j + 1] += phi[i] * delta[j];
        }
    }
    return a;
}

// The MA(infinity) weights as the fixed buffers of 99 gave them: lambda_1 ... lambda_(99 - p),
// every AR lag summed, zeros after (for q <= 99 - p).
template <class T>
vec<T> buffer_ma_weights(const vec<T>& phi, const vec<T>& theta) {
    const Eigen::Index p = phi.size(), q = theta.size();
    vec<T> a = vec<T>::Constant(p + 100, T(0.0));
    vec<T> b = vec<T>::Constant(p + 100, T(0.0));
    a[p] = T(1.0);
    for (Eigen::Index j = 1; j <= q; ++j) {
        b[p + j] = theta[j - 1];
    }
    for (Eigen::Index i = p + 1; i <= 99; ++i) {
        T sum(0.0);
        for (Eigen::Index k = 1; k <= p; ++k) {
            sum += phi[k - 1] * a[i - k];
        }
        a[i] = sum - b[i];
    }
    return a.segment(p + 1, 99);
}

// The expanded coefficients of a seasonal polynomial pair, in the scalar type: factor values
// at lags 1..m and at the multiples of s, their products at the cross lags, zero elsewhere. In
// jets the factors carry derivatives, as the parameter layer's expansion gives them; with
// `free_zero` one non-seasonal coefficient is 0 in value with a derivative (a free parameter
// at zero), which the sparse sums must keep.
template <class T>
vec<T> seasonal_coefficients(const std::vector<double>& inner, const std::vector<double>& outer,
                             int s, double sign, int slot, bool free_zero) {
    const int m = static_cast<int>(inner.size()), big = static_cast<int>(outer.size());
    std::vector<T> a(inner.size()), b(outer.size());
    for (int i = 0; i < m; ++i) {
        a[i] = T(inner[i]);
        if constexpr (!std::is_same_v<T, double>) {
            a[i].v[slot] = 1.0 / (i + 1);
        }
    }
    if (free_zero && m > 1) {
        a[1] = T(0.0);
        if constexpr (!std::is_same_v<T, double>) {
            a[1].v[slot] = 1.0;
        }
    }
    for (int j = 0; j < big; ++j) {
        b[j] = T(outer[j]);
        if constexpr (!std::is_same_v<T, double>) {
            b[j].v[slot + 1] = 1.0;
        }
    }
    vec<T> out = vec<T>::Constant(m + s * big, T(0.0));
    for (int i = 0; i < m; ++i) {
        out[i] += a[i];
    }
    for (int j = 0; j < big; ++j) {
        out[s * (j + 1) - 1] += b[j];
    }
    for (int j = 0; j < big; ++j) {
        for (int i = 0; i < m; ++i) {
            out[s * (j + 1) + i] += sign * (a[i] * b[j]);
        }
    }
    return out;
}

// Seasonal orders up to s = 168 on a series with gross errors: the sparse recursions give the
// bits of the sums over every lag, and so does the integrated AR side of the levels recursion.
template <class T>
void check_seasonal_unchanged() {
    const int n = 5003;
    Eigen::VectorXd y = testing::arma_series(n, {0.5}, {0.3}, 2.0, 29);
    for (int t = 41; t < n; t += 61) {
        y[t] += (t % 2 == 0 ? 7.0 : -5.0);
    }
    struct seasonal_case {
        std::vector<double> phi, seasonal_phi, theta, seasonal_theta;
        int s;
        bool free_zero;
    };
    const std::vector<seasonal_case> cases = {
        {{0.4}, {}, {}, {-0.6}, 168, false},
        {{}, {}, {0.2}, {-0.4, 0.3}, 52, false},
        {{0.3, 0.1}, {0.5}, {0.25, -0.1}, {-0.5}, 24, true},
        {{0.4, -0.2}, {0.3}, {}, {0.4}, 12, true},
    };
    for (const seasonal_case& c : cases) {
        const vec<T> phi = seasonal_coefficients<T>(c.phi, c.seasonal_phi, c.s, -1.0, 0,
                                                    c.free_zero);
        const vec<T> theta = seasonal_coefficients<T>(c.theta, c.seasonal_theta, c.s, 1.0, 1,
                                                      c.free_zero);
        const arma_model model(y, static_cast<std::int32_t>(phi.size()),
                               static_cast<std::int32_t>(theta.size()));
        T mu(1.8);
        if constexpr (!std::is_same_v<T, double>) {
            mu.v[3] = 1.0;
        }
        for (double s : {0.8, 0.3, 0.0}) {
            SCOPED_TRACE("s = " + std::to_string(c.s) + ", p* = " + std::to_string(phi.size()) +
                         ", q* = " + std::to_string(theta.size()) + ", sigma = " +
                         std::to_string(s));
            const T sigma(s);
            soil_scratch<T>();
            EXPECT_TRUE(same_bits(bip_residuals<T>(model, phi, theta, mu, sigma),
                                  plain_bip_residuals<T>(model, phi, theta, mu, sigma)));
            soil_scratch<T>();
            EXPECT_TRUE(same_bits(arma_residuals<T>(model, phi, theta, mu),
                                  plain_arma_residuals<T>(model, phi, theta, mu)));
            // The levels recursion with a seasonal difference (1 - B^s) and one (1 - B).
            Eigen::VectorXd delta = Eigen::VectorXd::Zero(c.s + 1);
            delta[0] = -1.0;
            delta[c.s - 1] = -1.0;
            delta[c.s] = 1.0;
            const vec<T> a = levels::integrated_ar(phi, delta);
            EXPECT_TRUE(same_bits(a, plain_integrated_ar(phi, delta)));
            soil_scratch<T>();
            const T intercept = (1.0 - ordered_sum(phi)) * mu;
            EXPECT_TRUE(same_bits(levels::bip_residuals(y.data(), n, a, theta, intercept, sigma),
                                  plain_levels_residuals(y, a, theta, intercept, sigma)));
        }
    }
}

// Models within the buffer of 99 (2p + q <= 99: every ARMA model of small order, near the unit
// circle too) keep its weights to the bit, in doubles and in jets.
template <class T>
void check_weights_unchanged() {
    const std::vector<std::pair<std::vector<double>, std::vector<double>>> orders = {
        {{}, {}},          {{0.6}, {}},        {{}, {0.4}},         {{0.6}, {0.3}},
        {{1.0, -0.5}, {}}, {{0.5, -0.2}, {0.4}}, {{0.2, 0.1, -0.3}, {0.5, 0.25, -0.1}},
        {{}, std::vector<double>(13, -0.05)}, {{0.97}, {0.4}},  {{0.95, -0.02}, {}}};
    for (const auto& [phi_values, theta_values] : orders) {
        const Eigen::Index p = static_cast<Eigen::Index>(phi_values.size());
        const Eigen::Index q = static_cast<Eigen::Index>(theta_values.size());
        vec<T> phi(p), theta(q);
        for (Eigen::Index k = 0; k < p; ++k) {
            phi[k] = T(phi_values[static_cast<std::size_t>(k)]);
            if constexpr (!std::is_same_v<T, double>) {
                phi[k].v[k % 4] = 1.0;
            }
        }
        for (Eigen::Index k = 0; k < q; ++k) {
            theta[k] = T(theta_values[static_cast<std::size_t>(k)]);
            if constexpr (!std::is_same_v<T, double>) {
                theta[k].v[(k + 2) % 4] = 1.0;
            }
        }
        SCOPED_TRACE("p = " + std::to_string(p) + ", q = " + std::to_string(q));
        const vec<T> buffered = buffer_ma_weights(phi, theta);
        const vec<T> lambda = ma_weights(phi, theta);
        ASSERT_EQ(lambda.size(), std::max<Eigen::Index>(99 - p, 0));
        EXPECT_TRUE(same_bits(lambda, vec<T>(buffered.head(lambda.size()))));
        EXPECT_TRUE(same_bits(estimators::bip_s_functor::innovation_scale<T>(2.0, lambda),
                              estimators::bip_s_functor::innovation_scale<T>(2.0, buffered)));
    }
}

template <class T, class Check>
void with_fresh_and_reused_buffers(Check check) {
    {
        SCOPED_TRACE("fresh buffers");
        check();
    }
    const scratch_scope scope;
    SCOPED_TRACE("reused buffers");
    check();
}

TEST(KernelsUnchanged, ResidualRecursionsInDoubles) {
    with_fresh_and_reused_buffers<double>(&check_bip_unchanged<double>);
}

TEST(KernelsUnchanged, ResidualRecursionsInJets) {
    with_fresh_and_reused_buffers<jet>(&check_bip_unchanged<jet>);
}

TEST(KernelsUnchanged, SeasonalRecursionsInDoubles) {
    with_fresh_and_reused_buffers<double>(&check_seasonal_unchanged<double>);
}

TEST(KernelsUnchanged, SeasonalRecursionsInJets) {
    with_fresh_and_reused_buffers<jet>(&check_seasonal_unchanged<jet>);
}

TEST(KernelsUnchanged, MaWeightsThatDecayedWithinTheOldBuffer) {
    check_weights_unchanged<double>();
    check_weights_unchanged<jet>();
}

TEST(KernelsUnchanged, MedianAndMScaleInDoubles) {
    with_fresh_and_reused_buffers<double>(&check_unchanged<double>);
}

TEST(KernelsUnchanged, MedianAndMScaleInJets) {
    with_fresh_and_reused_buffers<jet>(&check_unchanged<jet>);
}

// A buffer given back inside a scope is the one the next take of its length returns; outside
// any scope nothing is kept, and the outermost scope lets go of what it kept when it ends.
TEST(Scratch, ReusesWithinAScopeOnly) {
    vec<double> outside = take<double>(5000);
    const double* address = outside.data();
    give(std::move(outside));
    EXPECT_EQ(outside.size(), 5000);  // not kept: still the caller's
    {
        const scratch_scope scope;
        vec<double> v = take<double>(5000);
        address = v.data();
        give(std::move(v));
        EXPECT_EQ(v.size(), 0);
        const vec<double> other_length = take<double>(6000);
        EXPECT_NE(other_length.data(), address);
        {
            const scratch_scope inner;
            const vec<double> again = take<double>(5000);
            EXPECT_EQ(again.data(), address);
        }
        vec<double> kept = take<double>(5000);
        give(std::move(kept));
        EXPECT_EQ(scratch_detail::idle<double>().size(), 1U);
    }
    EXPECT_TRUE(scratch_detail::idle<double>().empty());
}

}  // namespace
}  // namespace vornake
