#include "vornake/records.hpp"

#include <algorithm>
#include <stdexcept>

#include "kernels/rho.hpp"
#include "kernels/robust.hpp"

namespace vornake {

const char* report_name(estimation_method method) {
    switch (method) {
        case estimation_method::hannan_rissanen:
            return "Hannan-Rissanen";
        case estimation_method::ols:
            return "OLS";
        case estimation_method::mle:
            return "MLE";
        case estimation_method::ftau:
            return "FTAU";
        case estimation_method::s:
            return "S";
        case estimation_method::bs:
            return "BS";
        case estimation_method::mm:
            return "MM";
        case estimation_method::bmm:
            return "BMM";
    }
    return "unknown";
}

arma_model::arma_model(Eigen::VectorXd y_, std::int32_t p_, std::int32_t q_)
    : y(std::move(y_)), p(p_), q(q_) {
    if (y.size() == 0) {
        throw std::invalid_argument(
            "The series y is empty: an ARMA model needs at least one observation.");
    }
    n = static_cast<std::int32_t>(y.size());
    r = std::max(p, q);
    num_params = static_cast<std::int32_t>(std::int64_t{p} + q + 1);
    mu = median<double>(y);
    const Eigen::VectorXd deviations = y.array() - mu;
    sigma = m_scale<double>(deviations, 0.5, &base::rho_bisquare);
}

}  // namespace vornake
