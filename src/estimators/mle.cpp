#include "estimators/mle.hpp"

#include <vector>

#include "estimators/frame.hpp"
#include "estimators/observed.hpp"
#include "estimators/ols.hpp"
#include "kernels/gaps.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

// Started from the conditional least-squares fit, as R's arima does by default: on some series
// the Hannan-Rissanen values sit near the ridge phi = -theta, where the likelihood is flat.
arma_fit mle(const arma_model& model) {
    const estimation_frame frame(model);
    const arma_fit start = ols(frame);
    mle::cost functor(frame.standard());
    const std::int32_t state_dim = functor.state_dim;
    const auto objective = [&model, state_dim](const arma_params& params) {
        return mle::objective<double>(model, state_dim, params.phi, params.theta, params.mu);
    };
    return frame.solve(start, make_cost_function(frame.standard(), std::move(functor)),
                       estimation_method::mle, objective, ma_form::invertible);
}

}  // namespace vornake::estimators

namespace vornake {

Eigen::MatrixXd mle_hessian(const arma_fit& fit) {
    const arma_model& model = fit.model.get();
    const estimation_frame frame(model);
    // The cost function the estimator minimises, on the same standardised series.
    jet_cost_function<present_blocks<mle::cost>> cost(
        new present_blocks<mle::cost>(mle::cost(frame.standard()), model.p, model.q),
        model.y.size(), paired_passes_from<mle::cost>::length);
    const arma_params standard = frame.to_standard(fit.params);
    std::vector<Eigen::VectorXd> blocks{standard.phi, standard.theta,
                                        Eigen::VectorXd::Constant(1, standard.mu)};
    std::vector<std::vector<int>> free(3);
    for (int b = 0; b < 3; ++b) {
        for (int j = 0; j < static_cast<int>(blocks[static_cast<std::size_t>(b)].size()); ++j) {
            free[static_cast<std::size_t>(b)].push_back(j);
        }
    }
    Eigen::MatrixXd hessian = likelihood_hessian(
        cost, std::move(blocks), free, static_cast<double>(observed_count(frame.standard())));
    // mu* = (mu - location) / scale: the row and the column of mu scale by 1 / scale.
    const Eigen::Index last = hessian.rows() - 1;
    hessian.row(last) /= frame.scale();
    hessian.col(last) /= frame.scale();
    return hessian;
}

}  // namespace vornake
