/*
 * Filters the series forward once, recording prediction, gain, variance and weight for each step,
 * then walks that record backwards, so that each smoothed value also draws on the observations
 * after it.
 */
#include "inference/smoother.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "estimators/ftau.hpp"
#include "statespace/filter.hpp"
#include "vornake/cancel.hpp"

namespace vornake::inference {

namespace {

// Huber's psi at the filtered tau filter's constant.
double huber_at_filter_clip(double r) {
    return std::clamp(r, -ftau::filter_clip, ftau::filter_clip);
}

}  // namespace

Eigen::VectorXd smoothed_series(const arma_model& model, const arma_params& params,
                                double sigma) {
    const Eigen::Index n = model.n;
    const statespace::arima_form<double> form(params.phi, params.theta, params.mu,
                                              Eigen::VectorXd(0));
    const Eigen::Index m = form.dim();
    const statespace::robust_update huber{sigma, &huber_at_filter_clip};
    statespace::step_record pass(n, m);
    statespace::run(form, model.y.data(), n,
                    statespace::start_covariance(form, params.phi, params.theta), nullptr,
                    sigma > 0.0 ? &huber : nullptr, &pass);
    // phi, then zeros: the first column of T.
    Eigen::VectorXd ar = Eigen::VectorXd::Zero(m);
    ar.head(params.phi.size()) = params.phi;
    Eigen::VectorXd out(n);
    Eigen::VectorXd r = Eigen::VectorXd::Zero(m);  // r_t, from r_{n-1} = 0
    Eigen::VectorXd next(m);
    std::uint32_t poll = 0;
    // The test decrements t, so the body sees n - 1 down to 0 and an empty series skips it.
    for (Eigen::Index t = n; t-- > 0;) {
        cancellation_point(poll);
        // T' r_t: (T' r)[0] = sum_i phi_{i+1} r_i, (T' r)[j] = r_{j-1} for j >= 1.
        next[0] = ar.dot(r);
        for (Eigen::Index j = 1; j < m; ++j) {
            next[j] = r[j - 1];
        }
        // The product is built in a separate vector because its first entry needs the whole old r
        // and the shift would overwrite entries still to be read.
        r = next;
        const double w = pass.weight[t];
        // At weight 0 y[t] is never read, so a NaN there cannot spread into r and all earlier
        // values.
        if (w > 0.0) {
            const double v = model.y[t] - pass.prediction[t];
            r[0] += w * (v - pass.gain.col(t).dot(r)) / pass.variance[t];
        }
        // As gain(0, t) equals the variance, this is prediction + g'r + w (v - g'r), with r taken
        // before its update: w = 1 returns y[t], w = 0.5 lands halfway between y[t] and the value
        // a gap would get.
        out[t] = pass.prediction[t] + pass.gain.col(t).dot(r);
    }
    return out;
}

}  // namespace vornake::inference
