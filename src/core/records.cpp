/*
 * Builds the validated record of a series on which ARMA fits work, and gives records shared
 * ownership. Constructing a model counts the gaps, rejects a series without observed values, then
 * derives the location and robust scale from what was observed. share_model moves such a record to
 * the heap and stores its owner in it; model_handle asks for that owner first and makes a shared
 * copy only when there is none.
 */
#include "vornake/records.hpp"

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "kernels/gaps.hpp"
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
        case estimation_method::fmm:
            return "FMM";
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
    // One coefficient per AR and MA lag plus the mean: p = 2, q = 1 gives 4. The sum is formed in
    // 64 bits, so it cannot overflow before the narrowing.
    num_params = static_cast<std::int32_t>(std::int64_t{p} + q + 1);
    missing = static_cast<std::int32_t>(y.array().isNaN().count());
    if (missing == n) {
        std::ostringstream out;
        out << "The series y holds no observed value: all " << n
            << (n == 1 ? " value is" : " values are")
            << " NaN (missing). An ARMA model needs observed values.";
        throw std::invalid_argument(out.str());
    }
    // With gaps, the median and the scale are those of the observed values.
    Eigen::VectorXd observed;
    if (missing > 0) {
        observed = observed_entries(y, y);
    }
    const Eigen::VectorXd& values = missing > 0 ? observed : y;
    // For y = (1, NaN, 3, 8), the median is 3 and the deviations below are -2, 0 and 5.
    mu = median<double>(values);
    const Eigen::VectorXd deviations = values.array() - mu;
    sigma = m_scale<double>(deviations, 0.5, &base::rho_bisquare);
}

std::shared_ptr<const arma_model> share_model(arma_model model) {
    // Made as a changeable object, which only pointers to const reach.
    auto owned = std::make_shared<arma_model>(std::move(model));
    // The owner can be stored only now, since the shared pointer must exist first.
    owned->owner_.owner_ = owned;
    return owned;
}

model_handle::model_handle(const arma_model& model) : model_(model.shared()) {
    if (!model_) {
        model_ = share_model(model);
    }
}

// A null pointer throws while the argument is evaluated, before anything is dereferenced.
model_handle::model_handle(const std::shared_ptr<const arma_model>& model)
    : model_handle(model ? *model
                         : throw std::invalid_argument(
                               "A fit needs a model: the pointer to the model is null.")) {}

}  // namespace vornake
