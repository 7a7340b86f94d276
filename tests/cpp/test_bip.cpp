#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "fit_check.hpp"
#include "functor_check.hpp"
#include "kernels/bip.hpp"
#include "kernels/residuals.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

using testing::expect_gradient_matches;
using testing::expect_same_params;
using testing::from;
using testing::residual_at;

Eigen::VectorXd weights(const Eigen::VectorXd& phi, const Eigen::VectorXd& theta) {
    return ma_weights<double>(phi, theta);
}

Eigen::VectorXd bip(const arma_model& model, const arma_params& at, double sigma) {
    return bip_residuals<double>(model, at.phi, at.theta, at.mu, sigma);
}

double max_abs_difference(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return (a - b).cwiseAbs().maxCoeff();
}

// The M-scale of the BIP-S objective, for doubles.
double bip_m_scale(const Eigen::VectorXd& u) {
    return m_scale<double>(u, 1.625, rho_function<double>(&rho_s<double>));
}

TEST(MaWeights, ListedCases) {
    const double phi = 0.6, theta = 0.4;
    // p = 1, q = 0: lambda_j = phi^j; at j = 98 = 99 - p the last weight has decayed
    // (0.6^196 is far below 1e-12) and the weights end there, as they always did.
    const Eigen::VectorXd ar = weights(from({phi}), {});
    ASSERT_EQ(ar.size(), 98);
    for (int j = 1; j <= 98; ++j) {
        EXPECT_NEAR(ar[j - 1], std::pow(phi, j), 1e-15) << j;
    }
    // p = 0, q = 1: lambda_1 = -theta_1 and zeros up to the first look at j = 99.
    Eigen::VectorXd ma_expected = Eigen::VectorXd::Zero(99);
    ma_expected[0] = -theta;
    EXPECT_EQ(weights({}, from({theta})), ma_expected);
    // p = 1, q = 1: lambda_1 = phi - theta, then lambda_j = phi lambda_{j-1} up to j = 98.
    const Eigen::VectorXd arma = weights(from({phi}), from({theta}));
    ASSERT_EQ(arma.size(), 98);
    EXPECT_DOUBLE_EQ(arma[0], phi - theta);
    for (int j = 2; j <= 98; ++j) {
        EXPECT_NEAR(arma[j - 1], (phi - theta) * std::pow(phi, j - 1), 1e-15) << j;
    }
    // p = q = 0: no weight differs from zero.
    EXPECT_EQ(weights({}, {}), Eigen::VectorXd::Zero(99));
    // Within the old buffer (2p + q <= 99) the count stays 99 - p even where the weights have
    // not decayed by then (a root near the unit circle), as it always was.
    EXPECT_EQ(weights(from({0.97}), {}).size(), 98);
    // Beyond it they run on from lag p + q, in steps of p, until the last p weights have
    // decayed: phi^(2j) <= 1e-12 (1 + sum), about j = 370 for phi = 0.97 and these MA coefficients.
    const Eigen::VectorXd slow = weights(from({0.97}), Eigen::VectorXd::Constant(100, 0.001));
    EXPECT_GT(slow.size(), 340);
    EXPECT_LT(slow.size(), 440);
    const double last = slow[slow.size() - 1];
    EXPECT_LE(last * last, 1e-12 * (1.0 + slow.squaredNorm()));
    const double before = slow[slow.size() - 2];
    EXPECT_GT(before * before, 1e-12 * (1.0 + slow.head(slow.size() - 1).squaredNorm()));
    // An AR order of 99 or more: today's count 99 - p has no room left, and the weights are
    // those of the model all the same (the AR part here is 0.5 at lag p alone).
    for (const int p : {99, 100, 150}) {
        Eigen::VectorXd long_ar = Eigen::VectorXd::Zero(p);
        long_ar[p - 1] = 0.5;
        const Eigen::VectorXd lambda = weights(long_ar, from({0.2}));
        ASSERT_GE(lambda.size(), 3 * p) << p;
        EXPECT_EQ(lambda[0], -0.2) << p;
        EXPECT_EQ(lambda[p - 1], 0.5) << p;
        EXPECT_EQ(lambda[p], -0.1) << p;
        EXPECT_EQ(lambda[2 * p - 1], 0.25) << p;
        EXPECT_EQ(lambda[1], 0.0) << p;
    }
}

// The power-series coefficients of (1 - sum theta_j z^j) / (1 - sum phi_k z^k) up to z^count,
// by long division written out over every lag, in long double (independent of ma_weights).
std::vector<long double> divided_series(const Eigen::VectorXd& phi, const Eigen::VectorXd& theta,
                                        Eigen::Index count) {
    std::vector<long double> out(static_cast<std::size_t>(count + 1), 0.0L);
    // numerator n(z) = 1 - theta(z); out = n / (1 - phi): out_i = n_i + sum_k phi_k out_{i-k}
    for (Eigen::Index i = 0; i <= count; ++i) {
        long double value = i == 0 ? 1.0L : (i <= theta.size() ? -theta[i - 1] : 0.0L);
        for (Eigen::Index k = 1; k <= std::min(i, phi.size()); ++k) {
            value += static_cast<long double>(phi[k - 1]) * out[static_cast<std::size_t>(i - k)];
        }
        out[static_cast<std::size_t>(i)] = value;
    }
    return out;
}

// The expanded coefficients of (1 + sign sum a_i z^i)(1 + sign sum b_j z^(js)), as the
// parameter layer expands them (sign -1 for AR, +1 for MA), written out as a product.
Eigen::VectorXd seasonal_product(const Eigen::VectorXd& a, const Eigen::VectorXd& b, int s,
                                 double sign) {
    Eigen::VectorXd left = Eigen::VectorXd::Zero(a.size() + 1);
    left[0] = 1.0;
    left.tail(a.size()) = sign * a;
    Eigen::VectorXd right = Eigen::VectorXd::Zero(s * b.size() + 1);
    right[0] = 1.0;
    for (Eigen::Index j = 0; j < b.size(); ++j) {
        right[s * (j + 1)] = sign * b[j];
    }
    Eigen::VectorXd product = Eigen::VectorXd::Zero(left.size() + right.size() - 1);
    for (Eigen::Index i = 0; i < left.size(); ++i) {
        for (Eigen::Index j = 0; j < right.size(); ++j) {
            product[i + j] += left[i] * right[j];
        }
    }
    return sign * product.tail(product.size() - 1);
}

TEST(MaWeights, MatchTheSeriesDivisionForLongAndSeasonalModels) {
    // Orders beyond the old buffer of 99 weights (2p + q > 99), seasonal ones among them: every
    // weight returned is the coefficient of the series division, every MA coefficient is
    // inside, and the squares left out are negligible (the division carried to 60,000 terms).
    struct model_case {
        const char* name;
        Eigen::VectorXd phi;
        Eigen::VectorXd theta;
    };
    const std::vector<model_case> cases = {
        {"(1,0,0)(0,0,1)_168", from({0.5}), seasonal_product({}, from({-0.6}), 168, 1.0)},
        {"(0,0,0)(0,0,2)_52", {}, seasonal_product({}, from({-0.4, 0.3}), 52, 1.0)},
        {"(1,0,1)(1,0,1)_52", seasonal_product(from({0.4}), from({0.6}), 52, -1.0),
         seasonal_product(from({0.3}), from({-0.5}), 52, 1.0)},
        {"(0,0,0)(1,0,1)_168", seasonal_product({}, from({0.9}), 168, -1.0),
         seasonal_product({}, from({0.4}), 168, 1.0)},
        {"MA(130)", {}, Eigen::VectorXd::LinSpaced(130, 0.3, -0.01) * 0.2},
        {"ARMA(2, 120)", from({0.5, -0.3}), Eigen::VectorXd::Constant(120, 0.004)},
    };
    for (const model_case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::Index p = c.phi.size(), q = c.theta.size();
        const Eigen::VectorXd lambda = weights(c.phi, c.theta);
        ASSERT_GE(lambda.size(), p + q);
        const std::vector<long double> exact = divided_series(c.phi, c.theta, 60000);
        long double returned = 0.0L, total = 0.0L;
        for (Eigen::Index j = 1; j <= lambda.size(); ++j) {
            const long double value = exact[static_cast<std::size_t>(j)];
            ASSERT_NEAR(lambda[j - 1], static_cast<double>(value), 1e-12) << j;
            returned += value * value;
        }
        for (std::size_t j = 1; j < exact.size(); ++j) {
            total += exact[j] * exact[j];
        }
        EXPECT_GT(total, 0.1L);
        EXPECT_LE(static_cast<double>(total - returned), 1e-11 * static_cast<double>(1.0L + total));
        // The scale of the BIP-S stage at these weights is the one of the whole series.
        EXPECT_NEAR(estimators::bip_s_functor::innovation_scale<double>(1.0, lambda),
                    static_cast<double>(1.0L / (1.0L + bip_kappa2 * total)), 1e-11);
    }
}

TEST(MaWeights, SolveTheSeriesIdentityUpToTheLastWeight) {
    // With lambda_0 = 1, the recursion says (1 + sum lambda_j z^j)(1 - sum phi_k z^k) =
    // 1 - sum theta_j z^j for the powers z^1 ... z^J (J the number of weights): check the
    // product coefficient by coefficient, for orders where the sum over k reaches back into the
    // leading zeros and for MA orders beyond 99.
    for (const auto& [phi, theta] :
         std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>>{
             {from({0.5, -0.3}), from({0.4, 0.25})},
             {from({0.2, 0.1, -0.4}), from({-0.6})},
             {from({0.9}), Eigen::VectorXd::LinSpaced(99, -0.5, 0.5)},
             {from({0.9}), Eigen::VectorXd::LinSpaced(150, -0.5, 0.5)},
             {Eigen::VectorXd(), Eigen::VectorXd::LinSpaced(12, 0.9, -0.2)}}) {
        const Eigen::Index p = phi.size(), q = theta.size();
        const Eigen::VectorXd lambda = weights(phi, theta);
        ASSERT_GE(lambda.size(), std::max<Eigen::Index>(99 - p, q));
        for (Eigen::Index i = 1; i <= lambda.size(); ++i) {
            double product = lambda[i - 1];
            for (Eigen::Index k = 1; k <= std::min(p, i); ++k) {
                product -= phi[k - 1] * (i == k ? 1.0 : lambda[i - k - 1]);
            }
            const double expected = i <= q ? -theta[i - 1] : 0.0;
            EXPECT_NEAR(product, expected, 1e-12) << "p = " << p << ", q = " << q << ", i = " << i;
        }
    }
}

TEST(MaWeights, AnyMaOrderIsAccepted) {
    // The BIP-S stage takes MA orders beyond 99 (a seasonal MA at s = 168 has q* = 168).
    EXPECT_GE(weights(from({0.5}), Eigen::VectorXd::Constant(100, 0.01)).size(), 100);
    const Eigen::VectorXd y = testing::arma_series(400, {}, {0.3}, 0.0, 2);
    const arma_model model(y, 0, 168);
    const estimators::bip_s_functor functor(model);
    Eigen::VectorXd theta = Eigen::VectorXd::Zero(168);
    theta[167] = 0.5;
    const double value = residual_at(functor, arma_params({}, theta, 0.0));
    // sigma_u = sigma / (1 + kappa^2 0.25): the weight at lag 168 counts.
    const double sigma_u = model.sigma / (1.0 + bip_kappa2 * 0.25);
    EXPECT_NEAR(value, bip_m_scale(bip(model, arma_params({}, theta, 0.0), sigma_u)), 1e-14);
}

TEST(BipResiduals, WhiteNoiseModelSubtractsTheMean) {
    const arma_model model(from({1.0, -2.0, 40.5}), 0, 0);
    EXPECT_EQ(bip(model, arma_params({}, {}, 0.5), 1.0), from({0.5, -2.5, 40.0}));
}

TEST(BipResiduals, EqualTheOrdinaryResidualsWhilePastResidualsAreSmall) {
    // A scale far above every residual keeps each |u / sigma| below 2, where psi_opt(x) = x.
    const Eigen::VectorXd y = testing::arma_series(300, {0.5, -0.2}, {0.4, 0.1}, 3.0, 7);
    for (const auto& [p, q] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1},
                               std::pair{2, 1}, std::pair{1, 2}, std::pair{2, 2}}) {
        const arma_model model(y, p, q);
        const arma_params at(from({0.45, -0.15}).head(p), from({0.35, 0.05}).head(q), 2.9);
        const Eigen::VectorXd e = arma_residuals<double>(model, at.phi, at.theta, at.mu);
        ASSERT_LT(e.cwiseAbs().maxCoeff(), 10.0);
        EXPECT_LT(max_abs_difference(bip(model, at, 5.0), e), 1e-12) << p << ", " << q;
        // With a small scale the bounded terms bite and the two recursions part.
        EXPECT_GT(max_abs_difference(bip(model, at, 0.3), e), 0.1) << p << ", " << q;
    }
}

TEST(BipResiduals, HandCases) {
    // AR(1), phi = 0.5, mu = 0, sigma = 1, y = (0, 10, 1): u_1 = 10 - 0.5 (0 - 0) - 0.5 psi(0)
    // = 10; then psi(10) = 0 and the AR term sees y_1 - u_1 = 0: u_2 = 1 (the ordinary residual
    // is 1 - 0.5 * 10 = -4).
    const arma_model ar(from({0.0, 10.0, 1.0}), 1, 0);
    EXPECT_EQ(bip(ar, arma_params(from({0.5}), {}, 0.0), 1.0), from({0.0, 10.0, 1.0}));
    // MA(1), theta = 0.5, mu = 1, sigma = 1, y = (1, 11, 4): u_1 = 10 drops out of the MA term.
    const arma_model ma(from({1.0, 11.0, 4.0}), 0, 1);
    EXPECT_EQ(bip(ma, arma_params({}, from({0.5}), 1.0), 1.0), from({0.0, 10.0, 3.0}));
    // The same with a small past residual: u_1 = 1, u_2 = 3 - 0.5 * 1.
    const arma_model small(from({1.0, 2.0, 4.0}), 0, 1);
    EXPECT_EQ(bip(small, arma_params({}, from({0.5}), 1.0), 1.0), from({0.0, 1.0, 2.5}));
    // sigma = 0: every bounded term vanishes and only the AR part remains,
    // u_t = (y_t - c) - phi (y_{t-1} - u_{t-1}): u_1 = 2 - 0.5 * 1 = 1.5, u_2 = 4 - 0.5 * 0.5.
    const arma_model arma(from({1.0, 2.0, 4.0}), 1, 1);
    EXPECT_EQ(bip(arma, arma_params(from({0.5}), from({0.9}), 0.0), 0.0), from({0.0, 1.5, 3.75}));
    // r >= n: nothing but start-up zeros.
    EXPECT_EQ(bip(arma_model(from({1.0, 2.0}), 2, 0), arma_params(from({0.1, 0.2}), {}, 0.0), 1.0),
              Eigen::VectorXd::Zero(2));
}

TEST(BipResiduals, AHugeOutlierDoesNotReachLaterResidualsThroughItsSize) {
    const Eigen::VectorXd y = testing::arma_series(200, {0.6}, {0.3}, 1.0, 11);
    const arma_model clean(y, 1, 1);
    const arma_params at(from({0.6}), from({0.3}), 1.0);
    const int s = 100;
    auto with_outlier = [&](double size) {
        Eigen::VectorXd z = y;
        z[s] += size;
        return arma_model(z, 1, 1);
    };
    const arma_model big = with_outlier(1e6), huge = with_outlier(1e9);
    const Eigen::VectorXd u_big = bip(big, at, 1.0), u_huge = bip(huge, at, 1.0);
    const Eigen::VectorXd u_clean = bip(clean, at, 1.0);
    // Before the outlier nothing changes; at it the residual carries it.
    EXPECT_EQ(u_big.head(s), u_clean.head(s));
    EXPECT_NEAR(u_big[s], u_clean[s] + 1e6, 1e-6);
    EXPECT_NEAR(u_huge[s], u_clean[s] + 1e9, 1e-3);
    // After it the residuals are the same for both sizes (y_s - u_s is formed from numbers of
    // the outlier's size, hence the rounding allowance) and stay of the size of the innovations.
    const Eigen::Index after = 200 - s - 1;
    EXPECT_LT(max_abs_difference(u_big.tail(after), u_huge.tail(after)), 1e-6);
    EXPECT_LT(u_huge.tail(after).cwiseAbs().maxCoeff(), 6.0);
    // The ordinary recursion carries the outlier on, decaying like theta^k.
    const Eigen::VectorXd e_huge = arma_residuals<double>(huge, at.phi, at.theta, at.mu);
    EXPECT_GT(std::abs(e_huge[s + 10]), 1e9 * std::pow(0.3, 10) * 0.5);
}

TEST(BipSFunctor, WhiteNoiseObjectiveIsTheMScaleAboutMu) {
    const Eigen::VectorXd y = testing::arma_series(150, {}, {}, 4.0, 3, 2.0);
    const arma_model model(y, 0, 0);
    const estimators::bip_s_functor functor(model);
    EXPECT_EQ(residual_at(functor, arma_params({}, {}, 3.5)),
              bip_m_scale((y.array() - 3.5).matrix()));
}

TEST(BipSFunctor, InnovationScale) {
    using estimators::bip_s_functor;
    // p = 0, q = 1: sigma_u = sigma / (1 + kappa^2 theta^2), not square-rooted.
    const double sigma = 2.0, theta = 0.5;
    EXPECT_DOUBLE_EQ(bip_s_functor::innovation_scale<double>(sigma, weights({}, from({theta}))),
                     sigma / (1.0 + 0.8725 * 0.8725 * theta * theta));
    // p = 1, q = 0: the sum of phi^(2j) for j = 1 ... 98.
    const double phi = 0.5;
    const double sum = phi * phi * (1.0 - std::pow(phi, 196)) / (1.0 - phi * phi);
    EXPECT_NEAR(bip_s_functor::innovation_scale<double>(sigma, weights(from({phi}), {})),
                sigma / (1.0 + 0.7612562500000001 * sum), 1e-15);
    EXPECT_EQ(bip_s_functor::innovation_scale<double>(sigma, Eigen::VectorXd::Zero(99)), sigma);
}

TEST(BipSFunctor, ObjectiveIsTheMScaleOfTheBipResidualsAtTheInnovationScale) {
    const Eigen::VectorXd y = testing::arma_series(250, {0.6}, {0.3}, 2.0, 5);
    const arma_model model(y, 1, 1);
    const arma_params at(from({0.5}), from({0.2}), 1.9);
    const double sigma_u =
        model.sigma / (1.0 + bip_kappa2 * weights(at.phi, at.theta).squaredNorm());
    EXPECT_NEAR(residual_at(estimators::bip_s_functor(model), at),
                bip_m_scale(bip(model, at, sigma_u)), 1e-14);
}

TEST(BipSFunctor, ObjectiveIsScaleEquivariant) {
    // For c y + b the model's sigma is c times that of y and the BIP residuals at
    // (phi, theta, c mu + b) are c times those at (phi, theta, mu), whatever psi clips.
    Eigen::VectorXd y = testing::arma_series(300, {0.6, -0.1}, {0.3}, 2.0, 9);
    y[40] += 25.0;
    y[41] -= 12.0;
    y[200] += 9.0;
    const arma_params at(from({0.55, -0.05}), from({0.25}), 2.1);
    const double base = residual_at(estimators::bip_s_functor(arma_model(y, 2, 1)), at);
    for (const auto& [c, b] : {std::pair{1e-4, 0.0}, std::pair{0.3, 7.0}, std::pair{1e5, -3e5}}) {
        const arma_model model((c * y.array() + b).matrix(), 2, 1);
        const arma_params moved(at.phi, at.theta, c * at.mu + b);
        EXPECT_NEAR(residual_at(estimators::bip_s_functor(model), moved) / c, base, 1e-8 * base)
            << c << ", " << b;
    }
}

TEST(BmmCost, ObjectiveIsTheUndividedSumOfRhoOverTheFixedScale) {
    const Eigen::VectorXd y = testing::arma_series(250, {0.6}, {0.3}, 2.0, 5);
    const arma_params at(from({0.5}), from({0.2}), 1.9);
    const double s = 0.8;
    const arma_model model(y, 1, 1);
    const Eigen::VectorXd u = bip(model, at, s);
    double expected = 0.0;
    for (Eigen::Index t = 0; t < u.size(); ++t) {
        expected += rho_opt(u[t] / s);
    }
    EXPECT_NEAR(residual_at(bmm::cost(model, s), at), expected, 1e-12 * expected);
    // p = q = 0: the BIP residuals are y_t - mu.
    const arma_model white(y, 0, 0);
    double white_expected = 0.0;
    for (Eigen::Index t = 0; t < y.size(); ++t) {
        white_expected += rho_opt((y[t] - 2.2) / s);
    }
    EXPECT_NEAR(residual_at(bmm::cost(white, s), arma_params({}, {}, 2.2)), white_expected,
                1e-12 * white_expected);
}

TEST(BmmCost, StandardisedCopyWithTheScaleInItsUnitsGivesTheSameObjective) {
    Eigen::VectorXd y = testing::arma_series(300, {0.6}, {0.3}, 50.0, 5, 4.0);
    y[77] += 60.0;
    const arma_model model(y, 1, 1);
    const standard_units frame(model);
    const arma_params at(from({0.5}), from({0.2}), 49.0);
    const double s = 3.7;
    const double own = residual_at(bmm::cost(model, s), at);
    const double standard =
        residual_at(bmm::cost(frame.standard(), s / frame.scale()), frame.to_standard(at));
    EXPECT_NEAR(standard, own, 1e-10 * own);
}

TEST(BipFunctors, JetDerivativesMatchFiniteDifferences) {
    Eigen::VectorXd y = testing::arma_series(300, {0.6}, {0.3}, 2.0, 13);
    y[60] += 8.0;  // residuals in every segment of psi_opt and rho_opt
    y[150] -= 3.0;
    y[220] += 2.5;
    const std::vector<std::pair<std::pair<int, int>, arma_params>> cases = {
        {{1, 1}, arma_params(from({0.55}), from({0.25}), 1.9)},
        {{2, 1}, arma_params(from({0.5, 0.05}), from({0.3}), 2.1)},
        {{0, 2}, arma_params({}, from({0.6, 0.2}), 2.0)},
        {{3, 0}, arma_params(from({0.6, 0.1, -0.1}), {}, 2.0)},
        {{0, 0}, arma_params({}, {}, 2.05)},
    };
    for (const auto& [orders, at] : cases) {
        const arma_model model(y, orders.first, orders.second);
        SCOPED_TRACE("p = " + std::to_string(model.p) + ", q = " + std::to_string(model.q));
        const estimators::bip_s_functor bip_s(model);
        const bmm::cost bmm_cost(model, 0.9);
        {
            SCOPED_TRACE("bip-s");
            expect_gradient_matches(bip_s, at);
        }
        {
            SCOPED_TRACE("bmm");
            expect_gradient_matches(bmm_cost, at);
        }
    }
}

class BipStages : public ::testing::Test {
  protected:
    static Eigen::VectorXd series() {
        Eigen::VectorXd y = testing::arma_series(300, {0.6}, {0.3}, 5.0, 17);
        for (const int t : {30, 31, 95, 160, 230, 231, 232, 270}) {
            y[t] += 6.0;
        }
        return y;
    }
    const Eigen::VectorXd y = series();
};

TEST_F(BipStages, BipSFitReportsItsObjectiveOnTheModelsSeries) {
    for (const auto& [p, q] :
         {std::pair{1, 1}, std::pair{2, 0}, std::pair{0, 1}, std::pair{0, 0}}) {
        const arma_model model(y, p, q);
        SCOPED_TRACE("p = " + std::to_string(p) + ", q = " + std::to_string(q));
        const arma_fit fit = estimators::bip_s(model);
        testing::expect_own_copy_of(fit, model);
        EXPECT_EQ(fit.result.method, estimation_method::bs);
        EXPECT_TRUE(fit.result.convergence) << fit.result.report;
        ASSERT_EQ(fit.params.phi.size(), p);
        ASSERT_EQ(fit.params.theta.size(), q);
        const estimators::bip_s_functor objective(model);
        EXPECT_NEAR(fit.result.final_cost, residual_at(objective, fit.params),
                    1e-12 * fit.result.final_cost);
        ASSERT_TRUE(fit.initial_params && fit.initial_result);
        EXPECT_EQ(fit.initial_result->method, estimation_method::hannan_rissanen);
        EXPECT_LE(fit.result.final_cost, residual_at(objective, *fit.initial_params));
    }
}

TEST_F(BipStages, BipSEstimatesDoNotDependOnTheUnitsOfTheData) {
    const arma_fit base = estimators::bip_s(arma_model(y, 1, 1));
    for (const auto& [c, b] : {std::pair{1e-3, 0.0}, std::pair{250.0, -40.0}}) {
        const arma_model model((c * y.array() + b).matrix(), 1, 1);
        const arma_fit fit = estimators::bip_s(model);
        EXPECT_NEAR(fit.params.phi[0], base.params.phi[0], 1e-6);
        EXPECT_NEAR(fit.params.theta[0], base.params.theta[0], 1e-6);
        EXPECT_NEAR((fit.params.mu - b) / c, base.params.mu, 1e-6);
        EXPECT_NEAR(fit.result.final_cost / c, base.result.final_cost,
                    1e-6 * base.result.final_cost);
    }
}

TEST_F(BipStages, BmmFitStartsFromTheBipSFitAndReportsItsObjective) {
    const arma_model model(y, 1, 1);
    const arma_fit bs = estimators::bip_s(model);
    for (const double scale : {bs.result.final_cost, 0.7 * bs.result.final_cost}) {
        const arma_fit fit = estimators::bmm(model, bs, scale);
        EXPECT_EQ(fit.result.method, estimation_method::bmm);
        EXPECT_TRUE(fit.result.convergence) << fit.result.report;
        ASSERT_TRUE(fit.initial_params && fit.initial_result);
        expect_same_params(*fit.initial_params, bs.params);
        EXPECT_EQ(fit.initial_result->method, estimation_method::bs);
        EXPECT_EQ(fit.initial_result->final_cost, bs.result.final_cost);
        const bmm::cost objective(model, scale);
        EXPECT_NEAR(fit.result.final_cost, residual_at(objective, fit.params),
                    1e-12 * fit.result.final_cost);
        EXPECT_LE(fit.result.final_cost, residual_at(objective, bs.params));
    }
}

}  // namespace
}  // namespace vornake
