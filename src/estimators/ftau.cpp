#include "estimators/ftau.hpp"

#include "estimators/frame.hpp"

namespace vornake {

namespace {

// The M-scale of y about the location, with rho_tau1 and b = 0.5; of the observed values.
double series_scale(const arma_model& model, double location) {
    const Eigen::VectorXd z =
        (model.missing > 0 ? observed_entries(model.y, model.y) : model.y).array() - location;
    return m_scale<double>(z, 0.5, rho_function<double>(&rho_tau1<double>));
}

double series_median(const arma_model& model) {
    return model.missing > 0 ? median<double>(observed_entries(model.y, model.y))
                             : median<double>(model.y);
}

}  // namespace

ftau::cost::cost(arma_model model_)
    : model(std::move(model_)),
      state_dim(std::max(model.p, model.q + 1)),
      location(series_median(model)),
      scale(series_scale(model, location)),
      initial_covariance(huber_autocovariance_matrix<double>(model.y, state_dim, state_dim)) {}

}  // namespace vornake
