/*
 * Checks the inference layer that turns a finished fit into standard errors, scales, statistics
 * and forecasts. Expected values come from outside that layer: closed forms of short models, a
 * long simulation, a direct build of the information matrix, numerical integration over the normal
 * density, and derivatives of the rho functions. The robust scales are checked by rebuilding them
 * from the criterion or from the stages of the estimator. Several tests alter a copy of a fit to
 * reach parameters no estimator would return, because the functions read the parameters and the
 * cost stored in the fit.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/LU>

#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "estimators/ftau.hpp"
#include "inference/psi.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "kernels/stationary.hpp"
#include "jet_check.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"
#include "vornake/inference.hpp"

namespace vornake {
namespace {

using testing::central_difference;
using testing::from;

// E f(Z) for a standard normal Z by the composite Simpson rule on [-12, 12] with a step small
// enough for the polynomial pieces and the breakpoints of the rho functions.
double normal_expectation(const std::function<double(double)>& f) {
    // Simpson's rule needs an even number of intervals, with weights 1, 4, 2, ..., 4, 1. The step
    // is 24 / 240000 = 1e-4, and the density at 12 is of order exp(-72), so cutting the range
    // there costs nothing visible.
    const int steps = 240000;  // even
    const double a = -12.0;
    const double h = 24.0 / steps;
    double sum = 0.0;
    for (int i = 0; i <= steps; ++i) {
        const double x = a + i * h;
        const double weight = (i == 0 || i == steps) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
        sum += weight * f(x) * std::exp(-0.5 * x * x);
    }
    return sum * h / 3.0 / std::sqrt(2.0 * M_PI);
}

// ---------------------------------------------------------------- Gamma

TEST(ArmaInformation, MatchesTheClosedFormsOfShortModels) {
    struct model {
        std::vector<double> phi, theta;
        std::vector<std::vector<double>> expected;
    };
    // For the mixed model these values give 1 / 0.64 = 1.5625 and 1 / 0.84 = 1.190 on the diagonal
    // and 1 / (1 - 0.24) = 1.316 off it.
    const double f = 0.6, t = -0.4, a = 0.5, b = 0.3;
    // The AR(2) with coefficients (a1, a2): gamma(0) = (1 - a2) / ((1 + a2) ((1 - a2)^2 - a1^2)),
    // gamma(1) = a1 gamma(0) / (1 - a2).
    auto gamma0 = [](double a1, double a2) {
        // With (0.5, 0.3) this is 0.7 / (1.3 * 0.24) = 2.244, and the lag-one value that follows
        // is 0.5 * 2.244 / 0.7 = 1.603. The MA(2) case uses the same formula with both signs
        // reversed.
        return (1.0 - a2) / ((1.0 + a2) * ((1.0 - a2) * (1.0 - a2) - a1 * a1));
    };
    const double g0 = gamma0(a, b);
    const double g1 = a * g0 / (1.0 - b);
    const double h0 = gamma0(-a, -b);
    const double h1 = -a * h0 / (1.0 + b);
    for (const model& m : std::vector<model>{
             {{f}, {}, {{1.0 / (1.0 - f * f)}}},
             {{}, {t}, {{1.0 / (1.0 - t * t)}}},
             {{f},
              {t},
              {{1.0 / (1.0 - f * f), 1.0 / (1.0 + f * t)},
               {1.0 / (1.0 + f * t), 1.0 / (1.0 - t * t)}}},
             {{a, b}, {}, {{g0, g1}, {g1, g0}}},
             // MA(2) with theta = (a, b): V is the AR(2) with coefficients (-a, -b).
             {{}, {a, b}, {{h0, h1}, {h1, h0}}},
         }) {
        const Eigen::VectorXd phi = Eigen::Map<const Eigen::VectorXd>(m.phi.data(), m.phi.size());
        const Eigen::VectorXd theta =
            Eigen::Map<const Eigen::VectorXd>(m.theta.data(), m.theta.size());
        const Eigen::MatrixXd gamma = inference::arma_information(phi, theta);
        ASSERT_EQ(gamma.rows(), static_cast<Eigen::Index>(m.expected.size()));
        for (std::size_t i = 0; i < m.expected.size(); ++i) {
            for (std::size_t j = 0; j < m.expected.size(); ++j) {
                EXPECT_NEAR(gamma(i, j), m.expected[i][j], 1e-12)
                    << "p = " << m.phi.size() << ", q = " << m.theta.size() << " at " << i << j;
            }
        }
    }
}

// The sample covariance of (U_{t-1}, U_{t-2}, V_{t-1}, V_{t-2}) over a long simulation of the
// auxiliary autoregressions driven by the same noise.
TEST(ArmaInformation, AgreesWithALongSimulationOfTheAuxiliaryAutoregressions) {
    const Eigen::VectorXd phi = from({0.5, -0.3});
    const Eigen::VectorXd theta = from({0.4, 0.2});
    const int n = 400000;
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal;
    std::vector<double> u(n, 0.0), v(n, 0.0);
    for (int t = 2; t < n; ++t) {
        const double z = normal(gen);
        // Both recursions must receive the same draw z, since the off-diagonal block of the matrix
        // is the covariance between them. The MA coefficients enter with a minus sign because V
        // solves theta(B) V = z.
        u[t] = phi[0] * u[t - 1] + phi[1] * u[t - 2] + z;
        v[t] = -theta[0] * v[t - 1] - theta[1] * v[t - 2] + z;
    }
    Eigen::Matrix4d sample = Eigen::Matrix4d::Zero();
    // The recursions start from zeros rather than from the stationary distribution, so the first
    // 1000 steps are dropped.
    const int burn = 1000;
    for (int t = burn; t < n; ++t) {
        const Eigen::Vector4d x(u[t - 1], u[t - 2], v[t - 1], v[t - 2]);
        sample += x * x.transpose();
    }
    sample /= static_cast<double>(n - burn);
    const Eigen::MatrixXd gamma = inference::arma_information(phi, theta);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // The tolerance is 0.02 on the correlation scale. The sampling error over 400000 steps
            // is of order 1 / 632 = 0.0016, so the bound is wide enough for dependent data.
            EXPECT_NEAR(gamma(i, j), sample(i, j), 0.02 * std::sqrt(gamma(i, i) * gamma(j, j)))
                << i << ", " << j;
        }
    }
}

// With phi = 0.5 and theta = -0.5 each entry equals 1 / 0.75, so the matrix has rank one and its
// determinant vanishes. The two NaN cases break stationarity and invertibility in turn, and a
// model without coefficients gives an empty matrix.
TEST(ArmaInformation, IsSingularForCancellingPartsAndNanOutsideTheRegion) {
    // phi(z) = 1 - 0.5 z and theta(z) = 1 - 0.5 z share their root.
    const Eigen::MatrixXd redundant = inference::arma_information(from({0.5}), from({-0.5}));
    EXPECT_NEAR(redundant.determinant(), 0.0, 1e-12);
    EXPECT_TRUE(inference::arma_information(from({1.1}), from({0.3})).array().isNaN().all());
    EXPECT_TRUE(inference::arma_information(from({0.3}), from({-1.5})).array().isNaN().all());
    EXPECT_EQ(inference::arma_information(Eigen::VectorXd(0), Eigen::VectorXd(0)).size(), 0);
}

// Beyond order 64 Gamma comes from the O(k^2) recursions; it must be the matrix M G M' that the
// definition gives, formed here as written (the linear system for the autocovariances of W,
// dense products), for AR, MA and mixed parts of either side of the threshold.
TEST(ArmaInformation, HighOrdersGiveTheMatrixOfTheDefinition) {
    std::mt19937_64 gen(41);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const auto part = [&](Eigen::Index size) {
        Eigen::VectorXd kappa(size);
        for (Eigen::Index k = 0; k < size; ++k) {
            // Partial autocorrelations strictly inside (-1, 1) map to a stationary autoregression,
            // so bounding them by 0.8 keeps each draw inside the region. The bound decays with the
            // lag, to 0.4 at k = 5, which keeps the high orders away from the boundary.
            kappa[k] = 0.8 * unit(gen) / (1.0 + 0.2 * double(k));
        }
        return ar_from_partials<double>(kappa);
    };
    struct orders {
        Eigen::Index p, q;
    };
    // The total order p + q is above 64 in each pair, from 65, one past the threshold, up to 140.
    for (const orders o : std::vector<orders>{{60, 5}, {65, 0}, {0, 65}, {40, 40}, {90, 3},
                                              {2, 110}, {70, 70}}) {
        SCOPED_TRACE("p = " + std::to_string(o.p) + ", q = " + std::to_string(o.q));
        const Eigen::VectorXd phi = part(o.p);
        // The negated draw makes -theta the stationary coefficient vector, which is the condition
        // for an invertible moving average.
        const Eigen::VectorXd theta = -part(o.q);
        const Eigen::Index k = o.p + o.q;
        Eigen::VectorXd ar(o.p + 1), ma(o.q + 1);
        ar << 1.0, -phi;
        ma << 1.0, theta;
        // Multiplies phi(z) = 1 - phi_1 z - ... by theta(z) = 1 + theta_1 z + .... The product is
        // the autoregressive polynomial of W, so its negated tail gives the coefficients of W on
        // its own past. With phi = 0.5 and theta = 0.4 the product is (1, -0.1, -0.2) and c =
        // (0.1, 0.2).
        Eigen::VectorXd product = Eigen::VectorXd::Zero(k + 1);
        for (Eigen::Index a = 0; a <= o.p; ++a) {
            for (Eigen::Index b = 0; b <= o.q; ++b) {
                product[a + b] += ar[a] * ma[b];
            }
        }
        const Eigen::VectorXd c = -product.tail(k);
        const Eigen::VectorXd g = arma_autocovariances<double>(c, Eigen::VectorXd(0), k);
        Eigen::MatrixXd toeplitz(k, k);
        Eigen::MatrixXd m = Eigen::MatrixXd::Zero(k, k);
        for (Eigen::Index i = 0; i < k; ++i) {
            for (Eigen::Index j = 0; j < k; ++j) {
                toeplitz(i, j) = g[std::abs(i - j)];
            }
        }
        // Since phi(B) theta(B) W = z, the process U equals theta(B) W and V equals phi(B) W. Row
        // i therefore writes U at lag i through W at lags i to i + q, and the rows after the first
        // p do the same for V with the AR polynomial. The highest lag reached is p + q = k, so k
        // autocovariances of W are enough.
        for (Eigen::Index i = 1; i <= o.p; ++i) {
            for (Eigen::Index a = 0; a <= o.q; ++a) {
                m(i - 1, i + a - 1) += ma[a];
            }
        }
        for (Eigen::Index j = 1; j <= o.q; ++j) {
            for (Eigen::Index b = 0; b <= o.p; ++b) {
                m(o.p + j - 1, j + b - 1) += ar[b];
            }
        }
        const Eigen::MatrixXd expected = m * toeplitz * m.transpose();
        const Eigen::MatrixXd gamma = inference::arma_information(phi, theta);
        ASSERT_EQ(gamma.rows(), k);
        ASSERT_EQ(gamma.cols(), k);
        for (Eigen::Index i = 0; i < k; ++i) {
            for (Eigen::Index j = 0; j < k; ++j) {
                // Scaling by the two diagonal entries keeps the bound relative for large entries
                // and still meaningful for off-diagonal ones near zero.
                EXPECT_NEAR(gamma(i, j), expected(i, j),
                            1e-10 * std::sqrt(expected(i, i) * expected(j, j)))
                    << i << ", " << j;
            }
        }
    }
    // Outside the region the high orders are NaN too.
    Eigen::VectorXd explosive = Eigen::VectorXd::Zero(80);
    // The last coefficient is, up to sign, the product of the inverse roots. A modulus of 1.5
    // means at least one root lies inside the unit circle, whichever polynomial the vector is used
    // for.
    explosive[79] = 1.5;
    EXPECT_TRUE(inference::arma_information(explosive, part(5)).array().isNaN().all());
    EXPECT_TRUE(inference::arma_information(part(5), explosive).array().isNaN().all());
}

// ---------------------------------------------------------------- psi functions

TEST(InferencePsi, AreTheDerivativesOfTheRhoFunctions) {
    using dual = ceres::Jet<double, 1>;
    // The dual number is seeded with derivative 1, so the dual part of the result is rho'(x)
    // without any differencing error. These rho functions work on vectors, so the point travels as
    // a vector of length one.
    auto jet_of_vector_rho = [](vec<dual> (*rho)(vec<dual>), double x) {
        vec<dual> v(1);
        v[0] = dual(x, 0);
        return rho(v)[0].v[0];
    };
    for (double x : {-3.5, -2.9, -2.5, -1.9, -1.2, -0.6, 0.0, 0.3, 0.9, 1.5, 2.1, 2.7, 3.2}) {
        EXPECT_NEAR(inference::psi_optimal(x).psi, rho_opt(dual(x, 0)).v[0], 1e-12) << x;
        // The second derivative is compared with a central difference, whose own error explains
        // the looser tolerance here. The other psi functions are differenced themselves, after
        // their values have been checked against the dual derivative of their rho.
        EXPECT_NEAR(inference::psi_optimal(x).derivative,
                    central_difference([](double z) { return psi_opt(z); }, x), 1e-5)
            << x;
        // The S functions work on the argument divided by 0.405, so scaling the grid makes it
        // cover the same stretch of the underlying psi. For example, x = 2.7 becomes 1.0935.
        const double xs = 0.405 * x;
        EXPECT_NEAR(inference::psi_s(xs).psi, jet_of_vector_rho(&rho_s<dual>, xs), 1e-10) << x;
        EXPECT_NEAR(inference::psi_s(xs).derivative,
                    central_difference([](double z) { return inference::psi_s(z).psi; }, xs), 1e-4)
            << x;
        const double xt = 0.5 * x;
        EXPECT_NEAR(inference::psi_tau1(xt).psi, jet_of_vector_rho(&rho_tau1<dual>, xt), 1e-12)
            << x;
        EXPECT_NEAR(inference::psi_tau1(xt).derivative,
                    central_difference([](double z) { return inference::psi_tau1(z).psi; }, xt),
                    1e-5)
            << x;
        EXPECT_NEAR(inference::psi_tau2(x).psi, rho_tau2(dual(x, 0)).v[0], 1e-12) << x;
        EXPECT_NEAR(inference::psi_tau2(x).derivative,
                    central_difference([](double z) { return inference::psi_tau2(z).psi; }, x),
                    1e-5)
            << x;
    }
}

// ---------------------------------------------------------------- calibration, efficiency

// The scale s with E rho(Z / s) = b, by bisection on the normal expectation.
double normal_scale(const std::function<double(double)>& rho, double b) {
    double low = 0.5;
    double high = 2.0;
    for (int i = 0; i < 50; ++i) {
        // The expectation falls as s grows, because rho does not decrease in |x|. A value above b
        // therefore means that s is too small, and the lower end moves up. The root must lie in
        // [0.5, 2]; fifty halvings reduce that width of 1.5 to about 1e-15.
        const double s = 0.5 * (low + high);
        (normal_expectation([&](double x) { return rho(x / s); }) > b ? low : high) = s;
    }
    return 0.5 * (low + high);
}

TEST(Calibration, TheRobustScalesEstimateTheInnovationDeviationAtTheNormalModel) {
    // Wraps a rho function on vectors as a scalar function. The returned lambda holds the function
    // pointer by value, so it stays valid after this call ends.
    auto scalar = [](vec<double> (*rho)(vec<double>)) {
        return [rho](double x) { return rho(Eigen::VectorXd::Constant(1, x))[0]; };
    };
    // A scale of one here means that the scale equation, with this right-hand side, is solved by
    // the true standard deviation when the data are normal.
    EXPECT_NEAR(normal_scale(scalar(&rho_s<double>), 1.625), 1.0, 2e-3);
    EXPECT_NEAR(normal_scale(scalar(&rho_tau1<double>), 0.5), 1.0, 2e-3);
}

TEST(Efficiency, OfTheOptimalPsiAtTheNormalModelIsTheKnownValue) {
    const double e_psi2 = normal_expectation([](double x) {
        const double psi = inference::psi_optimal(x).psi;
        return psi * psi;
    });
    const double e_dpsi =
        normal_expectation([](double x) { return inference::psi_optimal(x).derivative; });
    // The ratio (E psi')^2 / E psi^2 is the efficiency relative to least squares. Its inverse
    // multiplies the variance: 1 / 0.928 = 1.078 is the value expected of the MM fit in the next
    // test.
    EXPECT_NEAR(e_dpsi * e_dpsi / e_psi2, 0.928, 5e-4);
}

TEST(Efficiency, OfFitsToALongGaussianSeriesIsNearItsNormalValue) {
    const arma_model model(testing::arma_series(4000, {0.6}, {0.3}, 2.0, 11), 1, 1);
    // The classical fits must return exactly one, not an estimate near it, so these two
    // comparisons have no tolerance.
    EXPECT_EQ(inference::efficiency_factor(estimators::ols(model)), 1.0);
    EXPECT_EQ(inference::efficiency_factor(estimators::mle(model)), 1.0);
    EXPECT_NEAR(inference::efficiency_factor(estimators::mm(model)), 1.078, 0.04);
    // The S estimator at 50% breakdown: 0.405^2 E psi_opt(Z/0.405)^2 / (E psi_opt'(Z/0.405))^2.
    const double k = 0.405;
    // With psi(x / k) the derivative in x carries a factor 1 / k, which appears squared in the
    // denominator of the variance ratio. Moving it to the numerator gives the k * k in front.
    const double s_normal =
        k * k * normal_expectation([k](double x) {
            const double psi = inference::psi_optimal(x / k).psi;
            return psi * psi;
        }) /
        std::pow(
            normal_expectation([k](double x) { return inference::psi_optimal(x / k).derivative; }),
            2.0);
    // Its redescending psi makes the sample ratio noisy: about +-15% at n = 4000.
    EXPECT_NEAR(inference::efficiency_factor(estimators::s(model)), s_normal, 0.3 * s_normal);
    // The tau fit is only bracketed: it should lose something against least squares, but less than
    // half as much again in variance.
    const double tau = inference::efficiency_factor(estimators::ftau(model));
    EXPECT_GT(tau, 1.0);
    EXPECT_LT(tau, 1.5);
}

// ---------------------------------------------------------------- scales

TEST(InnovationVariance, OfTheClassicalFitsIsTheirGaussianVariance) {
    // The last argument is the innovation standard deviation, 2, which is why the variance below
    // is expected near 4.
    const arma_model model(testing::arma_series(300, {0.5}, {-0.3}, 1.0, 3, 2.0), 1, 1);
    const arma_fit ols = estimators::ols(model);
    // final_cost = sum e_t^2 over all n residuals, the r start-up zeros adding nothing.
    EXPECT_NEAR(inference::innovation_variance(ols), ols.result.final_cost / (300 - 1), 1e-9);
    const arma_fit mle = estimators::mle(model);
    const double sigma2 = inference::innovation_variance(mle);
    EXPECT_NEAR(sigma2, 4.0, 0.8);
    // llf = -n/2 (log(2 pi sigma2) + 1) - sum log F_t / 2, and sum log F_t >= 0 is small.
    const double llf = inference::log_likelihood(model, mle.params);
    const double gaussian = -150.0 * (std::log(2.0 * M_PI * sigma2) + 1.0);
    EXPECT_LE(llf, gaussian + 1e-9);
    EXPECT_GT(llf, gaussian - 1.0);
    // The MLE cost is n log S + sum log F_t, where S is the sum of squared standardised prediction
    // errors. Putting sigma2 = S / n into the Gaussian likelihood adds n log(2 pi) + n - n log n,
    // which are the three terms on the right for n = 300.
    EXPECT_NEAR(
        -2.0 * llf,
        mle.result.final_cost + 300.0 * std::log(2.0 * M_PI) + 300.0 - 300.0 * std::log(300.0),
        1e-9);
}

TEST(InnovationVariance, OfTheRobustFitsIsTheSquareOfTheirScale) {
    const arma_model model(testing::arma_series(300, {0.5}, {0.3}, 1.0, 5), 1, 1);
    const arma_fit s = estimators::s(model);
    // The final cost of an S fit is the scale itself, so its square is the variance. The MM fit
    // minimises with that scale held fixed, so its scale has to be read from the initial result
    // and not from its own cost.
    EXPECT_EQ(inference::innovation_variance(s), s.result.final_cost * s.result.final_cost);
    const arma_fit mm = estimators::mm(model);
    EXPECT_EQ(inference::innovation_variance(mm),
              mm.initial_result->final_cost * mm.initial_result->final_cost);
    const arma_fit tau = estimators::ftau(model);
    const double s1 = inference::ftau_scale(model, tau.params);
    EXPECT_EQ(inference::innovation_variance(tau), s1 * s1);
    EXPECT_NEAR(s1, 1.0, 0.15);
    // s_1 is the criterion's scale where the estimator evaluates it, on the series in standard
    // units, taken back to the units of the series: J rebuilt from s_1 / scale is the
    // criterion there.
    const standard_copy units(model);
    const ftau::cost criterion(units.standard);
    // The AR and MA coefficients have no unit and carry over unchanged. Only the mean has to be
    // shifted and divided to match the standardised series.
    const arma_params at(tau.params.phi, tau.params.theta,
                         (tau.params.mu - units.location) / units.scale);
    const auto filtered =
        ftau::robust_filter<double>(criterion.model.y, criterion.state_dim, at.phi, at.theta,
                                    at.mu, criterion.scale, criterion.initial_covariance);
    const auto standard = ftau::standardise(filtered, criterion.scale);
    const double s1_standard = s1 / units.scale;
    double sum_rho = 0.0;
    double sum_log = 0.0;
    // The criterion being rebuilt is J = n log(s_1^2 sum rho_2(eps_t / s_1)) + sum log a_t^2, with
    // the normalised deviations a_t. A wrong s_1 would alter both the factor and the arguments of
    // rho.
    for (Eigen::Index t = 0; t < model.n; ++t) {
        sum_rho += rho_tau2(standard.eps[t] / s1_standard);
        sum_log += std::log(standard.a_tilde[t] * standard.a_tilde[t]);
    }
    const double j = criterion.objective<double>(at.phi, at.theta, at.mu);
    EXPECT_NEAR(model.n * std::log(s1_standard * s1_standard * sum_rho) + sum_log, j,
                1e-9 * std::abs(j));
    // And it is that of the series in any units.
    for (const double c : {1e-4, 1e5}) {
        // Multiplying the series by c multiplies the mean and the scale by c and leaves phi and
        // theta alone, so the expected value is c * s1 over nine orders of magnitude.
        const arma_model scaled(c * model.y, 1, 1);
        const arma_params there(tau.params.phi, tau.params.theta, c * tau.params.mu);
        EXPECT_NEAR(inference::ftau_scale(scaled, there), c * s1, 1e-7 * c * s1) << c;
    }
}

// Both fits that bip_mm may return carry one candidate scale; s* is recovered from it whichever
// of the two scales is the smaller.
TEST(BipMmScale, RecoversTheCommonScaleOfBothStagesInBothOrders) {
    int s_smaller = 0;
    int bs_smaller = 0;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        Eigen::VectorXd y = testing::arma_series(200, {0.6}, {0.3}, 3.0, seed);
        // Even seeds receive 20 additive outliers in 200 values, +5 at 7, 27, ... and -5 at 17,
        // 37, ..., while odd seeds stay uncontaminated. The mixture is there to make each of the
        // two stage scales the smaller one at least once.
        if (seed % 2 == 0) {
            for (int t = 7; t < 200; t += 10) {
                y[t] += (t % 20 == 7) ? 5.0 : -5.0;
            }
        }
        const arma_model model(y, 1, 1);
        const estimators::bip_mm_fits fits = estimators::bip_mm_stages(model);
        (fits.s.result.final_cost <= fits.bip_s.result.final_cost ? s_smaller : bs_smaller) += 1;
        // Both final-stage fits are checked, although the estimator hands back only one, since the
        // scale must be recoverable from whichever is returned.
        for (const arma_fit* fit : {&fits.mm, &fits.bmm}) {
            const double recovered = inference::bip_mm_scale(*fit);
            EXPECT_NEAR(recovered, fits.scale, 1e-9 * fits.scale)
                << "seed " << seed << ", method " << report_name(fit->result.method) << ", S "
                << fits.s.result.final_cost << ", BIP-S " << fits.bip_s.result.final_cost;
            EXPECT_NEAR(inference::innovation_variance(*fit), fits.scale * fits.scale,
                        1e-8 * fits.scale * fits.scale);
        }
    }
    // These guard the test itself: if one ordering never occurred, the checks in the loop would
    // pass without having exercised that branch.
    EXPECT_GT(s_smaller, 0);
    EXPECT_GT(bs_smaller, 0);
}

TEST(BipMmScale, IsTheSScaleForTheMmEstimatorAndNanElsewhere) {
    const arma_model model(testing::arma_series(200, {0.6}, {}, 0.0, 9), 1, 0);
    const arma_fit mm = estimators::mm(model);
    EXPECT_EQ(inference::bip_mm_scale(mm), mm.initial_result->final_cost);
    EXPECT_TRUE(std::isnan(inference::bip_mm_scale(estimators::ols(model))));
    // The scale of an MM fit lives only in its initial result. Once that is removed, both
    // functions must answer NaN instead of failing or falling back on the final cost.
    arma_fit bare = mm;
    bare.initial_result.reset();
    EXPECT_TRUE(std::isnan(inference::bip_mm_scale(bare)));
    EXPECT_TRUE(std::isnan(inference::innovation_variance(bare)));
}

// ---------------------------------------------------------------- statistics

TEST(Statistics, GiveTheClassicalStandardErrorsOfAnMa1) {
    const int n = 2000;
    const double theta = 0.5;
    const arma_model model(testing::arma_series(n, {}, {theta}, 1.0, 21), 0, 1);
    const arma_fit mle = estimators::mle(model);
    const inference::fit_statistics stats = inference::statistics(mle);
    ASSERT_TRUE(stats.regular);
    const double t = mle.params.theta[0];
    // The coefficients come first in the covariance and the mean last. At theta = 0.5 and sigma2 =
    // 1 the variances are 0.75 / 2000 = 0.000375 and 2.25 / 2000 = 0.001125, and the two estimates
    // are uncorrelated.
    EXPECT_NEAR(stats.covariance(0, 0), (1.0 - t * t) / n, 1e-12);
    EXPECT_NEAR(stats.covariance(1, 1), stats.sigma2 * (1.0 + t) * (1.0 + t) / n, 1e-12);
    EXPECT_EQ(stats.covariance(0, 1), 0.0);
    EXPECT_EQ(stats.nobs, n);
    // The parameter count is three because the innovation variance is counted along with theta and
    // mu.
    EXPECT_NEAR(stats.aic, -2.0 * stats.llf + 2.0 * 3.0, 1e-9);
    EXPECT_NEAR(stats.bic, -2.0 * stats.llf + 3.0 * std::log(double(n)), 1e-9);
    ASSERT_EQ(stats.resid.size(), n);
    // The conditional recursion has no residual for the start-up value, so that position is NaN
    // rather than zero and the vector keeps the length of the series.
    EXPECT_TRUE(std::isnan(stats.resid[0]));
    EXPECT_FALSE(std::isnan(stats.resid[1]));
}

TEST(Statistics, AreNanOutsideTheRegionWithoutFailing) {
    const arma_model model(testing::arma_series(200, {0.5}, {}, 0.0, 4), 1, 0);
    arma_fit fit = estimators::ols(model);
    // The coefficient is changed after the fit because the point is how the statistics treat it.
    // The likelihood needs a stationary start and becomes minus infinity, while the conditional
    // variance of least squares does not and stays finite.
    fit.params.phi[0] = 1.2;
    const inference::fit_statistics stats = inference::statistics(fit);
    EXPECT_FALSE(stats.regular);
    EXPECT_TRUE(stats.covariance.array().isNaN().all());
    EXPECT_EQ(stats.llf, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isfinite(stats.sigma2));
    EXPECT_NE(stats.irregularity.find("stationarity boundary"), std::string::npos);
}

// Next to the boundary the information is nearly singular and the asymptotic standard errors
// shrink to nothing: within 0.01 of a unit root they are NaN with the cause named.
TEST(Statistics, AreNanNextToTheBoundaryAndSayWhy) {
    const arma_model model(testing::arma_series(200, {0.5}, {0.2}, 0.0, 4), 1, 1);
    const arma_fit fit = estimators::ols(model);
    // The pairs straddle the margin of 0.01: 0.985 is 0.015 from the boundary and still regular,
    // 0.995 is 0.005 from it and refused. The MA rows repeat this with negative theta, and the
    // last sits on the boundary itself.
    const struct {
        double phi, theta;
        bool regular;
        const char* cause;
    } cases[] = {{0.985, 0.2, true, ""},
                 {0.995, 0.2, false, "stationarity boundary"},
                 {0.5, -0.985, true, ""},
                 {0.5, -0.995, false, "invertibility boundary"},
                 {0.5, -1.0, false, "invertibility boundary"}};
    for (const auto& c : cases) {
        arma_fit at = fit;
        at.params.phi[0] = c.phi;
        at.params.theta[0] = c.theta;
        const inference::fit_statistics stats = inference::statistics(at);
        EXPECT_EQ(stats.regular, c.regular) << c.phi << " " << c.theta;
        EXPECT_EQ(stats.covariance.allFinite(), c.regular);
        // Searching for an empty cause always succeeds, so in the regular rows the next check is
        // the one that demands an empty explanation.
        EXPECT_NE(stats.irregularity.find(c.cause), std::string::npos) << stats.irregularity;
        EXPECT_EQ(stats.irregularity.empty(), c.regular);
    }
}

TEST(Statistics, RefuseParametersThatDoNotBelongToTheModel) {
    const arma_model model(testing::arma_series(200, {0.5}, {}, 0.0, 4), 1, 0);
    arma_fit fit = estimators::ols(model);
    fit.params.phi = from({0.5, 0.1});
    EXPECT_THROW(inference::statistics(fit), std::invalid_argument);
    EXPECT_THROW(inference::forecast(fit, 3), std::invalid_argument);
    EXPECT_THROW(inference::residuals(model, fit.params), std::invalid_argument);
    // This fit is valid, so only the negative horizon can cause the exception.
    EXPECT_THROW(inference::forecast(estimators::ols(model), -1), std::invalid_argument);
}

// ---------------------------------------------------------------- forecasts

TEST(Forecast, FollowsTheClosedFormsOfAr1AndMa1) {
    const arma_model ar(testing::arma_series(300, {0.7}, {}, 5.0, 8), 1, 0);
    const arma_fit ar_fit = estimators::mle(ar);
    const double phi = ar_fit.params.phi[0];
    const double mu = ar_fit.params.mu;
    const inference::forecast_result ar_forecast = inference::forecast(ar_fit, 4);
    double variance = 0.0;
    for (int h = 1; h <= 4; ++h) {
        // The forecast decays geometrically from the last observation, y[299], towards the mean.
        EXPECT_NEAR(ar_forecast.mean[h - 1], mu + std::pow(phi, h) * (ar.y[299] - mu), 1e-12);
        // The variance is in units of the innovation variance and adds phi^(2j) at each step: for
        // phi = 0.7 the sequence is 1, 1.49, 1.7301, 1.8477.
        variance += std::pow(phi, 2 * (h - 1));
        EXPECT_NEAR(ar_forecast.unit_variance[h - 1], variance, 1e-12);
    }

    const arma_model ma(testing::arma_series(300, {}, {0.4}, -1.0, 8), 0, 1);
    const arma_fit ma_fit = estimators::ols(ma);
    const double theta = ma_fit.params.theta[0];
    const Eigen::VectorXd e = inference::residuals(ma, ma_fit.params);
    const inference::forecast_result ma_forecast = inference::forecast(ma_fit, 3);
    // An MA(1) remembers one innovation, so only the first step departs from the mean. From the
    // second step on the variance stays at 1 + theta^2, for example 1.16 at theta = 0.4.
    EXPECT_NEAR(ma_forecast.mean[0], ma_fit.params.mu + theta * e[299], 1e-12);
    EXPECT_NEAR(ma_forecast.mean[1], ma_fit.params.mu, 1e-12);
    EXPECT_NEAR(ma_forecast.mean[2], ma_fit.params.mu, 1e-12);
    EXPECT_NEAR(ma_forecast.unit_variance[0], 1.0, 1e-15);
    EXPECT_NEAR(ma_forecast.unit_variance[1], 1.0 + theta * theta, 1e-12);
    EXPECT_NEAR(ma_forecast.unit_variance[2], 1.0 + theta * theta, 1e-12);
    // A horizon of zero is accepted and gives an empty forecast, unlike a negative one.
    EXPECT_EQ(inference::forecast(ma_fit, 0).mean.size(), 0);
}

}  // namespace
}  // namespace vornake
