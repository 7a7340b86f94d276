/*
 * Filters an ARMA series in state-space form, damping the effect of surprising observations, and
 * forecasts from the state it ends in. Both entry points validate their arguments and then advance
 * mean and covariance in place through the same predict step. The filter predicts before each
 * observation except the first and updates afterwards, so its final state already holds the last
 * observation but has not been moved past it. Forecasting relies on this and needs the same
 * parameters and scale; covariances include the squared scale.
 */
#include "vornake/robust_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "kernels/rho.hpp"
#include "kernels/stationary.hpp"
#include "vornake/cancel.hpp"

namespace vornake::inference {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The covariance of a diffuse start, in units of sigma^2, when the AR part is not stationary.
constexpr double diffuse = 1e6;

void check_arguments(const arma_params& params, double scale) {
    // The negated comparison also rejects NaN. Zero is allowed and makes the covariances zero,
    // which the filter's sd > 0 tests handle.
    if (!(scale >= 0.0) || !std::isfinite(scale)) {
        std::ostringstream out;
        out << "The filter's scale must be finite and non-negative, got " << scale << ".";
        throw std::invalid_argument(out.str());
    }
    if (!params.phi.allFinite() || !params.theta.allFinite() || !std::isfinite(params.mu)) {
        throw std::invalid_argument("The filter's parameters must be finite.");
    }
}

// The state-space form of the parameters and the filter's state (x, P). The prediction uses
// the structure of F: (F x)[i] = phi_{i+1} x[0] + x[i+1] and
// (F P F')[i][j] = phi_{i+1} phi_{j+1} P[0][0] + phi_{i+1} P[0][j+1] + phi_{j+1} P[i+1][0]
// + P[i+1][j+1], entries of index m taken as 0: O(m^2) per step.
class state_space {
  public:
    // Taking q + 1 keeps m at least 1, so x[0] and loading_[0] exist even without AR or MA terms;
    // p = 1 and q = 2 give m = 3. The intercept keeps a state at level mu there under prediction.
    state_space(const arma_params& params, double scale)
        : m_(std::max<Eigen::Index>(params.phi.size(), params.theta.size() + 1)),
          ar_(Eigen::VectorXd::Zero(m_)),
          loading_(Eigen::VectorXd::Zero(m_)),
          intercept_(params.mu * (1.0 - ordered_sum<double>(params.phi))),
          scale2_(scale * scale),
          first_(m_ + 1) {
        ar_.head(params.phi.size()) = params.phi;
        loading_[0] = 1.0;
        loading_.segment(1, params.theta.size()) = params.theta;
    }

    Eigen::Index dim() const { return m_; }

    void predict(Eigen::VectorXd& x, Eigen::MatrixXd& cov) {
        // Saved because the loop overwrites x[0] first; going upwards, x[i + 1] is still the old
        // value when read.
        const double x0 = x[0];
        for (Eigen::Index i = 0; i + 1 < m_; ++i) {
            x[i] = ar_[i] * x0 + x[i + 1];
        }
        x[m_ - 1] = ar_[m_ - 1] * x0;
        x[0] += intercept_;
        for (Eigen::Index k = 0; k < m_; ++k) {
            first_[k] = cov(0, k);
        }
        first_[m_] = 0.0;
        // Row by row from the top: entry (i, j) reads row 0 (saved) and (i + 1, j + 1), not yet
        // overwritten.
        for (Eigen::Index i = 0; i < m_; ++i) {
            for (Eigen::Index j = i; j < m_; ++j) {
                double value =
                    ar_[i] * ar_[j] * first_[0] + ar_[i] * first_[j + 1] + ar_[j] * first_[i + 1];
                // As j >= i, this one test keeps both i + 1 and j + 1 inside the matrix.
                if (j + 1 < m_) {
                    value += cov(i + 1, j + 1);
                }
                cov(i, j) = value + scale2_ * (loading_[i] * loading_[j]);
            }
        }
        for (Eigen::Index i = 0; i < m_; ++i) {
            for (Eigen::Index j = 0; j < i; ++j) {
                cov(i, j) = cov(j, i);
            }
        }
    }

  private:
    Eigen::Index m_;
    Eigen::VectorXd ar_;
    Eigen::VectorXd loading_;
    double intercept_;
    double scale2_;
    Eigen::VectorXd first_;
};

}  // namespace

// psi_opt is the identity up to 2 and zero beyond 3, so an error is kept whole up to twice the
// tuning constant and dropped beyond three times it. At 2.5 times, psi_opt(2.5) = 1.437 keeps
// about 0.57 of it.
double filter_psi(double r) {
    return filter_psi_tuning * psi_opt<double>(r / filter_psi_tuning);
}

filter_output robust_filter(const Eigen::VectorXd& y, const arma_params& params, double scale,
                            const std::vector<observation_mode>& modes) {
    check_arguments(params, scale);
    const Eigen::Index n = y.size();
    if (!modes.empty() && static_cast<Eigen::Index>(modes.size()) != n) {
        std::ostringstream out;
        out << "The filter needs one observation mode per observation: got " << modes.size()
            << " for " << n << " observations.";
        throw std::invalid_argument(out.str());
    }
    state_space model(params, scale);
    const Eigen::Index m = model.dim();
    Eigen::VectorXd x = stationary_state_mean<double>(params.phi, params.mu, m);
    Eigen::MatrixXd cov(m, m);
    // Without stationarity there is no stationary covariance to start from. The wide start makes
    // the first prediction error look small: with scale 2, sd is 2000.
    if (is_stationary_ar<double>(params.phi)) {
        cov = (scale * scale) * stationary_state_covariance<double>(params.phi, params.theta, m);
    } else {
        cov = (diffuse * scale * scale) * Eigen::MatrixXd::Identity(m, m);
    }

    // The five series are allocated uninitialised, so each pass of the loop must write all of
    // them, including the pass that leaves early at a gap.
    filter_output out{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(n),
                      Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(), Eigen::MatrixXd()};
    Eigen::VectorXd gain(m);
    std::uint32_t poll = 0;
    for (Eigen::Index t = 0; t < n; ++t) {
        cancellation_point(poll);
        if (t > 0) {
            model.predict(x, cov);
        }
        const double variance = std::max(cov(0, 0), 0.0);
        const double sd = std::sqrt(variance);
        out.prediction[t] = x[0];
        out.prediction_sd[t] = sd;
        const observation_mode mode =
            modes.empty() ? observation_mode::robust : modes[static_cast<std::size_t>(t)];
        const double u = y[t] - x[0];
        out.residual[t] = u;
        // A NaN observation counts as missing whatever its mode. State and covariance stay at
        // their predictions, and the next step predicts from there.
        if (mode == observation_mode::missing || std::isnan(y[t])) {
            out.weight[t] = 0.0;
            out.filtered[t] = x[0];
            continue;
        }
        double r = 0.0;
        // With zero predicted variance an exact hit gives r = 0 and anything else an infinite r,
        // avoiding a division by zero; the state is not updated in either case.
        if (sd > 0.0) {
            r = u / sd;
        } else if (u != 0.0) {
            r = u > 0.0 ? std::numeric_limits<double>::infinity()
                        : -std::numeric_limits<double>::infinity();
        }
        double psi = r;
        double w = 1.0;
        if (mode == observation_mode::robust) {
            psi = filter_psi(r);
            // The ratio tends to 1 at zero, where dividing would give 0 / 0.
            w = r == 0.0 ? 1.0 : psi / r;
        }
        out.weight[t] = w;
        // Since psi = w r, x[0] moves by w u and its variance shrinks to (1 - w) times the old
        // one. If w is 0.5, a prediction of 10 with variance 4 and y = 14 gives r = 2, psi = 1, a
        // filtered value of 12 and variance 2.
        if (sd > 0.0 && w != 0.0) {
            gain = cov.col(0);
            x += gain * (psi / sd);
            cov -= (w / variance) * (gain * gain.transpose());
        }
        out.filtered[t] = x[0];
    }
    out.state = std::move(x);
    out.state_covariance = std::move(cov);
    return out;
}

state_forecast forecast_from_state(const arma_params& params, double scale,
                                   const Eigen::VectorXd& state,
                                   const Eigen::MatrixXd& state_covariance, std::int32_t steps) {
    check_arguments(params, scale);
    if (steps < 0) {
        std::ostringstream out;
        out << "The number of forecast steps must be non-negative, got " << steps << ".";
        throw std::invalid_argument(out.str());
    }
    state_space model(params, scale);
    const Eigen::Index m = model.dim();
    if (state.size() != m || state_covariance.rows() != m || state_covariance.cols() != m) {
        std::ostringstream out;
        out << "The filter state must have dimension max(p, q + 1) = " << m << ", got "
            << state.size() << ".";
        throw std::invalid_argument(out.str());
    }
    Eigen::VectorXd x = state;
    Eigen::MatrixXd cov = state_covariance;
    state_forecast out{Eigen::VectorXd(steps), Eigen::VectorXd(steps)};
    // Predicting before reading makes entry 0 the one-step forecast. For an AR(1) with phi = 0.5,
    // mu = 0, scale 1 and a known state of 4, the means are 2, 1 and the variances 1, 1.25.
    for (std::int32_t h = 0; h < steps; ++h) {
        model.predict(x, cov);
        out.mean[h] = x[0];
        out.variance[h] = std::max(cov(0, 0), 0.0);
    }
    return out;
}

}  // namespace vornake::inference
