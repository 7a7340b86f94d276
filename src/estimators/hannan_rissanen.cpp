#include <algorithm>

#include <Eigen/QR>

#include "estimators/frame.hpp"
#include "estimators/gaps.hpp"
#include "kernels/scalar.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

// Least squares by Householder QR without pivoting. With fewer rows than columns the leading
// entries come from the triangular solve and the rest are zero; no singularity test is made,
// so a zero pivot gives non-finite coefficients.
static Eigen::VectorXd least_squares(const Eigen::MatrixXd& x, const Eigen::VectorXd& b) {
    return x.householderQr().solve(b);
}

arma_fit hannan_rissanen(const arma_model& model) {
    check_model(model);
    check_length(model);
    if (model.missing > 0) {
        return hannan_rissanen_with_gaps(model);
    }
    const Eigen::Index n = model.n;
    const Eigen::Index p = model.p;
    const Eigen::Index q = model.q;

    // Location: the sample mean, and the centred series.
    const double mean = ordered_sum(model.y) / static_cast<double>(n);
    const Eigen::VectorXd x = model.y.array() - mean;

    // First stage: the long autoregression x_t on x_{t-1}, ..., x_{t-m1} for t = m1, ..., n-1.
    const Eigen::Index m1 = std::max(2 * p + 1, 2 * q + 1);
    const Eigen::Index rows1 = n - m1;
    Eigen::MatrixXd x1(rows1, m1);
    const Eigen::VectorXd b1 = x.tail(rows1);
    for (Eigen::Index i = 0; i < rows1; ++i) {
        for (Eigen::Index j = 0; j < m1; ++j) {
            x1(i, j) = x[m1 + i - (j + 1)];
        }
    }
    const Eigen::VectorXd a = least_squares(x1, b1);
    const Eigen::VectorXd innovations = b1 - x1 * a;  // innovations[i] belongs to t = m1 + i

    // Second stage: x_t on x_{t-1..t-p} and the first-stage innovations at lags 1..q, for
    // t = m1 + m2, ..., n - 1.
    const Eigen::Index m2 = std::max(p + 1, q + 1);
    const Eigen::Index rows2 = rows1 - m2;
    Eigen::VectorXd beta = Eigen::VectorXd::Zero(p + q);
    if (p + q > 0) {
        Eigen::MatrixXd z(rows2, p + q);
        for (Eigen::Index i = 0; i < rows2; ++i) {
            for (Eigen::Index j = 0; j < p; ++j) {
                z(i, j) = b1[m2 - 1 - j + i];
            }
            for (Eigen::Index j = 0; j < q; ++j) {
                z(i, p + j) = innovations[m2 - 1 - j + i];
            }
        }
        const Eigen::VectorXd b2 = b1.segment(m2, rows2);
        beta = least_squares(z, b2);
    }

    return arma_fit(model, arma_params(beta.head(p), beta.tail(q), mean),
                    estimation_result{estimation_method::hannan_rissanen, true, 0.0, ""});
}

}  // namespace vornake::estimators
