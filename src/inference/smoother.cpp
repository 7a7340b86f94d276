/*
 * Fills gaps and forecasts by a forward filter whose stored quantities feed a backward smoother.
 * The forward pass records each prediction, its variance, the innovation, the weight and the gain
 * before updating the state, because the backward pass needs the values from before the update.
 * Smoothing and forecasting rebuild the transition from the parameters, so these must be the ones
 * the pass was made with. Covariances are for unit innovation variance.
 */
#include "inference/smoother.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/gaps.hpp"
#include "kernels/stationary.hpp"
#include "vornake/cancel.hpp"

namespace vornake::inference {

namespace {

// x <- d + T x, with T's structure: (T x)[i] = phi_{i+1} x[0] + x[i+1].
void predict_state(const Eigen::VectorXd& ar, double intercept, Eigen::VectorXd& x) {
    const Eigen::Index m = x.size();
    const double x0 = x[0];
    for (Eigen::Index i = 0; i + 1 < m; ++i) {
        x[i] = ar[i] * x0 + x[i + 1];
    }
    x[m - 1] = ar[m - 1] * x0;
    x[0] += intercept;
}

// P <- T P T' + R R' (P symmetric, kept whole):
// (T P T')[i][j] = phi_{i+1} phi_{j+1} P[0][0] + phi_{i+1} P[0][j+1] + phi_{j+1} P[i+1][0]
//                  + P[i+1][j+1], the entries of index m taken as 0.
void predict_covariance(const Eigen::VectorXd& ar, const Eigen::VectorXd& loading,
                        Eigen::MatrixXd& cov) {
    const Eigen::Index m = cov.rows();
    // Row 0 is overwritten in the first round but needed in all of them, hence the copy; its extra
    // zero stands for index m. Going down the rows, cov(i + 1, j + 1) is still the old entry.
    Eigen::VectorXd first = Eigen::VectorXd::Zero(m + 1);
    first.head(m) = cov.row(0).transpose();
    for (Eigen::Index i = 0; i < m; ++i) {
        for (Eigen::Index j = i; j < m; ++j) {
            double value = ar[i] * ar[j] * first[0] + ar[i] * first[j + 1] +
                           ar[j] * first[i + 1] + loading[i] * loading[j];
            if (j + 1 < m) {
                value += cov(i + 1, j + 1);
            }
            cov(i, j) = value;
        }
    }
    for (Eigen::Index i = 0; i < m; ++i) {
        for (Eigen::Index j = 0; j < i; ++j) {
            cov(i, j) = cov(j, i);
        }
    }
}

// T' r: (T' r)[0] = sum_i phi_{i+1} r_i, (T' r)[j] = r_{j-1} for j >= 1.
Eigen::VectorXd transpose_times(const Eigen::VectorXd& ar, const Eigen::VectorXd& r) {
    // Builds a new vector because out[0] needs the whole of r. With phi = (0.5, 0.2) and r = (1,
    // 2) the result is (0.9, 1).
    const Eigen::Index m = r.size();
    Eigen::VectorXd out(m);
    out[0] = ar.dot(r);
    for (Eigen::Index j = 1; j < m; ++j) {
        out[j] = r[j - 1];
    }
    return out;
}

struct system {
    Eigen::VectorXd ar;       // phi, then zeros: the first column of T
    Eigen::VectorXd loading;  // R
    double intercept;
};

// Requires m >= max(p, q + 1), or the copies run past the vectors. With m = 3, phi = 0.5, theta =
// (0.3, 0.1) and mu = 10, ar is (0.5, 0, 0), loading (1, 0.3, 0.1) and the intercept 5.
system make_system(const arma_params& params, Eigen::Index m) {
    system out{Eigen::VectorXd::Zero(m), Eigen::VectorXd::Zero(m), 0.0};
    out.ar.head(params.phi.size()) = params.phi;
    out.loading[0] = 1.0;
    out.loading.segment(1, params.theta.size()) = params.theta;
    out.intercept = params.mu * (1.0 - params.phi.sum());
    return out;
}

}  // namespace

state_space_pass filter_pass(const arma_model& model, const arma_params& params, double clip,
                             double sigma) {
    const Eigen::Index n = model.n;
    const Eigen::Index m = std::max(model.p, model.q + 1);
    const system sys = make_system(params, m);
    state_space_pass pass;
    pass.predicted.resize(n);
    pass.variance.resize(n);
    pass.weight.resize(n);
    pass.innovation.resize(n);
    pass.gain.resize(m, n);
    Eigen::VectorXd a = stationary_state_mean<double>(params.phi, params.mu, m);
    Eigen::MatrixXd cov = stationary_state_covariance<double>(params.phi, params.theta, m);
    std::uint32_t poll = 0;
    for (Eigen::Index t = 0; t < n; ++t) {
        cancellation_point(poll);
        // Apart from rounding f is at least 1, since the newest innovation always adds
        // loading[0]^2 = 1, so the divisions by f need no guard.
        const double f = cov(0, 0);
        pass.predicted[t] = a[0];
        pass.variance[t] = f;
        pass.gain.col(t) = cov.col(0);
        double w = 0.0;
        double v = 0.0;
        if (observed_at(model.y, t)) {
            v = model.y[t] - a[0];
            w = 1.0;
            // Sigma enters only here, as cov is for unit variance. With clip 3, sigma 2, f = 1 and
            // v = 12, x is 6 and w 0.5, so a[0] moves by 6 = clip sigma sqrt(f). An infinite clip
            // leaves w at 1.
            const double x = std::abs(v) / (sigma * std::sqrt(f));
            if (x > clip) {
                w = clip / x;
            }
        }
        pass.weight[t] = w;
        pass.innovation[t] = v;
        if (w > 0.0) {
            // A copy, because the covariance update overwrites the column it comes from.
            const Eigen::VectorXd g = cov.col(0);
            a += g * (w * v / f);
            cov -= (w / f) * g * g.transpose();
        }
        predict_state(sys.ar, sys.intercept, a);
        predict_covariance(sys.ar, sys.loading, cov);
    }
    pass.end_state = a;
    pass.end_covariance = cov;
    return pass;
}

Eigen::VectorXd smooth(const arma_params& params, const state_space_pass& pass) {
    const Eigen::Index n = pass.predicted.size();
    const Eigen::Index m = pass.gain.rows();
    const system sys = make_system(params, m);
    Eigen::VectorXd out(n);
    Eigen::VectorXd r = Eigen::VectorXd::Zero(m);  // r_t, from r_{n-1} = 0
    std::uint32_t poll = 0;
    // The decrement in the test makes the body run from n - 1 down to 0, and not at all for an
    // empty series.
    for (Eigen::Index t = n; t-- > 0;) {
        cancellation_point(poll);
        r = transpose_times(sys.ar, r);  // T' r_t
        const double w = pass.weight[t];
        if (w > 0.0) {
            // The right-hand side uses T' r_t before r[0] changes. At a gap this is skipped, so
            // only later observations inform the value.
            r[0] += w * (pass.innovation[t] - pass.gain.col(t).dot(r)) / pass.variance[t];
        }
        // As gain(0, t) equals the variance, the added term is w v + (1 - w) g' T' r_t. With a
        // prediction of 10, v = 4, w = 0.5 and g' T' r_t = 1 the result is 12.5; with w = 1 it is
        // the observation.
        out[t] = pass.predicted[t] + pass.gain.col(t).dot(r);
    }
    return out;
}

void forecast_from_state(const arma_params& params, const state_space_pass& pass,
                         Eigen::Index steps, Eigen::VectorXd& mean, Eigen::VectorXd& variance) {
    const Eigen::Index m = pass.end_state.size();
    const system sys = make_system(params, m);
    Eigen::VectorXd a = pass.end_state;
    Eigen::MatrixXd cov = pass.end_covariance;
    mean.resize(steps);
    variance.resize(steps);
    for (Eigen::Index h = 0; h < steps; ++h) {
        // Read before predicting, because end_state is already one step past the series;
        // predicting first would skip the one-step forecast.
        mean[h] = a[0];
        variance[h] = cov(0, 0);
        predict_state(sys.ar, sys.intercept, a);
        predict_covariance(sys.ar, sys.loading, cov);
    }
}

}  // namespace vornake::inference
