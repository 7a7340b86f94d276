// The robust filter of the filtered tau against the textbook filter with dense products: the
// structured prediction only reorders additions, so the outputs and the criterion agree to
// 1e-12 relative, and fits to 1e-8.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimators/frame.hpp"
#include "estimators/ftau.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

using namespace ftau;
using testing::from;

// T is double for plain values or a dual number when derivatives are wanted, so each step must
// work on both. The function assumes state_dim >= max(p, q + 1) with at least one state, because
// phi fills the first p rows of the transition and theta the loading entries 1 to q. Each step
// costs full m by m products, which is acceptable only at the small orders used here.
template <class T>
filter_output<T> dense_robust_filter(const Eigen::VectorXd& y, Eigen::Index state_dim, const vec<T>& phi,
                               const vec<T>& theta, const T& mu, double scale,
                               const Eigen::MatrixXd& initial_covariance) {
    using std::sqrt;
    const Eigen::Index m = state_dim;
    const Eigen::Index p = phi.size();
    const Eigen::Index q = theta.size();
    const Eigen::Index n = y.size();

    mat<T> transition = mat<T>::Zero(m, m);
    for (Eigen::Index i = 0; i < p; ++i) {
        transition(i, 0) = phi[i];
    }
    for (Eigen::Index i = 0; i + 1 < m; ++i) {
        transition(i, i + 1) = T(1.0);
    }
    vec<T> loading = vec<T>::Zero(m);
    loading[0] = T(1.0);
    for (Eigen::Index j = 1; j <= q; ++j) {
        loading[j] = theta[j - 1];
    }
    // The intercept gives the observed component the mean mu: with phi = (0.5, 0.2) and mu = 2 it
    // is 2 * (1 - 0.7) = 0.6.
    const T intercept = mu * (1.0 - ordered_sum(phi));
    const mat<T> noise = (scale * scale) * (loading * loading.transpose());

    // The stationary mean of the state, the fixed point of x = c + F x.
    vec<T> x = vec<T>::Zero(m);
    x[0] = mu;
    // Component i of the mean is mu times the sum of phi from index i on, and is zero once i
    // reaches p. With phi = (0.5, 0.2) and mu = 2 the mean is (2, 0.4), and one transition returns
    // it: 0.5 * 2 + 0.4 + 0.6 = 2 and 0.2 * 2 = 0.4.
    for (Eigen::Index i = 1; i < m; ++i) {
        T tail(0.0);
        for (Eigen::Index k = i; k < p; ++k) {
            tail += phi[k];
        }
        x[i] = mu * tail;
    }
    mat<T> cov = initial_covariance.cast<T>();

    filter_output<T> out{vec<T>(n), vec<T>(n)};
    if (n == 0) {
        return out;
    }
    // The first value of the series is never read. Its slot holds a unit deviation and a zero
    // residual, and the loop starts at t = 1 from the stationary mean, so the first real residual
    // is y[1] - mu up to rounding.
    out.a[0] = T(1.0);
    out.u[0] = T(0.0);
    vec<T> gain(m);
    for (Eigen::Index t = 1; t < n; ++t) {
        x = transition * x;
        x[0] += intercept;
        cov = transition * cov * transition.transpose() + noise;
        const T sigma = sqrt(cov(0, 0));
        out.a[t] = sigma;
        out.u[t] = y[t] - x[0];
        // The column is copied because both updates below need the predicted covariance, and the
        // second one overwrites cov.
        gain = cov.col(0);
        const T r = out.u[t] / sigma;
        T psi = r;
        // The comparison looks at the value alone, and the clipped psi is a fresh constant. Beyond
        // the clip its derivative is therefore zero, as it is for the Huber psi.
        if (real_part(r) > filter_clip) {
            psi = T(filter_clip);
        } else if (real_part(r) < -filter_clip) {
            psi = T(-filter_clip);
        }
        x += gain * (psi / sigma);
        // The weight is 1 inside the clip, which gives the ordinary Kalman update. A residual at
        // twice the clip has w = 0.5, so the covariance shrinks by half as much. At r = 0 the
        // quotient would be 0 / 0, so w is set to 0 and the covariance keeps its predicted value
        // for that step.
        const T w = real_part(r) == 0.0 ? T(0.0) : T(psi / r);
        cov -= (w / (sigma * sigma)) * (gain * gain.transpose());
    }
    return out;
}


// The filtered tau criterion computed with the dense filter, as the solver's residual.
class dense_tau_cost {
  public:
    // The scale, the state dimension and the initial covariance all come from the cost under test,
    // so the filter is the only thing in which the two criteria differ.
    explicit dense_tau_cost(arma_model model) : reference(std::move(model)) {}
    template <class T>
    bool operator()(T const* const* blocks, T* residual) const {
        using std::exp;
        const auto [phi, theta, mu] = unpack_parameters(reference.model, blocks);
        // The moving average 1 + theta z is invertible exactly when the autoregression with
        // coefficients -theta is stationary, hence the sign. Outside that region the residual is
        // infinite, but the evaluation still reports success.
        if (!is_stationary_ar<T>(-theta)) {
            residual[0] = T(std::numeric_limits<double>::infinity());
            return true;
        }
        // The solver minimises half the squared residual, here exp(J / n) / 2. That increases with
        // J, so both have the same minimiser, and the residual stays positive even where J is
        // negative.
        residual[0] = exp(objective(phi, theta, mu) / (2.0 * reference.model.n));
        return true;
    }
    // This does not check invertibility; operator() does so before calling it, and the tests call
    // it directly at points of their own choice.
    template <class T>
    T objective(const vec<T>& phi, const vec<T>& theta, const T& mu) const {
        return tau_criterion(dense_robust_filter(reference.model.y, reference.state_dim, phi,
                                                 theta, mu, reference.scale,
                                                 reference.initial_covariance),
                             reference.scale);
    }
    ftau::cost reference;  // the series' scale and P_0
};

double max_relative_difference(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0.0;
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]) / (1.0 + std::abs(b[i])));
    }
    return worst;
}

// phi and theta simulate the series, while `at` is a second point, away from those coefficients,
// at which the filters are compared.
struct tau_case {
    std::string name;
    std::vector<double> phi, theta;
    arma_params at;
};

const std::vector<tau_case> tau_cases = {
    {"white noise", {}, {}, arma_params(Eigen::VectorXd(), Eigen::VectorXd(), 2.1)},
    {"AR(1)", {0.6}, {}, arma_params(from({0.4}), Eigen::VectorXd(), 1.8)},
    {"MA(2)", {}, {0.4, -0.3}, arma_params(Eigen::VectorXd(), from({0.3, -0.1}), 2.0)},
    {"ARMA(1,1)", {0.6}, {0.3}, arma_params(from({0.5}), from({0.2}), 2.2)},
    {"AR(3), m = p", {0.5, -0.3, 0.2}, {}, arma_params(from({0.4, -0.2, 0.1}), Eigen::VectorXd(), 2.0)},
    {"ARMA(2,3)", {1.1, -0.4}, {0.3, -0.2, 0.1}, arma_params(from({0.9, -0.3}), from({0.2, 0.1, 0.05}), 1.9)},
};

// A series with additive outliers, so that the Huber clipping acts.
Eigen::VectorXd glitched(const tau_case& c, int n, unsigned seed) {
    Eigen::VectorXd y = testing::arma_series(n, c.phi, c.theta, 2.0, seed);
    // The step of 37 is odd, so the parity of t and with it the sign alternate: -6 at 13, +8 at
    // 50, -6 at 87. A series of 400 values gets 11 such shocks.
    for (int t = 13; t < n; t += 37) {
        y[t] += (t % 2 == 0 ? 8.0 : -6.0);
    }
    return y;
}

TEST(FtauFilter, AgreesWithTheDenseFilter) {
    for (const auto& c : tau_cases) {
        SCOPED_TRACE(c.name);
        const arma_model model(glitched(c, 400, 11), c.phi.size(), c.theta.size());
        const ftau::cost functor(model);
        const dense_tau_cost dense(model);
        const Eigen::VectorXd phi = Eigen::Map<const Eigen::VectorXd>(c.phi.data(), c.phi.size());
        const Eigen::VectorXd theta =
            Eigen::Map<const Eigen::VectorXd>(c.theta.data(), c.theta.size());
        for (const arma_params& at : {arma_params(phi, theta, 2.0), c.at}) {
            const auto fast = robust_filter<double>(model.y, functor.state_dim, at.phi, at.theta,
                                                    at.mu, functor.scale,
                                                    functor.initial_covariance);
            const auto slow = dense_robust_filter<double>(model.y, functor.state_dim, at.phi,
                                                          at.theta, at.mu, functor.scale,
                                                          functor.initial_covariance);
            EXPECT_LT(max_relative_difference(fast.a, slow.a), 1e-12);
            EXPECT_LT(max_relative_difference(fast.u, slow.u), 1e-12);
            const double j = functor.objective<double>(at.phi, at.theta, at.mu);
            EXPECT_NEAR(j, dense.objective<double>(at.phi, at.theta, at.mu), 1e-12 * std::abs(j));
        }
    }
}

// Near a minimum the criterion changes with the square of a parameter error. Costs that agree to
// 1e-12 therefore pin the parameters down only to about the square root of that, which is why the
// two tolerances differ.
TEST(FtauFilter, FitsAgreeWithFitsOfTheDenseFilter) {
    for (const auto& c : tau_cases) {
        SCOPED_TRACE(c.name);
        const arma_model model(glitched(c, 300, 5), c.phi.size(), c.theta.size());
        const arma_fit fast = estimators::ftau(model);
        const standard_units frame(model);
        // This cost is built on the series in its own units and gives the criterion through the
        // callback, whereas the one handed to the solver is built on the standardised series.
        const dense_tau_cost on_model(model);
        // From the start the fit reports (the robust start, already inside the region).
        const arma_fit slow = frame.solve(
            arma_fit(model, *fast.initial_params, *fast.initial_result),
            make_cost_function(frame.standard(), dense_tau_cost(frame.standard())),
            estimation_method::ftau,
            [&on_model](const arma_params& params) {
                return on_model.objective<double>(params.phi, params.theta, params.mu);
            },
            ma_form::invertible);
        EXPECT_LT(max_relative_difference(fast.params.phi, slow.params.phi), 1e-8);
        EXPECT_LT(max_relative_difference(fast.params.theta, slow.params.theta), 1e-8);
        EXPECT_NEAR(fast.params.mu, slow.params.mu, 1e-8 * (1.0 + std::abs(slow.params.mu)));
        EXPECT_NEAR(fast.result.final_cost, slow.result.final_cost,
                    1e-12 * std::abs(slow.result.final_cost));
    }
}

}  // namespace
}  // namespace vornake
