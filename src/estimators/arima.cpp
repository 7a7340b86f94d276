// ARIMA(p, d, q)(P, D, Q)_s models: the orders, differencing, the seasonal start, the frame of
// the free parameters and the chains of stages of every estimator on the expanded model.
#include "vornake/arima.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/QR>

#include "estimators/bip.hpp"
#include "estimators/bip_levels.hpp"
#include "estimators/filtered_mm.hpp"
#include "estimators/frame.hpp"
#include "estimators/ftau.hpp"
#include "estimators/layer.hpp"
#include "estimators/mle.hpp"
#include "estimators/mm.hpp"
#include "estimators/observed.hpp"
#include "estimators/ols.hpp"
#include "estimators/s.hpp"
#include "estimators/starts.hpp"
#include "kernels/roots.hpp"
#include "kernels/scalar.hpp"
#include "kernels/stationary.hpp"
#include "statespace/likelihood.hpp"
#include "vornake/batch.hpp"
#include "vornake/estimators.hpp"

namespace vornake {

std::int32_t arima_structure::expanded_p() const {
    return p + period * seasonal_p;
}

std::int32_t arima_structure::expanded_q() const {
    return q + period * seasonal_q;
}

std::int32_t arima_structure::trend_count() const {
    return trend == arima_trend::none ? 0 : 1;
}

std::int32_t arima_structure::lost() const {
    return d + period * seasonal_d;
}

void check_structure(const arima_structure& structure) {
    auto negative = [](const char* name, std::int32_t value) {
        if (value < 0) {
            std::ostringstream out;
            out << name << " must be a non-negative integer, got " << value << ".";
            throw std::invalid_argument(out.str());
        }
    };
    negative("p", structure.p);
    negative("d", structure.d);
    negative("q", structure.q);
    negative("seasonal P", structure.seasonal_p);
    negative("seasonal D", structure.seasonal_d);
    negative("seasonal Q", structure.seasonal_q);
    const bool seasonal =
        structure.seasonal_p > 0 || structure.seasonal_d > 0 || structure.seasonal_q > 0;
    if (structure.period < 0 || structure.period == 1 || (seasonal && structure.period < 2)) {
        std::ostringstream out;
        out << "seasonal period s must be an integer >= 2 (the number of values per season)";
        if (seasonal) {
            out << " when P, D or Q is non-zero";
        }
        out << ", got s = " << structure.period << ".";
        throw std::invalid_argument(out.str());
    }
    // Orders whose expanded model would not fit a 32-bit count are certainly too large.
    const std::int64_t big =
        std::int64_t(structure.p) + std::int64_t(structure.period) * structure.seasonal_p +
        std::int64_t(structure.q) + std::int64_t(structure.period) * structure.seasonal_q +
        std::int64_t(structure.d) + std::int64_t(structure.period) * structure.seasonal_d;
    if (big > 100000) {
        std::ostringstream out;
        out << "The orders are too large: p + sP + q + sQ + d + sD = " << big << ".";
        throw std::invalid_argument(out.str());
    }
    const std::int32_t integration = structure.d + structure.seasonal_d;
    // (1 - B)^d (1 - B^s)^D has coefficients whose absolute values sum to 2^(d + D): each
    // differenced value is a sum of terms up to that many times the series' size, and beyond
    // 2^26 fewer than 8 of a double's 16 digits of the series survive the cancellation.
    if (integration > max_differences) {
        std::ostringstream out;
        out << "d + D = " << integration << " differences (d = " << structure.d
            << ", seasonal D = " << structure.seasonal_d
            << ") are too many: the differencing polynomial's coefficients sum to 2^"
            << integration << " in absolute value, so the differenced series keeps fewer than 8 "
            << "of the data's 16 digits; d + D may be at most " << max_differences
            << " (a series rarely needs more than d = 2 and D = 1).";
        throw std::invalid_argument(out.str());
    }
    if (structure.trend == arima_trend::linear && integration != 1) {
        std::ostringstream out;
        out << "trend 't' (a linear time trend in the levels) is a constant of the differenced "
               "series only when d + D = 1, got d + D = "
            << integration << ": "
            << (integration == 0 ? "use trend 'c' for a mean, or d=1 for a drift"
                                 : "differencing removes it; use trend 'c' for a drift")
            << ".";
        throw std::invalid_argument(out.str());
    }
}

namespace {

// The coefficients 1, c_1, ... of the product of the polynomial with (1 - z^lag).
Eigen::VectorXd times_difference(const Eigen::VectorXd& c, std::int32_t lag) {
    Eigen::VectorXd out = Eigen::VectorXd::Zero(c.size() + lag);
    out.head(c.size()) = c;
    out.tail(c.size()) -= c;
    return out;
}

}  // namespace

Eigen::VectorXd differencing_polynomial(const arima_structure& structure) {
    Eigen::VectorXd c = Eigen::VectorXd::Ones(1);
    for (std::int32_t i = 0; i < structure.d; ++i) {
        c = times_difference(c, 1);
    }
    for (std::int32_t i = 0; i < structure.seasonal_d; ++i) {
        c = times_difference(c, structure.period);
    }
    return c.tail(c.size() - 1);
}

Eigen::VectorXd difference(const Eigen::VectorXd& y, const arima_structure& structure) {
    Eigen::VectorXd w = y;
    for (std::int32_t i = 0; i < structure.d && w.size() > 0; ++i) {
        const Eigen::Index m = std::max<Eigen::Index>(w.size() - 1, 0);
        const Eigen::VectorXd next = w.tail(m) - w.head(m);
        w = next;
    }
    for (std::int32_t i = 0; i < structure.seasonal_d && w.size() > 0; ++i) {
        const Eigen::Index m = std::max<Eigen::Index>(w.size() - structure.period, 0);
        const Eigen::VectorXd next = w.tail(m) - w.head(m);
        w = next;
    }
    return w;
}

namespace {

// The length of the differenced series that the model itself needs: the max(p*, q*) values
// that start the recursions of the conditional objectives, and one more value than the model
// has free coefficients (trend term and regressors included). The starting regressions adapt to
// what the series has (see seasonal_start).
std::int64_t needed_length(const arima_structure& structure) {
    const std::int64_t pf = structure.expanded_p();
    const std::int64_t qf = structure.expanded_q();
    const std::int64_t free = structure.p + structure.seasonal_p + structure.q +
                              structure.seasonal_q + structure.trend_count() +
                              structure.regressors;
    return std::max(pf, qf) + free + 1;
}

// The length the Hannan-Rissanen regressions of an ARMA(p, q) model need: the long
// autoregression of order max(2p + 1, 2q + 1), then max(p, q) + 1 (as check_length requires).
std::int64_t regression_length(std::int64_t p, std::int64_t q) {
    return std::max(2 * p + 1, 2 * q + 1) + std::max(p, q) + 1;
}

const arima_structure& checked_spec(const arima_structure& structure) {
    check_structure(structure);
    return structure;
}

}  // namespace

namespace {

// The orders with the number of regressors.
arima_structure with_regressors(arima_structure structure, const Eigen::MatrixXd& xreg) {
    if (xreg.cols() > 100000) {
        throw std::invalid_argument("Too many regressors: " + std::to_string(xreg.cols()) + ".");
    }
    structure.regressors = static_cast<std::int32_t>(xreg.cols());
    return structure;
}

// sum_j x_tj beta_j for every row t, the sum in the order of the columns.
Eigen::VectorXd regression_sum(const Eigen::MatrixXd& x, const Eigen::VectorXd& beta) {
    Eigen::VectorXd out = Eigen::VectorXd::Zero(x.rows());
    for (Eigen::Index t = 0; t < x.rows(); ++t) {
        double sum = 0.0;
        for (Eigen::Index j = 0; j < x.cols(); ++j) {
            sum += x(t, j) * beta[j];
        }
        out[t] = sum;
    }
    return out;
}

// The regressors differenced with the series, after checking them: n rows of finite values,
// and differenced columns that are linearly independent of each other and of the constant of
// the differenced series when the trend term is one.
Eigen::MatrixXd checked_regressors(const arima_model& model) {
    const Eigen::MatrixXd& x = model.xreg;
    const Eigen::Index k = x.cols();
    if (k == 0) {
        return Eigen::MatrixXd(model.expanded->n, 0);
    }
    if (x.rows() != model.y.size()) {
        std::ostringstream out;
        out << "The regressors have " << x.rows() << " rows, the series has " << model.y.size()
            << " values: give one row of regressors per value of the series.";
        throw std::invalid_argument(out.str());
    }
    for (Eigen::Index j = 0; j < k; ++j) {
        for (Eigen::Index t = 0; t < x.rows(); ++t) {
            if (!std::isfinite(x(t, j))) {
                std::ostringstream out;
                out << "Regressor " << j + 1 << " holds " << x(t, j) << " at row " << t
                    << ": regressors must be finite (missing values are not allowed).";
                throw std::invalid_argument(out.str());
            }
        }
    }
    // The variance of a coefficient is about sigma2 / (n x^2): regressors whose squares are
    // not finite normal doubles give coefficients without one.
    for (Eigen::Index j = 0; j < k; ++j) {
        const double largest = x.col(j).cwiseAbs().maxCoeff();
        if (largest > largest_magnitude || (largest > 0.0 && largest < smallest_spread)) {
            std::ostringstream out;
            out << "Regressor " << j + 1 << " holds values of magnitude up to " << largest
                << ": the standard errors of its coefficient hold the squares of its values, "
                   "which must be finite, so its largest value must lie between "
                << smallest_spread << " and " << largest_magnitude
                << " in absolute value. Rescale the regressor first (the fit does not depend on "
                   "its units).";
            throw std::invalid_argument(out.str());
        }
    }
    const Eigen::Index rows = model.expanded->n;
    Eigen::MatrixXd out(rows, k);
    for (Eigen::Index j = 0; j < k; ++j) {
        out.col(j) = difference(x.col(j), model.structure);
    }
    // Columns taken one by one: each must add to the rank of those before it (the constant
    // first when there is a trend term), at a tolerance relative to the column's size.
    const bool constant = model.structure.trend_count() > 0;
    Eigen::MatrixXd basis(rows, 0);
    if (constant) {
        basis = Eigen::MatrixXd::Ones(rows, 1) / std::sqrt(static_cast<double>(rows));
    }
    for (Eigen::Index j = 0; j < k; ++j) {
        // In units of the column's largest value, so that the norms neither overflow nor
        // underflow (a column of 1e200 or 1e-200 is as good a regressor as one of 1).
        const double unit = out.col(j).cwiseAbs().maxCoeff();
        Eigen::VectorXd v = unit > 0.0 && std::isfinite(unit) ? Eigen::VectorXd(out.col(j) / unit)
                                                              : Eigen::VectorXd(out.col(j));
        const double size = v.norm();
        for (int pass = 0; pass < 2; ++pass) {  // twice, for the accuracy of the projection
            v -= basis * (basis.transpose() * v);
        }
        const double left = v.norm();
        if (!(size > 0.0) || !(left > 1e-9 * size)) {
            std::ostringstream message;
            message << "Regressor " << j + 1;
            if (!(size > 0.0)) {
                message << (model.structure.lost() > 0 ? " is zero after differencing"
                                                       : " is zero throughout");
                message << ": it has no effect the model can estimate.";
            } else if (constant && out.col(j).maxCoeff() - out.col(j).minCoeff() <=
                                       1e-12 * out.col(j).cwiseAbs().maxCoeff()) {
                message << " is constant"
                        << (model.structure.lost() > 0 ? " after differencing" : "")
                        << ", which the trend term already is: drop it or use trend 'n'.";
            } else {
                message << " is a linear combination of "
                        << (constant ? "the constant and " : "")
                        << "the regressors before it (collinear): drop it.";
            }
            throw std::invalid_argument(message.str());
        }
        basis.conservativeResize(Eigen::NoChange, basis.cols() + 1);
        basis.col(basis.cols() - 1) = v / left;
    }
    return out;
}

}  // namespace

namespace {

// The fixed values with the block sizes of the orders: NaN (free) throughout when none are given.
arima_params checked_fixed(const arima_structure& structure, arima_params fixed) {
    std::vector<Eigen::VectorXd> blocks = to_blocks(fixed);
    const std::array<std::int32_t, 6> sizes{
        structure.p,          structure.seasonal_p,    structure.q,
        structure.seasonal_q, structure.trend_count(), structure.regressors};
    const char* names[6] = {"phi", "seasonal phi", "theta", "seasonal theta", "trend", "beta"};
    bool none = true;
    for (const Eigen::VectorXd& block : blocks) {
        none = none && block.size() == 0;
    }
    std::int32_t total = 0;
    std::int32_t count = 0;
    for (int b = 0; b < 6; ++b) {
        total += sizes[b];
        if (none) {
            blocks[b] = Eigen::VectorXd::Constant(sizes[b], std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        if (blocks[b].size() != sizes[b]) {
            std::ostringstream out;
            out << "fixed " << names[b] << " holds " << blocks[b].size()
                << " values, the model has " << sizes[b] << ".";
            throw std::invalid_argument(out.str());
        }
        for (Eigen::Index k = 0; k < blocks[b].size(); ++k) {
            const double value = blocks[b][k];
            if (std::isnan(value)) {
                continue;
            }
            if (!std::isfinite(value)) {
                std::ostringstream out;
                out << "fixed " << names[b] << " " << k + 1 << " must be finite, got " << value
                    << ".";
                throw std::invalid_argument(out.str());
            }
            ++count;
        }
    }
    if (count > 0 && count == total) {
        throw std::invalid_argument(
            "fixed holds every parameter of the model: at least one must be left free to "
            "estimate.");
    }
    return from_blocks(std::move(blocks));
}

}  // namespace

std::int32_t arima_model::fixed_count() const {
    std::int32_t count = 0;
    for (const Eigen::VectorXd& block : to_blocks(fixed)) {
        count += static_cast<std::int32_t>((!block.array().isNaN()).count());
    }
    return count;
}

arima_model::arima_model(Eigen::VectorXd y_, arima_structure spec_, arima_params fixed_,
                         Eigen::MatrixXd xreg_)
    : structure(with_regressors(checked_spec(spec_), xreg_)),
      y(std::move(y_)),
      fixed(checked_fixed(structure, std::move(fixed_))),
      xreg(std::move(xreg_)) {
    std::int64_t observed = 0;
    for (Eigen::Index t = 0; t < y.size(); ++t) {
        if (std::isnan(y[t])) {
            continue;  // a gap
        }
        if (!std::isfinite(y[t])) {
            std::ostringstream out;
            out << "The series y holds " << y[t] << " at position " << t
                << ": the model needs finite values (NaN marks a missing value).";
            throw std::invalid_argument(out.str());
        }
        ++observed;
    }
    const std::int64_t n = y.size();
    // With gaps, the differenced values that can be formed (every level they take observed)
    // are what the starting regressions have.
    std::int64_t left = n - structure.lost();
    if (observed < n) {
        const Eigen::VectorXd w = difference(y, structure);
        left = (w.array() == w.array()).count();
    }
    const std::int64_t needed = needed_length(structure);
    if (left < needed) {
        std::ostringstream out;
        out << "A series of length " << n << " is too short for an ARIMA(" << structure.p << ", "
            << structure.d << ", " << structure.q << ")";
        if (structure.period > 0) {
            out << "(" << structure.seasonal_p << ", " << structure.seasonal_d << ", "
                << structure.seasonal_q << ")_" << structure.period;
        }
        out << " model: differencing (d + sD = " << structure.lost() << ") leaves "
            << std::max<std::int64_t>(left, 0) << (observed < n ? " observed" : "")
            << " values, and the model needs at least " << needed
            << " (max(p*, q*) values that start its recursions and one more than its "
            << needed - std::max(structure.expanded_p(), structure.expanded_q()) - 1
            << " free coefficients; a series of at least " << needed + structure.lost() << ").";
        throw std::invalid_argument(out.str());
    }
    expanded = share_model(arma_model(difference(y, structure), structure.expanded_p(),
                                      structure.expanded_q()));
    if (structure.lost() == 0) {
        check_magnitude(y, expanded->mu, "The series y");
    } else {
        check_magnitude(y, std::numeric_limits<double>::quiet_NaN(), "The series y");
        check_magnitude(expanded->y, expanded->mu, "The differenced series");
    }
    differenced_xreg = checked_regressors(*this);
}

parameter_layout::parameter_layout(const arima_structure& structure)
    : sizes_{structure.p,          structure.seasonal_p,    structure.q,
             structure.seasonal_q, structure.trend_count(), structure.regressors},
      period_(structure.period),
      trend_factors_(Eigen::VectorXd::Ones(structure.trend_count())) {
    // A levels trend b t becomes the constant b under (1 - B) and s b under (1 - B^s).
    if (structure.trend == arima_trend::linear && structure.seasonal_d == 1) {
        trend_factors_[0] = static_cast<double>(structure.period);
    }
}

std::vector<Eigen::VectorXd> to_blocks(const arima_params& params) {
    return {params.phi,   params.seasonal_phi, params.theta, params.seasonal_theta,
            params.trend, params.beta};
}

arima_params from_blocks(std::vector<Eigen::VectorXd> blocks) {
    return arima_params{std::move(blocks[0]), std::move(blocks[1]), std::move(blocks[2]),
                        std::move(blocks[3]), std::move(blocks[4]), std::move(blocks[5])};
}

Eigen::VectorXd level_errors(const arima_model& model, const Eigen::VectorXd& beta) {
    if (model.xreg.cols() == 0) {
        return model.y;
    }
    return model.y - regression_sum(model.xreg, beta);
}

Eigen::VectorXd differenced_errors(const arima_model& model, const Eigen::VectorXd& beta) {
    if (model.differenced_xreg.cols() == 0) {
        return model.expanded->y;
    }
    return model.expanded->y - regression_sum(model.differenced_xreg, beta);
}

void attach_errors(arima_fit& fit) {
    if (fit.model.structure.regressors == 0) {
        fit.errors.reset();
        fit.expanded.model = *fit.model.expanded;
        return;
    }
    fit.errors = share_model(arma_model(differenced_errors(fit.model, fit.params.beta),
                                        fit.model.structure.expanded_p(),
                                        fit.model.structure.expanded_q()));
    fit.expanded.model = *fit.errors;
}

arma_params expand(const arima_structure& structure, const arima_params& params) {
    const parameter_layout layout(structure);
    const double* blocks[6] = {params.phi.data(),   params.seasonal_phi.data(),
                               params.theta.data(), params.seasonal_theta.data(),
                               params.trend.data(), params.beta.data()};
    for (int b = 0; b < 6; ++b) {
        const Eigen::Index size = to_blocks(params)[b].size();
        if (size != layout.sizes()[b]) {
            std::ostringstream out;
            out << "Parameter block " << b << " holds " << size << " values, the model has "
                << layout.sizes()[b] << ".";
            throw std::invalid_argument(out.str());
        }
    }
    auto [phi, theta, mu] = layout.expand<double>(blocks);
    return arma_params(std::move(phi), std::move(theta), mu);
}

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

Eigen::VectorXd least_squares(const Eigen::MatrixXd& x, const Eigen::VectorXd& b) {
    return x.householderQr().solve(b);
}

// The starting values. As Hannan and Rissanen's, in two regressions on the differenced series
// x = w - mean (mean = 0 without a trend term): a long autoregression of order
// m1 = max(2p* + 1, 2q* + 1) gives innovation estimates, then x_t is regressed on x at the AR
// lags 1..p and s, 2s, ..., Ps and on the innovations at the MA lags 1..q and s, ..., Qs. The
// coefficient of lag i is the start of phi_i (theta_i), that of lag js the start of Phi_j
// (Theta_j): the cross lags i + js, whose coefficients are the small products phi_i Phi_j, are
// left out. A seasonal lag that coincides with a non-seasonal one (js <= p) starts at 0.
arima_params seasonal_start(const arima_structure& structure, const Eigen::VectorXd& w) {
    const Eigen::Index n = w.size();
    const Eigen::Index pf = structure.expanded_p();
    const Eigen::Index qf = structure.expanded_q();
    const double mean = structure.trend_count() > 0 ? ordered_sum(w) / static_cast<double>(n) : 0.0;
    const Eigen::VectorXd x = w.array() - mean;

    arima_params start{Eigen::VectorXd::Zero(structure.p),
                       Eigen::VectorXd::Zero(structure.seasonal_p),
                       Eigen::VectorXd::Zero(structure.q),
                       Eigen::VectorXd::Zero(structure.seasonal_q),
                       Eigen::VectorXd::Zero(structure.trend_count()),
                       Eigen::VectorXd::Zero(structure.regressors)};
    if (structure.trend_count() > 0) {
        start.trend[0] = mean / parameter_layout(structure).trend_factors()[0];
    }
    if (pf + qf == 0) {
        return start;
    }
    // (lag, which block, index in the block)
    struct regressor {
        Eigen::Index lag;
        int block;
        Eigen::Index index;
    };
    std::vector<regressor> ar;
    std::vector<regressor> ma;
    for (Eigen::Index i = 1; i <= structure.p; ++i) {
        ar.push_back({i, 0, i - 1});
    }
    for (Eigen::Index j = 1; j <= structure.seasonal_p; ++j) {
        if (j * structure.period > structure.p) {
            ar.push_back({j * structure.period, 1, j - 1});
        }
    }
    for (Eigen::Index i = 1; i <= structure.q; ++i) {
        ma.push_back({i, 2, i - 1});
    }
    for (Eigen::Index j = 1; j <= structure.seasonal_q; ++j) {
        if (j * structure.period > structure.q) {
            ma.push_back({j * structure.period, 3, j - 1});
        }
    }

    // The long autoregression has order m1 = max(2p* + 1, 2q* + 1) where the series is long
    // enough, and fewer lags on a short series: as many as leave the second regression one
    // row more than it has coefficients (and its own rows to the first). A series too short
    // for even one lag starts from zero coefficients.
    const Eigen::Index m2 = std::max(pf, qf) + 1;
    const Eigen::Index columns = static_cast<Eigen::Index>(ar.size() + ma.size());
    const Eigen::Index m1 =
        std::min<Eigen::Index>(std::max(2 * pf + 1, 2 * qf + 1), n - m2 - columns - 1);
    if (columns == 0 || m1 < 1 || n - m1 <= m1) {
        return start;
    }
    const Eigen::Index rows1 = n - m1;
    Eigen::MatrixXd x1(rows1, m1);
    const Eigen::VectorXd b1 = x.tail(rows1);
    for (Eigen::Index i = 0; i < rows1; ++i) {
        for (Eigen::Index j = 0; j < m1; ++j) {
            x1(i, j) = x[m1 + i - (j + 1)];
        }
    }
    const Eigen::VectorXd innovations = b1 - x1 * least_squares(x1, b1);

    const Eigen::Index rows2 = rows1 - m2;
    if (rows2 <= columns) {
        return start;
    }
    Eigen::MatrixXd z(rows2, columns);
    for (Eigen::Index i = 0; i < rows2; ++i) {
        Eigen::Index c = 0;
        for (const regressor& r : ar) {
            z(i, c++) = b1[m2 + i - r.lag];
        }
        for (const regressor& r : ma) {
            z(i, c++) = innovations[m2 + i - r.lag];
        }
    }
    const Eigen::VectorXd beta = least_squares(z, b1.segment(m2, rows2));
    std::vector<Eigen::VectorXd> blocks = to_blocks(start);
    Eigen::Index c = 0;
    for (const regressor& r : ar) {
        blocks[r.block][r.index] = beta[c++];
    }
    for (const regressor& r : ma) {
        blocks[r.block][r.index] = beta[c++];
    }
    return from_blocks(std::move(blocks));
}

// The coefficients of the regression of w on the columns of the design, by least squares, or
// robustly: least absolute deviations (by iteratively reweighted least squares), then a
// bisquare M-regression (tuning 4.685, scale the normalised median absolute residual of the
// L1 fit) from it, so that a few gross errors of w do not carry the start away. Regressors
// with ARMA errors: the rows are correlated, which costs the start efficiency, not consistency.
Eigen::VectorXd regression_start(const Eigen::MatrixXd& design, const Eigen::VectorXd& w,
                                 bool robust) {
    Eigen::VectorXd beta = least_squares(design, w);
    if (!robust || design.cols() == 0) {
        return beta;
    }
    const Eigen::Index n = w.size();
    auto weighted = [&](const Eigen::VectorXd& weights) {
        const Eigen::VectorXd root = weights.array().sqrt();
        return least_squares(root.asDiagonal() * design, root.asDiagonal() * w);
    };
    Eigen::VectorXd residual = w - design * beta;
    const double floor = 1e-8 * std::max(residual.cwiseAbs().maxCoeff(), 1e-300);
    for (int iteration = 0; iteration < 30; ++iteration) {
        const Eigen::VectorXd weights =
            residual.cwiseAbs().cwiseMax(floor).cwiseInverse();
        const Eigen::VectorXd next = weighted(weights);
        if (!next.allFinite()) {
            break;
        }
        beta = next;
        residual = w - design * beta;
    }
    std::vector<double> absolute(static_cast<std::size_t>(n));
    for (Eigen::Index t = 0; t < n; ++t) {
        absolute[static_cast<std::size_t>(t)] = std::abs(residual[t]);
    }
    std::nth_element(absolute.begin(), absolute.begin() + n / 2, absolute.end());
    const double scale = absolute[static_cast<std::size_t>(n / 2)] / 0.6745;
    if (!(scale > 0.0) || !std::isfinite(scale)) {
        return beta;
    }
    constexpr double tuning = 4.685;
    for (int iteration = 0; iteration < 30; ++iteration) {
        Eigen::VectorXd weights(n);
        for (Eigen::Index t = 0; t < n; ++t) {
            const double x = residual[t] / (tuning * scale);
            weights[t] = std::abs(x) < 1.0 ? (1.0 - x * x) * (1.0 - x * x) : 0.0;
        }
        if (!(weights.sum() > static_cast<double>(design.cols()))) {
            break;
        }
        const Eigen::VectorXd next = weighted(weights);
        if (!next.allFinite()) {
            break;
        }
        const double change = (next - beta).cwiseAbs().maxCoeff();
        beta = next;
        residual = w - design * beta;
        if (change <= 1e-10 * (1.0 + beta.cwiseAbs().maxCoeff())) {
            break;
        }
    }
    return beta;
}

// Each polynomial moved into its stationary (AR) or invertible (MA) region by reflecting its
// roots; a block with a non-finite value starts at zero, a non-finite trend at the location.
arima_params inside_regions(arima_params params, double trend_fallback) {
    auto finite_or_zero = [](Eigen::VectorXd v) {
        return v.allFinite() ? v : Eigen::VectorXd::Zero(v.size());
    };
    params.phi = reflect_into_stationary(finite_or_zero(params.phi));
    params.seasonal_phi = reflect_into_stationary(finite_or_zero(params.seasonal_phi));
    params.theta = reflect_into_invertible(finite_or_zero(params.theta));
    params.seasonal_theta = reflect_into_invertible(finite_or_zero(params.seasonal_theta));
    for (Eigen::Index k = 0; k < params.trend.size(); ++k) {
        if (!std::isfinite(params.trend[k])) {
            params.trend[k] = trend_fallback;
        }
    }
    return params;
}

// The series with each gap filled by linear interpolation between the observed values around
// it (by the nearest observed value before the first and after the last): what the starting
// regressions read, which need a complete series. The estimators themselves see the gaps.
Eigen::VectorXd interpolated(const Eigen::VectorXd& y) {
    Eigen::VectorXd out = y;
    const Eigen::Index n = y.size();
    Eigen::Index last = -1;  // the last observed position so far
    for (Eigen::Index t = 0; t <= n; ++t) {
        if (t < n && std::isnan(y[t])) {
            continue;
        }
        for (Eigen::Index g = last + 1; g < t; ++g) {
            if (last < 0) {
                out[g] = t < n ? y[t] : 0.0;
            } else if (t == n) {
                out[g] = y[last];
            } else {
                const double share = static_cast<double>(g - last) / static_cast<double>(t - last);
                out[g] = y[last] + share * (y[t] - y[last]);
            }
        }
        last = t;
    }
    return out;
}

// Whether every value of `scaled` is finite where `original` is observed (not NaN).
bool finite_where_observed(const Eigen::VectorXd& original, const Eigen::VectorXd& scaled) {
    for (Eigen::Index t = 0; t < original.size(); ++t) {
        if (!std::isnan(original[t]) && !std::isfinite(scaled[t])) {
            return false;
        }
    }
    return true;
}

// The objective of an estimator in doubles at the expanded parameters, reading the differenced
// errors w - x~'beta and the levels errors y - x'beta of the estimates (the series themselves
// without regressors): the final cost is the objective of the model's own series. The constants
// an objective takes from its data (the robust scale of the BIP-S stage; the location, scale
// and initial covariance of the robust filter) are then those of these errors; the solver,
// which moves beta, holds them at those of the errors of the start.
using objective_on_errors = std::function<double(
    const arma_params&, const Eigen::VectorXd& errors, const Eigen::VectorXd& level_errors)>;

// The frame of the free parameters. As the estimation frame of ARMA models, the solver works
// on a standardised copy of the differenced series, w*_t = (w_t - location) / scale, with
// scale the robust scale of w (its standard deviation, or 1, when that is zero or undefined)
// and location its median when a trend term is estimated and 0 when the mean is fixed at 0. The
// coefficients are the same in both units; the trend term maps with the mean:
// f b* = (f b - location) / scale.
//
// With regressors the same holds for the errors u = w - x~'beta at the starting regression
// (location and scale are theirs), and each regressor is divided by its root mean square c_j
// (of the differenced column), so that beta*_j = beta_j c_j / scale: the solver sees
// coefficients of unit size whatever the units of y and of each regressor.
// A solve after a first solution ended at the edge of stationarity (see
// arima_frame::solve_guarded): the AR blocks in stationary coordinates and, for the S-type
// stages, the location held.
struct edge_solve {
    bool hold_location = false;
    // Whether it looks again at a first solution (result.edge_resolved), rather than holding
    // the location in every solve (s_location::median).
    bool second_look = true;
};

// The cost function of a stage on a layout (the frame's, or the frame's in stationary
// coordinates), made afresh for each solve of a guarded stage.
using cost_maker =
    std::function<std::unique_ptr<ceres::DynamicCostFunction>(const parameter_layout&)>;

// How a guarded stage looks again at a solution at the edge: an S-type stage (S, BIP-S) holds
// the location, an M-type stage (MM, BMM, filtered tau) keeps it free.
enum class stage_type { s_type, m_type };

class arima_frame {
  public:
    // `robust_start`: whether the starting regression is the robust one (see regression_start).
    arima_frame(const arima_model& model, bool robust_start,
                s_location location = s_location::as_defined)
        : model_(&model),
          layout_(model.structure),
          hold_location_(location == s_location::median),
          standard_(*model.expanded) {
        const arma_model& expanded = *model.expanded;
        const Eigen::Index k = model.structure.regressors;
        const std::vector<Eigen::VectorXd> fixed = to_blocks(model.fixed);
        for (const Eigen::VectorXd& block : fixed) {
            std::vector<int> held;
            for (Eigen::Index j = 0; j < block.size(); ++j) {
                if (!std::isnan(block[j])) {
                    held.push_back(static_cast<int>(j));
                }
            }
            constant_.push_back(std::move(held));
        }
        beta_start_ = Eigen::VectorXd::Zero(k);
        column_scales_ = Eigen::VectorXd::Ones(k);
        start_series_ = expanded.missing > 0 ? difference(interpolated(model.y), model.structure)
                                             : expanded.y;
        if (k > 0) {
            const Eigen::MatrixXd& x = model.differenced_xreg;
            const Eigen::Index rows = x.rows();
            const bool constant = model.structure.trend_count() > 0;
            Eigen::MatrixXd design(rows, k + (constant ? 1 : 0));
            if (constant) {
                design.col(0).setOnes();
            }
            // The root mean squares by the norm that neither overflows nor underflows: a
            // column of 1e200 or 1e-200 is as good a regressor as one of 1.
            for (Eigen::Index j = 0; j < k; ++j) {
                const double rms = x.col(j).stableNorm() / std::sqrt(static_cast<double>(rows));
                column_scales_[j] = rms > 0.0 && std::isfinite(rms) ? rms : 1.0;
            }
            // The starting regression on the columns in those units, whose squares the
            // least-squares solve forms.
            design.rightCols(k) = x * column_scales_.cwiseInverse().asDiagonal();
            beta_start_ = regression_start(design, start_series_, robust_start).tail(k);
            beta_start_ = beta_start_.cwiseQuotient(column_scales_);
            if (!beta_start_.allFinite()) {
                beta_start_.setZero();
            }
            // Fixed coefficients of the regression take their part of the start.
            for (const int j : constant_[5]) {
                beta_start_[j] = model.fixed.beta[j];
            }
            start_errors_ = std::make_shared<const arma_model>(
                differenced_errors(model, beta_start_), expanded.p, expanded.q);
            start_series_ = start_series_ - regression_sum(x, beta_start_);
        }
        const arma_model& errors = k > 0 ? *start_errors_ : expanded;
        const Eigen::VectorXd& w = errors.y;
        // Differencing removes the location of the levels; the drift of w is standardised by
        // the scale alone, so that the levels in standard units are y / scale.
        location_ = 0.0;
        if (model.structure.trend_count() > 0 && model.structure.lost() == 0) {
            location_ = std::isfinite(errors.mu) ? errors.mu
                                                 : ordered_sum(w) / static_cast<double>(w.size());
        }
        scale_ = 1.0;
        if (std::isfinite(errors.sigma) && errors.sigma > 0.0) {
            scale_ = errors.sigma;
        } else if (w.size() > 1) {
            const double mean = ordered_sum(w) / static_cast<double>(w.size());
            const Eigen::VectorXd d = w.array() - mean;
            const double sd = std::sqrt(ordered_sum<double>(d.array().square().matrix()) /
                                        static_cast<double>(w.size() - 1));
            if (std::isfinite(sd) && sd > 0.0) {
                scale_ = sd;
            }
        }
        standard_ = errors;
        standard_.y = (w.array() - location_) / scale_;
        standard_.mu = (errors.mu - location_) / scale_;
        standard_.sigma = errors.sigma / scale_;
        for (Eigen::Index t = 0; t < w.size(); ++t) {
            if (std::isnan(w[t]) || std::isfinite(standard_.y[t])) {
                continue;
            }
            std::ostringstream out;
            const bool levels = model.structure.lost() == 0 && k == 0;
            out << (levels ? "The series y" : "The differenced series")
                << " spans too many orders of magnitude to be fitted: in standard units, ("
                << (levels ? "y" : "w") << " - " << location_ << ") / " << scale_
                << ", its value " << w[t] << " at position " << t
                << " is not finite. Remove the extreme values or transform the series first.";
            throw std::invalid_argument(out.str());
        }
        if (k > 0) {
            differenced_regression_.series = (expanded.y.array() - location_) / scale_;
            differenced_regression_.regressors =
                model.differenced_xreg * column_scales_.cwiseInverse().asDiagonal();
            levels_regression_.series = model.y / scale_;
            levels_regression_.regressors =
                model.xreg * column_scales_.cwiseInverse().asDiagonal();
            if (!finite_where_observed(expanded.y, differenced_regression_.series) ||
                !differenced_regression_.regressors.allFinite() ||
                !levels_regression_.regressors.allFinite()) {
                throw std::invalid_argument(
                    "The series or the regressors span too many orders of magnitude to be "
                    "fitted: in standard units some of their values are not finite.");
            }
        }
    }

    // The levels in standard units, y / scale (for an integrated model, whose location is 0).
    levels::series standard_levels() const {
        return levels::series{model_->y / scale_, differencing_polynomial(model_->structure),
                              standard_.p, standard_.q};
    }
    levels::series model_levels() const {
        return levels::series{model_->y, differencing_polynomial(model_->structure), standard_.p,
                              standard_.q};
    }
    // The model the objectives take their constants from, in the units of the model: the
    // errors of the starting regression (the differenced series without regressors).
    const arma_model& constants() const {
        return model_->structure.regressors > 0 ? *start_errors_ : expanded();
    }

    const arima_model& model() const { return *model_; }
    const arma_model& expanded() const { return *model_->expanded; }
    // The model of the errors of the starting regression in standard units (the standardised
    // differenced series without regressors): what the objectives are built on.
    const arma_model& standard() const { return standard_; }
    const parameter_layout& layout() const { return layout_; }
    double scale() const { return scale_; }
    // The root mean squares c_j of the differenced regressors, by which beta*_j = beta_j c_j /
    // scale.
    const Eigen::VectorXd& column_scales() const { return column_scales_; }
    // The series and regressors the objectives built on standard() and standard_levels() read.
    const regression_data& differenced_regression() const { return differenced_regression_; }
    const regression_data& levels_regression() const { return levels_regression_; }

    // The starting ARMA coefficients: the seasonal start on the errors of the starting
    // regression, with its coefficients.
    //
    // The ARMA model with a mean of a series with gaps (d = D = 0, non-seasonal polynomials, no
    // regressors) starts from the Hannan-Rissanen regressions over its observed rows, which need
    // no interpolation; without gaps those are the same regressions as the seasonal start's.
    arima_params start() const {
        if (model_->structure.lost() == 0 && non_seasonal_mean() && model_->y.hasNaN() &&
            long_enough_for_regressions()) {
            return from_expanded(estimators::hannan_rissanen(expanded()).params);
        }
        arima_params out = seasonal_start(model_->structure, start_series_);
        out.beta = beta_start_;
        return out;
    }

    // The outcome recorded for a start made by regressions.
    static estimation_result start_result() {
        return estimation_result{estimation_method::hannan_rissanen, true, 0.0, ""};
    }

    // The start of a robust stage. The ARMA model with a mean (non-seasonal polynomials, no
    // differencing, no regressors) starts from the robust Hannan-Rissanen values of its series,
    // or from the classical ones where their objective is lower (see
    // robust_or_classical_start): a few gross errors carry the classical regressions, and from
    // there the robust objectives into the unit-root trap. Other models start from the
    // seasonal start (the robust regressions are those of a single ARMA polynomial pair).
    std::pair<arima_params, estimation_result> robust_start(
        const objective_on_errors& objective) const {
        if (model_->structure.lost() > 0 || !non_seasonal_mean() ||
            !long_enough_for_regressions()) {
            return {start(), start_result()};
        }
        const standard_units differenced(expanded());
        const Eigen::VectorXd& levels = model_->y;
        const arma_fit chosen = estimators::robust_or_classical_start(
            differenced, [&objective, &differenced, &levels](const arma_params& params) {
                return objective(params, differenced.model().y, levels);
            });
        return {from_expanded(chosen.params), chosen.result};
    }

    // The free parameters of expanded parameters of a model with non-seasonal polynomials and
    // no regressors: the coefficients themselves, and the trend term mu / f.
    arima_params from_expanded(const arma_params& params) const {
        arima_params out{params.phi,
                         Eigen::VectorXd::Zero(0),
                         params.theta,
                         Eigen::VectorXd::Zero(0),
                         Eigen::VectorXd::Zero(model_->structure.trend_count()),
                         Eigen::VectorXd::Zero(0)};
        if (out.trend.size() > 0) {
            out.trend[0] = params.mu / layout_.trend_factors()[0];
        }
        return out;
    }

    // The frame's solve with one more look at a solution whose AR part ends at the edge of
    // stationarity (largest_ar_root of the expanded AR polynomial above 0.99) when its start
    // did not: the solve is repeated from the start with each AR polynomial shrunk,
    // phi_k -> phi_k 0.5^k and Phi_k -> Phi_k 0.5^k, and the solution with the lower objective
    // is kept (ties to the first; NaN never wins).
    //
    // A solution that still ends at the edge (or beyond it) is a trap more often than a fit:
    // near a unit root the residuals depend on the location only through (1 - sum phi) mu, so
    // the location drifts freely and a robust objective has deep minima there, lower than the
    // interior one (the "unit-root trap"). It is solved again from the shrunk start with the AR
    // part in stationary coordinates (partial autocorrelations tanh(z)), so that no value
    // beyond the boundary is tried, and for an S-type stage with the location held at the
    // median of the series; that solution is taken whatever its objective (its record says so:
    // edge_resolved), and an M-type stage started from it frees the location again. Models with
    // a fixed AR coefficient keep the first look's solution.
    arima_fit solve_guarded(const arima_params& start, const estimation_result& start_result,
                            const cost_maker& make_cost, estimation_method method,
                            const objective_on_errors& objective, stage_type type,
                            ma_form form = ma_form::as_solved) const {
        const bool resolvable =
            constant_[0].empty() && constant_[1].empty() && layout_.expanded_p() > 0;
        if (hold_location_ && type == stage_type::s_type && resolvable) {
            const edge_solve held{true, false};
            return solve(start, start_result, make_cost(layout_.in_stationary_coordinates()),
                         method, objective, form, &held);
        }
        arima_fit first = solve(start, start_result, make_cost(layout_), method, objective, form);
        const arima_params shrunk = shrunk_ar(first.initial_params);
        const bool start_at_edge = at_edge(expand(model_->structure, first.initial_params));
        if (!at_edge(first.expanded.params)) {
            return first;
        }
        if (!start_at_edge) {
            arima_fit second =
                solve(shrunk, start_result, make_cost(layout_), method, objective, form);
            if (second.result.final_cost < first.result.final_cost) {
                first = std::move(second);
            }
            if (!at_edge(first.expanded.params)) {
                return first;
            }
        }
        if (!resolvable) {
            return first;
        }
        const edge_solve edge{type == stage_type::s_type};
        return solve(shrunk, start_result, make_cost(layout_.in_stationary_coordinates()), method,
                     objective, form, &edge);
    }


    arima_params to_standard(arima_params params) const {
        for (Eigen::Index j = 0; j < params.trend.size(); ++j) {
            const double f = layout_.trend_factors()[j];
            params.trend[j] = (f * params.trend[j] - location_) / (scale_ * f);
        }
        for (Eigen::Index j = 0; j < params.beta.size(); ++j) {
            params.beta[j] = params.beta[j] * column_scales_[j] / scale_;
        }
        return params;
    }

    arima_params to_model(arima_params params) const {
        for (Eigen::Index j = 0; j < params.trend.size(); ++j) {
            const double f = layout_.trend_factors()[j];
            params.trend[j] = (location_ + scale_ * f * params.trend[j]) / f;
        }
        for (Eigen::Index j = 0; j < params.beta.size(); ++j) {
            params.beta[j] = params.beta[j] * scale_ / column_scales_[j];
        }
        return params;
    }

    // Minimises the cost function (built on standard()) from the start and returns the fit in
    // the units of the model; the final cost is the objective that `objective` gives for the
    // model's own differenced errors and levels errors at the estimates, evaluated at the
    // expanded parameters.
    //
    // With `edge` the AR blocks are solved in stationary coordinates (the cost function must
    // be built on layout().in_stationary_coordinates()) and a free trend term starts at the
    // median of the differenced errors of the start (the robust location of the series the
    // objectives read), where edge.hold_location holds it.
    arima_fit solve(const arima_params& start, const estimation_result& start_result,
                    std::unique_ptr<ceres::DynamicCostFunction> cost_function,
                    estimation_method method, const objective_on_errors& objective,
                    ma_form form = ma_form::as_solved, const edge_solve* edge = nullptr) const {
        const double fallback = location_ / layout_.trend_factors().sum();
        arima_params initial = with_fixed(inside_regions(start, fallback), true);
        std::vector<std::vector<int>> constant = constant_;
        if (edge != nullptr && initial.trend.size() > 0 && constant_[4].empty()) {
            // From the robust location: a trap's own location can be far off.
            initial.trend[0] = held_location() / layout_.trend_factors()[0];
            if (edge->hold_location) {
                constant[4] = {0};
            }
        }
        std::vector<Eigen::VectorXd> working = to_blocks(to_standard(initial));
        if (edge != nullptr) {
            for (const int b : {0, 1}) {
                working[b] = unconstrained(working[b]);
            }
        }
        std::vector<std::pair<double*, int>> blocks;
        for (Eigen::VectorXd& block : working) {
            blocks.emplace_back(block.data(), static_cast<int>(block.size()));
        }
        ceres::Solver::Options options = default_solver_options();
        if (model_->structure.regressors > 0 &&
            (method == estimation_method::ols || method == estimation_method::mle)) {
            // A mean and a level shift, or regressors that move slowly, make long flat valleys
            // in which a step of relative gain 1e-6 is still far from the minimum: the smooth
            // classical objectives are followed until the gain is that of the rounding. (The
            // robust ones are M-scales solved to a relative 1e-6 themselves.)
            options.function_tolerance = 1e-12;
        }
        const auto [convergence, report] =
            minimise_blocks(blocks, cost_function.get(), options, constant);
        if (edge != nullptr) {
            for (const int b : {0, 1}) {
                Eigen::VectorXd kappa = partial_bound * working[b].array().tanh();
                working[b] = ar_from_partials<double>(kappa);
            }
        }
        arima_params params = with_fixed(to_model(from_blocks(std::move(working))), false);
        // Reflecting the roots of an MA polynomial changes all its coefficients: a polynomial
        // with a fixed coefficient stays in the form the solver reached.
        if (form == ma_form::invertible) {
            if (constant_[2].empty()) {
                params.theta = reflect_into_invertible(params.theta);
            }
            if (constant_[3].empty()) {
                params.seasonal_theta = reflect_into_invertible(params.seasonal_theta);
            }
        }
        // The errors at the estimates. A stage's fit refers to them with the median and scale
        // of the start's errors; fit_arima gives the fit it returns the record of its own errors
        // (attach_errors).
        std::shared_ptr<const arma_model> errors;
        if (model_->structure.regressors > 0) {
            arma_model stage(*start_errors_);
            stage.y = differenced_errors(*model_, params.beta);
            errors = share_model(std::move(stage));
        }
        const arma_model& fitted = errors ? *errors : expanded();
        arma_params expanded_params = expand(model_->structure, params);
        estimation_result result{
            method, convergence,
            objective(expanded_params, fitted.y, level_errors(*model_, params.beta)), report};
        result.edge_resolved = edge != nullptr && edge->second_look;
        arma_fit expanded_fit(fitted, std::move(expanded_params), result,
                              expand(model_->structure, initial), start_result);
        arima_fit fit{*model_,
                      std::move(params),
                      std::move(result),
                      initial,
                      start_result,
                      std::move(expanded_fit),
                      std::numeric_limits<double>::quiet_NaN(),
                      false,
                      std::move(errors)};
        return fit;
    }

  private:
    // Whether the differenced series has the observed values that the Hannan-Rissanen
    // regressions of the expanded model need (check_length).
    bool long_enough_for_regressions() const {
        const arma_model& w = expanded();
        return std::int64_t{w.n} - w.missing >= regression_length(w.p, w.q);
    }

    // Whether an AR part is at the edge of stationarity or beyond it.
    static bool at_edge(const arma_params& params) {
        return !(largest_ar_root(params.phi) <= estimators::edge_of_stationarity);
    }

    // Each AR polynomial with its roots' moduli 1 / |z| halved: phi_k -> phi_k 0.5^k.
    static arima_params shrunk_ar(arima_params params) {
        for (Eigen::VectorXd* block : {&params.phi, &params.seasonal_phi}) {
            double factor = 1.0;
            for (Eigen::Index k = 0; k < block->size(); ++k) {
                factor *= 0.5;
                (*block)[k] *= factor;
            }
        }
        return params;
    }

    // The robust location the S-type stages hold at the edge: the median of the differenced
    // errors of the start (of the series itself for an ARMA model), in the units of the model.
    double held_location() const {
        const double median = constants().mu;
        return std::isfinite(median) ? median : location_;
    }

    // Unconstrained coordinates z of a stationary AR block (kappa = tanh(z)), the partial
    // autocorrelations kept within 1e-12 of the open interval (-1, 1).
    static Eigen::VectorXd unconstrained(const Eigen::VectorXd& phi) {
        Eigen::VectorXd kappa = partials_from_ar(phi);
        if (!kappa.allFinite()) {
            kappa = partials_from_ar(reflect_into_stationary(phi));
        }
        if (!kappa.allFinite()) {
            kappa.setZero();
        }
        constexpr double bound = 1.0 - 1e-12;
        return (kappa.cwiseMax(-bound).cwiseMin(bound) / partial_bound).array().atanh().matrix();
    }

    // Non-seasonal polynomials with a mean or drift and no regressors: the ARMA model with a
    // mean of the differenced series.
    bool non_seasonal_mean() const {
        const arima_structure& structure = model_->structure;
        return structure.seasonal_p == 0 && structure.seasonal_q == 0 &&
               structure.trend_count() > 0 && structure.regressors == 0;
    }
    // The parameters with the fixed values in place. For a start (`start`), a polynomial that
    // the fixed values take out of its region (stationary AR, invertible MA) starts from its
    // fixed values with the free ones at zero.
    arima_params with_fixed(arima_params params, bool start) const {
        std::vector<Eigen::VectorXd> blocks = to_blocks(params);
        const std::vector<Eigen::VectorXd> fixed = to_blocks(model_->fixed);
        for (int b = 0; b < parameter_layout::block_count; ++b) {
            if (constant_[b].empty()) {
                continue;
            }
            for (const int j : constant_[b]) {
                blocks[b][j] = fixed[b][j];
            }
            const bool ar = b < 2;
            const bool inside = b >= 4 || (ar ? is_stationary_ar<double>(blocks[b])
                                               : is_stationary_ar<double>(-blocks[b]));
            if (start && !inside) {
                blocks[b] = fixed[b].array().isNaN().select(0.0, fixed[b]);
            }
        }
        return from_blocks(std::move(blocks));
    }

    const arima_model* model_;
    parameter_layout layout_;
    // Whether the S-type stages hold the location in every solve (s_location::median).
    bool hold_location_ = false;
    double location_;
    double scale_;
    arma_model standard_;
    // Per block, the indices of the fixed parameters.
    std::vector<std::vector<int>> constant_;
    // The regression: its start, the root mean squares of the differenced regressors, the
    // errors at the start, and what the objectives read in standard units.
    Eigen::VectorXd beta_start_;
    Eigen::VectorXd column_scales_;
    // The differenced errors at the starting regression, gaps filled (see interpolated): what
    // the starting regressions read.
    Eigen::VectorXd start_series_;
    std::shared_ptr<const arma_model> start_errors_;
    regression_data differenced_regression_;
    regression_data levels_regression_;
};

estimation_result start_result() { return arima_frame::start_result(); }

// The objective of a cost functor in doubles at the expanded parameters, on the values given.
template <class Functor>
double evaluate(const Functor& functor, const arma_params& params, const Eigen::VectorXd& values) {
    const double* blocks[3] = {params.phi.data(), params.theta.data(), &params.mu};
    double value = 0.0;
    functor(blocks, &value, values.data());
    return value;
}

// The objective of a functor on the differenced errors.
template <class Functor>
objective_on_errors on_errors(Functor functor) {
    return [functor = std::move(functor)](const arma_params& params, const Eigen::VectorXd& errors,
                                          const Eigen::VectorXd&) {
        return evaluate(functor, params, errors);
    };
}

// The objective of a functor on the levels errors.
template <class Functor>
objective_on_errors on_level_errors(Functor functor) {
    return [functor = std::move(functor)](const arma_params& params, const Eigen::VectorXd&,
                                          const Eigen::VectorXd& level_errors) {
        return evaluate(functor, params, level_errors);
    };
}

bool gapped_levels(const arima_frame& frame);

arima_fit solve_ols(const arima_frame& frame) {
    if (gapped_levels(frame)) {
        return frame.solve(frame.start(), start_result(),
                           make_layered_cost(levels::ols_cost(frame.standard_levels()),
                                             frame.layout(), frame.levels_regression(),
                                             frame.model().y.size()),
                           estimation_method::ols,
                           on_level_errors(levels::ols_cost(frame.model_levels())));
    }
    return frame.solve(frame.start(), start_result(),
                       make_layered_cost(ols::cost(frame.standard()), frame.layout(),
                                         frame.differenced_regression(), frame.standard().y.size()),
                       estimation_method::ols, on_errors(ols::cost(frame.constants())));
}

// Maximum likelihood on a series with gaps: the exact likelihood of the observed levels, by the
// filter with the differencing inside the state (statespace/likelihood.hpp), which the
// differenced series, with a gap wherever differencing touches one, cannot give.
// The likelihood functor of a series with gaps in standard units: on the levels y / scale of an
// integrated model, on (y - location) / scale otherwise (the standardised differenced series).
statespace::levels_cost gapped_likelihood(const arima_frame& frame) {
    const arima_model& model = frame.model();
    const bool integrated = model.structure.lost() > 0;
    Eigen::VectorXd levels = integrated ? Eigen::VectorXd(model.y / frame.scale())
                                        : frame.standard().y;
    return statespace::levels_cost(std::move(levels), differencing_polynomial(model.structure),
                                   frame.expanded().p, frame.expanded().q);
}

// The series and regressors the gapped likelihood reads with regressors.
const regression_data& gapped_regression(const arima_frame& frame) {
    return frame.model().structure.lost() > 0 ? frame.levels_regression()
                                              : frame.differenced_regression();
}

// Whether the likelihood is that of the levels (levels_cost): a series with gaps that
// differencing or regression changes. The ARMA series of the model itself (d = D = 0, no
// regressors) keeps its gaps in the ARMA likelihood's own filter.
bool levels_likelihood(const arima_frame& frame) {
    const arima_model& model = frame.model();
    return model.y.hasNaN() && (model.structure.lost() > 0 || model.structure.regressors > 0);
}

arima_fit solve_mle_with_gaps(const arima_frame& frame, const arima_fit& start) {
    const arima_model& model = frame.model();
    const statespace::levels_cost on_model(model.y, differencing_polynomial(model.structure),
                                           frame.expanded().p, frame.expanded().q);
    const objective_on_errors objective = [on_model](const arma_params& params,
                                                     const Eigen::VectorXd&,
                                                     const Eigen::VectorXd& level_errors) {
        return on_model.sums<double>(params.phi, params.theta, params.mu, level_errors.data()).r;
    };
    return frame.solve(start.params, start.result,
                       make_layered_cost(gapped_likelihood(frame), frame.layout(),
                                         gapped_regression(frame), model.y.size()),
                       estimation_method::mle, objective, ma_form::invertible);
}

arima_fit solve_mle(const arima_frame& frame) {
    const arima_fit start = solve_ols(frame);
    if (levels_likelihood(frame)) {
        return solve_mle_with_gaps(frame, start);
    }
    mle::cost functor(frame.standard());
    // The final cost is the objective r itself, not the solver's residual exp(r / (2n)).
    const std::int32_t state_dim = functor.state_dim;
    const arma_model& constants = frame.constants();
    const objective_on_errors objective = [&constants, state_dim](const arma_params& params,
                                                                  const Eigen::VectorXd& errors,
                                                                  const Eigen::VectorXd&) {
        return mle::objective<double>(constants, state_dim, params.phi, params.theta, params.mu,
                                      errors.data());
    };
    return frame.solve(start.params, start.result,
                       make_layered_cost(std::move(functor), frame.layout(),
                                         frame.differenced_regression(), frame.standard().y.size()),
                       estimation_method::mle, objective, ma_form::invertible);
}

// Whether the residual recursions run on the levels: an integrated model whose series has gaps.
// A gap of the levels enters d + sD + 1 values of the differenced series (four for the airline
// model), each of which the differenced recursion would lose; on the levels, with the unit roots
// on the AR side, it is one value filled by its prediction.
bool gapped_levels(const arima_frame& frame) {
    return frame.model().structure.lost() > 0 && frame.model().y.hasNaN();
}

// A stage's cost function: the functor on the standardised levels of an integrated series with
// gaps (on_levels), else on the standardised differenced errors.
template <class Levels, class Differenced>
cost_maker stage_cost(const arima_frame& frame, bool on_levels, Levels levels,
                      Differenced differenced) {
    return [&frame, on_levels, levels = std::move(levels), differenced = std::move(differenced)](
               const parameter_layout& layout) -> std::unique_ptr<ceres::DynamicCostFunction> {
        if (on_levels) {
            return make_layered_cost(levels(), layout, frame.levels_regression(),
                                     frame.model().y.size());
        }
        return make_layered_cost(differenced(), layout, frame.differenced_regression(),
                                 frame.standard().y.size());
    };
}

arima_fit solve_s(const arima_frame& frame) {
    const bool on_levels = gapped_levels(frame);
    const objective_on_errors objective =
        on_levels ? on_level_errors(levels::s_cost(frame.model_levels()))
                  : on_errors(s::cost(frame.constants()));
    const auto [start, start_outcome] = frame.robust_start(objective);
    return frame.solve_guarded(
        start, start_outcome,
        stage_cost(
            frame, on_levels, [&frame] { return levels::s_cost(frame.standard_levels()); },
            [&frame] { return s::cost(frame.standard()); }),
        estimation_method::s, objective, stage_type::s_type);
}

arima_fit solve_mm_at_scale(const arima_frame& frame, const arima_fit& s_fit, double scale) {
    const bool on_levels = gapped_levels(frame);
    const double standard_scale = scale / frame.scale();
    const objective_on_errors objective =
        on_levels ? on_level_errors(levels::mm_cost(frame.model_levels(), scale))
                  : on_errors(mm::cost(frame.constants(), scale));
    arima_fit fit = frame.solve_guarded(
        s_fit.params, s_fit.result,
        stage_cost(
            frame, on_levels,
            [&frame, standard_scale] {
                return levels::mm_cost(frame.standard_levels(), standard_scale);
            },
            [&frame, standard_scale] { return mm::cost(frame.standard(), standard_scale); }),
        estimation_method::mm, objective, stage_type::m_type);
    fit.scale = scale;
    return fit;
}

arima_fit solve_mm(const arima_frame& frame) {
    const arima_fit s_fit = solve_s(frame);
    return solve_mm_at_scale(frame, s_fit, s_fit.result.final_cost);
}

arima_fit solve_ftau(const arima_frame& frame) {
    const ftau::cost on_model(frame.expanded());
    const bool regression = frame.model().structure.regressors > 0;
    const objective_on_errors objective = [on_model, regression](const arma_params& params,
                                                                 const Eigen::VectorXd& errors,
                                                                 const Eigen::VectorXd&) {
        if (!regression) {
            return on_model.objective<double>(params.phi, params.theta, params.mu);
        }
        const ftau::cost on_errors(arma_model(errors, on_model.model.p, on_model.model.q));
        return on_errors.objective<double>(params.phi, params.theta, params.mu);
    };
    // The functor on the standardised copy is built once: its location, scale and P_0 do not
    // depend on the parameters.
    const ftau::cost on_standard(frame.standard());
    const auto [start, start_outcome] = frame.robust_start(objective);
    return frame.solve_guarded(
        start, start_outcome,
        [&frame, &on_standard](const parameter_layout& layout) {
            return make_layered_cost(on_standard, layout, frame.differenced_regression(),
                                     frame.standard().y.size());
        },
        estimation_method::ftau, objective, stage_type::m_type, ma_form::invertible);
}

// The BIP stages on the levels of an integrated model (see bip_levels.hpp), or on the
// differenced series.
arima_fit solve_bip_s(const arima_frame& frame, bool on_levels) {
    // The robust scale sigma of the objective is that of the differenced errors at the
    // estimates (of the differenced series without regressors).
    const bool regression = frame.model().structure.regressors > 0;
    const double sigma = frame.expanded().sigma;
    const std::int32_t p = frame.expanded().p;
    const std::int32_t q = frame.expanded().q;
    auto errors_sigma = [regression, sigma, p, q](const Eigen::VectorXd& errors) {
        return regression ? arma_model(errors, p, q).sigma : sigma;
    };
    objective_on_errors objective;
    if (on_levels) {
        objective = [data = frame.model_levels(), errors_sigma](
                        const arma_params& params, const Eigen::VectorXd& errors,
                        const Eigen::VectorXd& level_errors) {
            return evaluate(levels::bip_s_cost(data, errors_sigma(errors)), params, level_errors);
        };
    } else {
        objective = [&expanded = frame.expanded(), regression, p, q](
                        const arma_params& params, const Eigen::VectorXd& errors,
                        const Eigen::VectorXd&) {
            if (!regression) {
                return evaluate(estimators::bip_s_functor(expanded), params, errors);
            }
            return evaluate(estimators::bip_s_functor(arma_model(errors, p, q)), params, errors);
        };
    }
    const cost_maker make_cost = [&frame, on_levels](const parameter_layout& layout)
        -> std::unique_ptr<ceres::DynamicCostFunction> {
        if (on_levels) {
            return make_layered_cost(
                levels::bip_s_cost(frame.standard_levels(), frame.standard().sigma), layout,
                frame.levels_regression(), frame.standard().y.size());
        }
        return make_layered_cost(estimators::bip_s_functor(frame.standard()), layout,
                                 frame.differenced_regression(), frame.standard().y.size());
    };
    const auto [start, start_outcome] = frame.robust_start(objective);
    return frame.solve_guarded(start, start_outcome, make_cost, estimation_method::bs, objective,
                               stage_type::s_type);
}

arima_fit solve_bmm(const arima_frame& frame, const arima_params& start,
                    const estimation_result& start_outcome, double scale, bool on_levels) {
    const double standard_scale = scale / frame.scale();
    const objective_on_errors objective =
        on_levels ? on_level_errors(levels::bmm_cost(frame.model_levels(), scale))
                  : on_errors(bmm::cost(frame.constants(), scale));
    const cost_maker make_cost = [&frame, on_levels, standard_scale](const parameter_layout& layout)
        -> std::unique_ptr<ceres::DynamicCostFunction> {
        if (on_levels) {
            return make_layered_cost(levels::bmm_cost(frame.standard_levels(), standard_scale),
                                     layout, frame.levels_regression(), frame.standard().y.size());
        }
        return make_layered_cost(bmm::cost(frame.standard(), standard_scale), layout,
                                 frame.differenced_regression(), frame.standard().y.size());
    };
    arima_fit fit = frame.solve_guarded(start, start_outcome, make_cost, estimation_method::bmm,
                                        objective, stage_type::m_type);
    fit.scale = scale;
    fit.levels_bip = on_levels;
    return fit;
}

// The largest n m^2 for which bip_mm runs its FMM step. At n m^2 = 1.2e7 (a weekly model of
// state 157 on 468 values) the step would take about 1 s, six times the mle fit; the monthly
// airline model on 144 values (1e5) takes 5 ms.
constexpr double fmm_work_bound = 1e7;

// Every fit that bip_mm computes (see estimators::bip_mm_fits).
struct stage_fits {
    arima_fit s;
    arima_fit bip_s;
    double scale;
    arima_fit mm;
    arima_fit bmm;
};

stage_fits solve_bip_mm_stages(const arima_frame& frame, robust_design design) {
    const bool on_levels = design == robust_design::levels && frame.model().structure.lost() > 0;
    // The S and BIP-S stages do not depend on each other, nor do the MM and BMM steps once the
    // common scale is known: each pair runs on two threads for series long enough to pay for
    // them.
    const bool concurrent = estimators::concurrent_stages(frame.expanded().n);
    std::optional<arima_fit> s_fit;
    std::optional<arima_fit> bs_fit;
    run_pair(
        concurrent, [&] { s_fit.emplace(solve_s(frame)); },
        [&] { bs_fit.emplace(solve_bip_s(frame, on_levels)); });
    const double scale = std::fmin(bs_fit->result.final_cost, s_fit->result.final_cost);
    std::optional<arima_fit> mm_fit;
    std::optional<arima_fit> bmm_fit;
    run_pair(
        concurrent, [&] { mm_fit.emplace(solve_mm_at_scale(frame, *s_fit, scale)); },
        [&] { bmm_fit.emplace(solve_bmm(frame, bs_fit->params, bs_fit->result, scale, on_levels)); });
    return {std::move(*s_fit), std::move(*bs_fit), scale, std::move(*mm_fit),
            std::move(*bmm_fit)};
}

// Whether bip_mm ends with the FMM step (see filtered_mm.hpp): a model with a seasonal part,
// whose conditional residuals lose a season or more at the start, and whose filter is small
// enough to run in every evaluation of the solve (n m^2 for the state dimension m of the
// expanded model and its differencing).
bool filtered_final_step(const arima_frame& frame) {
    const arima_structure& structure = frame.model().structure;
    if (structure.period <= 1 ||
        structure.seasonal_p + structure.seasonal_d + structure.seasonal_q == 0) {
        return false;
    }
    const double m = static_cast<double>(
        std::max(structure.expanded_p(), structure.expanded_q() + 1) + structure.lost());
    return static_cast<double>(frame.model().y.size()) * m * m <= fmm_work_bound;
}

// The FMM step from the MM or BMM fit `start`, at the scale of the robust filter's innovations
// there (fmm::scale_at). It is solved from the start and from the frame's regression start,
// and the solution with the lower objective is kept (ties to the first; NaN never wins). The
// start's record carries the scale as its final cost, as an MM step's S start does; fit.scale
// holds it too. Without a usable scale (every innovation zero) the start stands.
arima_fit solve_fmm(const arima_frame& frame, arima_fit start) {
    const bool on_levels = frame.model().structure.lost() > 0;
    const levels::series data = fmm::judged_series(frame.model(), start.params.beta);
    const std::int32_t p = data.p;
    const std::int32_t q = data.q;
    const double scale = fmm::scale_at(data, start.expanded.params);
    if (!(scale > 0.0) || !std::isfinite(scale)) {
        return start;
    }
    const double standard_scale = scale / frame.scale();
    const objective_on_errors objective = on_levels
                                              ? on_level_errors(fmm::cost(data, scale))
                                              : on_errors(fmm::cost(data, scale));
    const cost_maker make_cost = [&frame, on_levels, standard_scale, p, q](
                                     const parameter_layout& layout)
        -> std::unique_ptr<ceres::DynamicCostFunction> {
        if (on_levels) {
            return make_layered_cost(fmm::cost(frame.standard_levels(), standard_scale), layout,
                                     frame.levels_regression(), frame.model().y.size());
        }
        return make_layered_cost(
            fmm::cost(levels::series{frame.standard().y, Eigen::VectorXd(0), p, q},
                      standard_scale),
            layout, frame.differenced_regression(), frame.standard().y.size());
    };
    estimation_result carried = start.result;
    carried.final_cost = scale;
    arima_fit fit = frame.solve_guarded(start.params, carried, make_cost, estimation_method::fmm,
                                        objective, stage_type::m_type, ma_form::invertible);
    arima_fit second = frame.solve_guarded(frame.start(), carried, make_cost,
                                           estimation_method::fmm, objective, stage_type::m_type,
                                           ma_form::invertible);
    if (second.result.final_cost < fit.result.final_cost ||
        (std::isnan(fit.result.final_cost) && !std::isnan(second.result.final_cost))) {
        fit = std::move(second);
    }
    fit.scale = scale;
    return fit;
}

arima_fit solve_bip_mm(const arima_frame& frame, robust_design design) {
    stage_fits fits = solve_bip_mm_stages(frame, design);
    arima_fit chosen =
        estimators::choose_bmm(fits.bmm.result.final_cost, fits.mm.result.final_cost,
                               observed_count(frame.expanded()), frame.expanded().p)
            ? std::move(fits.bmm)
            : std::move(fits.mm);
    if (filtered_final_step(frame)) {
        return solve_fmm(frame, std::move(chosen));
    }
    return chosen;
}

}  // namespace

arima_fit fit_arima(const arima_model& model, const std::string& method,
                    robust_design design, s_location location) {
    // The classical estimators start from the least-squares regression, the robust ones from
    // the robust regression.
    const arima_frame frame(model, method != "ols" && method != "mle", location);
    arima_fit fit = [&] {
        if (method == "ols") {
            return solve_ols(frame);
        }
        if (method == "mle") {
            return solve_mle(frame);
        }
        if (method == "s") {
            return solve_s(frame);
        }
        if (method == "mm") {
            return solve_mm(frame);
        }
        if (method == "ftau") {
            return solve_ftau(frame);
        }
        if (method == "bip_mm") {
            return solve_bip_mm(frame, design);
        }
        throw std::invalid_argument("method must be one of ols, mle, s, mm, ftau, bip_mm, got '" +
                                    method + "'.");
    }();
    if (model.structure.regressors > 0) {
        attach_errors(fit);
    }
    return fit;
}

arima_model::arima_model(std::shared_ptr<const arma_model> model)
    : structure{model->p, 0, model->q, 0, 0, 0, 0, arima_trend::constant, 0},
      y(model->y),
      expanded(std::move(model)),
      fixed(checked_fixed(structure, {})),
      xreg(expanded->n, 0),
      differenced_xreg(expanded->n, 0) {}

arima_model arima_model::plain(const std::shared_ptr<const arma_model>& model) {
    if (!model || !model->is_shared()) {
        throw std::invalid_argument("arima_model::plain needs a model made by share_model.");
    }
    return arima_model(model);
}

namespace estimators {

namespace {

// An ARMA(p, q) model with a mean is the model (p, 0, q) with the constant term: its fits are
// the expanded fits of that model, on the caller's record (shared when share_model made it,
// copied once otherwise). `stage` takes the model's frame.
template <class Stage>
auto on_plain_frame(const arma_model& model, Stage stage) {
    check_model(model);
    check_length(model);
    check_magnitude(model.y, model.mu, "The series y");
    const model_handle handle(model);
    const arima_model plain = arima_model::plain(handle.pointer());
    const arima_frame frame(plain, true);
    return stage(frame);
}

arma_fit plain_fit(const arma_model& model, const std::string& method,
                   s_location location = s_location::as_defined) {
    check_model(model);
    check_length(model);
    check_magnitude(model.y, model.mu, "The series y");
    const model_handle handle(model);
    return std::move(
        fit_arima(arima_model::plain(handle.pointer()), method, robust_design::levels, location)
            .expanded);
}

}  // namespace

arma_fit bip_s(const arma_model& model) {
    return on_plain_frame(model, [](const arima_frame& frame) {
        return std::move(solve_bip_s(frame, false).expanded);
    });
}

arma_fit bmm(const arma_model& model, const arma_fit& start, double scale) {
    return on_plain_frame(model, [&start, scale](const arima_frame& frame) {
        return std::move(
            solve_bmm(frame, frame.from_expanded(start.params), start.result, scale, false)
                .expanded);
    });
}

bip_mm_fits bip_mm_stages(const arma_model& model) {
    return on_plain_frame(model, [](const arima_frame& frame) {
        stage_fits fits = solve_bip_mm_stages(frame, robust_design::levels);
        return bip_mm_fits{std::move(fits.s.expanded), std::move(fits.bip_s.expanded), fits.scale,
                           std::move(fits.mm.expanded), std::move(fits.bmm.expanded)};
    });
}

arma_fit fit_arma(const arma_model& model, const std::string& method, s_location location) {
    return plain_fit(model, method, location);
}

arma_fit ols(const arma_model& model) { return plain_fit(model, "ols"); }
arma_fit mle(const arma_model& model) { return plain_fit(model, "mle"); }
arma_fit s(const arma_model& model) { return plain_fit(model, "s"); }
arma_fit mm(const arma_model& model) { return plain_fit(model, "mm"); }
arma_fit ftau(const arma_model& model) { return plain_fit(model, "ftau"); }
arma_fit bip_mm(const arma_model& model) { return plain_fit(model, "bip_mm"); }

}  // namespace estimators

Eigen::MatrixXd mle_hessian(const arima_fit& fit) {
    const arima_frame frame(fit.model, false);
    // The cost function solve_mle minimises, on the same frame and blocks, and the count n of
    // its residual exp(r / (2 n)).
    const bool gaps = levels_likelihood(frame);
    double count = static_cast<double>(observed_count(frame.standard()));
    std::unique_ptr<ceres::DynamicCostFunction> cost;
    if (gaps) {
        statespace::levels_cost functor = gapped_likelihood(frame);
        // The count depends on where the gaps are, not on the parameters.
        count = static_cast<double>(
            functor
                .sums<double>(Eigen::VectorXd::Zero(functor.p()),
                              Eigen::VectorXd::Zero(functor.q()), 0.0)
                .count);
        cost = make_layered_cost(std::move(functor), frame.layout(), gapped_regression(frame),
                                 fit.model.y.size());
    } else {
        cost = make_layered_cost(mle::cost(frame.standard()), frame.layout(),
                                 frame.differenced_regression(), frame.standard().y.size());
    }
    std::vector<Eigen::VectorXd> blocks = to_blocks(frame.to_standard(fit.params));
    const std::vector<Eigen::VectorXd> fixed = to_blocks(fit.model.fixed);
    // The derivative of each standard value with respect to the model's: 1 for the
    // coefficients, 1 / scale for the trend term (f b* = (f b - location) / scale) and
    // c_j / scale for beta_j.
    std::vector<std::vector<int>> free(blocks.size());
    std::vector<double> factors;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (Eigen::Index j = 0; j < fixed[b].size(); ++j) {
            if (!std::isnan(fixed[b][j])) {
                continue;
            }
            free[b].push_back(static_cast<int>(j));
            factors.push_back(b == 4   ? 1.0 / frame.scale()
                              : b == 5 ? frame.column_scales()[j] / frame.scale()
                                       : 1.0);
        }
    }
    Eigen::MatrixXd hessian = likelihood_hessian(*cost, std::move(blocks), free, count);
    const Eigen::Map<const Eigen::VectorXd> d(factors.data(),
                                              static_cast<Eigen::Index>(factors.size()));
    return (d.asDiagonal() * hessian * d.asDiagonal()).eval();
}

}  // namespace vornake
