// The curvature of the Gaussian likelihood at a maximum likelihood fit, for the observed
// information: the Hessian of the objective r = n ln(sum v_t^2 / F_t) + sum ln F_t of mle.hpp
// (minus twice the exact Gaussian log-likelihood with the innovation variance profiled out, up
// to a constant) with respect to the parameters the fit estimated, in the units of the model.
//
// Each is computed from the very cost function the estimator minimises (built on the same
// frame, over the same blocks; see likelihood_hessian), so that the Hessian is that of the
// objective that was maximised, gaps included where the objective has them. Since
// -2 log L = r + const, the observed information is H / 2 and the covariance of the estimates
// 2 H^-1; the profile likelihood gives the same covariance of the coefficients as the full one
// with the innovation variance among the parameters.
#pragma once

#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "vornake/arima.hpp"
#include "vornake/records.hpp"

namespace vornake {

// Over (phi_1..p, theta_1..q, mu) of an ARMA fit at its parameters.
Eigen::MatrixXd mle_hessian(const arma_fit& fit);

// Over the free parameters of an ARIMA fit (those not fixed, in the order phi, Phi, theta,
// Theta, trend, beta) at its parameters.
Eigen::MatrixXd mle_hessian(const arima_fit& fit);

// mle_hessian(fit), or a matrix of NaN with the reason in `why` when the frame refuses the fit's
// model (a record built by hand on a series too short for the starting regressions, say):
// such a fit has no observed information, and its other statistics stand.
template <class Fit>
Eigen::MatrixXd hessian_or_nan(const Fit& fit, std::string& why) {
    try {
        return mle_hessian(fit);
    } catch (const std::invalid_argument& error) {
        why = std::string("the observed information cannot be computed: ") + error.what();
        return Eigen::MatrixXd::Constant(1, 1, std::numeric_limits<double>::quiet_NaN());
    }
}

// The covariance 2 H^-1 of the estimates from the Hessian H of r; an empty matrix, with the
// reason in `why`, when H is not finite or not positive definite (a maximum on a boundary of
// the parameter space, or parameters that the data do not identify).
inline Eigen::MatrixXd covariance_from_hessian(const Eigen::MatrixXd& hessian, std::string& why) {
    if (!hessian.allFinite()) {
        if (why.empty()) {
            why = "the Hessian of the log-likelihood is undefined at the estimates";
        }
        return Eigen::MatrixXd(0, 0);
    }
    const Eigen::LLT<Eigen::MatrixXd> factor(hessian);
    Eigen::MatrixXd inverse;
    if (factor.info() == Eigen::Success) {
        inverse = factor.solve(Eigen::MatrixXd::Identity(hessian.rows(), hessian.cols()));
    }
    if (factor.info() != Eigen::Success || !inverse.allFinite() ||
        !(inverse.diagonal().array() > 0.0).all()) {
        why = "the Hessian of the log-likelihood is not positive definite at the estimates (a "
              "maximum on a boundary of the parameter space, or parameters the data do not "
              "identify)";
        return Eigen::MatrixXd(0, 0);
    }
    return 2.0 * inverse;
}

}  // namespace vornake
