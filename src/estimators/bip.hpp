// The objectives built on the BIP residuals (kernels/bip.hpp): the BIP-S stage and the BMM
// stage of the BIP-MM estimator.
#pragma once

#include <utility>

#include "kernels/bip.hpp"
#include "kernels/gaps.hpp"
#include "kernels/residuals.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "vornake/records.hpp"

namespace vornake::estimators {

// The BIP-S objective: the M-scale (rho_s, b = 1.625) of the BIP residuals,
//
//     J(phi, theta, mu) = m_scale(u, 1.625, rho_s),   u = bip_residuals(phi, theta, mu, sigma_u),
//
// over all n entries (the r start-up zeros included; with gaps, over the observed positions),
// with the innovation scale
//
//     sigma_u = sigma / (1 + kappa^2 sum_{j>=1} lambda_j^2),   kappa^2 = 0.7612562500000001,
//
// from the model's robust scale sigma and the MA(infinity) weights lambda = ma_weights(phi,
// theta): the 99 - p weights of the old buffer for models with 2p + q <= 99, and beyond them as
// many as the sum needs for its tail to be negligible (see ma_weights: any MA order, a long
// seasonal one included); sigma_u carries derivatives through the weights. For the series
// c y + b (c > 0) the model's sigma is c times that of y, the BIP residuals at
// (phi, theta, c mu + b) are c times those at (phi, theta, mu), and so is J (up to the tolerance
// of the two M-scales): built on the standardised copy of an estimation frame, the functor
// minimises the same function as on the model's own series.
class bip_s_functor {
  public:
    explicit bip_s_functor(arma_model model_) : model(std::move(model_)) {}

    template <class T>
    static T innovation_scale(double sigma, const vec<T>& lambda) {
        T sum(0.0);
        for (Eigen::Index j = 0; j < lambda.size(); ++j) {
            sum += lambda[j] * lambda[j];
        }
        return sigma / (1.0 + bip_kappa2 * sum);
    }

    // `series`, when given, is read in place of the model's y (see bip_residuals).
    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* series = nullptr) const {
        auto [phi, theta, mu] = unpack_parameters(model, blocks);
        const T sigma_u = innovation_scale(model.sigma, ma_weights(phi, theta));
        vec<T> u = observed_residuals(
            model, bip_residuals(model, std::move(phi), std::move(theta), mu, sigma_u, series));
        residual[0] = m_scale(u, T(1.625), rho_function<T>(&rho_s<T>));
        give(std::move(u));
        return true;
    }

    arma_model model;
};

}  // namespace vornake::estimators

namespace vornake::bmm {

// The BMM objective at the fixed scale s: the sum, not divided by anything, of the optimal rho
// of the BIP residuals computed with s inside the bounded psi,
//
//     J(phi, theta, mu) = sum_{t=0..n-1} rho_opt(u_t / s),   u = bip_residuals(phi, theta, mu, s),
//
// the r start-up zeros and the gaps adding rho_opt(0) = 0. J >= 0, so minimising J^2 / 2
// minimises J. The
// objective depends on the series and s only through u / s: on the standardised copy of an
// estimation frame the functor takes s / frame.scale().
class cost {
  public:
    cost(arma_model model_, double scale_) : model(std::move(model_)), scale(scale_) {}

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* series = nullptr) const {
        auto [phi, theta, mu] = unpack_parameters(model, blocks);
        vec<T> u = bip_residuals(model, std::move(phi), std::move(theta), mu, T(scale), series);
        T sum(0.0);
        for (Eigen::Index t = 0; t < u.size(); ++t) {
            sum += rho_opt(T(u[t] / scale));
        }
        give(std::move(u));
        residual[0] = sum;
        return true;
    }

    arma_model model;
    double scale;
};

}  // namespace vornake::bmm

namespace vornake::estimators {

// The BIP-S stage of bip_mm on an ARMA model: from the robust (or classical) start, minimises
// the BIP-S objective; method bs, final_cost = the objective on the model's own series at the
// returned parameters (a scale in the units of the model).
arma_fit bip_s(const arma_model& model);

// The BMM stage of bip_mm on an ARMA model: from the start (a BIP-S fit), minimises the BMM
// objective at the fixed scale (in the units of the model); method bmm, final_cost = that
// objective on the model's own series at the returned parameters.
arma_fit bmm(const arma_model& model, const arma_fit& start, double scale);

// Every fit that BIP-MM computes, in the order it computes them: the S fit, the BIP-S fit, the
// common scale of the two M-steps, scale = fmin(S scale, BIP-S scale) (the S and BIP-S final
// costs; the other one when one of them is NaN), the MM fit from the S fit and the BMM fit from
// the BIP-S fit, both at that scale.
struct bip_mm_fits {
    arma_fit s;
    arma_fit bip_s;
    double scale;
    arma_fit mm;
    arma_fit bmm;
};

bip_mm_fits bip_mm_stages(const arma_model& model);

// The length of series from which the two independent stages of each pair run at the same
// time (see run_pair): below it the cost of starting two threads is not repaid.
constexpr std::int64_t concurrent_stage_length = 2000;

inline bool concurrent_stages(std::int64_t n) {
    return n >= concurrent_stage_length;
}

// Whether BIP-MM returns the BMM fit rather than the MM fit. The BMM objective is a sum over
// the n residuals and the MM objective the same kind of sum divided by n - p, so like is
// compared with like: BMM wins unless bmm_cost / (n - p) > mm_cost. Ties, and comparisons with
// a NaN, go to BMM. n is the number of observed values.
bool choose_bmm(double bmm_cost, double mm_cost, std::int32_t n, std::int32_t p);

}  // namespace vornake::estimators
