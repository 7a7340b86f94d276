/*
 * Maps each element through the bisquare rho into a new vector, leaving the input unchanged.
 */
#include "kernels/rho.hpp"

namespace vornake::base {

Eigen::VectorXd rho_bisquare(const Eigen::VectorXd& x) {
    Eigen::VectorXd out(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        if (std::abs(x[i]) <= 1.547645) {
            const double u = x[i] / 1.547645;
            // At |x| = 1.547645, u * u is 1 and this gives 1, so the branches join without a jump.
            out[i] = 1.0 - std::pow(1.0 - u * u, 3.0);
        } else {
            out[i] = 1.0;
        }
    }
    return out;
}

}  // namespace vornake::base
