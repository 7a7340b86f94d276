/*
 * Checks the records that an estimation passes around, from the model built of a series to the
 * text printed for a finished fit. A model derives its size, order, median and scale once in its
 * constructor, and a fit keeps a record of that model beside its own parameters and result. The
 * summary tests build such fits by hand, with no estimator run, and stream them into strings.
 * These are compared character by character, so padding and trailing blanks are part of what is
 * fixed here.
 */
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kernels/rho.hpp"
#include "series.hpp"
#include "vornake/records.hpp"
#include "vornake/summary.hpp"

namespace vornake {
namespace {

using testing::from;

// The median of the values is 2, so the centred values are 1, -1 and 0. The scale equation below
// uses these.
TEST(ArmaModel, DerivedMembersOfAShortSeries) {
    const arma_model model(from({3.0, 1.0, 2.0}), 1, 0);
    EXPECT_EQ(model.n, 3);
    EXPECT_EQ(model.r, 1);
    EXPECT_EQ(model.mu, 2.0);
    EXPECT_EQ(model.num_params, 2);
    // sigma solves (rho(-1/s) + rho(0) + rho(1/s)) / 3 = 0.5 for the bisquare rho.
    const Eigen::VectorXd u = from({-1.0, 0.0, 1.0}) / model.sigma;
    EXPECT_NEAR(base::rho_bisquare(u).mean(), 0.5, 1e-5);
    // The bisquare rho is even and zero at 0, so the equation reduces to rho(1/s) = 0.75, which s
    // near 1.06 solves.
    EXPECT_NEAR(model.sigma, 1.06, 0.005);
}

// An even count takes the mean of the two middle values: 1, 2, 3, 4 gives 2.5. r is the larger of
// the two orders, so (2, 3) gives 3. A single value has no spread, and its scale must be exactly
// 0, not NaN.
TEST(ArmaModel, OrdersAndMedian) {
    EXPECT_EQ(arma_model(from({4, 1, 3, 2}), 0, 0).mu, 2.5);
    EXPECT_EQ(arma_model(from({4, 1, 3, 2}), 2, 3).r, 3);
    EXPECT_EQ(arma_model(from({4, 1, 3, 2}), 0, 0).r, 0);
    const arma_model single(from({5.5}), 0, 0);
    EXPECT_EQ(single.mu, 5.5);
    EXPECT_EQ(single.sigma, 0.0);
}

TEST(ArmaModel, EmptySeriesIsRejected) {
    try {
        arma_model(Eigen::VectorXd(), 1, 0);
        // FAIL returns from the test by default and throws nothing, so the handler below cannot
        // swallow it.
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("empty"), std::string::npos);
    }
}

// Recomputing would give r = 4, n = 2 and mu = 9. Code that changes p or y must build a new model
// to get members that match.
TEST(ArmaModel, DerivedMembersAreNotRecomputed) {
    arma_model model(from({1, 2, 3, 4, 5}), 1, 1);
    model.p = 4;
    model.y = from({9, 9});
    EXPECT_EQ(model.r, 1);
    EXPECT_EQ(model.n, 5);
    EXPECT_EQ(model.mu, 3.0);
}

TEST(ArmaModel, NonFiniteValuesPropagate) {
    const double inf = std::numeric_limits<double>::infinity();
    const arma_model model(from({1, inf, inf}), 0, 0);
    EXPECT_EQ(model.mu, inf);
    // The median is infinite, so centring the infinite values gives inf - inf, which is NaN and
    // reaches the scale without an exception.
    EXPECT_TRUE(std::isnan(model.sigma));
}

TEST(ArmaFit, CopiesShareTheModelAndOwnTheRest) {
    const arma_model model(from({1, 2, 3, 4}), 1, 0);
    const arma_fit fit(model, arma_params(from({0.5}), Eigen::VectorXd(), 1.0),
                       {estimation_method::ols, true, 2.0, "report"});
    EXPECT_NE(&fit.model.get(), &model);
    EXPECT_EQ(fit.model->y, model.y);
    {
        // The copy is changed and destroyed before the checks that follow, so they also show that
        // the original's parameters and report live in separate storage.
        arma_fit copy = fit;
        EXPECT_EQ(&copy.model.get(), &fit.model.get());
        copy.params.phi[0] = -1.0;
        copy.result.report.clear();
    }
    EXPECT_EQ(fit.params.phi[0], 0.5);
    EXPECT_EQ(fit.result.report, "report");
    EXPECT_EQ(model.n, 4);
    EXPECT_FALSE(fit.initial_params.has_value());
}

TEST(EstimationMethod, ReportNames) {
    EXPECT_STREQ(report_name(estimation_method::hannan_rissanen), "Hannan-Rissanen");
    EXPECT_STREQ(report_name(estimation_method::ftau), "FTAU");
    // The casts pin the numeric values of the enumerators: reordering them would change the names
    // found here. Values on either side of the range give "unknown".
    EXPECT_STREQ(report_name(static_cast<estimation_method>(5)), "BS");
    EXPECT_STREQ(report_name(static_cast<estimation_method>(7)), "BMM");
    EXPECT_STREQ(report_name(static_cast<estimation_method>(8)), "FMM");
    EXPECT_STREQ(report_name(static_cast<estimation_method>(9)), "unknown");
    EXPECT_STREQ(report_name(static_cast<estimation_method>(-1)), "unknown");
}

// Each call uses a new stream, because printing a result leaves its flags set on the stream.
std::string text(const estimation_result& result) {
    std::ostringstream out;
    out << result;
    return out.str();
}

std::string text(const arma_fit& fit) {
    std::ostringstream out;
    out << fit;
    return out.str();
}

TEST(Summary, FormatNumber) {
    EXPECT_EQ(format_number(0.5), "  0.5000");
    EXPECT_EQ(format_number(-0.5), " -0.5000");
    // The width of 8 is a minimum: this number needs ten characters and is not cut.
    EXPECT_EQ(format_number(10000.0), "10000.0000");
    EXPECT_EQ(format_number(0.0), "  0.0000");
    EXPECT_EQ(format_number(std::numeric_limits<double>::quiet_NaN()), "     nan");
    EXPECT_EQ(format_number(-std::numeric_limits<double>::infinity()), "    -inf");
    // The caller's stream state does not leak in.
    std::ostringstream caller;
    // If these settings leaked in, the number would come out in scientific form with one decimal.
    caller << std::scientific << std::setprecision(1) << std::left << std::setfill('*');
    caller << format_number(1.23456);
    EXPECT_EQ(caller.str(), "  1.2346");
}

TEST(Summary, ResultLines) {
    EXPECT_EQ(text(estimation_result{estimation_method::s, true, 1.625, "not printed"}),
              "estimation method   S                  \n"
              "convergence         TRUE               \n"
              "final cost          1.6250            \n");
    EXPECT_EQ(text(estimation_result{estimation_method::mm, false, 0.0, ""}),
              "estimation method   MM                 \n"
              "convergence         FALSE              \n"
              "final cost          0.0000            \n");
    // A method value without a name still prints, and a cost of 14 characters still fits its
    // padded column.
    EXPECT_EQ(text(estimation_result{static_cast<estimation_method>(42), false, -12345678.5, ""}),
              "estimation method   unknown            \n"
              "convergence         FALSE              \n"
              "final cost          -12345678.5000    \n");
}

// Numbers the caller writes to the same stream afterwards are also fixed and left-aligned until it
// resets the flags.
TEST(Summary, ResultLeavesStreamLeftAndFixed) {
    std::ostringstream out;
    out << estimation_result{};
    EXPECT_TRUE(out.flags() & std::ios_base::left);
    EXPECT_TRUE(out.flags() & std::ios_base::fixed);
}

// Of the starting fit only the parameters are printed, not its method or outcome. An empty theta
// keeps its padded label with no number after it.
TEST(Summary, WorkedExample) {
    const arma_model model(from({1, 2, 3}), 1, 0);
    const arma_fit fit(model, arma_params(from({0.6}), Eigen::VectorXd(), 0.9),
                       {estimation_method::s, true, 1.625, "solver report"},
                       arma_params(from({0.5}), Eigen::VectorXd(), 0.1),
                       estimation_result{estimation_method::hannan_rissanen, true, 0.0, ""});
    EXPECT_EQ(text(fit),
              "ARMA estimation summary\n"
              "\n"
              "Initial values\n"
              "\n"
              "phi       0.5000 \n"
              "theta   \n"
              "mu        0.1000\n"
              "\n"
              "estimation method   S                  \n"
              "convergence         TRUE               \n"
              "final cost          1.6250            \n"
              "\n"
              "Estimated parameters\n"
              "\n"
              "phi       0.6000 \n"
              "theta   \n"
              "mu        0.9000\n");
}

// Without starting parameters the whole "Initial values" section is dropped. The blank after each
// coefficient keeps a number wider than its column apart from its neighbours.
TEST(Summary, FitWithoutInitialValuesAndWideNumbers) {
    const arma_model model(from({1, 2, 3}), 2, 1);
    const arma_fit fit(model, arma_params(from({-0.5, 10000.0}), from({0.25}), -3.0),
                       {estimation_method::ols, false, 3.0, ""});
    EXPECT_EQ(text(fit),
              "ARMA estimation summary\n"
              "\n"
              "estimation method   OLS                \n"
              "convergence         FALSE              \n"
              "final cost          3.0000            \n"
              "\n"
              "Estimated parameters\n"
              "\n"
              "phi      -0.5000 10000.0000 \n"
              "theta     0.2500 \n"
              "mu       -3.0000\n");
}

}  // namespace
}  // namespace vornake
