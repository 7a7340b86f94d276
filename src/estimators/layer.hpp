// The parameter layer between the solver and the estimators' objectives.
//
// The solver moves free parameter blocks; the objectives take the coefficients of one ARMA
// model (phi, theta, mu). The layer expands the one into the other inside the cost, in the
// objective's scalar type, so that dual numbers flow through the expansion:
//
//     blocks: phi (p), Phi (P), theta (q), Theta (Q), trend (0 or 1), beta (k regressors)
//     1 - sum_k phi*_k z^k   = (1 - sum_i phi_i z^i) (1 - sum_j Phi_j z^{js}),
//     1 + sum_k theta*_k z^k = (1 + sum_i theta_i z^i) (1 + sum_j Theta_j z^{js}),
//     mu = sum_l f_l trend_l,
//
// with the trend factors f (1 for a constant or a drift, s^D for a levels trend under one
// seasonal difference). An empty block is never read. The inner objective sees an ARMA(p + sP,
// q + sQ) model and is used unchanged. With regressors the objective reads, in place of its
// series, the errors u_t = v_t - sum_j z_tj beta_j of the series v it is built for and the
// regressors z on the same time axis, computed in the objective's scalar type.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "estimators/frame.hpp"
#include "estimators/jet_cost.hpp"
#include "kernels/scalar.hpp"
#include "kernels/stationary.hpp"
#include "vornake/arima.hpp"
#include "vornake/cancel.hpp"

namespace vornake {

// The largest modulus of a partial autocorrelation in stationary coordinates.
inline constexpr double partial_bound = 1.0 - 1e-9;

// The block sizes and the map from the free parameters to the expanded ARMA coefficients.
class parameter_layout {
  public:
    static constexpr int block_count = 6;

    explicit parameter_layout(const arima_structure& structure);
    std::int32_t regressors() const { return sizes_[5]; }

    // The layout whose AR blocks (phi, Phi) hold unconstrained coordinates z instead of the
    // coefficients: each polynomial has the partial autocorrelations c tanh(z_k)
    // (ar_from_partials, c = partial_bound), so that every value the solver tries is a
    // stationary AR part, and one whose partial autocorrelations stay below 1 in doubles
    // however far z goes (tanh(z) rounds to 1 from z = 19.1 on).
    parameter_layout in_stationary_coordinates() const {
        parameter_layout out = *this;
        out.stationary_ar_ = true;
        return out;
    }
    bool stationary_coordinates() const { return stationary_ar_; }

    const std::array<std::int32_t, block_count>& sizes() const { return sizes_; }
    std::int32_t period() const { return period_; }
    std::int32_t expanded_p() const { return sizes_[0] + period_ * sizes_[1]; }
    std::int32_t expanded_q() const { return sizes_[2] + period_ * sizes_[3]; }
    const Eigen::VectorXd& trend_factors() const { return trend_factors_; }

    // The product (1 + sum_i a_i z^i)(1 + sum_j b_j z^{js}) minus 1, as the coefficients of
    // z^1 ... z^{p + sP}, for the sign of the polynomial given by sign: -1 for AR polynomials
    // (coefficients enter as 1 - sum), +1 for MA polynomials.
    template <class T>
    vec<T> multiply(const T* a, std::int32_t na, const T* b, std::int32_t nb, double sign) const {
        const std::int32_t size = na + period_ * nb;
        vec<T> out = vec<T>::Constant(size, T(0.0));
        // (1 + sign a(z)) (1 + sign b(z^s)) = 1 + sign a + sign b + a b: in terms of the
        // coefficients x*_k with 1 + sign sum x*_k z^k, x* = a + b + sign a b.
        for (std::int32_t i = 0; i < na; ++i) {
            out[i] += a[i];
        }
        for (std::int32_t j = 0; j < nb; ++j) {
            out[period_ * (j + 1) - 1] += b[j];
        }
        for (std::int32_t j = 0; j < nb; ++j) {
            for (std::int32_t i = 0; i < na; ++i) {
                out[period_ * (j + 1) + i] += sign * (a[i] * b[j]);
            }
        }
        return out;
    }

    // The expanded (phi*, theta*, mu) of the blocks (pointers to the values of the five blocks in
    // the order above; empty blocks are not read).
    template <class T>
    std::tuple<vec<T>, vec<T>, T> expand(T const* const* blocks) const {
        if (stationary_ar_) {
            const vec<T> ar = coefficients_of(blocks[0], sizes_[0]);
            const vec<T> seasonal_ar = coefficients_of(blocks[1], sizes_[1]);
            // The expansion reads the five blocks of the polynomials and the mean, not the
            // regression coefficients.
            T const* mapped[block_count] = {ar.data(), seasonal_ar.data(), blocks[2],
                                            blocks[3], blocks[4],          nullptr};
            return expand_coefficients(mapped);
        }
        return expand_coefficients(blocks);
    }

  private:
    // The AR coefficients of a block of unconstrained coordinates.
    template <class T>
    static vec<T> coefficients_of(const T* z, std::int32_t size) {
        using std::tanh;
        vec<T> kappa(size);
        for (std::int32_t k = 0; k < size; ++k) {
            kappa[k] = partial_bound * tanh(z[k]);
        }
        return ar_from_partials(kappa);
    }

    template <class T>
    std::tuple<vec<T>, vec<T>, T> expand_coefficients(T const* const* blocks) const {
        vec<T> phi = multiply(blocks[0], sizes_[0], blocks[1], sizes_[1], -1.0);
        vec<T> theta = multiply(blocks[2], sizes_[2], blocks[3], sizes_[3], 1.0);
        T mu(0.0);
        for (std::int32_t l = 0; l < sizes_[4]; ++l) {
            mu += trend_factors_[l] * blocks[4][l];
        }
        return {std::move(phi), std::move(theta), mu};
    }

    std::array<std::int32_t, block_count> sizes_;
    std::int32_t period_;
    Eigen::VectorXd trend_factors_;
    bool stationary_ar_ = false;
};

// The series and regressors of a regression with ARMA errors, as an objective reads them: the
// values v_t and the columns z_tj (same rows). Empty without regressors.
struct regression_data {
    Eigen::VectorXd series;
    Eigen::MatrixXd regressors;
};

// Wraps an estimator's cost functor (written for the three blocks phi, theta, mu of the expanded
// model) into one over the free blocks actually in the problem: empty blocks are left out of the
// solver (as in the frame), and their pointers are null here.
template <class Inner>
class layered_cost {
  public:
    layered_cost(Inner inner, parameter_layout layout, regression_data regression = {})
        : inner_(std::move(inner)),
          layout_(std::move(layout)),
          regression_(std::move(regression)) {}

    template <class T>
    bool operator()(T const* const* blocks, T* residual) const {
        if (poll_cancellation()) {
            return false;
        }
        T const* all[parameter_layout::block_count];
        int k = 0;
        for (int b = 0; b < parameter_layout::block_count; ++b) {
            all[b] = layout_.sizes()[b] > 0 ? blocks[k++] : nullptr;
        }
        const auto [phi, theta, mu] = layout_.expand(all);
        T const* expanded[3] = {phi.data(), theta.data(), &mu};
        try {
            const std::int32_t k = layout_.sizes()[5];
            if (k == 0) {
                return inner_(expanded, residual) && usable_by_solver(residual[0]);
            }
            // u_t = v_t - sum_j z_tj beta_j, the sum in the order of the columns.
            const Eigen::Index n = regression_.series.size();
            const T* beta = all[5];
            vec<T> errors(n);
            for (Eigen::Index t = 0; t < n; ++t) {
                T fitted(0.0);
                for (std::int32_t j = 0; j < k; ++j) {
                    fitted += regression_.regressors(t, j) * beta[j];
                }
                errors[t] = regression_.series[t] - fitted;
            }
            const T* values = errors.data();
            return inner_(expanded, residual, values) && usable_by_solver(residual[0]);
        } catch (const cancelled&) {
            return false;
        }
    }

  private:
    Inner inner_;
    parameter_layout layout_;
    regression_data regression_;
};

// The cost function of the layered objective; `length` is the length of the series it runs
// over (see jet_cost_function), 0 when unknown.
template <class Inner>
std::unique_ptr<ceres::DynamicCostFunction> make_layered_cost(Inner inner,
                                                              const parameter_layout& layout,
                                                              regression_data regression = {},
                                                              Eigen::Index length = 0) {
    return std::make_unique<jet_cost_function<layered_cost<Inner>>>(
        new layered_cost<Inner>(std::move(inner), layout, std::move(regression)), length,
        paired_passes_from<Inner>::length);
}

// The free parameters as one vector per block, in the order of the layout.
std::vector<Eigen::VectorXd> to_blocks(const arima_params& params);
arima_params from_blocks(std::vector<Eigen::VectorXd> blocks);

}  // namespace vornake
