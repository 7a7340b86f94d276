#include "vornake/outliers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "kernels/scalar.hpp"
#include "kernels/stationary.hpp"
#include "vornake/cancel.hpp"
#include "vornake/inference.hpp"

namespace vornake::inference {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Patterns are cut after this many terms, and where they have decayed below this fraction of
// their largest entry (or, for a level shift, come that close to their limit).
constexpr Eigen::Index longest_pattern = 1000;
constexpr double negligible = 1e-10;
// Rounds of steps 2 and 3 of the procedure.
constexpr int rounds = 5;
// The order in which equal statistics choose a type.
constexpr std::array<outlier_type, 4> type_order = {outlier_type::ao, outlier_type::io,
                                                    outlier_type::ls, outlier_type::tc};

std::size_t index_of(outlier_type type) {
    return static_cast<std::size_t>(type);
}

// The effect x_j of a unit outlier on the residuals: x_0 ... x_{L-1}, then the constant tail
// (0 except for a level shift) for every j >= L; with the partial sums of x and x^2.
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
        x_.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        sum_.assign(length + 1, 0.0);
        squares_.assign(length + 1, 0.0);
        for (std::size_t j = 0; j < length; ++j) {
            sum_[j + 1] = sum_[j] + x_[j];
            squares_[j + 1] = squares_[j] + x_[j] * x_[j];
        }
    }

    Eigen::Index length() const { return static_cast<Eigen::Index>(x_.size()); }
    double operator[](Eigen::Index j) const { return x_[static_cast<std::size_t>(j)]; }
    double tail() const { return tail_; }

    // sum_{j<k} x_j over the first k <= L terms.
    double head_sum(Eigen::Index k) const { return sum_[static_cast<std::size_t>(k)]; }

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
    std::vector<double> sum_;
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
// far removed, and for every position and type the statistic's numerator and denominator.
class outlier_tests {
  public:
    outlier_tests(const Eigen::VectorXd& y, const arma_params& params, double scale)
        : n_(y.size()),
          r_(std::max(params.phi.size(), params.theta.size())),
          scale_(scale),
          e_(recursion_residuals(y, params)),
          suffix_(Eigen::VectorXd::Zero(n_ + 1)),
          taken_(static_cast<std::size_t>(n_), false) {
        make_patterns(params);
        for (std::size_t u = 0; u < patterns_.size(); ++u) {
            head_[u] = Eigen::VectorXd::Zero(n_);
            denominator_[u] = Eigen::VectorXd::Zero(n_);
            for (Eigen::Index s = r_; s < n_; ++s) {
                denominator_[u][s] = patterns_[u].squares(n_ - s);
            }
        }
        make_startup_patterns(params);
        refresh_suffix();
        for (std::size_t u = 0; u < patterns_.size(); ++u) {
            for (Eigen::Index s = r_; s < n_; ++s) {
                head_[u][s] = head_product(u, s);
            }
        }
    }

    bool usable() const { return e_.allFinite(); }

    // The best type at s (by the rule of step 1) with its size and statistic; tstat 0 when
    // nothing can be tested there.
    outlier evaluate(Eigen::Index s) const {
        outlier best{static_cast<std::int32_t>(s), outlier_type::ao, 0.0, 0.0};
        std::array<double, 4> tau2{};
        std::array<double, 4> size{};
        std::array<bool, 4> valid{};
        double largest = -1.0;
        for (const outlier_type type : type_order) {
            const std::size_t u = index_of(type);
            double num = 0.0;
            double den = 0.0;
            if (s >= r_) {
                num = numerator(u, s);
                den = denominator_[u][s];
            } else if (type == outlier_type::ao) {
                num = startup_numerator(s);
                den = startup_[static_cast<std::size_t>(s)].squares(startup_length(s));
            }
            if (!(den > 0.0)) {
                continue;
            }
            valid[u] = true;
            tau2[u] = num * num / den;
            size[u] = num / den;
            largest = std::max(largest, tau2[u]);
        }
        if (largest < 0.0) {
            return best;
        }
        for (const outlier_type type : type_order) {
            const std::size_t u = index_of(type);
            if (valid[u] && tau2[u] >= largest * (1.0 - 1e-9)) {
                best.type = type;
                best.size = size[u];
                best.tstat = size[u] * std::sqrt(num_squares(u, s)) / scale_;
                return best;
            }
        }
        return best;
    }

    bool taken(Eigen::Index s) const { return taken_[static_cast<std::size_t>(s)]; }
    void take(Eigen::Index s, bool value) { taken_[static_cast<std::size_t>(s)] = value; }

    // The untaken position with the largest |tau| and its outlier.
    outlier strongest() const {
        outlier best{-1, outlier_type::ao, 0.0, 0.0};
        for (Eigen::Index s = 0; s < n_; ++s) {
            if (taken(s)) {
                continue;
            }
            const outlier candidate = evaluate(s);
            if (std::abs(candidate.tstat) > std::abs(best.tstat)) {
                best = candidate;
            }
        }
        return best;
    }

    // Removes (sign = -1) or restores (sign = +1) the effect of an outlier on the residuals.
    void apply(const outlier& o, double sign) {
        const Eigen::Index s = o.position;
        const double w = sign * o.size;
        if (s < r_) {
            const pattern& x = startup_[static_cast<std::size_t>(s)];
            const Eigen::Index length = std::min(x.length(), n_ - r_);
            change(r_, length, [&](Eigen::Index j) { return w * x[j]; }, 0.0);
            return;
        }
        const pattern& x = patterns_[index_of(o.type)];
        const Eigen::Index length = std::min(x.length(), n_ - s);
        change(s, length, [&](Eigen::Index j) { return w * x[j]; }, w * x.tail());
    }

  private:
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
    }

    // For s < r: the residuals (t >= r) of the recursion run on a unit impulse at s,
    // t = r + j for entry j.
    void make_startup_patterns(const arma_params& params) {
        const Eigen::Index p = params.phi.size();
        const Eigen::Index q = params.theta.size();
        const Eigen::Index count = std::min(n_ - std::min(r_, n_), longest_pattern);
        startup_.resize(static_cast<std::size_t>(std::min(r_, n_)));
        for (Eigen::Index s = 0; s < static_cast<Eigen::Index>(startup_.size()); ++s) {
            std::vector<double> x(static_cast<std::size_t>(count), 0.0);
            for (Eigen::Index j = 0; j < count; ++j) {
                const Eigen::Index t = r_ + j;
                double value = t - s <= p ? -params.phi[t - s - 1] : 0.0;
                for (Eigen::Index k = 1; k <= std::min(j, q); ++k) {
                    value -= params.theta[k - 1] * x[static_cast<std::size_t>(j - k)];
                }
                x[static_cast<std::size_t>(j)] = value;
            }
            startup_[static_cast<std::size_t>(s)] = x.empty() ? pattern() : pattern(x, 0.0);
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

    // sum_j x_j^2 of the statistic at s (for the t statistic).
    double num_squares(std::size_t u, Eigen::Index s) const {
        if (s < r_) {
            return startup_[static_cast<std::size_t>(s)].squares(startup_length(s));
        }
        return denominator_[u][s];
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

    double numerator(std::size_t u, Eigen::Index s) const {
        const pattern& x = patterns_[u];
        const Eigen::Index end = s + x.length();
        return end < n_ ? head_[u][s] + x.tail() * suffix_[end] : head_[u][s];
    }

    void refresh_suffix() {
        suffix_[n_] = 0.0;
        for (Eigen::Index t = n_ - 1; t >= 0; --t) {
            suffix_[t] = suffix_[t + 1] + e_[t];
        }
    }

    // Adds delta(j) to e_{a+j} for j < length and `tail` to every e_t with t >= a + length, and
    // brings the statistics up to date: O(n) plus the positions whose window meets the change.
    template <class Delta>
    void change(Eigen::Index a, Eigen::Index length, Delta delta, double tail) {
        const Eigen::Index b = a + length;
        for (Eigen::Index j = 0; j < length; ++j) {
            e_[a + j] += delta(j);
        }
        if (tail != 0.0) {
            for (Eigen::Index t = b; t < n_; ++t) {
                e_[t] += tail;
            }
        }
        refresh_suffix();
        for (std::size_t u = 0; u < patterns_.size(); ++u) {
            const pattern& x = patterns_[u];
            const Eigen::Index from = std::max(r_, a - x.length() + 1);
            for (Eigen::Index s = from; s < std::min(b, n_); ++s) {
                head_[u][s] = head_product(u, s);
            }
            if (tail != 0.0) {
                for (Eigen::Index s = std::max(r_, b); s < n_; ++s) {
                    head_[u][s] += tail * x.head_sum(std::min(x.length(), n_ - s));
                }
            }
        }
    }

    Eigen::Index n_;
    Eigen::Index r_;
    double scale_;
    Eigen::VectorXd e_;
    Eigen::VectorXd suffix_;  // suffix_[t] = sum_{u >= t} e_u
    std::vector<bool> taken_;
    std::array<pattern, 4> patterns_;
    std::array<Eigen::VectorXd, 4> head_;         // head_product at every position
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
                                     double scale, double critical) {
    check_arguments(params, scale, critical);
    std::vector<outlier> found;
    const Eigen::Index n = y.size();
    const Eigen::Index r = std::max(params.phi.size(), params.theta.size());
    if (scale == 0.0 || n <= r || !y.allFinite() || !is_stationary_ar<double>(-params.theta)) {
        return found;
    }
    outlier_tests tests(y, params, scale);
    if (!tests.usable()) {
        return found;
    }
    const std::size_t most = static_cast<std::size_t>(n / 4);
    std::uint32_t poll = 0;
    for (int round = 0; round < rounds; ++round) {
        // Step 2: one outlier at a time, the strongest first.
        bool changed = false;
        while (found.size() < most) {
            cancellation_point(poll);
            const outlier next = tests.strongest();
            if (next.position < 0 || !(std::abs(next.tstat) > critical)) {
                break;
            }
            tests.take(next.position, true);
            tests.apply(next, -1.0);
            found.push_back(next);
            changed = true;
        }
        if (!changed && round > 0) {
            break;
        }
        // Step 3: each outlier again, with all the others removed.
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
                changed = changed || again.type != o.type ||
                          std::abs(again.size - o.size) > 1e-6 * std::abs(o.size);
            } else {
                tests.take(o.position, false);
                changed = true;
            }
        }
        found = std::move(kept);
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

robust_analysis analyse(const arma_fit& fit, double scale, double critical, bool filter) {
    const arma_model& model = fit.model.get();
    const arma_params& params = fit.params;
    // residuals() checks the fit: the model unchanged, p AR and q MA coefficients.
    const Eigen::VectorXd plain = residuals(model, params);
    robust_analysis out;
    out.scale = scale;
    out.critical = critical;
    out.filtered = filter;
    out.outliers = detect_outliers(model.y, params, scale, critical);
    const Eigen::Index n = model.n;
    const Eigen::VectorXd effect = outlier_effects(n, out.outliers);
    out.cleaned = model.y - effect;
    if (!filter) {
        out.resid = plain;
        out.fittedvalues = model.y - plain;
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
    filter_output filtered = robust_filter(out.cleaned, params, scale, modes);
    out.fittedvalues = filtered.prediction + effect - start;
    out.resid = model.y - out.fittedvalues;
    out.prediction_sd = std::move(filtered.prediction_sd);
    out.weight = std::move(filtered.weight);
    out.state = std::move(filtered.state);
    out.state_covariance = std::move(filtered.state_covariance);
    return out;
}

state_forecast forecast(const arma_fit& fit, const robust_analysis& analysis, std::int32_t steps) {
    const arma_model& model = fit.model.get();
    const arma_params& params = fit.params;
    if (!analysis.filtered) {
        throw std::invalid_argument(
            "The analysis was made without the robust filter: it has no state to forecast from.");
    }
    if (analysis.cleaned.size() != model.n) {
        throw std::invalid_argument("The analysis belongs to another series than the fit.");
    }
    state_forecast out = forecast_from_state(params, analysis.scale, analysis.state,
                                             analysis.state_covariance, steps);
    const Eigen::Index n = model.n;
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

}  // namespace vornake::inference
