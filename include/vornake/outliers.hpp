// Outlier tests at a fitted ARMA model, and the results built on them: the cleaned series,
// residuals and fitted values from the robust filter (vornake/robust_filter.hpp), and
// forecasts from the filter's state at the end of the series.
//
// The residuals of the conditional recursion at the parameters (phi, theta, mu),
//
//     e = pi(B) (y - mu),   pi(B) = phi(B) / theta(B) = 1 + pi_1 B + pi_2 B^2 + ...,
//     pi_j = -phi_j - sum_{k=1..min(j, q)} theta_k pi_{j-k}   (phi_j = 0 for j > p),
//
// are the innovations of a clean series. An outlier of size w at time s changes the series by
// w xi_{t-s}, and its residuals by w x_{t-s}, x = pi(B) xi, with by type:
//
//     AO (additive):          xi_j = [j = 0],     x_j = pi_j;
//     LS (level shift):       xi_j = 1, j >= 0,   x_j = pi_0 + ... + pi_j  (-> pi(1) = phi(1) / theta(1));
//     TC (temporary change):  xi_j = delta^j,     x_j = delta x_{j-1} + pi_j,  delta = 0.7;
//     IO (innovation):        a shock w in e_s, carried forward by the dynamics: x_j = [j = 0].
//
// With the scale sigma of the fit held fixed, the least-squares size and its t statistic are
//
//     w_T(s) = sum_j x_j e_{s+j} / sum_j x_j^2,   tau_T(s) = w_T(s) sqrt(sum_j x_j^2) / sigma,
//
// the sums running to the end of the series (patterns are cut where they have decayed below
// 1e-10 of their largest entry, LS where it has reached pi(1), and after 1000 terms at most).
// The procedure is Chen and Liu's, at the given (robust) parameters and scale:
//
//  1. tau for every position and type. tau^2 is the drop of the residual sum of squares (in
//     units of sigma^2) that the type explains, and a position's type is the one with the
//     largest tau^2 - penalty, the penalties being 0 for AO, 4 for IO and LS and 8 for TC:
//     a single wrong reading is the plainest explanation, the others claim more structure
//     (a shock the process carries on, a lasting shift, a decaying one; a TC looks like an IO
//     whenever the AR part decays like 0.7^j). Equal scores go to the first of AO, IO, LS, TC,
//     so the last observation, at which the four look alike, is an AO.
//  2. Candidates are the positions not yet taken whose |tau| exceeds three quarters of the
//     critical value. The strongest is taken, with every weaker one that lies too far from
//     the ones taken before it to feel their effect (patterns overlapping in terms above 1e-3
//     of their largest); a level shift, which moves every statistic after it, ends the pass.
//     The effects w x_{t-s} of those taken are removed from the residuals, the statistics
//     recomputed, and step 2 repeated while it takes any (at most n / 4 outliers in all).
//  3. Each outlier is tested again with all the others removed: retyped and resized, or
//     dropped (and not taken up again) when it no longer exceeds the critical value itself.
//     While that drops or retypes any, back to step 2 (five rounds at most).
//
// Taking candidates below the critical value and keeping them by the retest finds outliers
// that come in pairs or patches: a neighbour masked by the first estimate of the other's size
// is taken on the lower threshold, and both are then sized with each other removed.
//
// The first r = max(p, q) observations, start-up values of the recursion, are tested as AO only,
// with their exact effect on the recursion started at zero residuals. There are no tests (no
// outliers) when the scale is 0 or the MA part is not invertible (its recursion is unstable).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "vornake/records.hpp"
#include "vornake/robust_filter.hpp"

namespace vornake::inference {

// The decay of a temporary change, xi_j = delta^j.
inline constexpr double tc_decay = 0.7;

enum class outlier_type : std::int32_t { ao = 0, io = 1, ls = 2, tc = 3 };

// "AO", "IO", "LS" or "TC".
const char* outlier_label(outlier_type type);

struct outlier {
    std::int32_t position = 0;  // s, from 0
    outlier_type type = outlier_type::ao;
    double size = 0.0;   // w, in the units of the series
    double tstat = 0.0;  // tau
};

// The types a position may take, by outlier_type: a type left out is never tested (a position
// is then typed among the others by the rule of step 1).
using outlier_types = std::array<bool, 4>;
inline constexpr outlier_types every_outlier_type = {true, true, true, true};

// The outliers of y at the parameters, by the procedure above, ordered by position. Throws
// std::invalid_argument for a negative or non-finite scale, a critical value that is not
// positive and finite, or parameters that are not finite.
std::vector<outlier> detect_outliers(const Eigen::VectorXd& y, const arma_params& params,
                                     double scale, double critical,
                                     const outlier_types& types = every_outlier_type);

// The effect sum_k w_k xi_{t - s_k} on a series of length n of the AO, LS and TC outliers
// (innovation outliers are part of the process and have none).
Eigen::VectorXd outlier_effects(Eigen::Index n, const std::vector<outlier>& outliers);

// What the results of a fit read: the outliers, the cleaned series y - outlier_effects, and
// residuals and fitted values.
//
// With `filter`, the robust filter runs through the cleaned series at the fit's parameters and
// the given scale, with each AO missing (its cleaned value, an interpolation from both sides,
// would tell the filter about the future), each IO trusted and every other observation robust.
// Then, with yhat_t the filter's predictions and start_t the sizes of the AO, LS and TC outliers
// that begin at t (news that no prediction has),
//
//     fittedvalues_t = yhat_t + effect_t - start_t,   resid_t = y_t - fittedvalues_t,
//
// so that an outlier shows as one large residual and does not spread to the ones after it;
// prediction_sd holds the filter's s_t. Without `filter`: the conditional residuals of the
// plain recursion (the first r NaN), fittedvalues = y - resid, prediction_sd = scale.
struct robust_analysis {
    double scale = 0.0;
    double critical = 0.0;
    bool filtered = false;
    std::vector<outlier> outliers;
    Eigen::VectorXd cleaned;
    Eigen::VectorXd fittedvalues;
    Eigen::VectorXd resid;
    Eigen::VectorXd prediction_sd;
    Eigen::VectorXd weight;            // the filter's w_t (ones without the filter)
    Eigen::VectorXd state;             // the filter's state at the end (empty without it)
    Eigen::MatrixXd state_covariance;  // and its covariance
    // The differencing polynomial of the filter's integrated form (empty: none), with which the
    // state is that of the differenced model and the past levels.
    Eigen::VectorXd differencing;
};

// Throws std::invalid_argument for a fit whose model changed after the fit, and for the
// arguments refused by detect_outliers.
robust_analysis analyse(const arma_fit& fit, double scale, double critical, bool filter);

// The analysis of a series y at parameters that need not be those of a fit nor stationary, as
// analyse does for a fit; without the filter, the residuals are those of the conditional
// recursion at the parameters started at zero, the first max(p, q) NaN.
//
// An integrated model is given either as the AR side phi(B) delta(B) of the levels (the
// robust filter then starts from a rough diffuse state of the whole ARMA state), or, better,
// as the parameters of the differenced model with `differencing` = delta_1 ... delta_l: the
// outlier tests then run on the levels model phi(B) delta(B), and the robust filter keeps the
// past levels in its state with an exact diffuse start (robust_filter), so that it takes hold
// of the level of the series.
//
// A NaN in y is a gap: the tests and the recursion read it filled by its prediction from the
// exact filter at the parameters, no outlier is reported there, and the robust filter skips
// it. Throws std::invalid_argument for an infinite value and for the arguments refused by
// detect_outliers.
robust_analysis analyse_series(const Eigen::VectorXd& y, const arma_params& params, double scale,
                               double critical, bool filter,
                               const Eigen::VectorXd& differencing = Eigen::VectorXd());

// The outliers of the given types that analyse_series finds in y (the levels model of the
// differenced parameters, gaps filled by their predictions, none reported at a gap), without
// the rest of the analysis. Throws as analyse_series does.
std::vector<outlier> series_outliers(const Eigen::VectorXd& y, const arma_params& params,
                                     double scale, double critical, const outlier_types& types,
                                     const Eigen::VectorXd& differencing = Eigen::VectorXd());

// The size and t statistic of an outlier of each type at each position on its own (step 1 of
// the procedure, no outlier removed), on the series and model of series_outliers: n x 4, the
// columns by outlier_type; NaN at the gaps, for the types other than AO at the first
// max(p, q) positions, and throughout when there are no tests (a zero scale, an MA part that
// is not invertible).
struct outlier_statistics {
    Eigen::MatrixXd size;
    Eigen::MatrixXd tstat;
};

outlier_statistics single_outlier_statistics(
    const Eigen::VectorXd& y, const arma_params& params, double scale,
    const Eigen::VectorXd& differencing = Eigen::VectorXd());

// Forecasts from the analysis of a series made by analyse_series with the filter, as forecast
// does for a fit.
state_forecast forecast_series(const arma_params& params, const robust_analysis& analysis,
                               std::int32_t steps);

// Forecasts h = 1 .. steps ahead from the filter's state at the end of the series
// (forecast_from_state), plus the effects of the level shifts and temporary changes that go on
// into the future, and their variances. Throws std::invalid_argument when the analysis was
// made without the filter or for another model.
state_forecast forecast(const arma_fit& fit, const robust_analysis& analysis, std::int32_t steps);

}  // namespace vornake::inference
