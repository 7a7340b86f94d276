// The parameter layer of ARIMA models: the expansion of the multiplicative polynomials (values
// and dual-number derivatives), differencing, the checks of the orders, and the layered cost.
#include <cmath>
#include <stdexcept>
#include <tuple>

#include <gtest/gtest.h>

#include "estimators/layer.hpp"
#include "estimators/ols.hpp"
#include "kernels/roots.hpp"
#include "kernels/stationary.hpp"
#include "series.hpp"
#include "vornake/arima.hpp"

namespace vornake {
namespace {

using testing::from;

// The coefficients of a(z) b(z) by the schoolbook product, a and b given from degree 0.
Eigen::VectorXd polynomial_product(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    // A product of degrees m and n has m + n + 1 coefficients, so both inputs must hold at least
    // their constant term. An empty coefficient block still meets this, because polynomial() turns
    // it into the single coefficient 1.
    Eigen::VectorXd out = Eigen::VectorXd::Zero(a.size() + b.size() - 1);
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        for (Eigen::Index j = 0; j < b.size(); ++j) {
            // Accumulates rather than assigns, since several pairs (i, j) can land on one power.
            // With phi = (0.2, 0.1, -0.1), Phi = (0.3, -0.2) and s = 2, the z^3 coefficient is 0.1
            // * 1 + (-0.2)(-0.3) = 0.16, so the expanded lag 3 is -0.16.
            out[i + j] += a[i] * b[j];
        }
    }
    return out;
}

// 1 + sign (c_1 z + ... ) as a polynomial, and the same in z^s.
Eigen::VectorXd polynomial(const Eigen::VectorXd& c, double sign, int s = 1) {
    // With no coefficients the size is 1 whatever s is, so a period of 0 is fine for a model
    // without seasonal terms.
    Eigen::VectorXd out = Eigen::VectorXd::Zero(c.size() * s + 1);
    out[0] = 1.0;
    for (Eigen::Index k = 0; k < c.size(); ++k) {
        // c[k] belongs to lag k + 1, hence to the power (k + 1) s: with s = 4, c[0] goes to z^4
        // and c[1] to z^8. The powers between stay zero.
        out[(k + 1) * s] = sign * c[k];
    }
    return out;
}

// Arguments follow the usual (p, d, q)(P, D, Q)_s order. Nothing is validated here, which lets the
// tests of check_structure build invalid orders with it.
arima_structure spec_of(int p, int d, int q, int P, int D, int Q, int s,
                        arima_trend trend = arima_trend::constant) {
    arima_structure structure;
    structure.p = p;
    structure.d = d;
    structure.q = q;
    structure.seasonal_p = P;
    structure.seasonal_d = D;
    structure.seasonal_q = Q;
    structure.period = s;
    structure.trend = trend;
    return structure;
}

// The lengths of the blocks in params must agree with the orders in structure, because the tests
// index the expansion by the sizes derived from both.
struct expansion_case {
    arima_structure structure;
    arima_params params;
};

// Carries no state of its own: both TEST_P bodies below run once for each case of the
// instantiation.
class expansion : public ::testing::TestWithParam<expansion_case> {};

// The AR polynomial is 1 - phi_1 z - ..., so its expanded coefficients come back with the sign
// flipped, while the MA ones keep theirs. For phi = (0.5, -0.2), Phi = 0.3 and s = 4 the product
// is 1 - 0.5z + 0.2z^2 - 0.3z^4 + 0.15z^5 - 0.06z^6, giving phi* = (0.5, -0.2, 0, 0.3, -0.15,
// 0.06).
TEST_P(expansion, equals_the_polynomial_product) {
    const auto& [structure, params] = GetParam();
    const arma_params full = expand(structure, params);
    const Eigen::VectorXd ar = polynomial_product(
        polynomial(params.phi, -1.0), polynomial(params.seasonal_phi, -1.0, structure.period));
    const Eigen::VectorXd ma = polynomial_product(
        polynomial(params.theta, 1.0), polynomial(params.seasonal_theta, 1.0, structure.period));
    // Fatal on purpose: the loops below use these sizes to index ar and ma, where a wrong one
    // could read past the end.
    ASSERT_EQ(full.phi.size(), structure.expanded_p());
    ASSERT_EQ(full.theta.size(), structure.expanded_q());
    for (Eigen::Index k = 0; k < full.phi.size(); ++k) {
        EXPECT_NEAR(full.phi[k], -ar[k + 1], 1e-15) << "phi* lag " << k + 1;
    }
    for (Eigen::Index k = 0; k < full.theta.size(); ++k) {
        EXPECT_NEAR(full.theta[k], ma[k + 1], 1e-15) << "theta* lag " << k + 1;
    }
}

// The derivative of every expanded coefficient with respect to each free parameter, in dual
// numbers (one slot per free coefficient, four at a time), against central differences.
TEST_P(expansion, jets_match_central_differences) {
    const auto& [structure, params] = GetParam();
    const parameter_layout layout(structure);
    std::vector<Eigen::VectorXd> blocks = to_blocks(params);
    std::vector<std::pair<int, Eigen::Index>> free;  // (block, index)
    // Only the four AR and MA blocks are differentiated. The fifth, the trend, stays constant.
    for (int b = 0; b < 4; ++b) {
        for (Eigen::Index i = 0; i < blocks[b].size(); ++i) {
            free.emplace_back(b, i);
        }
    }
    // Each pass differentiates up to four coefficients. The case with 2 + 1 + 1 + 2 = 6 of them
    // takes two passes, of four and of two.
    for (std::size_t first = 0; first < free.size(); first += 4) {
        std::vector<vec<jet>> seeded(5);
        for (int b = 0; b < 5; ++b) {
            // The cast leaves all derivative slots at zero. Rebuilding the blocks in each pass
            // keeps the seeds of the previous group from leaking into this one.
            seeded[b] = blocks[b].cast<jet>();
        }
        for (std::size_t k = first; k < std::min(free.size(), first + 4); ++k) {
            // Slots are counted from the start of the group: coefficient 5 of the group starting
            // at 4 uses slot 1. The checks below read the same slot back.
            seeded[free[k].first][free[k].second].v[k - first] = 1.0;
        }
        const jet* pointers[5] = {seeded[0].data(), seeded[1].data(), seeded[2].data(),
                                  seeded[3].data(), seeded[4].data()};
        const auto [phi, theta, mu] = layout.expand<jet>(pointers);
        for (std::size_t k = first; k < std::min(free.size(), first + 4); ++k) {
            // An expanded coefficient is linear in any single free one (a term such as -phi_i
            // Phi_j), so the central difference has no truncation error and only rounding, far
            // below the tolerance, remains.
            const double h = 1e-6;
            std::vector<Eigen::VectorXd> plus = blocks, minus = blocks;
            plus[free[k].first][free[k].second] += h;
            minus[free[k].first][free[k].second] -= h;
            const arma_params up = expand(structure, from_blocks(plus));
            const arma_params down = expand(structure, from_blocks(minus));
            for (Eigen::Index i = 0; i < phi.size(); ++i) {
                EXPECT_NEAR(phi[i].v[k - first], (up.phi[i] - down.phi[i]) / (2 * h), 1e-8);
            }
            for (Eigen::Index i = 0; i < theta.size(); ++i) {
                EXPECT_NEAR(theta[i].v[k - first], (up.theta[i] - down.theta[i]) / (2 * h),
                            1e-8);
            }
            // The level does not depend on the AR and MA coefficients, so its derivative must be
            // exactly zero.
            EXPECT_EQ(mu.v[k - first], 0.0);
        }
    }
}

arima_params params_of(Eigen::VectorXd phi, Eigen::VectorXd Phi, Eigen::VectorXd theta,
                       Eigen::VectorXd Theta, Eigen::VectorXd trend) {
    // The braces fill the members in declaration order and the blocks share one type, so a
    // reordering of arima_params would still compile and mix them up here.
    return arima_params{std::move(phi),   std::move(Phi),   std::move(theta),
                        std::move(Theta), std::move(trend), Eigen::VectorXd()};
}

using testing::none;

INSTANTIATE_TEST_SUITE_P(
    arima, expansion,
    ::testing::Values(
        // the airline model
        expansion_case{spec_of(0, 1, 1, 0, 1, 1, 12, arima_trend::none),
                       params_of(none, none, from({-0.4}), from({-0.6}), none)},
        expansion_case{spec_of(2, 0, 1, 1, 0, 2, 4),
                       params_of(from({0.5, -0.2}), from({0.3}), from({0.4}),
                                 from({-0.3, 0.2}), from({1.5}))},
        // seasonal lags that overlap the non-seasonal ones (s <= p)
        expansion_case{spec_of(3, 0, 2, 2, 0, 1, 2),
                       params_of(from({0.2, 0.1, -0.1}), from({0.3, -0.2}), from({0.1, 0.2}),
                                 from({0.5}), from({0.0}))},
        expansion_case{spec_of(1, 0, 0, 0, 0, 0, 0), params_of(from({0.7}), none, none, none,
                                                               from({2.0}))}),
    // Named by the orders (the default name would print the case's bytes, pointers included).
    [](const ::testing::TestParamInfo<expansion_case>& info) {
        // GoogleTest needs unique names made of letters, digits and underscores. The trend is not
        // part of the name, so two cases with equal orders and different trends would clash, and a
        // negative order would put a minus sign in it.
        const arima_structure& s = info.param.structure;
        return "p" + std::to_string(s.p) + "d" + std::to_string(s.d) + "q" + std::to_string(s.q) +
               "_P" + std::to_string(s.seasonal_p) + "D" + std::to_string(s.seasonal_d) + "Q" +
               std::to_string(s.seasonal_q) + "_s" + std::to_string(s.period);
    });

// In stationary coordinates each AR block holds z, the polynomial having the partial
// autocorrelations c tanh(z): the expansion is that of those coefficients, stationary however
// large z is, and its dual numbers match central differences in z.
TEST(Expansion, StationaryCoordinatesGiveTheCoefficientsOfTheirPartialAutocorrelations) {
    const arima_structure structure = spec_of(2, 0, 1, 1, 0, 0, 4);
    const parameter_layout layout = parameter_layout(structure).in_stationary_coordinates();
    ASSERT_TRUE(layout.stationary_coordinates());
    const Eigen::VectorXd z = from({0.8, -30.0});
    const Eigen::VectorXd seasonal_z = from({25.0});
    const Eigen::VectorXd theta = from({0.4});
    const Eigen::VectorXd trend = from({1.5});
    // Runs the layout on the two AR blocks alone, with theta and trend fixed. The null entries
    // stand for blocks that are empty in this structure.
    const auto expanded = [&](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
        const double* blocks[6] = {a.data(), b.data(), theta.data(), nullptr, trend.data(),
                                   nullptr};
        return layout.expand<double>(blocks);
    };
    const auto [phi, th, mu] = expanded(z, seasonal_z);
    const Eigen::VectorXd kappa = partial_bound * z.array().tanh();
    const Eigen::VectorXd seasonal_kappa = partial_bound * seasonal_z.array().tanh();
    // The reference takes the other route: coefficients are computed from the partial
    // autocorrelations first, then expanded with the ordinary coordinates.
    const arma_params direct =
        expand(structure, params_of(ar_from_partials<double>(kappa),
                                    ar_from_partials<double>(seasonal_kappa), theta, none, trend));
    ASSERT_EQ(phi.size(), direct.phi.size());
    for (Eigen::Index k = 0; k < phi.size(); ++k) {
        EXPECT_NEAR(phi[k], direct.phi[k], 1e-15) << "lag " << k + 1;
    }
    EXPECT_EQ(mu, 1.5);
    // tanh(-30) and tanh(25) round to -1 and 1: the bound keeps the part stationary.
    EXPECT_LT(largest_ar_root(phi), 1.0);

    // Moderate values here, because at z = -30 tanh is flat in double precision: both the
    // derivative and the difference quotient would be practically zero and the comparison would
    // show nothing.
    const Eigen::VectorXd at = from({0.8, -0.3});
    vec<jet> seeded = at.cast<jet>();
    seeded[0].v[0] = 1.0;
    seeded[1].v[1] = 1.0;
    const vec<jet> seasonal = from({0.2}).cast<jet>();
    const vec<jet> theta_jets = theta.cast<jet>();
    const vec<jet> trend_jets = trend.cast<jet>();
    const jet* blocks[6] = {seeded.data(), seasonal.data(), theta_jets.data(), nullptr,
                            trend_jets.data(), nullptr};
    const auto [phi_jets, theta_out, mu_jet] = layout.expand<jet>(blocks);
    // Unlike the plain expansion, this one is nonlinear in z, but the truncation error is of order
    // h^2 = 1e-12, well under the 1e-8 allowed.
    const double h = 1e-6;
    for (int k = 0; k < 2; ++k) {
        Eigen::VectorXd up = at;
        Eigen::VectorXd down = at;
        up[k] += h;
        down[k] -= h;
        // The seasonal coordinate must be the 0.2 used for the jets, or the two derivatives would
        // be taken at different points.
        const Eigen::VectorXd high = std::get<0>(expanded(up, from({0.2})));
        const Eigen::VectorXd low = std::get<0>(expanded(down, from({0.2})));
        for (Eigen::Index i = 0; i < phi_jets.size(); ++i) {
            EXPECT_NEAR(phi_jets[i].v[k], (high[i] - low[i]) / (2 * h), 1e-8) << k << " " << i;
        }
    }
}

TEST(differencing, polynomial_and_series) {
    // (1 - z)(1 - z^4) = 1 - z - z^4 + z^5
    const Eigen::VectorXd delta = differencing_polynomial(spec_of(0, 1, 0, 0, 1, 0, 4));
    // The leading 1 is left out, so entry k belongs to lag k + 1: -1 at lags 1 and 4, +1 at lag 5.
    // Small integers are exact in doubles, which allows strict equality.
    const Eigen::VectorXd expected = from({-1.0, 0.0, 0.0, -1.0, 1.0});
    EXPECT_EQ(delta, expected);
    // (1 - z)^2 = 1 - 2z + z^2
    EXPECT_EQ(differencing_polynomial(spec_of(0, 2, 0, 0, 0, 0, 0)), from({-2.0, 1.0}));

    const Eigen::VectorXd y = from({1, 4, 9, 16, 25, 36, 49, 64});
    const arima_structure structure = spec_of(0, 1, 0, 0, 1, 0, 3);
    const Eigen::VectorXd coefficients = differencing_polynomial(structure);
    const Eigen::VectorXd w = difference(y, structure);
    ASSERT_EQ(coefficients.size(), 4);
    // Differencing drops the first d + s D = 1 + 3 values, which have no complete set of lags.
    ASSERT_EQ(w.size(), y.size() - 4);
    for (Eigen::Index i = 0; i < w.size(); ++i) {
        // w[0] belongs to y[4]. With (1 - z)(1 - z^3) = 1 - z - z^3 + z^4 it is 25 - 16 - 4 + 1 =
        // 6.
        const Eigen::Index t = i + 4;
        double value = y[t];
        for (Eigen::Index k = 1; k <= coefficients.size(); ++k) {
            value += coefficients[k - 1] * y[t - k];
        }
        EXPECT_DOUBLE_EQ(w[i], value);
        // y_t = (t + 1)^2: (1 - B^3) y_t = 6t - 3, and (1 - B) of that is 6
        EXPECT_DOUBLE_EQ(w[i], 6.0);
    }
}

TEST(arima_spec_check, names_the_argument) {
    struct bad {
        arima_structure structure;
        const char* mentions;
    };
    // The period cases show that a seasonal term needs more than s = 0 and a seasonal difference
    // more than s = 1. The linear trend is refused with no difference and with two in total, and
    // accepted below with exactly one.
    const bad cases[] = {
        {spec_of(-1, 0, 0, 0, 0, 0, 0), "p must be"},
        {spec_of(0, -1, 0, 0, 0, 0, 0), "d must be"},
        {spec_of(0, 0, 0, 1, 0, 0, 0), "seasonal period s"},
        {spec_of(0, 0, 0, 0, 1, 0, 1), "seasonal period s"},
        {spec_of(0, 0, 0, 0, -1, 0, 12), "seasonal D"},
        {spec_of(1, 0, 0, 0, 0, 0, 0, arima_trend::linear), "trend 't'"},
        {spec_of(1, 1, 0, 0, 1, 0, 4, arima_trend::linear), "trend 't'"},
    };
    for (const bad& c : cases) {
        try {
            check_structure(c.structure);
            // Reached only if nothing was thrown. It records the failure without leaving the test,
            // so the remaining cases still run.
            ADD_FAILURE() << "no error, expected one mentioning " << c.mentions;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos)
                << error.what();
        }
    }
    EXPECT_NO_THROW(check_structure(spec_of(1, 1, 1, 0, 1, 1, 12, arima_trend::none)));
    EXPECT_NO_THROW(check_structure(spec_of(1, 0, 1, 0, 1, 0, 7, arima_trend::linear)));
}

// The airline model needs the 13 values that start its recursions and one more than its two
// coefficients after differencing: 16 differences, 29 values. The starting regressions take
// fewer lags on a short series rather than refusing it.
TEST(arima_model, refuses_a_series_too_short_after_differencing) {
    const arima_structure airline = spec_of(0, 1, 1, 0, 1, 1, 12, arima_trend::none);
    try {
        // The refusal must come from the constructor, before any fit. Differencing takes 1 + 12 =
        // 13 values, so 28 leave 15 differences, one short of the 16 needed.
        const arima_model model(testing::arma_series(28, {0.5}, {}, 0.0, 3), airline);
        FAIL() << "no error for a model of " << model.n() << " values";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("too short"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("a series of at least 29"), std::string::npos)
            << error.what();
    }
    const arima_model shortest(testing::arma_series(29, {0.5}, {}, 0.0, 3), airline);
    for (const char* method : {"ols", "mle", "s", "bip_mm"}) {
        const arima_fit fit = fit_arima(shortest, method);
        // Only finiteness is asked for: 16 differences say too little to hold the estimates to
        // particular values.
        EXPECT_TRUE(fit.params.theta.allFinite() && fit.params.seasonal_theta.allFinite())
            << method;
    }
}

// The layered cost is the inner cost at the expanded parameters, in doubles and in jets.
TEST(layered_cost, is_the_inner_cost_of_the_expansion) {
    const arima_structure structure = spec_of(1, 0, 1, 1, 0, 0, 4);
    const arima_model model(testing::arma_series(120, {0.5}, {0.3}, 1.0, 5), structure);
    const parameter_layout layout(structure);
    const ols::cost inner(*model.expanded);
    const layered_cost<ols::cost> wrapped(inner, layout);
    const arima_params params = params_of(from({0.4}), from({0.2}), from({0.3}), none,
                                          from({0.9}));
    const arma_params full = expand(structure, params);
    // The inner cost takes three blocks, the level being a block of one value. Here the expanded
    // phi has five entries, (0.4, 0, 0, 0.2, -0.08), from two AR parameters.
    const double* inner_blocks[3] = {full.phi.data(), full.theta.data(), &full.mu};
    double expected = 0.0;
    inner(inner_blocks, &expected);
    // present blocks only: phi, Phi, theta, trend (Theta is empty)
    const double* blocks[4] = {params.phi.data(), params.seasonal_phi.data(),
                               params.theta.data(), params.trend.data()};
    double value = 0.0;
    // Fatal, since the value is meaningful only if the evaluation reports success.
    ASSERT_TRUE(wrapped(blocks, &value));
    EXPECT_DOUBLE_EQ(value, expected);
}

}  // namespace
}  // namespace vornake
