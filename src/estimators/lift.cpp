// The ARMA(p, q) fit with a mean as the ARIMA(p, 0, q) fit with the constant trend
// (vornake/arima.hpp): the same model, the same estimates, the same record of the data.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "vornake/arima.hpp"
#include "vornake/inference.hpp"

namespace vornake {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// (phi, theta, mu) as the free parameters of ARIMA(p, 0, q) with trend "c": the mean is the
// trend term, and there are no seasonal coefficients or regression coefficients. Throws
// std::invalid_argument for parameters of other orders than the model's.
arima_params lifted(const arma_params& params, const arma_model& model) {
    if (params.phi.size() != model.p || params.theta.size() != model.q) {
        throw std::invalid_argument(
            "The parameters hold " + std::to_string(params.phi.size()) + " AR and " +
            std::to_string(params.theta.size()) + " MA coefficients, but the model is ARMA(" +
            std::to_string(model.p) + ", " + std::to_string(model.q) + ").");
    }
    return arima_params{params.phi,   Eigen::VectorXd(0),
                        params.theta, Eigen::VectorXd(0),
                        Eigen::VectorXd::Constant(1, params.mu), Eigen::VectorXd(0)};
}

// The ARIMA(p, 0, q) model of the series of an ARMA model, whose expanded model is that model
// record itself (arima_model::plain). The ARMA estimators fit shorter series than the
// integrated-model estimators take (an ARMA(1, 1) fit of five values, say), so the length is not
// checked against theirs; orders that leave no values to fit are no fit's.
arima_model lifted_model(const model_handle& model) {
    arima_structure structure;
    structure.p = model->p;
    structure.q = model->q;
    structure.trend = arima_trend::constant;
    check_structure(structure);
    if (static_cast<std::int64_t>(model->p) + model->q + 1 > model->n) {
        throw std::invalid_argument("An ARMA(" + std::to_string(model->p) + ", " +
                                    std::to_string(model->q) + ") fit of " +
                                    std::to_string(model->n) +
                                    " values: the orders leave no values to fit.");
    }
    return arima_model::plain(model.pointer());
}

}  // namespace

arima_fit lift_to_arima(const arma_fit& fit) {
    arima_model model = lifted_model(fit.model);
    arima_params start =
        fit.initial_params ? lifted(*fit.initial_params, fit.model)
                           : arima_params{Eigen::VectorXd::Constant(model.structure.p, nan),
                                          Eigen::VectorXd(0),
                                          Eigen::VectorXd::Constant(model.structure.q, nan),
                                          Eigen::VectorXd(0), Eigen::VectorXd::Constant(1, nan),
                                          Eigen::VectorXd(0)};
    const estimation_method method = fit.result.method;
    // The M-steps refine at a scale they carry in their start (see bip_mm_scale), as the
    // integrated-model fits of mm and bip_mm keep it.
    const double scale =
        method == estimation_method::mm || method == estimation_method::bmm ||
                method == estimation_method::fmm
            ? inference::bip_mm_scale(fit)
            : nan;
    return arima_fit{std::move(model),
                     lifted(fit.params, fit.model),
                     fit.result,
                     std::move(start),
                     fit.initial_result.value_or(estimation_result{}),
                     fit,
                     scale,
                     false,
                     nullptr};
}

}  // namespace vornake
