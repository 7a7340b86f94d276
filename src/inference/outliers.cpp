#include "vornake/outliers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "estimators/bip_levels.hpp"
#include "kernels/scalar.hpp"
#include "kernels/stationary.hpp"
#include "statespace/filter.hpp"
#include "vornake/cancel.hpp"
#include "vornake/inference.hpp"

namespace vornake::inference {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Patterns are cut after this many terms, and where they have decayed below this fraction of
// their largest entry (or, for a level shift, come that close to their limit).
constexpr Eigen::Index longest_pattern = 1000;
constexpr double negligible = 1e-10;
// Two outliers whose patterns overlap in terms beyond this fraction of their largest are tested
// in separate passes.
constexpr double influential = 1e-3;
// Rounds of steps 2 and 3 of the procedure.
constexpr int rounds = 5;
// What each type pays in tau^2 (AO, IO, LS, TC): the type of a position is the one with the
// largest tau^2 - penalty, equal scores going to the first of AO, IO, LS, TC.
constexpr std::array<double, 4> type_penalty = {0.0, 4.0, 4.0, 8.0};
// Step 2 takes candidates down to this fraction of the critical value; step 3 keeps those
// that exceed the critical value itself.
constexpr double detection_fraction = 0.75;
// The order in which equal statistics choose a type.
constexpr std::array<outlier_type, 4> type_order = {outlier_type::ao, outlier_type::io,
                                                    outlier_type::ls, outlier_type::tc};

std::size_t index_of(outlier_type type) {
    return static_cast<std::size_t>(type);
}

// The effect x_j of a unit outlier on the residuals: x_0 ... x_{L-1}, then the constant tail
// (0 except for a level shift) for every j >= L; with the partial sums of x^2.
class pattern {
  public:
    pattern() = default;

    // `full` holds the first terms of the pattern, `tail` its limit.
    pattern(const std::vector<double>& full, double tail) : tail_(tail) {
        double largest = 0.0;
        for (const double v : full) {
            largest = std::max(largest, std::abs(v));
        }
        std::size_t length = 0;
        for (std::size_t j = 0; j < full.size(); ++j) {
            if (std::abs(full[j] - tail) > negligible * largest) {
                length = j + 1;
            }
        }
        length = std::max<std::size_t>(length, 1);
        for (std::size_t j = 0; j < length; ++j) {
            if (std::abs(full[j] - tail) > influential * largest) {
                reach_ = static_cast<Eigen::Index>(j) + 1;
            }
        }
        x_.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        squares_.assign(length + 1, 0.0);
        for (std::size_t j = 0; j < length; ++j) {
            squares_[j + 1] = squares_[j] + x_[j] * x_[j];
        }
    }

    Eigen::Index length() const { return static_cast<Eigen::Index>(x_.size()); }
    // The terms that matter to a neighbour: up to the last one that differs from the tail by
    // more than a thousandth of the largest.
    Eigen::Index reach() const { return reach_; }
    double operator[](Eigen::Index j) const { return x_[static_cast<std::size_t>(j)]; }
    double tail() const { return tail_; }

    // sum_{j<k} x_j^2 over the first k terms of the infinite pattern.
    double squares(Eigen::Index k) const {
        const Eigen::Index l = length();
        if (k <= l) {
            return squares_[static_cast<std::size_t>(k)];
        }
        return squares_.back() + tail_ * tail_ * static_cast<double>(k - l);
    }

  private:
    std::vector<double> x_;
    double tail_ = 0.0;
    Eigen::Index reach_ = 1;
    std::vector<double> squares_;
};

// The residuals e_t of the conditional recursion for t >= r, 0 before.
Eigen::VectorXd recursion_residuals(const Eigen::VectorXd& y, const arma_params& params) {
    const Eigen::Index n = y.size();
    const Eigen::Index p = params.phi.size();
    const Eigen::Index q = params.theta.size();
    const Eigen::Index r = std::max(p, q);
    Eigen::VectorXd e = Eigen::VectorXd::Zero(n);
    const double c = (1.0 - ordered_sum<double>(params.phi)) * params.mu;
    for (Eigen::Index t = r; t < n; ++t) {
        double a = 0.0;
        for (Eigen::Index k = 1; k <= p; ++k) {
            a += params.phi[k - 1] * y[t - k];
        }
        double b = 0.0;
        for (Eigen::Index k = 1; k <= q; ++k) {
            b += params.theta[k - 1] * e[t - k];
        }
        e[t] = ((y[t] - c) - a) - b;
    }
    return e;
}

// The outlier tests of one series: the residuals with the effects of the outliers found so
// far removed and, for every position, the numerators sum_j x_j e_{s+j} of the four
// statistics (recomputed by rebuild()) and their denominators sum_j x_j^2.
class outlier_tests {
  public:
    outlier_tests(const Eigen::VectorXd& y, const arma_params& params, double scale,
                  const outlier_types& types)
        : n_(y.size()),
          r_(std::max(params.phi.size(), params.theta.size())),
          scale_(scale),
          e_(recursion_residuals(y, params)),
          suffix_(Eigen::VectorXd::Zero(n_ + 1)),
          taken_(static_cast<std::size_t>(n_), false),
          types_(types) {
        make_patterns(params);
        for (std::size_t u = 0; u < patterns_.size(); ++u) {
            numerator_[u] = Eigen::VectorXd::Zero(n_);
            denominator_[u] = Eigen::VectorXd::Zero(n_);
            for (Eigen::Index s = r_; s < n_; ++s) {
                denominator_[u][s] = patterns_[u].squares(n_ - s);
            }
        }
        make_startup_patterns(params);
        rebuild();
    }

    bool usable() const { return e_.allFinite(); }

    // Two outliers closer than this influence each other's statistics.
    Eigen::Index reach() const { return reach_; }

    bool taken(Eigen::Index s) const { return taken_[static_cast<std::size_t>(s)]; }
    void take(Eigen::Index s) { taken_[static_cast<std::size_t>(s)] = true; }

    // The outlier at s from the numerators of the last rebuild().
    outlier kept(Eigen::Index s) const {
        std::array<double, 4> num{};
        for (std::size_t u = 0; u < 4; ++u) {
            num[u] = numerator_[u][s];
        }
        return choose(s, num);
    }

    // The outlier at s from the current residuals.
    outlier evaluate(Eigen::Index s) const {
        std::array<double, 4> num{};
        if (s < r_) {
            num[index_of(outlier_type::ao)] = startup_numerator(s);
            return choose(s, num);
        }
        for (std::size_t u = 0; u < patterns_.size(); ++u) {
            const pattern& x = patterns_[u];
            num[u] = head_product(u, s);
            const Eigen::Index end = s + x.length();
            if (x.tail() != 0.0 && end < n_) {
                double sum = 0.0;
                for (Eigen::Index t = end; t < n_; ++t) {
                    sum += e_[t];
                }
                num[u] += x.tail() * sum;
            }
        }
        return choose(s, num);
    }

    // Removes (sign = -1) or restores (sign = +1) the effect of an outlier on the residuals.
    void apply(const outlier& o, double sign) {
        const Eigen::Index s = o.position;
        const double w = sign * o.size;
        const bool startup = s < r_;
        const pattern& x =
            startup ? startup_[static_cast<std::size_t>(s)] : patterns_[index_of(o.type)];
        const Eigen::Index a = startup ? r_ : s;
        const Eigen::Index length = std::min(x.length(), n_ - a);
        for (Eigen::Index j = 0; j < length; ++j) {
            e_[a + j] += w * x[j];
        }
        if (!startup && x.tail() != 0.0) {
            for (Eigen::Index t = a + length; t < n_; ++t) {
                e_[t] += w * x.tail();
            }
        }
    }

    // Recomputes every numerator from the residuals: O(n L).
    void rebuild() {
        suffix_[n_] = 0.0;
        for (Eigen::Index t = n_ - 1; t >= 0; --t) {
            suffix_[t] = suffix_[t + 1] + e_[t];
        }
        for (Eigen::Index s = 0; s < std::min(r_, n_); ++s) {
            numerator_[index_of(outlier_type::ao)][s] = startup_numerator(s);
        }
        for (std::size_t u = 0; u < patterns_.size(); ++u) {
            const pattern& x = patterns_[u];
            for (Eigen::Index s = r_; s < n_; ++s) {
                const Eigen::Index end = s + x.length();
                numerator_[u][s] = head_product(u, s) + (end < n_ ? x.tail() * suffix_[end] : 0.0);
            }
        }
    }

    // The size and t statistic of an outlier of type u at s on its own, from the numerators of
    // the last rebuild(); NaN where the type is not tested.
    std::pair<double, double> single(std::size_t u, Eigen::Index s) const {
        if (s < r_ && u != index_of(outlier_type::ao)) {
            return {nan, nan};
        }
        const double den = squares(u, s);
        if (!(den > 0.0)) {
            return {nan, nan};
        }
        const double num = numerator_[u][s];
        return {num / den, num / (std::sqrt(den) * scale_)};
    }

  private:
    // The type by the rule of step 1, from the numerators at s.
    outlier choose(Eigen::Index s, const std::array<double, 4>& num) const {
        outlier best{static_cast<std::int32_t>(s), outlier_type::ao, 0.0, 0.0};
        std::array<double, 4> tau2{};
        std::array<bool, 4> valid{};
        for (std::size_t u = 0; u < 4; ++u) {
            if (!types_[u] || (s < r_ && u != index_of(outlier_type::ao))) {
                continue;
            }
            const double den = squares(u, s);
            if (!(den > 0.0)) {
                continue;
            }
            valid[u] = true;
            tau2[u] = num[u] * num[u] / (den * scale_ * scale_);
        }
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t u = 0; u < 4; ++u) {
            if (valid[u]) {
                top = std::max(top, tau2[u] - type_penalty[u]);
            }
        }
        for (const outlier_type type : type_order) {
            const std::size_t u = index_of(type);
            if (valid[u] && tau2[u] - type_penalty[u] >= top - 1e-12 * tau2[u]) {
                const double den = squares(u, s);
                best.type = type;
                best.size = num[u] / den;
                best.tstat = num[u] / (std::sqrt(den) * scale_);
                return best;
            }
        }
        return best;
    }

    // sum_j x_j^2 of the statistic of type u at s.
    double squares(std::size_t u, Eigen::Index s) const {
        if (s < r_) {
            return startup_[static_cast<std::size_t>(s)].squares(startup_length(s));
        }
        return denominator_[u][s];
    }

    void make_patterns(const arma_params& params) {
        const Eigen::Index p = params.phi.size();
        const Eigen::Index q = params.theta.size();
        const Eigen::Index count = std::min(n_, longest_pattern);
        std::vector<double> pi(static_cast<std::size_t>(count), 0.0);
        for (Eigen::Index j = 0; j < count; ++j) {
            double value = j == 0 ? 1.0 : (j <= p ? -params.phi[j - 1] : 0.0);
            for (Eigen::Index k = 1; k <= std::min(j, q); ++k) {
                value -= params.theta[k - 1] * pi[static_cast<std::size_t>(j - k)];
            }
            pi[static_cast<std::size_t>(j)] = value;
        }
        std::vector<double> level(pi.size());
        std::vector<double> temporary(pi.size());
        double running = 0.0;
        double decaying = 0.0;
        for (std::size_t j = 0; j < pi.size(); ++j) {
            running += pi[j];
            decaying = tc_decay * decaying + pi[j];
            level[j] = running;
            temporary[j] = decaying;
        }
        const double limit =
            (1.0 - ordered_sum<double>(params.phi)) / (1.0 + ordered_sum<double>(params.theta));
        patterns_[index_of(outlier_type::ao)] = pattern(pi, 0.0);
        patterns_[index_of(outlier_type::io)] = pattern({1.0}, 0.0);
        patterns_[index_of(outlier_type::ls)] = pattern(level, limit);
        patterns_[index_of(outlier_type::tc)] = pattern(temporary, 0.0);
        for (const pattern& x : patterns_) {
            reach_ = std::max(reach_, x.reach());
        }
    }

    // For s < r: the residuals (t >= r) of the recursion run on a unit impulse at s,
    // t = r + j for entry j.
    void make_startup_patterns(const arma_params& params) {
        const Eigen::Index p = params.phi.size();
        const Eigen::Index q = params.theta.size();
        const Eigen::Index count = std::min(n_ - r_, longest_pattern);
        startup_.resize(static_cast<std::size_t>(r_));
        for (Eigen::Index s = 0; s < r_; ++s) {
            std::vector<double> x(static_cast<std::size_t>(count), 0.0);
            for (Eigen::Index j = 0; j < count; ++j) {
                const Eigen::Index t = r_ + j;
                double value = t - s <= p ? -params.phi[t - s - 1] : 0.0;
                for (Eigen::Index k = 1; k <= std::min(j, q); ++k) {
                    value -= params.theta[k - 1] * x[static_cast<std::size_t>(j - k)];
                }
                x[static_cast<std::size_t>(j)] = value;
            }
            startup_[static_cast<std::size_t>(s)] = pattern(x, 0.0);
        }
    }

    Eigen::Index startup_length(Eigen::Index s) const {
        return std::min(startup_[static_cast<std::size_t>(s)].length(), n_ - r_);
    }

    double startup_numerator(Eigen::Index s) const {
        const pattern& x = startup_[static_cast<std::size_t>(s)];
        double sum = 0.0;
        for (Eigen::Index j = 0; j < startup_length(s); ++j) {
            sum += x[j] * e_[r_ + j];
        }
        return sum;
    }

    // sum_{j < min(L, n - s)} x_j e_{s+j}.
    double head_product(std::size_t u, Eigen::Index s) const {
        const pattern& x = patterns_[u];
        const Eigen::Index length = std::min(x.length(), n_ - s);
        double sum = 0.0;
        for (Eigen::Index j = 0; j < length; ++j) {
            sum += x[j] * e_[s + j];
        }
        return sum;
    }

    Eigen::Index n_;
    Eigen::Index r_;
    double scale_;
    Eigen::VectorXd e_;
    Eigen::VectorXd suffix_;  // suffix_[t] = sum_{u >= t} e_u
    std::vector<bool> taken_;
    outlier_types types_;  // the types a position may take
    Eigen::Index reach_ = 1;
    std::array<pattern, 4> patterns_;
    std::array<Eigen::VectorXd, 4> numerator_;    // at every position
    std::array<Eigen::VectorXd, 4> denominator_;  // sum_j x_j^2 at every position
    std::vector<pattern> startup_;                // AO at s < r
};

void check_arguments(const arma_params& params, double scale, double critical) {
    if (!(scale >= 0.0) || !std::isfinite(scale)) {
        std::ostringstream out;
        out << "The scale of the outlier tests must be finite and non-negative, got " << scale
            << ".";
        throw std::invalid_argument(out.str());
    }
    if (!(critical > 0.0) || !std::isfinite(critical)) {
        std::ostringstream out;
        out << "The critical value of the outlier tests must be positive and finite, got "
            << critical << ".";
        throw std::invalid_argument(out.str());
    }
    if (!params.phi.allFinite() || !params.theta.allFinite() || !std::isfinite(params.mu)) {
        throw std::invalid_argument("The parameters of the outlier tests must be finite.");
    }
}

}  // namespace

const char* outlier_label(outlier_type type) {
    switch (type) {
        case outlier_type::ao:
            return "AO";
        case outlier_type::io:
            return "IO";
        case outlier_type::ls:
            return "LS";
        case outlier_type::tc:
            return "TC";
    }
    return "?";
}

std::vector<outlier> detect_outliers(const Eigen::VectorXd& y, const arma_params& params,
                                     double scale, double critical, const outlier_types& types) {
    check_arguments(params, scale, critical);
    std::vector<outlier> found;
    const Eigen::Index n = y.size();
    const Eigen::Index r = std::max(params.phi.size(), params.theta.size());
    if (scale == 0.0 || n <= r || !y.allFinite() || !is_stationary_ar<double>(-params.theta)) {
        return found;
    }
    outlier_tests tests(y, params, scale, types);
    if (!tests.usable()) {
        return found;
    }
    const std::size_t most = static_cast<std::size_t>(n / 4);
    std::uint32_t poll = 0;
    std::vector<std::pair<double, Eigen::Index>> candidates;
    std::vector<bool> blocked(static_cast<std::size_t>(n));
    for (int round = 0; round < rounds; ++round) {
        // Step 2, in passes: the strongest candidate first, and with it every weaker one that
        // is too far from the stronger ones taken in this pass to be influenced by them; a
        // level shift, which moves every statistic after it, ends its pass.
        bool changed = false;
        for (;;) {
            cancellation_point(poll);
            candidates.clear();
            for (Eigen::Index s = 0; s < n; ++s) {
                if (!tests.taken(s)) {
                    const double strength = std::abs(tests.kept(s).tstat);
                    if (strength > detection_fraction * critical) {
                        candidates.emplace_back(strength, s);
                    }
                }
            }
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            std::fill(blocked.begin(), blocked.end(), false);
            bool taken = false;
            for (const auto& [strength, s] : candidates) {
                if (found.size() >= most) {
                    break;
                }
                if (blocked[static_cast<std::size_t>(s)]) {
                    continue;
                }
                const outlier next = tests.kept(s);
                tests.take(s);
                tests.apply(next, -1.0);
                found.push_back(next);
                taken = true;
                for (Eigen::Index t = std::max<Eigen::Index>(s - tests.reach() + 1, 0);
                     t < std::min(s + tests.reach(), n); ++t) {
                    blocked[static_cast<std::size_t>(t)] = true;
                }
                if (next.type == outlier_type::ls) {
                    break;
                }
            }
            if (!taken) {
                break;
            }
            changed = true;
            tests.rebuild();
        }
        if (!changed && round > 0) {
            break;
        }
        // Step 3: each outlier again, with all the others removed, against the critical value.
        changed = false;
        std::vector<outlier> kept;
        kept.reserve(found.size());
        for (const outlier& o : found) {
            cancellation_point(poll);
            tests.apply(o, 1.0);
            const outlier again = tests.evaluate(o.position);
            if (std::abs(again.tstat) > critical) {
                tests.apply(again, -1.0);
                kept.push_back(again);
                changed = changed || again.type != o.type;
            } else {
                // Tested with all the others removed and found wanting: not taken up again.
                changed = true;
            }
        }
        found = std::move(kept);
        tests.rebuild();
        if (!changed) {
            break;
        }
    }
    std::sort(found.begin(), found.end(),
              [](const outlier& a, const outlier& b) { return a.position < b.position; });
    return found;
}

Eigen::VectorXd outlier_effects(Eigen::Index n, const std::vector<outlier>& outliers) {
    Eigen::VectorXd effect = Eigen::VectorXd::Zero(n);
    for (const outlier& o : outliers) {
        const Eigen::Index s = o.position;
        if (s < 0 || s >= n) {
            continue;
        }
        switch (o.type) {
            case outlier_type::ao:
                effect[s] += o.size;
                break;
            case outlier_type::ls:
                for (Eigen::Index t = s; t < n; ++t) {
                    effect[t] += o.size;
                }
                break;
            case outlier_type::tc: {
                double w = o.size;
                for (Eigen::Index t = s; t < n && w != 0.0; ++t) {
                    effect[t] += w;
                    w *= tc_decay;
                }
                break;
            }
            case outlier_type::io:
                break;
        }
    }
    return effect;
}

namespace {

// The analysis once the outliers are known: the cleaned series, and the residuals and fitted
// values of the robust filter through it (or the plain ones).
robust_analysis complete_analysis(const Eigen::VectorXd& y, const arma_params& params,
                                  const Eigen::VectorXd& plain, std::vector<outlier> outliers,
                                  double scale, double critical, bool filter,
                                  const Eigen::VectorXd& differencing = Eigen::VectorXd()) {
    robust_analysis out;
    out.differencing = differencing;
    out.scale = scale;
    out.critical = critical;
    out.filtered = filter;
    out.outliers = std::move(outliers);
    const Eigen::Index n = y.size();
    const Eigen::VectorXd effect = outlier_effects(n, out.outliers);
    out.cleaned = y - effect;
    if (!filter) {
        out.resid = plain;
        out.fittedvalues = y - plain;
        out.prediction_sd = Eigen::VectorXd::Constant(n, scale);
        out.weight = Eigen::VectorXd::Ones(n);
        return out;
    }
    std::vector<observation_mode> modes(static_cast<std::size_t>(n), observation_mode::robust);
    Eigen::VectorXd start = Eigen::VectorXd::Zero(n);
    for (const outlier& o : out.outliers) {
        const auto s = static_cast<std::size_t>(o.position);
        if (o.type == outlier_type::io) {
            modes[s] = observation_mode::trusted;
            continue;
        }
        if (o.type == outlier_type::ao) {
            modes[s] = observation_mode::missing;
        }
        start[o.position] += o.size;
    }
    filter_output filtered = robust_filter(out.cleaned, params, scale, modes, differencing);
    out.fittedvalues = filtered.prediction + effect - start;
    out.resid = y - out.fittedvalues;
    out.prediction_sd = std::move(filtered.prediction_sd);
    out.weight = std::move(filtered.weight);
    out.state = std::move(filtered.state);
    out.state_covariance = std::move(filtered.state_covariance);
    return out;
}

// The forecasts from the filter's state, with the level shifts and temporary changes of the
// analysis going on past the end of the n values.
state_forecast forecast_with_effects(const arma_params& params, const robust_analysis& analysis,
                                     Eigen::Index n, std::int32_t steps) {
    if (!analysis.filtered) {
        throw std::invalid_argument(
            "The analysis was made without the robust filter: it has no state to forecast from.");
    }
    state_forecast out = forecast_from_state(params, analysis.scale, analysis.state,
                                             analysis.state_covariance, steps,
                                             analysis.differencing);
    for (const outlier& o : analysis.outliers) {
        if (o.type == outlier_type::ls) {
            out.mean.array() += o.size;
        } else if (o.type == outlier_type::tc) {
            double w = o.size * std::pow(tc_decay, static_cast<double>(n - o.position));
            for (std::int32_t h = 0; h < steps; ++h) {
                out.mean[h] += w;
                w *= tc_decay;
            }
        }
    }
    return out;
}

}  // namespace

robust_analysis analyse(const arma_fit& fit, double scale, double critical, bool filter) {
    const arma_model& model = fit.model.get();
    const arma_params& params = fit.params;
    // residuals() checks the fit: the model unchanged, p AR and q MA coefficients.
    const Eigen::VectorXd plain = residuals(model, params);
    const Eigen::Index n = model.n;
    std::vector<outlier> found;
    if (model.missing == 0) {
        found = detect_outliers(model.y, params, scale, critical);
    } else {
        // The tests need a complete series: each gap is filled by its smoothed value (its
        // conditional mean given everything observed), which is no outlier, and none is
        // reported at a gap.
        Eigen::VectorXd filled = model.y;
        const Eigen::VectorXd smoothed = smoothed_values(fit);
        for (Eigen::Index t = 0; t < n; ++t) {
            if (std::isnan(filled[t])) {
                filled[t] = smoothed[t];
            }
        }
        for (const outlier& o : detect_outliers(filled, params, scale, critical)) {
            if (!std::isnan(model.y[o.position])) {
                found.push_back(o);
            }
        }
    }
    return complete_analysis(model.y, params, plain, std::move(found), scale, critical, filter);
}

namespace {

void check_series(const Eigen::VectorXd& y, const Eigen::VectorXd& differencing) {
    for (Eigen::Index t = 0; t < y.size(); ++t) {
        if (std::isinf(y[t])) {
            throw std::invalid_argument(
                "The series of an analysis must be finite where it is observed (NaN marks a "
                "missing value).");
        }
    }
    if (!differencing.allFinite()) {
        throw std::invalid_argument("The differencing polynomial must be finite.");
    }
}

// The parameters of the levels: the differencing multiplied into the AR side.
arma_params levels_params(const arma_params& params, const Eigen::VectorXd& differencing) {
    arma_params levels = params;
    if (differencing.size() > 0) {
        levels.phi = levels::integrated_ar<double>(params.phi, differencing);
    }
    return levels;
}

// The series with each gap filled by its prediction from the exact filter at the parameters
// (no outlier): the tests and the recursion need a complete series.
Eigen::VectorXd filled_series(const Eigen::VectorXd& y, const arma_params& params,
                              const Eigen::VectorXd& differencing) {
    Eigen::VectorXd filled = y;
    if (y.hasNaN()) {
        const statespace::arima_form<double> form(params.phi, params.theta, params.mu,
                                                  differencing);
        statespace::step_record record(y.size());
        statespace::run(form, y.data(), y.size(),
                        statespace::start_covariance(form, params.phi, params.theta), nullptr,
                        nullptr, &record);
        for (Eigen::Index t = 0; t < y.size(); ++t) {
            if (std::isnan(y[t])) {
                filled[t] = record.prediction[t];
            }
        }
    }
    return filled;
}

// The outliers of the filled series at the levels' parameters, none at a gap.
std::vector<outlier> observed_outliers(const Eigen::VectorXd& y, const Eigen::VectorXd& filled,
                                       const arma_params& levels, double scale, double critical,
                                       const outlier_types& types) {
    std::vector<outlier> found;
    for (const outlier& o : detect_outliers(filled, levels, scale, critical, types)) {
        if (!std::isnan(y[o.position])) {
            found.push_back(o);
        }
    }
    return found;
}

}  // namespace

std::vector<outlier> series_outliers(const Eigen::VectorXd& y, const arma_params& params,
                                     double scale, double critical, const outlier_types& types,
                                     const Eigen::VectorXd& differencing) {
    check_arguments(params, scale, critical);
    check_series(y, differencing);
    return observed_outliers(y, filled_series(y, params, differencing),
                             levels_params(params, differencing), scale, critical, types);
}

outlier_statistics single_outlier_statistics(const Eigen::VectorXd& y, const arma_params& params,
                                             double scale, const Eigen::VectorXd& differencing) {
    check_arguments(params, scale, 1.0);
    check_series(y, differencing);
    const Eigen::Index n = y.size();
    outlier_statistics out;
    out.size = Eigen::MatrixXd::Constant(n, 4, nan);
    out.tstat = Eigen::MatrixXd::Constant(n, 4, nan);
    const arma_params levels = levels_params(params, differencing);
    const Eigen::VectorXd filled = filled_series(y, params, differencing);
    const Eigen::Index r = std::max(levels.phi.size(), levels.theta.size());
    if (scale == 0.0 || n <= r || !filled.allFinite() ||
        !is_stationary_ar<double>(-levels.theta)) {
        return out;
    }
    const outlier_tests tests(filled, levels, scale, every_outlier_type);
    if (!tests.usable()) {
        return out;
    }
    for (Eigen::Index s = 0; s < n; ++s) {
        if (std::isnan(y[s])) {
            continue;
        }
        for (std::size_t u = 0; u < 4; ++u) {
            const auto [size, tstat] = tests.single(u, s);
            out.size(s, static_cast<Eigen::Index>(u)) = size;
            out.tstat(s, static_cast<Eigen::Index>(u)) = tstat;
        }
    }
    return out;
}

robust_analysis analyse_series(const Eigen::VectorXd& y, const arma_params& params, double scale,
                               double critical, bool filter, const Eigen::VectorXd& differencing) {
    check_arguments(params, scale, critical);
    check_series(y, differencing);
    const arma_params levels = levels_params(params, differencing);
    const Eigen::VectorXd filled = filled_series(y, params, differencing);
    const bool gaps = y.hasNaN();
    const Eigen::Index p = levels.phi.size();
    const Eigen::Index q = levels.theta.size();
    const Eigen::Index r = std::max(p, q);
    // The conditional residuals at the parameters, started at zero, the first r NaN.
    Eigen::VectorXd plain = Eigen::VectorXd::Constant(y.size(), std::nan(""));
    const double intercept = levels.mu * (1.0 - levels.phi.sum());
    Eigen::VectorXd e = Eigen::VectorXd::Zero(y.size());
    for (Eigen::Index t = r; t < y.size(); ++t) {
        double value = filled[t] - intercept;
        for (Eigen::Index k = 1; k <= p; ++k) {
            value -= levels.phi[k - 1] * filled[t - k];
        }
        for (Eigen::Index k = 1; k <= q; ++k) {
            value -= levels.theta[k - 1] * e[t - k];
        }
        e[t] = value;
        plain[t] = std::isnan(y[t]) ? std::nan("") : value;
    }
    std::vector<outlier> found =
        observed_outliers(y, filled, levels, scale, critical, every_outlier_type);
    robust_analysis out = complete_analysis(y, params, plain, std::move(found), scale, critical,
                                            filter, differencing);
    if (gaps && !filter) {
        // The fitted value of a gap is its prediction.
        for (Eigen::Index t = 0; t < y.size(); ++t) {
            if (std::isnan(y[t])) {
                out.fittedvalues[t] = filled[t];
            }
        }
    }
    return out;
}

state_forecast forecast_series(const arma_params& params, const robust_analysis& analysis,
                               std::int32_t steps) {
    return forecast_with_effects(params, analysis, analysis.cleaned.size(), steps);
}

state_forecast forecast(const arma_fit& fit, const robust_analysis& analysis, std::int32_t steps) {
    const arma_model& model = fit.model.get();
    if (analysis.cleaned.size() != model.n) {
        throw std::invalid_argument("The analysis belongs to another series than the fit.");
    }
    return forecast_with_effects(fit.params, analysis, model.n, steps);
}

}  // namespace vornake::inference
