// The MM step on the innovations of the exact robust filter (FMM), the last step of bip_mm for
// a seasonal model.
//
// The MM and BMM objectives judge the residuals of the conditional recursion, which has no
// residuals for the first r = max(p*, q*) values and runs from zero pre-sample errors. For a
// seasonal model r is a season or more (13 for the airline model), so on a monthly series of a
// few years the recursion loses a third of the information, and the estimates lose the
// efficiency that the exact likelihood has: the conditional sum of squares is as far from
// maximum likelihood there as MM is.
//
// FMM judges the innovations of the state-space filter of the whole model instead (the
// differencing inside the state, the start exact; see statespace/filter.hpp), with a Huber
// update that moves the state by at most `filter_clip` prediction standard deviations, so that
// an additive outlier of the levels spoils neither the prediction after it nor the criterion:
//
//     e_t = v_t / sqrt(F_t)  (the regular steps),   g = exp((1 / 2n) sum_t ln F_t),
//     J = (1 / n) sum_t rho_opt(g e_t / (c s)),   c = tuning.
//
// The factor g folds the determinant of the exact likelihood into the residuals: with the
// quadratic part of rho_opt, 2 n (c s)^2 J = g^2 sum e_t^2, and -2 ln L of the profiled Gaussian
// likelihood is n ln(g^2 sum e_t^2 / n) up to constants, whatever the scale s. So J orders
// parameters as the exact likelihood does wherever no scaled residual reaches the bend of
// rho_opt, and the balance of fit and determinant does not depend on s, as it would with a
// separate (b / 2) sum ln F term.
//
// The scale s is fixed before the solve, from the start (the MM or BMM estimate): the fixed
// point of s -> the M-scale (rho_s, b = 1.625, the S estimator's) of the e_t of the robust
// filter run at s, from the M-scale of the Gaussian filter's e_t. The Gaussian filter carries
// each outlier into the predictions after it (through the MA part, a season or more), so its
// scale alone counts several spoiled innovations for each outlier; at the fixed point the
// filter that cleans the outliers and the scale it cleans them at agree.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "estimators/bip_levels.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "kernels/scalar.hpp"
#include "statespace/filter.hpp"
#include "vornake/arima.hpp"
#include "vornake/records.hpp"

namespace vornake::fmm {

// The clipping constant of the filter's Huber update, on standardised prediction errors.
inline constexpr double filter_clip = 2.0;
// The tuning of rho_opt(x / c) in J: c = 1.2 gives 98% efficiency at the normal model (c = 1,
// the MM step's, 93%). On real seasonal series, whose departures from the normal model are
// mostly mild, the higher efficiency forecasts better, and on simulated airline series with 5%
// additive spikes it gives up little of the robustness.
inline constexpr double tuning = 1.2;
// The b of the M-scale of the start's innovations (with rho_s), as the S estimator's.
inline constexpr double scale_b = 1.625;
// The fixed point of the scale (see scale_at): at most this many robust passes, until the
// relative change is below the tolerance.
inline constexpr int scale_iterations = 30;
inline constexpr double scale_tolerance = 1e-6;

// The series the step judges at the regression coefficients beta: the levels errors y - x'beta,
// with the model's differencing inside the filter, or for a model without differences the
// errors of the series itself (the filter of the stationary model).
inline levels::series judged_series(const arima_model& model, const Eigen::VectorXd& beta) {
    const arima_structure& structure = model.structure;
    if (structure.lost() > 0) {
        return levels::series{level_errors(model, beta), differencing_polynomial(structure),
                              structure.expanded_p(), structure.expanded_q()};
    }
    return levels::series{differenced_errors(model, beta), Eigen::VectorXd(0),
                          structure.expanded_p(), structure.expanded_q()};
}

// The standardised innovations of the regular steps and the sum of their ln F_t.
template <class T>
struct innovations {
    vec<T> e;
    T sum_log_f = T(0.0);
};

// The filter of the model with the expanded coefficients (phi*, theta*, mu) through the levels
// of `data` (or `values`, read in their place), robust at the scale s > 0, Gaussian for s = 0.
template <class T, class S = double>
innovations<T> standardised_innovations(const levels::series& data, const vec<T>& phi,
                                        const vec<T>& theta, const T& mu, double scale,
                                        const S* values = nullptr) {
    using std::log;
    const Eigen::Index n = data.y.size();
    const statespace::arima_form<T> form(phi, theta, mu, data.delta);
    const mat<T> start = statespace::start_covariance(form, phi, theta);
    statespace::step_record record(n);
    statespace::step_taps<T> taps(n);
    const statespace::robust_update update{scale, nullptr, filter_clip};
    const statespace::robust_update* robust = scale > 0.0 ? &update : nullptr;
    if (values != nullptr) {
        statespace::run(form, values, n, start, nullptr, robust, &record, &taps);
    } else {
        statespace::run(form, data.y.data(), n, start, nullptr, robust, &record, &taps);
    }
    innovations<T> out;
    out.e.resize(n);
    Eigen::Index k = 0;
    for (Eigen::Index t = 0; t < n; ++t) {
        if (record.kind[static_cast<std::size_t>(t)] != statespace::step_kind::regular ||
            !(record.variance[t] > 0.0)) {
            continue;
        }
        out.e[k++] = taps.error[t] / taps.deviation[t];
        out.sum_log_f += 2.0 * log(taps.deviation[t]);
    }
    out.e.conservativeResize(k);
    return out;
}

// The objective J above at the fixed scale s.
class cost {
  public:
    cost(levels::series data, double scale) : data_(std::move(data)), scale_(scale) {}

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* values = nullptr) const {
        using std::exp;
        auto [phi, theta, mu] = data_.unpack(blocks);
        const innovations<T> x =
            standardised_innovations<T, S>(data_, phi, theta, mu, scale_, values);
        const Eigen::Index n = x.e.size();
        if (n == 0) {
            return false;
        }
        const double count = static_cast<double>(n);
        const T factor = exp(x.sum_log_f / (2.0 * count)) / (scale_ * tuning);
        T total(0.0);
        for (Eigen::Index t = 0; t < n; ++t) {
            total += rho_opt(T(x.e[t] * factor));
        }
        residual[0] = total / count;
        return true;
    }

  private:
    levels::series data_;
    double scale_;
};

// The scale s of the step from the start's expanded coefficients (NaN when the filter leaves
// no innovation).
inline double scale_at(const levels::series& data, const arma_params& start) {
    const auto m_scale_of = [](const Eigen::VectorXd& e) {
        if (e.size() == 0 || !e.allFinite()) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return m_scale<double>(e, scale_b, rho_function<double>(&rho_s<double>));
    };
    const double gaussian = m_scale_of(
        standardised_innovations<double>(data, start.phi, start.theta, start.mu, 0.0).e);
    if (!(gaussian > 0.0) || !std::isfinite(gaussian)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    double scale = gaussian;
    for (int k = 0; k < scale_iterations; ++k) {
        const double next = m_scale_of(standardised_innovations<double>(
                                           data, start.phi, start.theta, start.mu, scale)
                                           .e);
        if (!(next > 0.0) || !std::isfinite(next)) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        const bool settled = std::abs(next - scale) <= scale_tolerance * scale;
        scale = next;
        if (settled) {
            break;
        }
    }
    return scale;
}

}  // namespace vornake::fmm
