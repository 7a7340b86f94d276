#include "vornake/simulate.hpp"

#include <algorithm>
#include <ctime>
#include <random>
#include <stdexcept>

#include "kernels/roots.hpp"
#include "kernels/scalar.hpp"

namespace vornake {

namespace {

// Seed 0 stands for the current calendar time in seconds, truncated to 32 bits.
std::int32_t resolve_seed(std::int32_t seed) {
    if (seed != 0) {
        return seed;
    }
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(now));
}

// seed + 1 with 32-bit wrap-around.
std::int32_t next_seed(std::int32_t seed) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seed) + 1u);
}

// Writes `count` normal draws for `seed` (0 meaning the time) to out[0 .. count-1].
void fill_normal(double* out, Eigen::Index count, std::int32_t seed) {
    const std::int64_t extended = resolve_seed(seed);
    std::mt19937_64 engine(static_cast<std::uint64_t>(extended));
    polar_normal<std::mt19937_64> normal;
    for (Eigen::Index i = 0; i < count; ++i) {
        out[i] = normal(engine);
    }
}

}  // namespace

Eigen::VectorXd normal_errors(Eigen::Index count, std::int32_t seed) {
    if (count < 0) {
        throw std::invalid_argument("The number of normal draws must be non-negative.");
    }
    Eigen::VectorXd draws(count);
    fill_normal(draws.data(), count, seed);
    return draws;
}

Eigen::VectorXd simulate(const Eigen::VectorXd& phi, const Eigen::VectorXd& theta, double mu,
                         std::int32_t n, const Eigen::VectorXd& e, std::int32_t burn_in,
                         std::int32_t seed) {
    if (n < 0) {
        throw std::invalid_argument("The sample size n must be non-negative.");
    }
    if (burn_in < 0) {
        throw std::invalid_argument("The burn-in period burn_in must be non-negative.");
    }
    seed = resolve_seed(seed);
    const Eigen::Index total = static_cast<Eigen::Index>(n) + burn_in;
    const Eigen::Index p = phi.size();
    const Eigen::Index q = theta.size();
    const Eigen::Index r = std::max(p, q);

    if (p > 0 && !is_stationary(phi)) {
        throw std::invalid_argument("AR parameters must specify a stationary process.");
    }
    if (q > 0 && !is_invertible(theta)) {
        throw std::invalid_argument("MA parameters must specify an invertible process.");
    }

    const bool given = e.size() != 0;
    if (given && e.size() != n) {
        throw std::invalid_argument("Provided error vector has incorrect size.");
    }

    // Innovations: all drawn, or a drawn burn-in (from the next seed) followed by e.
    Eigen::VectorXd eps(total);
    if (given) {
        fill_normal(eps.data(), burn_in, next_seed(seed));
        eps.tail(n) = e;
    } else {
        fill_normal(eps.data(), total, seed);
    }

    // The intercept: the sum of the AR coefficients is taken in index order.
    const double c = mu * (1.0 - ordered_sum(phi));

    Eigen::VectorXd x = Eigen::VectorXd::Zero(total);
    for (Eigen::Index t = r + 1; t < total; ++t) {
        double value = c + eps[t];
        for (Eigen::Index k = 1; k <= p; ++k) {
            value += phi[k - 1] * x[t - k];
        }
        for (Eigen::Index k = 1; k <= q; ++k) {
            value += theta[k - 1] * eps[t - k];
        }
        x[t] = value;
    }
    return x.tail(n);
}

}  // namespace vornake
