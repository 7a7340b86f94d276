// Statistics and forecasts of ARIMA fits (vornake/arima.hpp), read from the expanded ARMA fit of
// the differenced series.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <Eigen/Cholesky>

#include "estimators/bip_levels.hpp"
#include "estimators/filtered_mm.hpp"
#include "estimators/layer.hpp"
#include "estimators/observed.hpp"
#include "estimators/s.hpp"
#include "inference/psi.hpp"
#include "inference/statistics.hpp"
#include "kernels/robust.hpp"
#include "kernels/scalar.hpp"
#include "kernels/stationary.hpp"
#include "statespace/filter.hpp"
#include "statespace/forecast.hpp"
#include "vornake/arima.hpp"
#include "vornake/inference.hpp"

namespace vornake::inference {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.141592653589793;

// The count covers the ARMA coefficients alone, including those held fixed, and leaves out trend,
// regressors and variance. It also serves as an offset: in the covariance the trend term sits at
// this index and the regression coefficients follow it. With p = 1, seasonal_p = 1, q = 1 and no
// seasonal MA part the trend is at index 3.
std::int32_t free_coefficients(const arima_structure& structure) {
    return structure.p + structure.seasonal_p + structure.q + structure.seasonal_q;
}

// The standardised innovations v_t / sqrt(F_t) of the exact Kalman filter of the ARMA model
// (phi, theta) with mean zero, run through x (started at the stationary distribution; the
// state-space filter of statespace/filter.hpp): the series whitened by the model, whose cross
// products give the generalised least-squares information of regressors with ARMA errors,
// x' Sigma^-1 x = sum_t (v_t / sqrt(F_t))^2 for unit innovation variance.
Eigen::VectorXd whitened(const Eigen::VectorXd& x, const Eigen::VectorXd& phi,
                         const Eigen::VectorXd& theta) {
    const statespace::arima_form<double> form(phi, theta, 0.0, Eigen::VectorXd(0));
    statespace::step_record record(x.size());
    statespace::run(form, x.data(), x.size(),
                    stationary_state_covariance<double>(phi, theta, form.arma_dim()), nullptr,
                    nullptr, &record);
    return ((x - record.prediction).array() / record.variance.array().sqrt()).matrix();
}

// The covariance from the observed information of an mle fit (fit_statistics::observed): the
// inverse Hessian of the likelihood over the estimated parameters, in the rows and columns of
// those parameters among all of them (the fixed ones stay NaN).
void observe(const arima_fit& fit, fit_statistics& out) {
    if (fit.result.method != estimation_method::mle) {
        out.observed_irregularity =
            "the observed information is that of maximum likelihood (mle) fits";
        return;
    }
    if (!std::isfinite(out.sigma2) || !(out.sigma2 > 0.0)) {
        out.observed_irregularity = "the innovation scale is zero or undefined";
        return;
    }
    if (!is_stationary_ar<double>(fit.params.phi) ||
        !is_stationary_ar<double>(fit.params.seasonal_phi)) {
        out.observed_irregularity =
            "the AR part is not stationary: the likelihood has no maximum there";
        return;
    }
    std::vector<Eigen::Index> estimated;
    Eigen::Index column = 0;
    for (const Eigen::VectorXd& block : to_blocks(fit.model.fixed)) {
        for (Eigen::Index k = 0; k < block.size(); ++k, ++column) {
            if (std::isnan(block[k])) {
                estimated.push_back(column);
            }
        }
    }
    if (estimated.empty()) {
        // Nothing is estimated (no coefficients, or all of them held): the empty covariance.
        out.observed_regular = true;
        return;
    }
    const Eigen::MatrixXd covariance = covariance_from_hessian(
        hessian_or_nan(fit, out.observed_irregularity), out.observed_irregularity);
    if (covariance.size() == 0) {
        return;
    }
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        for (std::size_t j = 0; j < estimated.size(); ++j) {
            out.observed(estimated[i], estimated[j]) =
                covariance(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        }
    }
    out.observed_regular = true;
}


}  // namespace

// Derivatives of the expanded coefficients (rows: AR, then MA) with respect to the free ones
// (columns: phi, seasonal_phi, theta, seasonal_theta). Fixed coefficients have columns too;
// arima_statistics drops them afterwards. With phi = 0.5 and a seasonal coefficient 0.3 at lag 4
// the expanded AR coefficients are 0.5, 0.3 and -0.15 at lags 1, 4 and 5, and the phi column holds
// 1 at lag 1 and -0.3 at lag 5.
Eigen::MatrixXd expansion_jacobian(const arima_structure& structure, const arima_params& params) {
    const parameter_layout layout(structure);
    const Eigen::Index pf = structure.expanded_p();
    const Eigen::Index qf = structure.expanded_q();
    Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(pf + qf, free_coefficients(structure));
    // The expansion is linear in each polynomial given the other: the derivative with respect
    // to a_i is the product with the unit polynomial z^i, less the product with zero.
    auto columns = [&](const Eigen::VectorXd& a, const Eigen::VectorXd& b, double sign,
                       Eigen::Index row, Eigen::Index column) {
        // The zero vectors keep the full lengths of a and b, so each product has the same layout
        // as the expansion and the differences line up row by row.
        const Eigen::VectorXd zero_a = Eigen::VectorXd::Zero(a.size());
        const Eigen::VectorXd zero_b = Eigen::VectorXd::Zero(b.size());
        const std::int32_t na = static_cast<std::int32_t>(a.size());
        const std::int32_t nb = static_cast<std::int32_t>(b.size());
        const Eigen::VectorXd base_a = layout.multiply(zero_a.data(), na, b.data(), nb, sign);
        for (std::int32_t i = 0; i < na; ++i) {
            Eigen::VectorXd unit = Eigen::VectorXd::Zero(na);
            unit[i] = 1.0;
            jacobian.block(row, column + i, base_a.size(), 1) =
                layout.multiply(unit.data(), na, b.data(), nb, sign) - base_a;
        }
        // The same for the second factor, whose columns follow the na columns of the first.
        const Eigen::VectorXd base_b = layout.multiply(a.data(), na, zero_b.data(), nb, sign);
        for (std::int32_t j = 0; j < nb; ++j) {
            Eigen::VectorXd unit = Eigen::VectorXd::Zero(nb);
            unit[j] = 1.0;
            jacobian.block(row, column + na + j, base_b.size(), 1) =
                layout.multiply(a.data(), na, unit.data(), nb, sign) - base_b;
        }
    };
    // The sign is -1 because the AR polynomial is 1 - sum phi_k z^k, and +1 for the MA polynomial
    // 1 + sum theta_k z^k. The blocks linking AR rows to MA columns and the reverse stay zero, as
    // neither expansion depends on the other's coefficients.
    columns(params.phi, params.seasonal_phi, -1.0, 0, 0);
    columns(params.theta, params.seasonal_theta, 1.0, pf, structure.p + structure.seasonal_p);
    return jacobian;
}

fit_statistics arima_statistics(const arima_fit& fit) {
    const arima_structure& structure = fit.model.structure;
    fit_statistics expanded = statistics(fit.expanded, false);
    fit_statistics out;
    const double n = static_cast<double>(fit.model.expanded->n);
    const double k = static_cast<double>(free_coefficients(structure) + structure.trend_count() +
                                         structure.regressors - fit.model.fixed_count() + 1);
    out.nobs = fit.model.expanded->n;
    out.sigma2 = expanded.sigma2;
    out.llf = expanded.llf;
    out.aic = -2.0 * out.llf + 2.0 * k;
    out.bic = -2.0 * out.llf + k * std::log(n);
    out.efficiency = expanded.efficiency;
    // An M-step on the levels: the BMM stage (its BIP residuals), or an MM fit of an integrated
    // model with gaps (its ordinary residuals of the levels), at its scale s.
    const bool gapped_mm = fit.expanded.result.method == estimation_method::mm &&
                           structure.lost() > 0 && fit.model.y.hasNaN() &&
                           std::isfinite(fit.scale);
    if (fit.expanded.result.method == estimation_method::fmm && std::isfinite(fit.scale)) {
        // The FMM step judges the robust filter's innovations of the levels (see
        // filtered_mm.hpp): its efficiency is that of psi_opt at their scaled values, and the
        // innovation variance is their M-scale, corrected for the k free parameters as the
        // other robust scales are.
        const double s = fit.scale;
        const arma_params& full = fit.expanded.params;
        const levels::series data = fmm::judged_series(fit.model, fit.params.beta);
        const fmm::innovations<double> x =
            fmm::standardised_innovations<double>(data, full.phi, full.theta, full.mu, s);
        const double used = static_cast<double>(x.e.size());
        if (used > k && x.e.allFinite()) {
            // The residuals as the objective scales them, g e_t / (c s).
            const double factor = std::exp(x.sum_log_f / (2.0 * used)) / (s * fmm::tuning);
            double sum_psi2 = 0.0;
            double sum_dpsi = 0.0;
            for (Eigen::Index t = 0; t < x.e.size(); ++t) {
                const psi_value v = psi_optimal(x.e[t] * factor);
                sum_psi2 += v.psi * v.psi;
                sum_dpsi += v.derivative;
            }
            const double mean_dpsi = sum_dpsi / used;
            // c^2 E psi^2 / (E psi')^2 at u = g e / (c s): the variance factor of the
            // M-estimator whose rho divides the residuals by c s (see inference.cpp).
            out.efficiency = mean_dpsi > 0.0 ? fmm::tuning * fmm::tuning * (sum_psi2 / used) /
                                                   (mean_dpsi * mean_dpsi)
                                             : nan;
            const double corrected = m_scale<double>(x.e, fmm::scale_b * (used - k) / used,
                                                     rho_function<double>(&rho_s<double>));
            out.sigma2 = corrected * corrected;
        } else {
            out.sigma2 = s * s;
            out.efficiency = nan;
        }
        out.fit_scale = s;
    } else if (fit.levels_bip || gapped_mm) {
        const double s = fit.scale;
        const arma_params& full = fit.expanded.params;
        const levels::series data{level_errors(fit.model, fit.params.beta),
                                  differencing_polynomial(structure), structure.expanded_p(),
                                  structure.expanded_q()};
        const Eigen::VectorXd u =
            fit.levels_bip ? data.residuals<double>(full.phi, full.theta, full.mu, s)
                           : data.ordinary<double>(full.phi, full.theta, full.mu);
        const Eigen::Index r = std::max<Eigen::Index>(structure.expanded_p() + structure.lost(),
                                                      structure.expanded_q());
        double sum_psi2 = 0.0;
        double sum_dpsi = 0.0;
        Eigen::Index used = 0;
        Eigen::VectorXd judged(std::max<Eigen::Index>(u.size() - r, 0));
        for (Eigen::Index t = r; t < u.size(); ++t) {
            if (std::isnan(data.y[t])) {
                continue;  // a gap: no residual
            }
            const psi_value v = psi_optimal(u[t] / s);
            sum_psi2 += v.psi * v.psi;
            sum_dpsi += v.derivative;
            judged[used++] = u[t];
        }
        judged.conservativeResize(used);
        const double count = static_cast<double>(used);
        const double mean_dpsi = sum_dpsi / count;
        out.sigma2 = s * s;
        // The scale of the M-step is that of the fit's own estimating equations: the smaller
        // of two 50%-breakdown scales, fitted with the k free parameters, and so biased low
        // in a short series (by 10-30% for a seasonal model of ten years of monthly values).
        // sigma2 is, as for the ARMA fits (corrected_scale), the M-scale of the same residuals
        // with its right-hand side b reduced to b (N - k) / N, which removes that bias.
        if (count > k && std::isfinite(s) && s > 0.0) {
            const double corrected = m_scale<double>(judged, s::scale_b * (count - k) / count,
                                                     rho_function<double>(&rho_s<double>));
            if (std::isfinite(corrected) && corrected > 0.0) {
                out.sigma2 = corrected * corrected;
            }
        }
        out.efficiency = mean_dpsi > 0.0 ? (sum_psi2 / count) / (mean_dpsi * mean_dpsi) : nan;
        out.fit_scale = s;
    } else {
        if (std::isfinite(fit.scale)) {
            out.sigma2 = fit.scale * fit.scale;
        }
        out.fit_scale = std::sqrt(out.sigma2);
        const estimation_method method = fit.expanded.result.method;
        if (method != estimation_method::ols && method != estimation_method::mle) {
            // The robust scale corrected for the free parameters: the expanded model's
            // residuals are those of k free parameters, not of its p + q + 1 coefficients.
            const double corrected = corrected_scale(fit.expanded, k);
            if (std::isfinite(corrected) && corrected > 0.0) {
                out.sigma2 = corrected * corrected;
            }
        }
    }
    if (fit.model.y.hasNaN()) {
        // With gaps the likelihood is that of the observed levels, by the exact filter with the
        // differencing inside the state (the differenced series loses a value wherever
        // differencing touches a gap); nobs counts the observations that add to it.
        const arma_params& full = fit.expanded.params;
        const Eigen::VectorXd u = level_errors(fit.model, fit.params.beta);
        if (is_stationary_ar<double>(full.phi)) {
            const statespace::arima_form<double> form(full.phi, full.theta, full.mu,
                                                      differencing_polynomial(structure));
            const statespace::filter_result<double> run = statespace::run(
                form, u.data(), u.size(),
                stationary_state_covariance<double>(full.phi, full.theta, form.arma_dim()));
            const double count = static_cast<double>(run.regular);
            out.nobs = static_cast<std::int32_t>(run.regular);
            out.llf = -0.5 * (count * (std::log(2.0 * pi) + 1.0) +
                              count * std::log(run.sum_u2 / count) + run.sum_log_f);
            if (fit.expanded.result.method == estimation_method::mle) {
                out.sigma2 = run.sum_u2 / count;
                out.fit_scale = std::sqrt(out.sigma2);
            }
        } else {
            out.llf = nan;
        }
        out.aic = -2.0 * out.llf + 2.0 * k;
        out.bic = -2.0 * out.llf + k * std::log(static_cast<double>(out.nobs));
    }
    out.resid = Eigen::VectorXd::Constant(fit.model.n(), nan);
    out.resid.tail(expanded.resid.size()) = expanded.resid;

    const Eigen::Index free = free_coefficients(structure);
    const Eigen::Index total = free + structure.trend_count() + structure.regressors;
    out.covariance = Eigen::MatrixXd::Constant(total, total, nan);
    out.sandwich = out.covariance;  // the asymptotic form only
    out.observed = out.covariance;
    out.regular = false;
    observe(fit, out);
    const arma_params& full = fit.expanded.params;
    const Eigen::MatrixXd gamma = arma_information(full.phi, full.theta);
    const double c = out.efficiency;
    const bool regions = is_stationary_ar<double>(fit.params.phi) &&
                         is_stationary_ar<double>(fit.params.seasonal_phi) &&
                         is_stationary_ar<double>(-fit.params.theta) &&
                         is_stationary_ar<double>(-fit.params.seasonal_theta);
    // The boundary guard of the ARMA statistics, on each polynomial of the free parameters: a
    // root at or next to the unit circle makes the asymptotic standard errors far too small,
    // and an explosive AR part leaves no likelihood (nor scale) to speak of.
    const bool finite = fit.params.phi.allFinite() && fit.params.seasonal_phi.allFinite() &&
                        fit.params.theta.allFinite() && fit.params.seasonal_theta.allFinite();
    if (finite) {
        out.irregularity = boundary_irregularity(fit.params.phi, fit.params.theta);
        if (out.irregularity.empty()) {
            out.irregularity = boundary_irregularity(fit.params.seasonal_phi,
                                                     fit.params.seasonal_theta, "seasonal ");
        }
        if (!out.irregularity.empty()) {
            // No interior maximum there either: the observed information is no regular
            // estimate's.
            out.boundary = true;
            out.observed.setConstant(nan);
            out.observed_regular = false;
            out.observed_irregularity = out.irregularity;
            return out;
        }
    }
    if (!std::isfinite(out.sigma2) || !(out.sigma2 > 0.0)) {
        out.irregularity = "the innovation scale is zero or undefined";
        return out;
    }
    if (!regions) {
        out.irregularity = "the fitted model is not stationary and invertible";
        return out;
    }
    if (!std::isfinite(c) || !(c > 0.0)) {
        out.irregularity = "the efficiency factor of the estimator is undefined at the estimates";
        return out;
    }
    if (!gamma.allFinite()) {
        out.irregularity = "the information matrix is undefined at the estimates";
        return out;
    }
    // The coefficients that were estimated: the fixed ones are constants of the model.
    std::vector<Eigen::Index> estimated;
    {
        const std::vector<Eigen::VectorXd> fixed = to_blocks(fit.model.fixed);
        Eigen::Index column = 0;
        for (int b = 0; b < 4; ++b) {
            for (Eigen::Index k = 0; k < fixed[b].size(); ++k, ++column) {
                if (std::isnan(fixed[b][k])) {
                    estimated.push_back(column);
                }
            }
        }
    }
    const Eigen::Index used = static_cast<Eigen::Index>(estimated.size());
    const Eigen::MatrixXd full_jacobian = expansion_jacobian(structure, fit.params);
    Eigen::MatrixXd jacobian(full_jacobian.rows(), used);
    for (Eigen::Index j = 0; j < used; ++j) {
        jacobian.col(j) = full_jacobian.col(estimated[j]);
    }
    const Eigen::MatrixXd information = jacobian.transpose() * gamma * jacobian;
    Eigen::MatrixXd inverse = Eigen::MatrixXd(0, 0);
    if (used > 0) {
        const Eigen::LLT<Eigen::MatrixXd> factor(information);
        if (factor.info() == Eigen::Success) {
            inverse = factor.solve(Eigen::MatrixXd::Identity(used, used));
        }
        if (factor.info() != Eigen::Success || !inverse.allFinite()) {
            out.irregularity =
                "the information matrix is singular (the AR and MA parts have a common root)";
            return out;
        }
    }
    // Rows and columns of fixed parameters stay NaN; among the estimated ones the limit makes
    // the trend term uncorrelated with the coefficients.
    const bool trend_fixed = structure.trend_count() > 0 && !std::isnan(fit.model.fixed.trend[0]);
    std::vector<Eigen::Index> parameters = estimated;
    if (structure.trend_count() > 0 && !trend_fixed) {
        parameters.push_back(free);
    }
    // The regression coefficients that were estimated, by their index among the parameters.
    std::vector<Eigen::Index> regression;
    for (Eigen::Index j = 0; j < structure.regressors; ++j) {
        if (std::isnan(fit.model.fixed.beta[j])) {
            regression.push_back(j);
            parameters.push_back(free + structure.trend_count() + j);
        }
    }
    for (const Eigen::Index i : parameters) {
        for (const Eigen::Index j : parameters) {
            out.covariance(i, j) = 0.0;
        }
    }
    for (Eigen::Index i = 0; i < used; ++i) {
        for (Eigen::Index j = 0; j < used; ++j) {
            out.covariance(estimated[i], estimated[j]) = c * inverse(i, j) / n;
        }
    }
    if (structure.regressors > 0) {
        // Generalised least squares: c sigma2 (F'F)^-1 over the columns of the estimated trend
        // term and coefficients whitened by the fitted model.
        std::vector<Eigen::VectorXd> columns;
        std::vector<Eigen::Index> where;
        const Eigen::Index rows = fit.model.differenced_xreg.rows();
        if (structure.trend_count() > 0 && !trend_fixed) {
            columns.push_back(
                Eigen::VectorXd::Constant(rows, parameter_layout(structure).trend_factors()[0]));
            where.push_back(free);
        }
        for (const Eigen::Index j : regression) {
            columns.push_back(fit.model.differenced_xreg.col(j));
            where.push_back(free + structure.trend_count() + j);
        }
        const Eigen::Index m = static_cast<Eigen::Index>(columns.size());
        // Each column in units of its largest value u_j, so that F'F neither overflows nor
        // underflows for regressors of 1e200 or 1e-200: (F'F)^-1 = U^-1 (G'G)^-1 U^-1 with
        // G = F U^-1.
        Eigen::VectorXd units = Eigen::VectorXd::Ones(m);
        Eigen::MatrixXd filtered(rows, m);
        for (Eigen::Index j = 0; j < m; ++j) {
            const Eigen::VectorXd& column = columns[static_cast<std::size_t>(j)];
            const double largest = column.cwiseAbs().maxCoeff();
            if (largest > 0.0 && std::isfinite(largest)) {
                units[j] = largest;
            }
            filtered.col(j) = whitened(column / units[j], full.phi, full.theta);
        }
        const Eigen::MatrixXd cross = filtered.transpose() * filtered;
        const Eigen::LLT<Eigen::MatrixXd> factor(cross);
        Eigen::MatrixXd block;
        if (m > 0 && factor.info() == Eigen::Success) {
            const Eigen::VectorXd inverse_units = units.cwiseInverse();
            block = inverse_units.asDiagonal() * factor.solve(Eigen::MatrixXd::Identity(m, m)) *
                    inverse_units.asDiagonal() * (c * out.sigma2);
        }
        if (m > 0 && (factor.info() != Eigen::Success || !block.allFinite())) {
            out.covariance.setConstant(nan);
            out.irregularity = "the regressors, filtered by the fitted model, are collinear";
            return out;
        }
        for (Eigen::Index i = 0; i < m; ++i) {
            for (Eigen::Index j = 0; j < m; ++j) {
                out.covariance(where[i], where[j]) = block(i, j);
            }
        }
    } else if (structure.trend_count() > 0 && !trend_fixed) {
        const double f = parameter_layout(structure).trend_factors()[0];
        const double ar_sum = 1.0 - ordered_sum<double>(full.phi);
        const double ma_sum = 1.0 + ordered_sum<double>(full.theta);
        const double var_mu = c * out.sigma2 * (ma_sum * ma_sum) / (ar_sum * ar_sum) / n;
        if (!std::isfinite(var_mu)) {
            out.covariance.setConstant(nan);
            out.irregularity = "the information matrix is undefined at the estimates";
            return out;
        }
        out.covariance(free, free) = var_mu / (f * f);
    }
    out.regular = true;
    return out;
}

forecast_result arima_forecast(const arima_fit& fit, std::int32_t steps,
                               const Eigen::MatrixXd& future_xreg) {
    if (steps < 0) {
        std::ostringstream out;
        out << "The number of forecast steps must be non-negative, got " << steps << ".";
        throw std::invalid_argument(out.str());
    }
    const Eigen::Index k = fit.model.structure.regressors;
    if (k > 0 && (future_xreg.rows() != steps || future_xreg.cols() != k)) {
        std::ostringstream out;
        out << "Forecasts of a model with " << k << " regressor" << (k == 1 ? "" : "s")
            << " need the future regressors: " << steps << " row" << (steps == 1 ? "" : "s")
            << " of " << k << " value" << (k == 1 ? "" : "s") << ", got " << future_xreg.rows()
            << " x " << future_xreg.cols() << ".";
        throw std::invalid_argument(out.str());
    }
    if (k > 0 && !future_xreg.allFinite()) {
        throw std::invalid_argument("The future regressors must be finite.");
    }
    const Eigen::VectorXd delta = differencing_polynomial(fit.model.structure);
    const Eigen::VectorXd y = level_errors(fit.model, fit.params.beta);
    if (statespace::forecasts_exactly(fit.result.method)) {
        // The exact filter of the integrated model through the levels: the conditional means
        // given the observed values, with the differencing's diffuse start.
        const statespace::forecast_values exact =
            statespace::exact_forecast(fit.expanded.params, delta, y, steps);
        forecast_result out{exact.mean, exact.unit_variance};
        if (k > 0) {
            out.mean += future_xreg * fit.params.beta;
        }
        return out;
    }
    const forecast_result differenced = forecast(fit.expanded, steps);
    const Eigen::Index n = y.size();
    const Eigen::Index lags = delta.size();
    Eigen::VectorXd levels(n + steps);
    levels.head(n) = y;
    for (Eigen::Index h = 0; h < steps; ++h) {
        const Eigen::Index t = n + h;
        double value = differenced.mean[h];
        for (Eigen::Index k = 1; k <= lags; ++k) {
            value -= delta[k - 1] * levels[t - k];
        }
        levels[t] = value;
    }
    // phi*(z) delta(z) = 1 - sum_k a_k z^k: the AR side of the integrated model.
    const Eigen::VectorXd& phi = fit.expanded.params.phi;
    Eigen::VectorXd ar(phi.size() + 1);
    ar[0] = 1.0;
    ar.tail(phi.size()) = -phi;
    Eigen::VectorXd diff(lags + 1);
    diff[0] = 1.0;
    diff.tail(lags) = delta;
    Eigen::VectorXd product = Eigen::VectorXd::Zero(ar.size() + lags);
    for (Eigen::Index i = 0; i < ar.size(); ++i) {
        for (Eigen::Index j = 0; j <= lags; ++j) {
            product[i + j] += ar[i] * diff[j];
        }
    }
    const Eigen::VectorXd integrated = -product.tail(product.size() - 1);
    const Eigen::VectorXd psi =
        psi_weights<double>(integrated, fit.expanded.params.theta, steps);
    forecast_result out;
    out.mean = levels.tail(steps);
    if (k > 0) {
        out.mean += future_xreg * fit.params.beta;
    }
    out.unit_variance.resize(steps);
    double total = 0.0;
    for (Eigen::Index h = 0; h < steps; ++h) {
        total += psi[h] * psi[h];
        out.unit_variance[h] = total;
    }
    return out;
}

}  // namespace vornake::inference
