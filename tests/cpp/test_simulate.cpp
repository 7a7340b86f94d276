#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "series.hpp"
#include "vornake/simulate.hpp"

namespace vornake {
namespace {

using testing::from;

using testing::none;

// Reference draws from the standard library: libstdc++'s std::normal_distribution<double> is
// the polar method with one cached value on uniforms from std::generate_canonical, which for a
// 64-bit engine is double(w) * 2^-64 with 1.0 replaced by the largest double below 1.
std::vector<double> library_normals(std::uint64_t engine_seed, int count) {
    std::mt19937_64 engine(engine_seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> out(static_cast<std::size_t>(count));
    for (double& v : out) {
        v = normal(engine);
    }
    return out;
}

#if defined(__GLIBCXX__)
constexpr bool have_reference = true;
#else
constexpr bool have_reference = false;
#endif

TEST(NormalErrors, MatchTheStandardLibraryForSignExtendedSeeds) {
    if (!have_reference) {
        GTEST_SKIP() << "the reference draws need libstdc++";
    }
    struct seed_case {
        std::int32_t seed;
        std::uint64_t engine_seed;
    };
    const std::vector<seed_case> cases = {
        {1, 1u},
        {42, 42u},
        {-1, 0xFFFFFFFFFFFFFFFFu},
        {-2, 0xFFFFFFFFFFFFFFFEu},
        {std::numeric_limits<std::int32_t>::max(), 0x7FFFFFFFu},
        {std::numeric_limits<std::int32_t>::min(), 0xFFFFFFFF80000000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        // An odd count ends on a draw that leaves a value in the cache.
        const Eigen::VectorXd draws = normal_errors(1001, c.seed);
        const std::vector<double> expected = library_normals(c.engine_seed, 1001);
        ASSERT_EQ(draws.size(), 1001);
        for (int i = 0; i < 1001; ++i) {
            ASSERT_EQ(draws[i], expected[static_cast<std::size_t>(i)]) << "draw " << i;
        }
    }
}

TEST(NormalErrors, CountsAndSeeds) {
    EXPECT_EQ(normal_errors(0, 5).size(), 0);
    // A shorter request is a prefix of a longer one: every call starts a fresh generator.
    const Eigen::VectorXd a = normal_errors(7, 5);
    const Eigen::VectorXd b = normal_errors(20, 5);
    EXPECT_EQ(a, b.head(7));
    EXPECT_NE(normal_errors(20, 6), b);
    EXPECT_THROW(normal_errors(-1, 5), std::invalid_argument);
}

TEST(NormalErrors, SeedZeroDrawsAFreshSeedForEveryCall) {
    // Calls in a tight loop fall within one second and often within one clock tick; each must
    // still have its own draws.
    std::set<std::vector<double>> seen;
    std::vector<double> pooled;
    for (int call = 0; call < 1000; ++call) {
        const Eigen::VectorXd draws = normal_errors(4, 0);
        seen.emplace(draws.data(), draws.data() + draws.size());
        pooled.insert(pooled.end(), draws.data(), draws.data() + draws.size());
    }
    EXPECT_EQ(seen.size(), 1000u);
    // The draws are still standard normal: mean and variance of 4000 values, each within about
    // four standard errors (0.016 and 0.022).
    double mean = 0.0;
    for (const double v : pooled) {
        mean += v;
    }
    mean /= static_cast<double>(pooled.size());
    double variance = 0.0;
    for (const double v : pooled) {
        variance += (v - mean) * (v - mean);
    }
    variance /= static_cast<double>(pooled.size());
    EXPECT_NEAR(mean, 0.0, 0.07);
    EXPECT_NEAR(variance, 1.0, 0.1);
}

TEST(NormalErrors, SeedZeroCallsFromSeveralThreadsDiffer) {
    constexpr int threads = 4;
    constexpr int calls = 250;
    std::vector<std::vector<double>> first(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&first, i] {
            for (int call = 0; call < calls; ++call) {
                first[static_cast<std::size_t>(i)].push_back(normal_errors(1, 0)[0]);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::set<double> seen;
    for (const auto& values : first) {
        seen.insert(values.begin(), values.end());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * calls));
}

TEST(UnitUniform, ScalesSixtyFourBitsAndStaysBelowOne) {
    const double below_one = std::nextafter(1.0, 0.0);
    EXPECT_EQ(unit_uniform(0), 0.0);
    EXPECT_EQ(unit_uniform(std::uint64_t{1} << 63), 0.5);
    EXPECT_EQ(unit_uniform(std::uint64_t{3} << 62), 0.75);
    EXPECT_EQ(unit_uniform(1), 0x1p-64);
    // The largest outputs round to 2^64; the result is clamped below 1.
    EXPECT_EQ(unit_uniform(std::numeric_limits<std::uint64_t>::max()), below_one);
    EXPECT_EQ(unit_uniform(std::numeric_limits<std::uint64_t>::max() - 1000), below_one);
}

// An engine that replays a fixed list of outputs, to drive the polar method into its corner
// cases.
struct scripted_engine {
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    std::vector<result_type> words;
    std::size_t next = 0;
    result_type operator()() { return words.at(next++); }
};

TEST(PolarNormal, KnownPairAndCache) {
    // u = 0.25, 0.75: x = -0.5, y = 0.5, s^2 = 0.5, f = sqrt(-2 ln 0.5 / 0.5) = 2 sqrt(ln 2).
    scripted_engine engine{{std::uint64_t{1} << 62, std::uint64_t{3} << 62}};
    polar_normal<scripted_engine> normal;
    const double expected = std::sqrt(std::log(2.0));
    EXPECT_NEAR(normal(engine), expected, 1e-15);
    EXPECT_NEAR(normal(engine), -expected, 1e-15);  // from the cache, no engine output used
    EXPECT_EQ(engine.next, 2u);
}

TEST(PolarNormal, CornerCasesMatchTheStandardLibrary) {
    if (!have_reference) {
        GTEST_SKIP() << "the reference draws need libstdc++";
    }
    const std::uint64_t half = std::uint64_t{1} << 63;
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::vector<std::uint64_t>> scripts = {
        // x = y = 0: s^2 = 0 is rejected.
        {half, half, std::uint64_t{1} << 62, half + 12345},
        // x = y = -1: s^2 = 2 is rejected.
        {0, 0, half + (std::uint64_t{1} << 61), std::uint64_t{5} << 60},
        // u rounds to 1 and is replaced by the largest double below 1.
        {top, half, half, top},
        // x close to 1, y = 0.5: s^2 > 1 is rejected; then x = -0.5, y = -0.25.
        {top, std::uint64_t{3} << 62, std::uint64_t{1} << 62, std::uint64_t{3} << 61},
    };
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(i);
        scripted_engine ours{scripts[i]};
        scripted_engine theirs{scripts[i]};
        polar_normal<scripted_engine> normal;
        std::normal_distribution<double> reference(0.0, 1.0);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(normal(ours), reference(theirs));
        }
        EXPECT_EQ(ours.next, theirs.next);
    }
}

TEST(Simulate, DefaultCallReturnsTheLastHundredOfTwoHundredDraws) {
    for (const std::int32_t seed : {3, -77}) {
        SCOPED_TRACE(seed);
        const Eigen::VectorXd x = simulate(none, none, 0.0, 100, none, 100, seed);
        const Eigen::VectorXd draws = normal_errors(200, seed);
        EXPECT_EQ(x, draws.tail(100));
        if (have_reference) {
            const auto seed64 = static_cast<std::uint64_t>(static_cast<std::int64_t>(seed));
            const std::vector<double> expected = library_normals(seed64, 200);
            for (int i = 0; i < 100; ++i) {
                ASSERT_EQ(x[i], expected[static_cast<std::size_t>(100 + i)]);
            }
        }
    }
    // White noise about mu: x_t = mu + eps_t.
    const Eigen::VectorXd shifted = simulate(none, none, 2.5, 100, none, 100, 3);
    const Eigen::VectorXd draws = normal_errors(200, 3);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(shifted[i], 2.5 + draws[100 + i]);
    }
}

TEST(Simulate, SeedsDecideTheSeries) {
    const Eigen::VectorXd phi = from({0.6, -0.2});
    const Eigen::VectorXd theta = from({0.3});
    const Eigen::VectorXd a = simulate(phi, theta, 1.0, 50, none, 20, 11);
    EXPECT_EQ(a.size(), 50);
    EXPECT_EQ(a, simulate(phi, theta, 1.0, 50, none, 20, 11));
    const Eigen::VectorXd b = simulate(phi, theta, 1.0, 50, none, 20, 12);
    EXPECT_TRUE((a - b).cwiseAbs().minCoeff() > 0.0);
    EXPECT_EQ(simulate(phi, theta, 1.0, 0, none, 20, 11).size(), 0);
}

struct recursion_case {
    std::string name;
    Eigen::VectorXd phi;
    Eigen::VectorXd theta;
    double mu;
    Eigen::VectorXd e;
    Eigen::VectorXd expected;
};

TEST(Simulate, GivenInnovationsWithoutBurnInFollowTheRecursion) {
    // x_0 ... x_r are mu and the recursion starts at t = r + 1.
    const std::vector<recursion_case> cases = {
        // c = 0: x_3 = 1 + (0.5 * 0 + 0.25 * 0) + 0.5 * 1 = 1.5, x_4 = 1 + (0.75 + 0) + 0.5,
        // x_5 = 1 + (0.5 * 2.25 + 0.25 * 1.5) + 0.5.
        {"ARMA(2,1)", from({0.5, 0.25}), from({0.5}), 0.0, from({1, 1, 1, 1, 1, 1}),
         from({0, 0, 0, 1.5, 2.25, 3.0})},
        // c = 2 * (1 - 0.5) = 1: x_2 = (1 - 1) + 0.5 * 2 + 0.5 * 2, x_3 = (1 + 0.5) + 0.5 * 2
        // + 0.5 * (-1), x_4 = (1 + 3) + 0.5 * 2 + 0.5 * 0.5.
        {"ARMA(1,1) about mu = 2", from({0.5}), from({0.5}), 2.0, from({1, 2, -1, 0.5, 3}),
         from({2, 2, 2.0, 2.0, 5.25})},
        // c = mu = 1: x_3 = (1 + 4) + (0.5 * 3 + 0.25 * 2), x_4 = (1 + 5) + (0.5 * 4 + 0.25 * 3).
        {"MA(2)", none, from({0.5, 0.25}), 1.0, from({1, 2, 3, 4, 5}), from({1, 1, 1, 7.0, 8.75})},
        // c = 3 * (1 - 0.5) = 1.5: x_2 = (1.5 + 2) + 0.5 * 3, x_3 = (1.5 + 0) + 0.5 * 5.
        {"AR(1) about mu = 3", from({0.5}), none, 3.0, from({9, 9, 2, 0}), from({3, 3, 5.0, 4.0})},
        {"white noise about mu", none, none, -1.0, from({4, 5, 6}), from({-1, 4, 5})},
        {"series shorter than the start-up lags", from({0.1, 0.1, 0.1}), none, 0.0, from({1, 2, 3}),
         from({0, 0, 0})},
        {"short series about mu", from({0.1, 0.1, 0.1}), none, -2.5, from({1, 2, 3}),
         from({-2.5, -2.5, -2.5})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = static_cast<std::int32_t>(c.e.size());
        const Eigen::VectorXd x = simulate(c.phi, c.theta, c.mu, n, c.e, 0, 9);
        ASSERT_EQ(x.size(), c.expected.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            EXPECT_DOUBLE_EQ(x[i], c.expected[i]) << "t = " << i;
        }
    }
}

TEST(Simulate, WithoutBurnInTheStartUpLagsAreZero) {
    const Eigen::VectorXd x = simulate(from({0.3}), from({0.2, 0.1, -0.1}), 0.0, 10, none, 0, 4);
    EXPECT_EQ(x.head(4), Eigen::VectorXd::Zero(4));
    EXPECT_TRUE((x.tail(6).array() != 0.0).all());
    // About a non-zero mean they are the mean itself.
    const Eigen::VectorXd y = simulate(from({0.3}), from({0.2, 0.1, -0.1}), 7.5, 10, none, 0, 4);
    EXPECT_EQ(y.head(4), Eigen::VectorXd::Constant(4, 7.5));
}

struct level_case {
    std::string name;
    Eigen::VectorXd phi;
    Eigen::VectorXd theta;
    double mu;
    std::int32_t burn_in;
};

TEST(Simulate, SeriesAboutMuIsTheSeriesAboutZeroShiftedFromTheFirstValue) {
    // Starting the lags at mu makes x_t - mu follow the recursion about zero with the same
    // innovations, so from the first value on the two series differ by mu up to rounding (the
    // rounding of c = mu (1 - sum phi) is amplified by at most 1 / (1 - sum phi) = 100). Had the
    // lags started at 0, x_t - mu would carry -mu * 0.99^t: -13 after a burn-in of 100.
    const std::vector<level_case> cases = {
        {"AR(1) close to a unit root", from({0.99}), none, 100.0, 100},
        {"AR(1) close to a unit root, no burn-in", from({0.99}), none, 100.0, 0},
        {"ARMA(2,2) far below zero", from({1.2, -0.25}), from({0.4, 0.3}), -5000.0, 0},
        {"ARMA(2,2) with a short burn-in", from({1.2, -0.25}), from({0.4, 0.3}), 250.0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd about_mu = simulate(c.phi, c.theta, c.mu, 200, none, c.burn_in, 1);
        const Eigen::VectorXd about_zero = simulate(c.phi, c.theta, 0.0, 200, none, c.burn_in, 1);
        const double tolerance = 1e-10 * std::abs(c.mu);
        for (Eigen::Index t = 0; t < about_mu.size(); ++t) {
            ASSERT_NEAR(about_mu[t] - c.mu, about_zero[t], tolerance) << "t = " << t;
        }
    }
}

TEST(Simulate, SeedZeroGivesAFreshSeriesForEveryCall) {
    const Eigen::VectorXd phi = from({0.9});
    const Eigen::VectorXd e = from({0.0, 0.0, 0.0});
    // All innovations drawn (seed 0), or e after a burn-in drawn from a fresh seed: seed 0, and
    // seed -1, whose burn-in seed -1 + 1 is 0. With phi = 0.9 the burn-in reaches the output.
    struct fresh_case {
        std::string name;
        Eigen::VectorXd e;
        std::int32_t seed;
    };
    const std::vector<fresh_case> cases = {
        {"drawn innovations", none, 0},
        {"given innovations, seed 0", e, 0},
        {"given innovations, seed -1", e, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::vector<double>> seen;
        for (int call = 0; call < 100; ++call) {
            const Eigen::VectorXd x = simulate(phi, none, 0.0, 3, c.e, 50, c.seed);
            seen.emplace(x.data(), x.data() + x.size());
        }
        EXPECT_EQ(seen.size(), 100u);
    }
    // Seed -1 itself is an ordinary seed when every innovation is drawn.
    EXPECT_EQ(simulate(phi, none, 0.0, 3, none, 50, -1), simulate(phi, none, 0.0, 3, none, 50, -1));
}

TEST(Simulate, GivenInnovationsFollowABurnInDrawnFromTheNextSeed) {
    const Eigen::VectorXd phi = from({0.7});
    const Eigen::VectorXd theta = from({-0.4, 0.2});
    const Eigen::VectorXd e = from({0.5, -1.0, 2.0, 0.0, 1.5});
    struct seed_case {
        std::int32_t seed;
        std::int32_t burn_in_seed;
    };
    const std::vector<seed_case> cases = {
        {7, 8},
        {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        const Eigen::VectorXd x = simulate(phi, theta, 0.5, 5, e, 30, c.seed);
        // The same series computed with all innovations given and no burn-in.
        Eigen::VectorXd all(35);
        all << normal_errors(30, c.burn_in_seed), e;
        const Eigen::VectorXd expected = simulate(phi, theta, 0.5, 35, all, 0, 1);
        EXPECT_EQ(x, expected.tail(5));
        // Drawing every innovation from the seed itself gives a different burn-in.
        EXPECT_NE(simulate(phi, theta, 0.5, 35, none, 0, c.seed).head(30), expected.head(30));
    }
}

struct failure_case {
    std::string name;
    Eigen::VectorXd phi;
    Eigen::VectorXd theta;
    std::int32_t n;
    Eigen::VectorXd e;
    std::int32_t burn_in;
    std::string message;
};

TEST(Simulate, InvalidArgumentsInTheirOrder) {
    const std::string ar = "AR parameters must specify a stationary process.";
    const std::string ma = "MA parameters must specify an invertible process.";
    const std::string size = "Provided error vector has incorrect size.";
    const std::string bad_n = "The sample size n must be non-negative.";
    const std::string bad_burn_in = "The burn-in period burn_in must be non-negative.";
    const std::vector<failure_case> cases = {
        {"unit root, empty output", from({1.0}), none, 0, none, 100, ar},
        {"AR before MA", from({1.0}), from({2.0}), 10, none, 100, ar},
        {"AR before size", from({0.5, 0.6}), none, 3, from({1, 2}), 100, ar},
        {"non-finite AR", from({std::nan("")}), none, 10, none, 100, ar},
        {"MA after a stationary AR", from({0.5}), from({2.0}), 10, none, 100, ma},
        {"MA before size", none, from({0.0, 1.21}), 3, from({1, 2}), 100, ma},
        {"one value too many", from({0.5}), from({0.4}), 4, from({1, 2, 3, 4, 5}), 100, size},
        {"one value too few", none, none, 5, from({1, 2, 3, 4}), 100, size},
        {"innovations for an empty series", none, none, 0, from({1}), 0, size},
        {"negative n", none, none, -1, none, 100, bad_n},
        {"negative n before AR", from({1.0}), none, -5, none, 100, bad_n},
        {"negative burn-in", none, none, 10, none, -1, bad_burn_in},
        {"negative burn-in with innovations", none, none, 2, from({1, 2}), -3, bad_burn_in},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            simulate(c.phi, c.theta, 0.0, c.n, c.e, c.burn_in, 1);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(Simulate, SizesBeyondTheMachinesMemoryAreRefusedBeforeAllocating) {
    // 8 (2 (n + burn_in) + n) bytes: 80 GiB for the largest n and burn_in, 48 GiB for n alone.
    const std::int32_t most = std::numeric_limits<std::int32_t>::max();
    const double memory =
        static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    if (memory > 40e9) {
        GTEST_SKIP() << "this machine could hold the vectors";
    }
    for (const std::int32_t burn_in : {most, 0}) {
        try {
            simulate(from({0.5}), from({0.3}), 0.0, most, none, burn_in, 1);
            ADD_FAILURE() << "no exception";
        } catch (const std::bad_alloc& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("n + burn_in = " + std::to_string(std::int64_t{most} + burn_in)),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find("choose a smaller n or burn_in"), std::string::npos) << message;
        }
    }
    // The arguments are checked first.
    EXPECT_THROW(simulate(from({1.0}), none, 0.0, most, none, most, 1), std::invalid_argument);
    EXPECT_THROW(simulate(none, none, 0.0, most, from({1.0}), most, 1), std::invalid_argument);
}

TEST(Simulate, LongSeriesHasTheMomentsOfTheProcess) {
    // ARMA(1,1) with phi = 0.6, theta = 0.3 about mu = 2 and unit innovation variance:
    //   variance         (1 + 2 phi theta + theta^2) / (1 - phi^2),
    //   autocorrelation  rho_1 = (1 + phi theta)(phi + theta) / (1 + 2 phi theta + theta^2),
    //                    rho_2 = phi rho_1.
    const double phi = 0.6;
    const double theta = 0.3;
    const double mu = 2.0;
    const Eigen::VectorXd x = simulate(from({phi}), from({theta}), mu, 100000, none, 200, 2024);
    const double n = static_cast<double>(x.size());
    const double mean = x.mean();
    const Eigen::ArrayXd d = x.array() - mean;
    const double variance = d.square().sum() / n;
    const auto autocorrelation = [&](Eigen::Index lag) {
        const Eigen::Index m = d.size() - lag;
        return (d.head(m) * d.tail(m)).sum() / n / variance;
    };
    const double gamma0 = (1 + 2 * phi * theta + theta * theta) / (1 - phi * phi);
    const double rho1 = (1 + phi * theta) * (phi + theta) / (1 + 2 * phi * theta + theta * theta);
    // Tolerances are several standard errors of the estimates at this length.
    EXPECT_NEAR(mean, mu, 0.03);
    EXPECT_NEAR(variance / gamma0, 1.0, 0.03);
    EXPECT_NEAR(autocorrelation(1), rho1, 0.02);
    EXPECT_NEAR(autocorrelation(2), phi * rho1, 0.02);
}

}  // namespace
}  // namespace vornake
