// The starts of the robust estimators: the robust Hannan-Rissanen regressions, the choice
// between the robust and the classical start, and the second look at a solution at the edge of
// stationarity.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "estimators/s.hpp"
#include "estimators/starts.hpp"
#include "kernels/roots.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

using estimators::robust_hannan_rissanen;
using testing::arma_series;

// The series is taken by value, so the caller's clean copy survives for comparison. The indices
// are fixed, so the series needs at least 141 values. The error is multiplicative and grows with
// the level: near 50, a factor of 10 adds about 450.
Eigen::VectorXd with_gross_errors(Eigen::VectorXd y, double factor) {
    for (Eigen::Index t : {30, 90, 140}) {
        y[t] *= factor;
    }
    return y;
}

TEST(RobustStart, IgnoresGrossErrorsThatMoveTheClassicalStart) {
    const Eigen::VectorXd clean = arma_series(200, {0.7}, {0.3}, 50.0, 8);
    const arma_model clean_model(clean, 1, 1);
    const arma_model dirty_model(with_gross_errors(clean, 10.0), 1, 1);
    const arma_fit on_clean = robust_hannan_rissanen(standard_units(clean_model));
    const arma_fit on_dirty = robust_hannan_rissanen(standard_units(dirty_model));
    const arma_fit classical = estimators::hannan_rissanen(dirty_model);
    // The robust start carries the same method value as the classical one; only the report text
    // tells them apart.
    EXPECT_EQ(on_dirty.result.method, estimation_method::hannan_rissanen);
    EXPECT_EQ(on_dirty.result.report, "robust start");
    EXPECT_NEAR(on_dirty.params.phi[0], on_clean.params.phi[0], 0.1);
    EXPECT_NEAR(on_dirty.params.theta[0], on_clean.params.theta[0], 0.15);
    // Agreement between the two fits alone would also hold if both were wrong in the same way, so
    // the clean fit is tied to the true 0.7.
    EXPECT_NEAR(on_clean.params.phi[0], 0.7, 0.15);
    EXPECT_NEAR(on_dirty.params.mu, dirty_model.mu, 1e-9 * std::abs(dirty_model.mu));  // median
    // The classical start's mean moved by 3 x 450 / 200, several innovation sds.
    EXPECT_GT(std::abs(classical.params.mu - 50.0), 5.0);
}

// Under y -> 10000 y + 7 the AR coefficients must stay put and the mean must follow the same map.
// The outliers are kept in, so their treatment has to be free of units as well.
TEST(RobustStart, IsEquivariantInTheUnitsOfTheSeries) {
    const Eigen::VectorXd y = with_gross_errors(arma_series(150, {0.5, 0.2}, {}, 3.0, 4), 8.0);
    const arma_fit base = robust_hannan_rissanen(standard_units(arma_model(y, 2, 0)));
    const Eigen::VectorXd scaled = (y.array() * 1e4 + 7.0).matrix();
    const arma_fit other = robust_hannan_rissanen(standard_units(arma_model(scaled, 2, 0)));
    EXPECT_NEAR(other.params.phi[0], base.params.phi[0], 1e-8);
    EXPECT_NEAR(other.params.phi[1], base.params.phi[1], 1e-8);
    EXPECT_NEAR(other.params.mu, base.params.mu * 1e4 + 7.0, 1e-6);
}

TEST(RobustStart, OfAConstantSeriesIsLeftToTheFiniteStart) {
    const arma_model model(Eigen::VectorXd::Constant(40, 2.5), 1, 1);
    const arma_fit start = robust_hannan_rissanen(standard_units(model));
    // Exact equality: the location of a constant series must come back without rounding.
    EXPECT_EQ(start.params.mu, 2.5);
    // Whatever the regressions give, the solver starts from finite values.
    const arma_params solved = finite_start(start.params, 2.5);
    EXPECT_TRUE(solved.phi.allFinite() && solved.theta.allFinite());
}

TEST(RobustStart, TheChosenStartHasTheLowerObjective) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        const arma_model model(arma_series(200, {0.6}, {0.3}, 3.0, seed), 1, 1);
        const standard_units frame(model);
        const objective_function objective = functor_objective(s::cost(model));
        const arma_fit chosen = estimators::robust_or_classical_start(frame, objective);
        // Both candidates and the chosen fit go through the same repair and the same move into the
        // region, so their objective values are comparable.
        const auto value = [&](const arma_fit& f) {
            return objective(inside_region(finite_start(f.params, frame.location())));
        };
        const double robust = value(robust_hannan_rissanen(frame));
        const double classical = value(estimators::hannan_rissanen(model));
        // Exact comparison works because the chosen start should be one of the two candidates,
        // evaluated along the same path.
        EXPECT_EQ(value(chosen), std::fmin(robust, classical)) << seed;
        // Written as a negated less-than so that a tie, or a classical value that is NaN, goes to
        // the robust start.
        EXPECT_EQ(chosen.result.report == "robust start", !(classical < robust)) << seed;
    }
}

TEST(LargestRoot, IsTheModulusOfTheLargestCharacteristicRoot) {
    EXPECT_DOUBLE_EQ(largest_ar_root(testing::from({0.5})), 0.5);
    EXPECT_DOUBLE_EQ(largest_ma_root(testing::from({-0.8})), 0.8);
    // 1 - 1.2 z + 0.32 z^2 = (1 - 0.8 z)(1 - 0.4 z).
    EXPECT_NEAR(largest_ar_root(testing::from({1.2, -0.32})), 0.8, 1e-12);
    // Complex pair of modulus sqrt(0.9).
    EXPECT_NEAR(largest_ar_root(testing::from({0.0, -0.9})), std::sqrt(0.9), 1e-12);
    // Order zero has no roots, and its modulus is defined as 0.
    EXPECT_EQ(largest_ar_root(Eigen::VectorXd(0)), 0.0);
    EXPECT_EQ(largest_ar_root(testing::from({0.0, 0.0})), 0.0);
    // NaN must come through rather than pass for a small root.
    EXPECT_TRUE(std::isnan(largest_ar_root(testing::from({std::nan("")}))));
}

}  // namespace
}  // namespace vornake
