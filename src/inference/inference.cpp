#include "vornake/inference.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <Eigen/Cholesky>

#include "estimators/filtered_mm.hpp"
#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "estimators/ftau.hpp"
#include "estimators/mle.hpp"
#include "estimators/mm.hpp"
#include "estimators/observed.hpp"
#include "inference/psi.hpp"
#include "inference/statistics.hpp"
#include "inference/smoother.hpp"
#include "core/memory.hpp"
#include "kernels/gaps.hpp"
#include "kernels/residuals.hpp"
#include "kernels/roots.hpp"
#include "kernels/stationary.hpp"
#include "statespace/forecast.hpp"
#include "vornake/cancel.hpp"

namespace vornake::inference {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The fit's model must still describe its series, and its parameters must belong to it.
void check_fit(const arma_model& model, const arma_params& params) {
    check_model(model);
    // The recursions index phi up to p and theta up to q, so vectors of other lengths must be
    // stopped here.
    if (params.phi.size() != model.p || params.theta.size() != model.q) {
        std::ostringstream out;
        out << "The parameters hold " << params.phi.size() << " AR and " << params.theta.size()
            << " MA coefficients, but the model is ARMA(" << model.p << ", " << model.q << ").";
        throw std::invalid_argument(out.str());
    }
}

Eigen::VectorXd conditional_residuals(const arma_model& model, const arma_params& params) {
    return arma_residuals<double>(model, params.phi, params.theta, params.mu);
}

// The robust filter of the filtered tau criterion run at the parameters: its standardised
// residuals eps_t and their scale s_1.
struct tau_filter {
    Eigen::VectorXd eps;
    double scale;
};

// The filter runs on the series in standard units, where the estimator runs it (its P_0 clips
// centred values at a fixed constant, which only standard units make independent of the units
// of the data); eps and s_1 are taken back to the units of the series.
tau_filter run_tau_filter(const arma_model& model, const arma_params& params) {
    const standard_copy units(model);
    const ftau::cost criterion(units.standard);
    const arma_params at(params.phi, params.theta, (params.mu - units.location) / units.scale);
    const ftau::filter_output<double> filtered =
        ftau::robust_filter<double>(criterion.model.y, criterion.state_dim, at.phi, at.theta,
                                    at.mu, criterion.scale, criterion.initial_covariance);
    ftau::standardised_output<double> standard = ftau::standardise(filtered, criterion.scale);
    Eigen::VectorXd eps = standard.eps * units.scale;
    const double s1 = ftau::criterion_scale(eps);
    return {std::move(eps), s1};
}

// mean psi(x)^2 / (mean psi'(x))^2 over x; NaN unless mean psi' is positive.
template <class Psi>
double m_efficiency(const Eigen::VectorXd& x, Psi psi) {
    if (x.size() == 0) {
        return nan;
    }
    double sum_psi2 = 0.0;
    double sum_dpsi = 0.0;
    for (Eigen::Index t = 0; t < x.size(); ++t) {
        const psi_value v = psi(x[t]);
        sum_psi2 += v.psi * v.psi;
        sum_dpsi += v.derivative;
    }
    const double count = static_cast<double>(x.size());
    const double mean_dpsi = sum_dpsi / count;
    // Written as a negated comparison so that a NaN mean is rejected along with zero and negative
    // ones.
    if (!(mean_dpsi > 0.0) || !std::isfinite(sum_psi2)) {
        return nan;
    }
    return (sum_psi2 / count) / (mean_dpsi * mean_dpsi);
}

// The entries t >= from of v, divided by the scale; for a series with gaps, those at the
// observed positions t >= from.
Eigen::VectorXd scaled_tail(const Eigen::VectorXd& v, Eigen::Index from, double scale) {
    // Clamping keeps the tail length from going negative. A series shorter than from gives an
    // empty vector, which m_efficiency turns into NaN.
    from = std::min(from, v.size());
    return v.tail(v.size() - from) / scale;
}

Eigen::VectorXd scaled_tail(const arma_model& model, const Eigen::VectorXd& v, Eigen::Index from,
                            double scale) {
    if (model.missing == 0) {
        return scaled_tail(v, from, scale);
    }
    from = std::min(from, v.size());
    return observed_entries<double>(model.y.tail(v.size() - from), v.tail(v.size() - from)) /
           scale;
}

// The filter's standardised residuals without the entry of t = 0, which gets no filter step:
// eps holds the observed t only, so that entry is there when y_0 was observed.
Eigen::VectorXd filtered_tail(const arma_model& model, const Eigen::VectorXd& eps, double scale) {
    const bool first_observed = model.y.size() > 0 && observed_at(model.y, 0);
    return scaled_tail(eps, first_observed ? 1 : 0, scale);
}

}  // namespace

Eigen::VectorXd residuals(const arma_model& model, const arma_params& params) {
    check_fit(model, params);
    Eigen::VectorXd e = conditional_residuals(model, params);
    e.head(std::min<Eigen::Index>(model.r, e.size())).setConstant(nan);
    if (model.missing > 0) {
        for (Eigen::Index t = 0; t < e.size(); ++t) {
            if (!observed_at(model.y, t)) {
                e[t] = nan;
            }
        }
    }
    return e;
}

double bip_mm_scale(const arma_fit& fit) {
    const arma_model& model = fit.model.get();
    check_fit(model, fit.params);
    const estimation_method method = fit.result.method;
    if ((method != estimation_method::mm && method != estimation_method::bmm &&
         method != estimation_method::fmm) ||
        !fit.initial_result) {
        return nan;
    }
    const double known = fit.initial_result->final_cost;
    const double target = fit.result.final_cost;
    if (!(known > 0.0) || !std::isfinite(known) || !std::isfinite(target)) {
        return nan;
    }
    if (method == estimation_method::fmm) {
        // The FMM step's objective runs on the levels, which this model (the differenced
        // series) does not hold: its start's record carries the scale itself.
        return known;
    }
    // The fit's objective at the scale s, computed as the estimator computed its final cost.
    const std::function<double(double)> objective = [&](double s) {
        if (method == estimation_method::mm) {
            return functor_objective(mm::cost(model, s))(fit.params);
        }
        return functor_objective(bmm::cost(model, s))(fit.params);
    };
    const double at_known = objective(known);
    if (std::abs(at_known - target) <= 1e-10 * std::abs(target)) {
        return known;
    }
    // Every scaled residual shrinks as s grows and rho_opt grows with |x|, so the objective
    // decreases in s: the root s* < known has objective(s*) = target > objective(known).
    if (!(at_known < target)) {
        return nan;
    }
    double high = known;
    double low = known;
    bool bracketed = false;
    for (int i = 0; i < 1100 && !bracketed; ++i) {
        high = low;
        low *= 0.5;
        bracketed = objective(low) >= target;
    }
    if (!bracketed) {
        return nan;
    }
    // Bisection keeps objective(low) >= target > objective(high).
    for (int i = 0; i < 200 && high - low > 1e-15 * high; ++i) {
        const double middle = 0.5 * (low + high);
        if (objective(middle) >= target) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return 0.5 * (low + high);
}

double ftau_scale(const arma_model& model, const arma_params& params) {
    check_fit(model, params);
    return run_tau_filter(model, params).scale;
}

double log_likelihood(const arma_model& model, const arma_params& params) {
    check_fit(model, params);
    const double j = mle::objective<double>(model, std::max(model.p, model.q + 1), params.phi,
                                            params.theta, params.mu);
    if (j == std::numeric_limits<double>::infinity()) {
        return -std::numeric_limits<double>::infinity();
    }
    const double n = static_cast<double>(observed_count(model));
    return -(j + n * std::log(2.0 * M_PI) + n - n * std::log(n)) / 2.0;
}

namespace {

// Up to this order p + q, Gamma is formed as M G M' in O(k^3), as it always was: the fits'
// standard errors stay as they were to the bit. Beyond it the O(k^2) recursions below give the
// same matrix up to rounding, in a time that grows with k^2 instead of k^3.
constexpr Eigen::Index dense_information_order = 64;

// Gamma holds k^2 doubles: an order whose matrix exceeds the machine's physical memory cannot
// be computed at all, and is refused before anything is allocated.
void check_information_order(Eigen::Index k) {
    const double gib = 1024.0 * 1024.0 * 1024.0;
    const double needed =
        static_cast<double>(sizeof(double)) * static_cast<double>(k) * static_cast<double>(k);
    const double available = physical_memory_bytes();
    if (needed > available) {
        std::ostringstream out;
        out.precision(3);
        out << "The order p + q = " << k << " (the lengths of phi and theta) is beyond what "
            << "arma_information can hold: its " << k << " x " << k << " matrix needs "
            << needed / gib << " GiB, more than the " << available / gib
            << " GiB of this machine.";
        throw std::invalid_argument(out.str());
    }
}

// The polynomial 1 + c_1 z + ... + c_m z^m of the coefficients c.
Eigen::VectorXd with_unit_lead(const Eigen::VectorXd& c) {
    Eigen::VectorXd out(c.size() + 1);
    out[0] = 1.0;
    out.tail(c.size()) = c;
    return out;
}

// Gamma = M G M' formed as written: the linear system of arma_autocovariances for G, dense
// products for M G M'. O(k^3); for orders up to dense_information_order.
Eigen::MatrixXd dense_information(const Eigen::VectorXd& phi, const Eigen::VectorXd& theta) {
    const Eigen::Index p = phi.size();
    const Eigen::Index q = theta.size();
    const Eigen::Index k = p + q;
    // phi(z) with phi~_0 = 1, phi~_b = -phi_b, and theta(z) with theta_0 = 1.
    const Eigen::VectorXd ar = with_unit_lead(-phi);
    const Eigen::VectorXd ma = with_unit_lead(theta);
    // phi(z) theta(z) = 1 - sum_{j=1..k} c_j z^j: W is the autoregression with coefficients c.
    Eigen::VectorXd product = Eigen::VectorXd::Zero(k + 1);
    for (Eigen::Index a = 0; a <= p; ++a) {
        for (Eigen::Index b = 0; b <= q; ++b) {
            product[a + b] += ar[a] * ma[b];
        }
    }
    const Eigen::VectorXd c = -product.tail(k);
    const Eigen::VectorXd gamma = arma_autocovariances<double>(c, Eigen::VectorXd(0), k);
    Eigen::MatrixXd g(k, k);
    for (Eigen::Index i = 0; i < k; ++i) {
        for (Eigen::Index j = 0; j < k; ++j) {
            g(i, j) = gamma[std::abs(i - j)];
        }
    }
    // Row i - 1: U_{t-i} = sum_a theta_a W_{t-i-a}; row p + j - 1: V_{t-j} = sum_b phi~_b
    // W_{t-j-b}; column l - 1 stands for W_{t-l}.
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(k, k);
    for (Eigen::Index i = 1; i <= p; ++i) {
        for (Eigen::Index a = 0; a <= q; ++a) {
            m(i - 1, i + a - 1) += ma[a];
        }
    }
    for (Eigen::Index j = 1; j <= q; ++j) {
        for (Eigen::Index b = 0; b <= p; ++b) {
            m(p + j - 1, j + b - 1) += ar[b];
        }
    }
    return m * g * m.transpose();
}


// The autocovariances gamma(0), ..., gamma(k) of the autoregression W_t = sum_j c_j W_{t-j} + Z_t
// (Var Z_t = 1, c stationary, k = size of c) in O(k^2): the step-down recursion gives the
// partial autocorrelations kappa_k ... kappa_1, the step-up (Durbin-Levinson) recursion
// rebuilds the predictors a^{(j)} of every order j, and
//
//     gamma(0) = 1 / prod_j (1 - kappa_j^2),   gamma(j) = sum_{i=1..j} a^{(j)}_i gamma(j - i),
//
// since the predictor of order j solves the Yule-Walker equations of lags 1 ... j.
Eigen::VectorXd levinson_autocovariances(const Eigen::VectorXd& c) {
    const Eigen::Index k = c.size();
    const Eigen::VectorXd kappa = partials_from_ar(c);
    std::uint32_t poll = 0;
    double variance = 1.0;
    for (Eigen::Index j = 0; j < k; ++j) {
        variance /= 1.0 - kappa[j] * kappa[j];
    }
    Eigen::VectorXd gamma(k + 1);
    gamma[0] = variance;
    Eigen::VectorXd a = Eigen::VectorXd::Zero(k);
    Eigen::VectorXd previous(k);
    for (Eigen::Index j = 1; j <= k; ++j) {
        cancellation_point(poll);
        previous.head(j - 1) = a.head(j - 1);
        for (Eigen::Index i = 1; i < j; ++i) {
            a[i - 1] = previous[i - 1] - kappa[j - 1] * previous[j - i - 1];
        }
        a[j - 1] = kappa[j - 1];
        double value = 0.0;
        for (Eigen::Index i = 1; i <= j; ++i) {
            value += a[i - 1] * gamma[j - i];
        }
        gamma[j] = value;
    }
    return gamma;
}

// sum_{x - y = h} u_x v_y for h = -(size(v) - 1) ... size(u) - 1, at index h + size(v) - 1.
Eigen::VectorXd cross_correlation(const Eigen::VectorXd& u, const Eigen::VectorXd& v) {
    Eigen::VectorXd w = Eigen::VectorXd::Zero(u.size() + v.size() - 1);
    std::uint32_t poll = 0;
    for (Eigen::Index x = 0; x < u.size(); ++x) {
        cancellation_point(poll);
        for (Eigen::Index y = 0; y < v.size(); ++y) {
            w[x - y + v.size() - 1] += u[x] * v[y];
        }
    }
    return w;
}

// Gamma in O(k^2) from the structure of M G M': every block is Toeplitz. With the
// autocovariances g of W,
//
//     E U_{t-i} U_{t-j} = sum_{a,b} theta_a theta_b g(|i - j + a - b|),
//     E V_{t-i} V_{t-j} = sum_{a,b} phi~_a phi~_b g(|i - j + a - b|),
//     E U_{t-i} V_{t-j} = sum_{a,b} theta_a phi~_b g(|i - j + a - b|),
//
// each a function of i - j, summed over the lag a - b with the cross-correlations of the
// coefficient sequences as weights.
Eigen::MatrixXd structured_information(const Eigen::VectorXd& ar, const Eigen::VectorXd& ma,
                                       const Eigen::VectorXd& g) {
    const Eigen::Index p = ar.size() - 1;
    const Eigen::Index q = ma.size() - 1;
    const Eigen::Index k = p + q;
    std::uint32_t poll = 0;
    // sum_D w[D + offset] g(|h + D|) over D = -offset ... size(w) - 1 - offset.
    const auto lagged = [&](const Eigen::VectorXd& w, Eigen::Index offset, Eigen::Index h) {
        cancellation_point(poll);
        double value = 0.0;
        for (Eigen::Index at = 0; at < w.size(); ++at) {
            value += w[at] * g[std::abs(h + at - offset)];
        }
        return value;
    };
    const Eigen::VectorXd uu = cross_correlation(ma, ma);  // lags -q ... q
    const Eigen::VectorXd vv = cross_correlation(ar, ar);  // lags -p ... p
    const Eigen::VectorXd uv = cross_correlation(ma, ar);  // lags -p ... q
    Eigen::VectorXd u_lags(p);
    for (Eigen::Index h = 0; h < p; ++h) {
        u_lags[h] = lagged(uu, q, h);
    }
    Eigen::VectorXd v_lags(q);
    for (Eigen::Index h = 0; h < q; ++h) {
        v_lags[h] = lagged(vv, p, h);
    }
    // E U_{t-i} V_{t-j} at i - j = h for h = 1 - q ... p - 1, at index h + q - 1.
    Eigen::VectorXd cross(std::max<Eigen::Index>(k - 1, 0));
    for (Eigen::Index h = 1 - q; h <= p - 1; ++h) {
        cross[h + q - 1] = lagged(uv, p, h);
    }
    Eigen::MatrixXd gamma(k, k);
    for (Eigen::Index j = 0; j < k; ++j) {
        cancellation_point(poll);
        for (Eigen::Index i = 0; i < k; ++i) {
            if (i < p && j < p) {
                gamma(i, j) = u_lags[std::abs(i - j)];
            } else if (i >= p && j >= p) {
                gamma(i, j) = v_lags[std::abs(i - j)];
            } else if (i < p) {
                gamma(i, j) = cross[(i + 1) - (j - p + 1) + q - 1];
            } else {
                gamma(i, j) = cross[(j + 1) - (i - p + 1) + q - 1];
            }
        }
    }
    return gamma;
}

}  // namespace

Eigen::MatrixXd arma_information(const Eigen::VectorXd& phi, const Eigen::VectorXd& theta) {
    const Eigen::Index p = phi.size();
    const Eigen::Index q = theta.size();
    const Eigen::Index k = p + q;
    check_information_order(k);
    if (!is_stationary_ar<double>(phi) || !is_stationary_ar<double>(-theta)) {
        return Eigen::MatrixXd::Constant(k, k, nan);
    }
    if (k == 0) {
        return Eigen::MatrixXd(0, 0);
    }
    if (k <= dense_information_order) {
        return dense_information(phi, theta);
    }
    const Eigen::VectorXd ar = with_unit_lead(-phi);
    const Eigen::VectorXd ma = with_unit_lead(theta);
    // W: phi(z) theta(z) = 1 - sum_j c_j z^j; the convolution is uv at lags 0 ... k.
    const Eigen::VectorXd product = cross_correlation(ar, ma.reverse()).tail(k + 1);
    const Eigen::VectorXd c = -product.tail(k);
    // Both parts stationary make W stationary; rounding in c may still push a partial
    // autocorrelation to 1 for roots on the brink, and Gamma is then undefined.
    if (!is_stationary_ar<double>(c)) {
        return Eigen::MatrixXd::Constant(k, k, nan);
    }
    return structured_information(ar, ma, levinson_autocovariances(c));
}

namespace {

// The innovation variance and the efficiency factor of a fit, computed together so that the
// scale of a robust fit (a root search for bip_mm, a filter pass for ftau) is found once.
struct scale_and_efficiency {
    // Square of the scale belonging to the estimation method, not one common estimator.
    double sigma2;
    // Factor by which the asymptotic covariance exceeds that of least squares; 1 for ols and mle.
    double efficiency;
};

scale_and_efficiency fit_scale(const arma_fit& fit) {
    const arma_model& model = fit.model.get();
    const arma_params& params = fit.params;
    check_fit(model, params);
    switch (fit.result.method) {
        case estimation_method::ols: {
            // Over the residuals the recursion computes at observed values (t >= r).
            const Eigen::VectorXd e = conditional_residuals(model, params);
            Eigen::Index used = 0;
            double sum = 0.0;
            for (Eigen::Index t = model.r; t < model.n; ++t) {
                if (observed_at(model.y, t)) {
                    sum += e[t] * e[t];
                    ++used;
                }
            }
            return {used > 0 ? sum / static_cast<double>(used) : nan, 1.0};
        }
        case estimation_method::mle: {
            if (!is_stationary_ar<double>(params.phi)) {
                return {nan, 1.0};
            }
            const auto sums = mle::filter_sums<double>(model, params.phi, params.theta, params.mu);
            return {sums.sum_u2 / static_cast<double>(observed_count(model)), 1.0};
        }
        case estimation_method::s: {
            const double s = fit.result.final_cost;
            const Eigen::VectorXd e = conditional_residuals(model, params);
            return {s * s, m_efficiency(scaled_tail(model, e, model.r, s), psi_s)};
        }
        case estimation_method::mm: {
            const double s = bip_mm_scale(fit);
            const Eigen::VectorXd e = conditional_residuals(model, params);
            return {s * s, m_efficiency(scaled_tail(model, e, model.r, s), psi_optimal)};
        }
        case estimation_method::fmm: {
            // The efficiency at the ARMA residuals of the estimate, as the sandwich reads them.
            // The step's rho divides them by c s: the M-estimator's variance factor is
            // c^2 E psi(u)^2 / (E psi'(u))^2 at u = e / (c s) (about 1 / 0.98 at the normal
            // model), the form of psi_c(x) = c psi(x / c) at x = e / s.
            const double s = bip_mm_scale(fit);
            const Eigen::VectorXd e = conditional_residuals(model, params);
            const double c = fmm::tuning;
            return {s * s, c * c * m_efficiency(scaled_tail(model, e, model.r, c * s),
                                                psi_optimal)};
        }
        case estimation_method::bmm: {
            const double s = bip_mm_scale(fit);
            const Eigen::VectorXd u =
                bip_residuals<double>(model, params.phi, params.theta, params.mu, s);
            return {s * s, m_efficiency(scaled_tail(model, u, model.r, s), psi_optimal)};
        }
        case estimation_method::ftau: {
            const tau_filter filter = run_tau_filter(model, params);
            const Eigen::VectorXd x = filtered_tail(model, filter.eps, filter.scale);
            return {filter.scale * filter.scale, m_efficiency(x, tau_psi{tau_weight(x)})};
        }
        default:
            return {nan, nan};
    }
}

}  // namespace

double innovation_variance(const arma_fit& fit) {
    return fit_scale(fit).sigma2;
}

double efficiency_factor(const arma_fit& fit) {
    return fit_scale(fit).efficiency;
}

std::string boundary_irregularity(const Eigen::VectorXd& phi, const Eigen::VectorXd& theta,
                                  const std::string& part) {
    if (!phi.allFinite() || !theta.allFinite()) {
        return {};  // no polynomial to judge: the other checks say what is wrong
    }
    const double ar_root = largest_ar_root(phi);
    if (!(ar_root < 1.0 - boundary_margin)) {
        std::ostringstream reason;
        reason << "the " << part << "AR part is at or next to the stationarity boundary "
               << "(largest root modulus " << ar_root << ")";
        return reason.str();
    }
    const double ma_root = largest_ma_root(theta);
    if (!(ma_root < 1.0 - boundary_margin)) {
        std::ostringstream reason;
        reason << "the " << part << "MA part is at or next to the invertibility boundary "
               << "(largest root modulus " << ma_root << ")";
        return reason.str();
    }
    return {};
}

fit_statistics statistics(const arma_fit& fit) {
    return statistics(fit, true);
}

fit_statistics statistics(const arma_fit& fit, bool observed_information) {
    const arma_model& model = fit.model.get();
    const arma_params& params = fit.params;
    check_fit(model, params);
    fit_statistics out;
    const double n = static_cast<double>(observed_count(model));
    const double k = static_cast<double>(model.p) + static_cast<double>(model.q) + 2.0;
    out.nobs = observed_count(model);
    out.missing = model.missing;
    const scale_and_efficiency scale = fit_scale(fit);
    out.fit_scale = std::sqrt(scale.sigma2);
    // Robust scales are corrected for the sample size; the classical variances stay as they are.
    const estimation_method method = fit.result.method;
    if (method == estimation_method::ols || method == estimation_method::mle) {
        out.sigma2 = scale.sigma2;
    } else {
        const double corrected = corrected_scale(fit);
        out.sigma2 = corrected * corrected;
    }
    out.llf = log_likelihood(model, params);
    out.aic = -2.0 * out.llf + 2.0 * k;
    out.bic = -2.0 * out.llf + k * std::log(n);
    out.efficiency = scale.efficiency;
    out.resid = residuals(model, params);

    const Eigen::Index pq = model.p + model.q;
    out.covariance = Eigen::MatrixXd::Constant(pq + 1, pq + 1, nan);
    out.sandwich = out.covariance;
    out.observed = out.covariance;
    // A polynomial at or beyond its boundary first: an explosive AR part leaves no scale either,
    // and the likelihood no interior maximum whose curvature the observed information is.
    out.irregularity = boundary_irregularity(params.phi, params.theta);
    if (!out.irregularity.empty()) {
        out.boundary = true;
        out.observed_irregularity = out.irregularity;
        return out;
    }
    if (method != estimation_method::mle) {
        out.observed_irregularity =
            "the observed information is that of maximum likelihood (mle) fits";
    } else if (!observed_information) {
        out.observed_irregularity = "the observed information was not computed";
    } else if (!(out.sigma2 > 0.0) || !std::isfinite(out.sigma2)) {
        out.observed_irregularity = "the innovation scale is zero or undefined";
    } else if (!is_stationary_ar<double>(params.phi)) {
        out.observed_irregularity =
            "the AR part is not stationary: the likelihood has no maximum there";
    } else {
        const Eigen::MatrixXd observed =
            covariance_from_hessian(hessian_or_nan(fit, out.observed_irregularity),
                                    out.observed_irregularity);
        if (observed.size() > 0) {
            out.observed = observed;
            out.observed_regular = true;
        }
    }
    if (!(out.sigma2 > 0.0) || !std::isfinite(out.sigma2)) {
        out.irregularity = "the innovation scale is zero or undefined";
        return out;
    }
    const Eigen::MatrixXd gamma = arma_information(params.phi, params.theta);
    const double c = out.efficiency;
    const double ar_sum = 1.0 - ordered_sum<double>(params.phi);
    const double ma_sum = 1.0 + ordered_sum<double>(params.theta);
    const double var_mu = c * out.sigma2 * (ma_sum * ma_sum) / (ar_sum * ar_sum) / n;
    if (!std::isfinite(c) || !(c > 0.0)) {
        out.irregularity = "the efficiency factor of the estimator is undefined at the estimates";
        return out;
    }
    if (!gamma.allFinite() || !std::isfinite(var_mu)) {
        out.irregularity = "the information matrix is undefined at the estimates";
        return out;
    }
    const Eigen::LLT<Eigen::MatrixXd> factor(gamma);
    const Eigen::MatrixXd inverse = factor.info() == Eigen::Success
                                        ? Eigen::MatrixXd(factor.solve(Eigen::MatrixXd::Identity(pq, pq)))
                                        : Eigen::MatrixXd::Constant(pq, pq, nan);
    if (!inverse.allFinite()) {
        out.irregularity =
            "the information matrix is singular (the AR and MA parts have a common root)";
        return out;
    }
    out.covariance.setZero();
    out.covariance.topLeftCorner(pq, pq) = c * inverse / n;
    out.covariance(pq, pq) = var_mu;
    out.regular = true;
    out.sandwich = sandwich_covariance(fit);
    return out;
}

namespace {

// Forecasts from the end of a series with gaps, of a fit that does not forecast by the exact
// filter (see statespace::forecasts_exactly). The Kalman filter at the parameters gives the
// variances of the forecast errors, which grow with the gaps before the end (they depend on
// where the gaps are, not on the values); the fit forecasts by its own recursion, which fills
// each gap with its one-step prediction. Without a stationary AR part
// there is no filter: the variance is then that of the recursion's forecast from the last
// observed value, sum_{j < h + g} psi_j^2 after g trailing gaps.
forecast_result forecast_with_gaps(const arma_fit& fit, std::int32_t steps) {
    const arma_model& model = fit.model.get();
    const arma_params& params = fit.params;
    const Eigen::Index n = model.n;
    const Eigen::Index p = model.p;
    const Eigen::Index q = model.q;
    forecast_result out;
    const bool stationary = is_stationary_ar<double>(params.phi);
    if (stationary) {
        out.unit_variance =
            statespace::exact_forecast(params, Eigen::VectorXd(0), model.y, steps).unit_variance;
    }
    Eigen::VectorXd filled;
    const Eigen::VectorXd e =
        arma_residuals_with_gaps<double>(model, params.phi, params.theta, params.mu, &filled);
    Eigen::VectorXd x(n + steps);
    x.head(n) = filled;
    Eigen::VectorXd innovations = Eigen::VectorXd::Zero(n + steps);
    innovations.head(n) = e;
    const double c = (1.0 - ordered_sum<double>(params.phi)) * params.mu;
    for (Eigen::Index t = n; t < n + steps; ++t) {
        double a = 0.0;
        for (Eigen::Index k = 1; k <= p; ++k) {
            a += params.phi[k - 1] * (t - k >= 0 ? x[t - k] : params.mu);
        }
        double b = 0.0;
        for (Eigen::Index k = 1; k <= q; ++k) {
            b += params.theta[k - 1] * (t - k >= 0 ? innovations[t - k] : 0.0);
        }
        x[t] = (c + a) + b;
    }
    out.mean = x.tail(steps);
    if (!stationary) {
        Eigen::Index trailing = 0;
        while (trailing < n && !observed_at(model.y, n - 1 - trailing)) {
            ++trailing;
        }
        const Eigen::VectorXd psi = psi_weights<double>(params.phi, params.theta, steps + trailing);
        out.unit_variance.resize(steps);
        double total = 0.0;
        for (Eigen::Index j = 0; j < trailing; ++j) {
            total += psi[j] * psi[j];
        }
        for (Eigen::Index h = 0; h < steps; ++h) {
            total += psi[trailing + h] * psi[trailing + h];
            out.unit_variance[h] = total;
        }
    }
    return out;
}

}  // namespace

Eigen::VectorXd smoothed_values(const arma_fit& fit) {
    const arma_model& model = fit.model.get();
    const arma_params& params = fit.params;
    check_fit(model, params);
    if (!is_stationary_ar<double>(params.phi)) {
        // No stationary start for the filter: the recursion's one-step predictions fill the
        // gaps, and the observed values stay as they are.
        Eigen::VectorXd filled;
        arma_residuals_with_gaps<double>(model, params.phi, params.theta, params.mu, &filled);
        return filled;
    }
    double sigma = 0.0;  // the Kalman filter
    switch (fit.result.method) {
        case estimation_method::ols:
        case estimation_method::mle:
        case estimation_method::hannan_rissanen:
            break;
        default: {
            // A robust fit fills its gaps from the robust filter, which outliers next to a gap
            // cannot drag far.
            const double s = std::sqrt(innovation_variance(fit));
            if (std::isfinite(s) && s > 0.0) {
                sigma = s;
            }
        }
    }
    return smoothed_series(model, params, sigma);
}

forecast_result forecast(const arma_fit& fit, std::int32_t steps) {
    const arma_model& model = fit.model.get();
    const arma_params& params = fit.params;
    check_fit(model, params);
    if (steps < 0) {
        std::ostringstream out;
        out << "The number of forecast steps must be non-negative, got " << steps << ".";
        throw std::invalid_argument(out.str());
    }
    if (statespace::forecasts_exactly(fit.result.method)) {
        // The exact filter at the parameters: the conditional means given the observed values.
        const statespace::forecast_values exact =
            statespace::exact_forecast(params, Eigen::VectorXd(0), model.y, steps);
        return forecast_result{exact.mean, exact.unit_variance};
    }
    if (model.missing > 0) {
        return forecast_with_gaps(fit, steps);
    }
    const Eigen::Index n = model.n;
    const Eigen::Index p = model.p;
    const Eigen::Index q = model.q;
    const Eigen::VectorXd e = conditional_residuals(model, params);
    // The series followed by its forecasts, and the residuals followed by zeros.
    Eigen::VectorXd x(n + steps);
    x.head(n) = model.y;
    Eigen::VectorXd innovations = Eigen::VectorXd::Zero(n + steps);
    innovations.head(n) = e;
    const double c = (1.0 - ordered_sum<double>(params.phi)) * params.mu;
    for (Eigen::Index t = n; t < n + steps; ++t) {
        double a = 0.0;
        for (Eigen::Index k = 1; k <= p; ++k) {
            a += params.phi[k - 1] * (t - k >= 0 ? x[t - k] : params.mu);
        }
        double b = 0.0;
        for (Eigen::Index k = 1; k <= q; ++k) {
            b += params.theta[k - 1] * (t - k >= 0 ? innovations[t - k] : 0.0);
        }
        x[t] = (c + a) + b;
    }
    forecast_result out;
    out.mean = x.tail(steps);
    const Eigen::VectorXd psi = psi_weights<double>(params.phi, params.theta, steps);
    out.unit_variance.resize(steps);
    double total = 0.0;
    for (Eigen::Index h = 0; h < steps; ++h) {
        total += psi[h] * psi[h];
        out.unit_variance[h] = total;
    }
    return out;
}

}  // namespace vornake::inference
