#include "estimators/mle.hpp"

#include <vector>

#include "estimators/frame.hpp"
#include "estimators/observed.hpp"
#include "kernels/gaps.hpp"

namespace vornake {

Eigen::MatrixXd mle_hessian(const arma_fit& fit) {
    const arma_model& model = fit.model.get();
    const standard_units frame(model);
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
