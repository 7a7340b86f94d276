#include "estimators/starts.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/QR>

#include "estimators/gaps.hpp"
#include "kernels/gaps.hpp"
#include "kernels/roots.hpp"
#include "kernels/robust.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

namespace {

constexpr double clip_bound = 3.0;       // standardised values beyond it are clipped
constexpr double bisquare_c = 4.685;     // 95% efficiency of the bisquare regression
constexpr double rejection_bound = 3.0;  // a prediction residual beyond 3 s is rejected
constexpr int reweighting_steps = 20;

// 1.4826 median |r|, the normal-consistent MAD of residuals about zero.
double mad_scale(const Eigen::VectorXd& r) {
    if (r.size() == 0) {
        return 0.0;
    }
    return 1.4826 * median<double>(r.cwiseAbs());
}

// Least squares of b on x with bisquare weights, iterated from the unweighted fit; the weights
// use the MAD scale of the current residuals. Rows with weight zero drop out. Stops early once
// the scale is zero (an exact fit) or the coefficients stop moving.
Eigen::VectorXd bisquare_regression(const Eigen::MatrixXd& x, const Eigen::VectorXd& b) {
    Eigen::VectorXd beta = x.householderQr().solve(b);
    for (int step = 0; step < reweighting_steps && beta.allFinite(); ++step) {
        const Eigen::VectorXd r = b - x * beta;
        const double s = mad_scale(r);
        if (!(s > 0.0) || !std::isfinite(s)) {
            break;
        }
        Eigen::VectorXd w(r.size());
        for (Eigen::Index i = 0; i < r.size(); ++i) {
            const double u = r[i] / (bisquare_c * s);
            w[i] = std::abs(u) < 1.0 ? (1.0 - u * u) : 0.0;  // sqrt of the bisquare weight
        }
        if ((w.array() > 0.0).count() <= x.cols()) {
            break;
        }
        const Eigen::VectorXd next =
            (w.asDiagonal() * x).householderQr().solve(w.asDiagonal() * b);
        if (!next.allFinite()) {
            break;
        }
        const double change = (next - beta).cwiseAbs().maxCoeff();
        beta = next;
        if (change < 1e-8) {
            break;
        }
    }
    return beta;
}

// The design of the autoregression of order m on x: row i holds x_{m+i-1}, ..., x_{i}, for the
// response x_{m+i}.
Eigen::MatrixXd lagged(const Eigen::VectorXd& x, Eigen::Index m) {
    const Eigen::Index rows = x.size() - m;
    Eigen::MatrixXd out(rows, m);
    for (Eigen::Index i = 0; i < rows; ++i) {
        for (Eigen::Index j = 0; j < m; ++j) {
            out(i, j) = x[m + i - (j + 1)];
        }
    }
    return out;
}

// The rows of a regression whose values are all known (not NaN), for a series with gaps.
void drop_incomplete_rows(Eigen::MatrixXd& x, Eigen::VectorXd& b) {
    Eigen::Index kept = 0;
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        if (x.row(i).array().isNaN().any() || std::isnan(b[i])) {
            continue;
        }
        x.row(kept) = x.row(i);
        b[kept] = b[i];
        ++kept;
    }
    x.conservativeResize(kept, x.cols());
    b.conservativeResize(kept);
}

// The robust start of a series with gaps: the steps of robust_hannan_rissanen, with the median
// of the observed values, the long autoregression over the rows whose values are all observed
// (over the series with its gaps interpolated when those are fewer than twice its order), each
// gap of the cleaned series filled, like a rejected value, by its prediction from the cleaned
// past (by 0, the median, among the first m1 values), and the Hannan-Rissanen regressions over
// the rows whose response was observed.
arma_fit robust_hannan_rissanen_with_gaps(const standard_units& frame) {
    const arma_model& standard = frame.standard();
    const Eigen::Index n = standard.n;
    const Eigen::Index p = standard.p;
    const Eigen::Index q = standard.q;
    const Eigen::Index m1 = std::max(2 * p + 1, 2 * q + 1);
    const double centre = median<double>(observed_entries(standard.y, standard.y));
    const Eigen::VectorXd x = standard.y.array() - centre;  // NaN at the gaps
    Eigen::VectorXd clipped = x;
    for (Eigen::Index t = 0; t < n; ++t) {
        if (!std::isnan(x[t])) {
            clipped[t] = std::min(std::max(x[t], -clip_bound), clip_bound);
        }
    }

    Eigen::MatrixXd design = lagged(clipped, m1);
    Eigen::VectorXd response = clipped.tail(n - m1);
    drop_incomplete_rows(design, response);
    if (design.rows() < 2 * m1) {
        const Eigen::VectorXd interpolated = interpolate_gaps(clipped);
        design = lagged(interpolated, m1);
        response = interpolated.tail(n - m1);
    }
    const Eigen::VectorXd a = bisquare_regression(design, response);
    const double s = mad_scale(response - design * a);

    // The cleaned series: no gaps left.
    Eigen::VectorXd cleaned = clipped;
    for (Eigen::Index t = 0; t < std::min(m1, n); ++t) {
        if (std::isnan(cleaned[t])) {
            cleaned[t] = 0.0;
        }
    }
    const bool usable = a.allFinite() && s > 0.0 && std::isfinite(s);
    for (Eigen::Index t = m1; t < n; ++t) {
        double prediction = 0.0;
        for (Eigen::Index j = 0; j < m1; ++j) {
            prediction += usable ? a[j] * cleaned[t - (j + 1)] : 0.0;
        }
        const bool keep = !std::isnan(x[t]) &&
                          (!usable || std::abs(x[t] - prediction) <= rejection_bound * s);
        cleaned[t] = keep ? x[t] : prediction;
    }

    Eigen::VectorXd beta = Eigen::VectorXd::Zero(p + q);
    if (p + q > 0) {
        // Rows whose response is a gap are left out: the fill there is the autoregression's
        // own prediction, not data.
        const Eigen::Index rows1 = n - m1;
        Eigen::MatrixXd x1 = lagged(cleaned, m1);
        Eigen::VectorXd b1 = cleaned.tail(rows1);
        // The cleaned responses, NaN where the value was not observed.
        Eigen::VectorXd b1_observed = b1;
        for (Eigen::Index i = 0; i < rows1; ++i) {
            if (std::isnan(x[m1 + i])) {
                b1_observed[i] = std::nan("");
            }
        }
        const Eigen::VectorXd responses = b1_observed;
        Eigen::MatrixXd x1_observed = x1;
        drop_incomplete_rows(x1_observed, b1_observed);
        const Eigen::VectorXd innovations = b1 - x1 * bisquare_regression(x1_observed, b1_observed);
        const Eigen::Index m2 = std::max(p + 1, q + 1);
        const Eigen::Index rows2 = rows1 - m2;
        Eigen::MatrixXd z(rows2, p + q);
        Eigen::VectorXd b2(rows2);
        for (Eigen::Index i = 0; i < rows2; ++i) {
            for (Eigen::Index j = 0; j < p; ++j) {
                z(i, j) = b1[m2 - 1 - j + i];
            }
            for (Eigen::Index j = 0; j < q; ++j) {
                z(i, p + j) = innovations[m2 - 1 - j + i];
            }
            b2[i] = responses[m2 + i];  // NaN at a gap: the row is dropped
        }
        drop_incomplete_rows(z, b2);
        beta = bisquare_regression(z, b2);
    }
    const arma_params standard_params(beta.head(p), beta.tail(q), centre);
    return arma_fit(frame.model(), frame.to_model(standard_params),
                    estimation_result{estimation_method::hannan_rissanen, true, 0.0,
                                      "robust start"});
}

}  // namespace

arma_fit robust_hannan_rissanen(const standard_units& frame) {
    if (frame.standard().missing > 0) {
        return robust_hannan_rissanen_with_gaps(frame);
    }
    const arma_model& standard = frame.standard();
    const Eigen::Index n = standard.n;
    const Eigen::Index p = standard.p;
    const Eigen::Index q = standard.q;
    const Eigen::Index m1 = std::max(2 * p + 1, 2 * q + 1);
    // Centred at the median (the frame's location is the model's median when it is finite).
    const double centre = median<double>(standard.y);
    const Eigen::VectorXd x = standard.y.array() - centre;
    const Eigen::VectorXd clipped = x.cwiseMax(-clip_bound).cwiseMin(clip_bound);

    // 1. The long autoregression of the clipped series, and the scale of its residuals.
    const Eigen::VectorXd a = bisquare_regression(lagged(clipped, m1), clipped.tail(n - m1));
    const double s = mad_scale(clipped.tail(n - m1) - lagged(clipped, m1) * a);

    // 2. The series cleaned by the autoregression: a value predicted badly from the cleaned
    //    past is replaced by its prediction.
    Eigen::VectorXd cleaned = clipped;
    if (a.allFinite() && s > 0.0 && std::isfinite(s)) {
        for (Eigen::Index t = m1; t < n; ++t) {
            double prediction = 0.0;
            for (Eigen::Index j = 0; j < m1; ++j) {
                prediction += a[j] * cleaned[t - (j + 1)];
            }
            cleaned[t] = std::abs(x[t] - prediction) <= rejection_bound * s ? x[t] : prediction;
        }
    }

    // 3. Hannan-Rissanen on the cleaned series: the long autoregression's innovations, then
    //    x*_t on x*_{t-1..t-p} and those innovations at lags 1..q.
    Eigen::VectorXd beta = Eigen::VectorXd::Zero(p + q);
    if (p + q > 0) {
        const Eigen::Index rows1 = n - m1;
        const Eigen::MatrixXd x1 = lagged(cleaned, m1);
        const Eigen::VectorXd b1 = cleaned.tail(rows1);
        const Eigen::VectorXd innovations = b1 - x1 * bisquare_regression(x1, b1);
        const Eigen::Index m2 = std::max(p + 1, q + 1);
        const Eigen::Index rows2 = rows1 - m2;
        Eigen::MatrixXd z(rows2, p + q);
        for (Eigen::Index i = 0; i < rows2; ++i) {
            for (Eigen::Index j = 0; j < p; ++j) {
                z(i, j) = b1[m2 - 1 - j + i];
            }
            for (Eigen::Index j = 0; j < q; ++j) {
                z(i, p + j) = innovations[m2 - 1 - j + i];
            }
        }
        beta = bisquare_regression(z, b1.segment(m2, rows2));
    }
    const arma_params standard_params(beta.head(p), beta.tail(q), centre);
    return arma_fit(frame.model(), frame.to_model(standard_params),
                    estimation_result{estimation_method::hannan_rissanen, true, 0.0,
                                      "robust start"});
}

arma_fit robust_or_classical_start(const standard_units& frame,
                                   const objective_function& objective) {
    arma_fit robust = robust_hannan_rissanen(frame);
    arma_fit classical = hannan_rissanen(frame.model());
    const auto as_solved = [&frame](const arma_fit& fit) {
        return inside_region(finite_start(fit.params, frame.location()));
    };
    const double robust_value = objective(as_solved(robust));
    const double classical_value = objective(as_solved(classical));
    const bool near_median =
        std::abs(classical.params.mu - robust.params.mu) <= frame.scale();
    if (near_median && classical_value < robust_value) {
        classical.result.report = "classical start (lower objective than the robust start)";
        return classical;
    }
    return robust;
}

}  // namespace vornake::estimators
