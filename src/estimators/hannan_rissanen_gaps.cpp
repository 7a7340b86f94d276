/*
 * Fits the ARMA model by two successive least-squares regressions built only from complete rows,
 * so a NaN never enters a design matrix. The long autoregression yields innovation estimates
 * stored by time, and the second regression looks them up by lag. If either stage has fewer rows
 * than columns, the gaps are interpolated and hannan_rissanen supplies the coefficients instead.
 * The reported mean comes from the observed values on both routes.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/QR>

#include "estimators/gaps.hpp"
#include "kernels/gaps.hpp"
#include "kernels/scalar.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

// The loop runs one step past the end, so that t == n closes a trailing gap; the t < n test must
// come first to keep y[t] in range. For NaN, 2, NaN, NaN, 5 the result is 2, 2, 3, 4, 5.
Eigen::VectorXd interpolate_gaps(const Eigen::VectorXd& y) {
    const Eigen::Index n = y.size();
    Eigen::VectorXd out = y;
    Eigen::Index previous = -1;  // the last observed position so far
    for (Eigen::Index t = 0; t <= n; ++t) {
        if (t < n && !observed_at(y, t)) {
            continue;
        }
        // Fill the gap between previous and t (either may lie outside the series).
        for (Eigen::Index k = previous + 1; k < t; ++k) {
            if (previous < 0 && t == n) {
                break;  // nothing observed at all: left as it is
            }
            if (previous < 0) {
                out[k] = y[t];
            } else if (t == n) {
                out[k] = y[previous];
            } else {
                // The weight grows with the distance from previous: with previous = 1 and t = 4, k
                // = 2 gets 1/3 and k = 3 gets 2/3.
                const double w =
                    static_cast<double>(k - previous) / static_cast<double>(t - previous);
                out[k] = (1.0 - w) * y[previous] + w * y[t];
            }
        }
        previous = t;
    }
    return out;
}

namespace {

Eigen::VectorXd least_squares(const Eigen::MatrixXd& x, const Eigen::VectorXd& b) {
    return x.householderQr().solve(b);
}

// Whether x_{t-from}, ..., x_{t-to} are all known (not NaN).
bool known(const Eigen::VectorXd& x, Eigen::Index t, Eigen::Index from, Eigen::Index to) {
    // An empty range (from > to) counts as known, which is how a model with q = 0 passes the
    // innovation test. The caller must keep t >= to.
    for (Eigen::Index k = from; k <= to; ++k) {
        if (std::isnan(x[t - k])) {
            return false;
        }
    }
    return true;
}

}  // namespace

arma_fit hannan_rissanen_with_gaps(const arma_model& model) {
    const Eigen::Index n = model.n;
    const Eigen::Index p = model.p;
    const Eigen::Index q = model.q;
    const Eigen::VectorXd observed = observed_entries(model.y, model.y);
    const double mean = ordered_sum(observed) / static_cast<double>(observed.size());
    const Eigen::VectorXd x = model.y.array() - mean;  // NaN at the gaps

    // First stage: the times whose value and m1 lags are all observed.
    const Eigen::Index m1 = std::max(2 * p + 1, 2 * q + 1);
    std::vector<Eigen::Index> first;
    for (Eigen::Index t = m1; t < n; ++t) {
        if (known(x, t, 0, m1)) {
            first.push_back(t);
        }
    }
    const Eigen::Index m2 = std::max(p + 1, q + 1);
    Eigen::VectorXd beta = Eigen::VectorXd::Zero(p + q);
    // Fewer rows than the m1 columns would leave the coefficients undetermined.
    bool enough = static_cast<Eigen::Index>(first.size()) >= m1;
    if (enough) {
        const Eigen::Index rows1 = static_cast<Eigen::Index>(first.size());
        Eigen::MatrixXd x1(rows1, m1);
        Eigen::VectorXd b1(rows1);
        for (Eigen::Index i = 0; i < rows1; ++i) {
            const Eigen::Index t = first[i];
            b1[i] = x[t];
            for (Eigen::Index j = 0; j < m1; ++j) {
                x1(i, j) = x[t - (j + 1)];
            }
        }
        const Eigen::VectorXd a = least_squares(x1, b1);
        const Eigen::VectorXd fitted = b1 - x1 * a;
        // The innovation estimates by time, NaN where the long autoregression had no row.
        Eigen::VectorXd innovations = Eigen::VectorXd::Constant(n, std::nan(""));
        for (Eigen::Index i = 0; i < rows1; ++i) {
            innovations[first[i]] = fitted[i];
        }
        if (p + q > 0) {
            std::vector<Eigen::Index> second;
            // The same first time as in the gap-free fit: p = 2, q = 1 give m1 = 5, m2 = 3 and a
            // start at t = 8.
            for (Eigen::Index t = m1 + m2; t < n; ++t) {
                // An innovation itself needs m1 + 1 consecutive observed values, so for p = q = 1
                // (m1 = 3) a row at t needs x_{t-4}, ..., x_t, and one gap rules out five rows.
                if (known(x, t, 0, p) && known(innovations, t, 1, q)) {
                    second.push_back(t);
                }
            }
            const Eigen::Index rows2 = static_cast<Eigen::Index>(second.size());
            enough = rows2 >= p + q;
            if (enough) {
                Eigen::MatrixXd z(rows2, p + q);
                Eigen::VectorXd b2(rows2);
                for (Eigen::Index i = 0; i < rows2; ++i) {
                    const Eigen::Index t = second[i];
                    b2[i] = x[t];
                    for (Eigen::Index j = 0; j < p; ++j) {
                        z(i, j) = x[t - (j + 1)];
                    }
                    for (Eigen::Index j = 0; j < q; ++j) {
                        z(i, p + j) = innovations[t - (j + 1)];
                    }
                }
                beta = least_squares(z, b2);
            }
        }
    }
    if (!enough) {
        // Too few complete rows: the regressions of the series with its gaps interpolated.
        const arma_model filled(interpolate_gaps(model.y), model.p, model.q);
        // Only the coefficients are taken from this fit; its mean, which includes interpolated
        // values, is dropped.
        const arma_fit start = hannan_rissanen(filled);
        beta.head(p) = start.params.phi;
        beta.tail(q) = start.params.theta;
    }
    return arma_fit(model, arma_params(beta.head(p), beta.tail(q), mean),
                    estimation_result{estimation_method::hannan_rissanen, true, 0.0, ""});
}

}  // namespace vornake::estimators
