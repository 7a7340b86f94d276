// Simulation of ARMA(p, q) series with standard normal or given innovations.
//
// The series follows the model of records.hpp,
//
//     x_t - mu = sum_{k=1..p} phi_k (x_{t-k} - mu) + e_t + sum_{k=1..q} theta_k e_{t-k}.
//
// Normal draws are defined down to the bit: a 64-bit Mersenne Twister (std::mt19937_64) seeded
// with the sign-extended 32-bit seed, uniforms double(w) * 2^-64 from single engine outputs w,
// and the polar method with one cached value. Nothing depends on a standard library's
// distribution classes, so a given non-zero seed gives the same series with every standard
// library (as long as the platform's double arithmetic, sqrt and log agree).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/Core>

namespace vornake {

// The uniform number in [0, 1) made from one 64-bit engine output w: double(w) * 2^-64. The
// conversion rounds to nearest, so the largest outputs give 1.0; that is replaced by the
// largest double below 1.
inline double unit_uniform(std::uint64_t w) {
    const double u = static_cast<double>(w) * 0x1p-64;
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

// Standard normal draws from a 64-bit engine by the polar method. Each accepted pair of
// uniforms gives two draws: the second is returned at once, the first is cached and returned by
// the next call.
template <class Engine>
class polar_normal {
  public:
    double operator()(Engine& engine) {
        if (has_cached_) {
            has_cached_ = false;
            return cached_;
        }
        double x = 0.0;
        double y = 0.0;
        double s2 = 0.0;
        do {
            x = 2.0 * unit_uniform(engine()) - 1.0;
            y = 2.0 * unit_uniform(engine()) - 1.0;
            s2 = x * x + y * y;
        } while (s2 > 1.0 || s2 == 0.0);
        const double f = std::sqrt(-2.0 * std::log(s2) / s2);
        cached_ = x * f;
        has_cached_ = true;
        return y * f;
    }

  private:
    double cached_ = 0.0;
    bool has_cached_ = false;
};

// `count` standard normal draws from a fresh std::mt19937_64 seeded with the sign-extended seed
// (seed -1 seeds it with 0xFFFFFFFFFFFFFFFF) and a fresh polar_normal. Seed 0 takes a fresh
// 64-bit engine seed for every call, mixed by splitmix64 from the system clock at its full
// resolution, a per-process call count and std::random_device, so no two calls share their
// draws. Throws std::invalid_argument for a negative count.
Eigen::VectorXd normal_errors(Eigen::Index count, std::int32_t seed);

// One realisation x_{burn_in} ... x_{burn_in+n-1} of the ARMA(p, q) process with coefficients
// phi (p values), theta (q values) and mean mu; the first burn_in values are generated and
// discarded. With N = n + burn_in and r = max(p, q):
//
// - innovations eps_0 ... eps_{N-1}: normal_errors(N, seed) when e is empty; otherwise
//   normal_errors(burn_in, seed + 1) for the burn-in followed by e unchanged, which must then
//   hold exactly n values (seed + 1 wraps in 32 bits; seed 0 and seed -1 draw the burn-in from
//   a fresh engine seed);
// - x_0 ... x_r are mu, the level of the process, and serve only as start-up lags;
//   for t = r + 1 ... N - 1
//       x_t = ((c + eps_t) + A) + B,  A = sum_{k=1..p} phi_k x_{t-k},
//                                     B = sum_{k=1..q} theta_k eps_{t-k},
//   added in that order, A and B each summed on its own from k = 1 upwards starting at 0 (an
//   empty sum is not added), with the intercept c = mu * (1 - (phi_1 + ... + phi_p)).
//
// Throws std::invalid_argument for a negative n or burn_in, then for an order r beyond N (its
// lags would reach before the series) or one whose r x r companion matrix, which the
// stationarity check needs for a root near the unit circle, exceeds the machine's physical
// memory (8 r^2 bytes), then, in this order, with
// "AR parameters must specify a stationary process." when phi is not stationary,
// "MA parameters must specify an invertible process." when theta is not invertible and
// "Provided error vector has incorrect size." when e is neither empty nor of length n. Throws
// std::bad_alloc, with a message giving the sizes, when the simulation's vectors (8 (2N + n)
// bytes) would need more than the machine's physical memory, before allocating any of them.
Eigen::VectorXd simulate(const Eigen::VectorXd& phi, const Eigen::VectorXd& theta, double mu,
                         std::int32_t n, const Eigen::VectorXd& e, std::int32_t burn_in,
                         std::int32_t seed);

}  // namespace vornake
