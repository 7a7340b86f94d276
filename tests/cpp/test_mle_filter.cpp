// The likelihood filter against a plain dense Kalman filter: the structured recursion only
// reorders additions, so the objectives agree to 1e-12 relative and the fits to 1e-8.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimators/frame.hpp"
#include "estimators/mle.hpp"
#include "estimators/ols.hpp"
#include "jet_check.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

using testing::from;

// The textbook filter with dense products, started at the stationary mean and covariance:
// a- = d + T a, P- = T P T' + R R', F = P-[0][0], v = y_t - a-[0], a = a- + P- Z v / F,
// P = P- - (P- Z)(Z' P-) / F.
template <class T>
T dense_objective(const arma_model& model, const vec<T>& phi, const vec<T>& theta, const T& mu) {
    using std::log;
    const Eigen::Index p = model.p, q = model.q, n = model.n;
    // The state must hold p AR coefficients and the vector (1, theta), which has q + 1 entries, so
    // the longer one sets its length: ARMA(2,3) gives m = 4, AR(3) gives 3 and white noise gives
    // 1.
    const Eigen::Index m = std::max(p, q + 1);
    // This test has to come first: without a stationary AR part there is no stationary covariance
    // for the recursion below to start from.
    if (!is_stationary_ar(phi)) {
        return T(std::numeric_limits<double>::infinity());
    }
    // Companion form: phi fills the first column and ones sit just above the diagonal. Rows from p
    // on keep a zero in column 0, and for m = 1 no ones are set.
    mat<T> tr = mat<T>::Zero(m, m);
    for (Eigen::Index i = 0; i < p; ++i) {
        tr(i, 0) = phi[i];
    }
    for (Eigen::Index i = 0; i + 1 < m; ++i) {
        tr(i, i + 1) = T(1.0);
    }
    vec<T> r = vec<T>::Zero(m);
    r[0] = T(1.0);
    // The segment fits because m >= q + 1; with q = 0 it is empty and r stays (1, 0, ...).
    r.segment(1, q) = theta;
    vec<T> d = vec<T>::Zero(m);
    d[0] = mu * (1.0 - phi.sum());
    // The stationary mean solves a = d + T a.
    vec<T> a(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        T tail(0.0);
        for (Eigen::Index k = i; k < p; ++k) {
            tail += phi[k];
        }
        // Row i of the equation reads a[i] = phi[i] a[0] + a[i + 1], plus d[0] in row 0, so a[i]
        // is mu times the sum of phi from i on. For phi = (1.2, -0.5) and m = 4 this is (mu, -0.5
        // mu, 0, 0); row 0 checks as 0.3 mu + 1.2 mu - 0.5 mu = mu.
        a[i] = i == 0 ? mu : mu * tail;
    }
    mat<T> cov = stationary_state_covariance(phi, theta, m);
    T sum_u2(0.0), sum_log_f(0.0);
    for (Eigen::Index t = 0; t < n; ++t) {
        // Both predictions are declared as matrices, not auto, so that Eigen evaluates them here.
        // A lazy expression would still refer to a and cov, which are overwritten a few lines
        // down.
        const vec<T> a_pred = d + tr * a;
        const mat<T> cov_pred = tr * cov * tr.transpose() + r * r.transpose();
        const T f = cov_pred(0, 0);
        // There is no branch for a missing value: a NaN in y would pass through v into the state
        // and the sums. The tests therefore call this filter on complete series only.
        const T v = model.y[t] - a_pred[0];
        // Z is the first unit vector, so P- Z is simply column 0 of the predicted covariance, and
        // Z' P- is its row 0.
        a = a_pred + cov_pred.col(0) * (v / f);
        cov = cov_pred - cov_pred.col(0) * cov_pred.row(0) / f;
        sum_u2 += v * v / f;
        sum_log_f += log(f);
    }
    // The innovation variance is concentrated out, which leaves n times the log of the scaled sum
    // of squares in place of a variance parameter.
    return static_cast<double>(n) * log(sum_u2) + sum_log_f;
}

class dense_likelihood_cost {
  public:
    explicit dense_likelihood_cost(arma_model model) : model(std::move(model)) {}
    template <class T>
    bool operator()(T const* const* blocks, T* residual) const {
        using std::exp;
        const auto [phi, theta, mu] = unpack_parameters(model, blocks);
        // Half the squared residual is exp(objective / n) / 2, which rises with the objective, so
        // least squares finds the same minimiser even where the objective is negative. For white
        // noise every f is 1 and the residual is the square root of the sum of squares.
        residual[0] = exp(dense_objective(model, phi, theta, mu) / (2.0 * model.n));
        return true;
    }
    arma_model model;
};

double max_difference(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    EXPECT_EQ(a.size(), b.size());
    // Pure AR, pure MA and white noise cases compare empty blocks, and maxCoeff needs at least one
    // entry.
    return a.size() == 0 ? 0.0 : (a - b).cwiseAbs().maxCoeff();
}

struct likelihood_case {
    std::string name;
    std::vector<double> phi, theta;
    int n;
    arma_params at;  // a parameter point away from the estimate
};

const std::vector<likelihood_case> likelihood_cases = {
    {"white noise", {}, {}, 300, arma_params(Eigen::VectorXd(), Eigen::VectorXd(), 0.3)},
    {"AR(1)", {0.7}, {}, 300, arma_params(from({0.5}), Eigen::VectorXd(), -0.2)},
    {"MA(2)", {}, {0.4, -0.3}, 300, arma_params(Eigen::VectorXd(), from({0.2, 0.1}), 0.1)},
    {"ARMA(1,1)", {0.6}, {0.3}, 500, arma_params(from({0.3}), from({-0.2}), 0.5)},
    {"AR(3), m = p > q + 1", {0.5, -0.3, 0.2}, {}, 400,
     arma_params(from({0.4, -0.1, 0.1}), Eigen::VectorXd(), 0.0)},
    {"ARMA(2,3)", {1.2, -0.5}, {0.3, -0.2, 0.1}, 400,
     arma_params(from({1.0, -0.4}), from({0.2, 0.1, 0.0}), 0.2)},
    {"ARMA(4,4)", {0.3, -0.2, 0.1, 0.05}, {0.4, 0.2, -0.1, 0.1}, 600,
     arma_params(from({0.2, -0.1, 0.1, 0.0}), from({0.3, 0.1, 0.0, 0.05}), 0.0)},
};

// Each case is checked at two points, the parameters that generated the series and its own point
// `at`, so agreement does not hinge on being near the optimum.
TEST(MleFilter, AgreesWithTheDenseFilterAtAnyParameters) {
    for (const auto& c : likelihood_cases) {
        SCOPED_TRACE(c.name);
        const arma_model model(testing::arma_series(c.n, c.phi, c.theta, 3.0, 42), c.phi.size(),
                               c.theta.size());
        const std::int32_t m = std::max<std::int32_t>(model.p, model.q + 1);
        Eigen::VectorXd phi = Eigen::Map<const Eigen::VectorXd>(c.phi.data(), c.phi.size());
        Eigen::VectorXd theta = Eigen::Map<const Eigen::VectorXd>(c.theta.data(), c.theta.size());
        for (const arma_params& at : {arma_params(phi, theta, 3.0), c.at}) {
            const double fast = mle::objective<double>(model, m, at.phi, at.theta, at.mu);
            const double dense = dense_objective<double>(model, at.phi, at.theta, at.mu);
            EXPECT_NEAR(fast, dense, 1e-12 * std::abs(dense));
        }
    }
}

TEST(MleFilter, FitsAgreeWithFitsOfTheDenseFilter) {
    for (const auto& c : likelihood_cases) {
        SCOPED_TRACE(c.name);
        const arma_model model(testing::arma_series(c.n, c.phi, c.theta, 3.0, 7), c.phi.size(),
                               c.theta.size());
        const arma_fit fast = estimators::mle(model);
        const standard_units frame(model);
        const arma_fit start = estimators::ols(model);
        // The dense cost goes through the frame's solve from an ols start. It is built on the
        // standardised series, whereas the callback evaluates the objective on `model`, in the
        // units of the data, which makes the two final costs comparable.
        const arma_fit dense = frame.solve(
            start, make_cost_function(frame.standard(), dense_likelihood_cost(frame.standard())),
            estimation_method::mle,
            [&model](const arma_params& params) {
                return dense_objective<double>(model, params.phi, params.theta, params.mu);
            },
            ma_form::invertible);
        EXPECT_LT(max_difference(fast.params.phi, dense.params.phi), 1e-8);
        EXPECT_LT(max_difference(fast.params.theta, dense.params.theta), 1e-8);
        EXPECT_NEAR(fast.params.mu, dense.params.mu, 1e-8);
        EXPECT_NEAR(fast.result.final_cost, dense.result.final_cost,
                    1e-12 * std::abs(dense.result.final_cost));
    }
}

// In jets the filter runs on until the derivative parts of the covariance are steady as well,
// and through a gap it follows the covariance again: the derivatives are the dense filter's
// on a complete series, and central differences of the objective through gaps.
TEST(MleFilter, DerivativesAreTheDenseFiltersAndFiniteDifferencesThroughGaps) {
    for (const auto& c : likelihood_cases) {
        // Derivatives are taken in phi[0], theta[0] and mu, so a case needs both an AR and an MA
        // part; three of the cases qualify.
        if (c.phi.empty() || c.theta.empty()) {
            continue;
        }
        SCOPED_TRACE(c.name);
        arma_model model(testing::arma_series(c.n, c.phi, c.theta, 3.0, 42), c.phi.size(),
                         c.theta.size());
        const std::int32_t m = std::max<std::int32_t>(model.p, model.q + 1);
        vec<jet> phi = c.at.phi.cast<jet>();
        vec<jet> theta = c.at.theta.cast<jet>();
        // Each of the three parameters gets its own derivative slot, so one evaluation yields all
        // three partial derivatives; the remaining coefficients are constants.
        phi[0].v[0] = 1.0;
        theta[0].v[1] = 1.0;
        jet mu(c.at.mu);
        mu.v[2] = 1.0;
        const jet fast = mle::objective<jet>(model, m, phi, theta, mu);
        const jet dense = dense_objective<jet>(model, phi, theta, mu);
        EXPECT_NEAR(fast.a, dense.a, 1e-12 * std::abs(dense.a));
        for (int k = 0; k < 3; ++k) {
            // Adding 1 keeps the tolerance from vanishing with the derivative: 1e-9 at 0, 5.1e-8
            // at 50.
            EXPECT_NEAR(fast.v[k], dense.v[k], 1e-9 * (1.0 + std::abs(dense.v[k]))) << k;
        }

        Eigen::VectorXd y = model.y;
        // Single gaps fall at 5, 46, 87, 128 and so on; the run 100 to 102 below adds a longer one
        // between them.
        for (Eigen::Index t = 5; t < y.size(); t += 41) {
            y[t] = testing::nan;
        }
        y[100] = y[101] = y[102] = testing::nan;
        const arma_model gapped(y, model.p, model.q);
        // The slots are varied one at a time: 0 is phi[0], 1 is theta[0] and 2 is mu. Both lambdas
        // and the centre x must use the same numbering.
        for (int slot = 0; slot < 3; ++slot) {
            auto at_double = [&](double x) {
                arma_params p = c.at;
                (slot == 0 ? p.phi[0] : slot == 1 ? p.theta[0] : p.mu) = x;
                return mle::objective<double>(gapped, m, p.phi, p.theta, p.mu);
            };
            // Only x carries a derivative; the cast coefficients and the location are constants,
            // matching the double version, which moves a single entry.
            auto at_jet = [&](const jet& x) {
                vec<jet> ph = c.at.phi.cast<jet>();
                vec<jet> th = c.at.theta.cast<jet>();
                jet location(c.at.mu);
                (slot == 0 ? ph[0] : slot == 1 ? th[0] : location) = x;
                return mle::objective<jet>(gapped, m, ph, th, location);
            };
            const double x = slot == 0 ? c.at.phi[0] : slot == 1 ? c.at.theta[0] : c.at.mu;
            testing::expect_derivative_matches(at_jet, at_double, x, 1e-5);
        }
    }
}

}  // namespace
}  // namespace vornake
