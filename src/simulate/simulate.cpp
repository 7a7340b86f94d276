#include "vornake/simulate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include <unistd.h>

#include "core/memory.hpp"
#include "kernels/roots.hpp"
#include "kernels/scalar.hpp"
#include "vornake/cancel.hpp"

namespace vornake {

namespace {

// The splitmix64 output function (Steele, Lea and Flood): z += 0x9E3779B97F4A7C15, then two
// xor-shift-multiply rounds and a final xor-shift. A bijection of 64-bit words in which every
// input bit affects every output bit.
std::uint64_t splitmix64(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// A fresh engine seed, different for every call: h = splitmix64(time), h = splitmix64(h ^ count),
// h = splitmix64(h ^ entropy), with the time in the system clock's finest unit, the number of
// earlier fresh seeds in this process (counted atomically, so threads never share a count) and
// 64 bits from std::random_device. The count separates calls within one clock tick, the
// entropy separates processes started together.
std::uint64_t fresh_engine_seed() {
    static std::atomic<std::uint64_t> calls{0};
    const std::uint64_t count = calls.fetch_add(1, std::memory_order_relaxed);
    const auto ticks =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::uint64_t entropy = 0;
    try {
        std::random_device device;
        entropy = static_cast<std::uint64_t>(device()) << 32;
        entropy |= static_cast<std::uint64_t>(device());
    } catch (const std::exception&) {
        // No entropy source: the time and the count still differ from call to call.
    }
    std::uint64_t h = splitmix64(ticks);
    h = splitmix64(h ^ count);
    return splitmix64(h ^ entropy);
}

// The engine seed for a 32-bit seed: the seed sign-extended to 64 bits, or a fresh seed for 0.
std::uint64_t engine_seed(std::int32_t seed) {
    if (seed == 0) {
        return fresh_engine_seed();
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(seed));
}

// The engine seed of a burn-in that precedes given innovations: that of seed + 1 (32-bit
// wrap-around, so seed -1 gives 0 and a fresh seed), and a fresh seed when seed itself is 0.
std::uint64_t burn_in_engine_seed(std::int32_t seed) {
    if (seed == 0) {
        return fresh_engine_seed();
    }
    return engine_seed(static_cast<std::int32_t>(static_cast<std::uint32_t>(seed) + 1u));
}

// Writes `count` normal draws from an engine seeded with `seed64` to out[0 .. count-1].
void fill_normal(double* out, Eigen::Index count, std::uint64_t seed64) {
    std::mt19937_64 engine(seed64);
    polar_normal<std::mt19937_64> normal;
    std::uint32_t poll = 0;
    for (Eigen::Index i = 0; i < count; ++i) {
        cancellation_point(poll);
        out[i] = normal(engine);
    }
}

// A bad-allocation error that says what was asked for: MemoryError with this message in Python.
class too_large : public std::bad_alloc {
  public:
    explicit too_large(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// The orders a simulation can carry. Each x_t for t > r = max(p, q) looks r values back, so an
// order beyond the N = n + burn_in values of the series reaches before its first value: no
// series of that length has such lags. And where the step-down recursion leaves stationarity
// or invertibility to the roots (a root near the unit circle), they come from the r x r
// companion matrix, 8 r^2 bytes: an order whose matrix exceeds the machine's physical memory
// cannot be checked at all. Both are refused before anything is computed.
void check_orders(Eigen::Index p, Eigen::Index q, Eigen::Index total) {
    const Eigen::Index r = std::max(p, q);
    const char* name = p >= q ? "phi" : "theta";
    if (r > total) {
        char message[256];
        std::snprintf(message, sizeof(message),
                      "The order max(p, q) = %lld (the length of %s) exceeds the n + burn_in = "
                      "%lld values of the series: its lags would reach before the first value.",
                      static_cast<long long>(r), name, static_cast<long long>(total));
        throw std::invalid_argument(message);
    }
    const double gib = 1024.0 * 1024.0 * 1024.0;
    const double companion = static_cast<double>(sizeof(double)) * static_cast<double>(r) *
                             static_cast<double>(r);
    const double available = physical_memory_bytes();
    if (companion > available) {
        char message[320];
        std::snprintf(message, sizeof(message),
                      "The order max(p, q) = %lld (the length of %s) is beyond what the "
                      "stationarity and invertibility checks can hold: its %lld x %lld companion "
                      "matrix needs %.1f GiB, more than the %.1f GiB of this machine.",
                      static_cast<long long>(r), name, static_cast<long long>(r),
                      static_cast<long long>(r), companion / gib, available / gib);
        throw std::invalid_argument(message);
    }
}

// A simulation holds the innovations and the series, N = n + burn_in values each, and returns
// a copy of the last n: 8 (2N + n) bytes at its peak. When that is more than the machine's
// physical memory the request cannot succeed, yet the allocations might (memory is
// overcommitted) and filling them would push everything else out of memory first, so it is
// refused before anything is allocated.
void check_fits_in_memory(Eigen::Index n, Eigen::Index total) {
    const double gib = 1024.0 * 1024.0 * 1024.0;
    const double needed = static_cast<double>(sizeof(double)) *
                          (2.0 * static_cast<double>(total) + static_cast<double>(n));
    const double available = physical_memory_bytes();
    if (needed > available) {
        char message[256];
        std::snprintf(message, sizeof(message),
                      "Simulating n + burn_in = %lld values needs %.1f GiB of memory, more than "
                      "the %.1f GiB this machine has: choose a smaller n or burn_in.",
                      static_cast<long long>(total), needed / gib, available / gib);
        throw too_large(message);
    }
}

}  // namespace

Eigen::VectorXd normal_errors(Eigen::Index count, std::int32_t seed) {
    if (count < 0) {
        throw std::invalid_argument("The number of normal draws must be non-negative.");
    }
    Eigen::VectorXd draws(count);
    fill_normal(draws.data(), count, engine_seed(seed));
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
    const Eigen::Index total = static_cast<Eigen::Index>(n) + burn_in;
    const Eigen::Index p = phi.size();
    const Eigen::Index q = theta.size();
    const Eigen::Index r = std::max(p, q);

    check_orders(p, q, total);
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

    check_fits_in_memory(n, total);

    // Innovations: all drawn, or a drawn burn-in (from the next seed) followed by e.
    Eigen::VectorXd eps(total);
    if (given) {
        fill_normal(eps.data(), burn_in, burn_in_engine_seed(seed));
        eps.tail(n) = e;
    } else {
        fill_normal(eps.data(), total, engine_seed(seed));
    }

    // The intercept: the sum of the AR coefficients is taken in index order.
    const double c = mu * (1.0 - ordered_sum(phi));

    // x_0 ... x_r start at the level mu of the process, so that the series starts where it
    // stays on average. Each x_t for t > r is
    //     x_t = ((c + eps_t) + A) + B,  A = sum_{k=1..p} phi_k x_{t-k},
    //                                   B = sum_{k=1..q} theta_k eps_{t-k},
    // with A and B each summed from k = 1 upwards starting at 0 and added only when not empty.
    // This order is part of the result: a seed gives the same series to the last bit.
    Eigen::VectorXd x = Eigen::VectorXd::Constant(total, mu);
    std::uint32_t poll = 0;
    for (Eigen::Index t = r + 1; t < total; ++t) {
        cancellation_point(poll);
        double value = c + eps[t];
        if (p > 0) {
            double ar = 0.0;
            for (Eigen::Index k = 1; k <= p; ++k) {
                ar += phi[k - 1] * x[t - k];
            }
            value += ar;
        }
        if (q > 0) {
            double ma = 0.0;
            for (Eigen::Index k = 1; k <= q; ++k) {
                ma += theta[k - 1] * eps[t - k];
            }
            value += ma;
        }
        x[t] = value;
    }
    return x.tail(n);
}

}  // namespace vornake
