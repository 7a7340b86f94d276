// The uncertainty of a fit beyond the normal model: the small-sample scale and the sandwich
// covariance (vornake/inference.hpp).
//
// Both read an M-type fit as the solution of its estimating equations
//
//     sum_t psi(x_t(beta) / s) d x_t / d beta = 0,   beta = (phi_1..p, theta_1..q, mu),
//
// over the residuals x_t that its final objective judges: the ARMA residuals (ols, mle, s, mm),
// the BIP residuals at the fixed scale s* (bmm), or the standardised prediction residuals of
// the robust filter (ftau). The residual kernels are the estimators' own, evaluated in dual
// numbers for the derivatives.
#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/LU>

#include "estimators/filtered_mm.hpp"
#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "estimators/ftau.hpp"
#include "estimators/s.hpp"
#include "inference/psi.hpp"
#include "kernels/gaps.hpp"
#include "kernels/residuals.hpp"
#include "kernels/robust.hpp"
#include "vornake/inference.hpp"

namespace vornake::inference {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The residuals of a fit and their derivatives with respect to (phi, theta, mu), one row per
// residual.
struct residual_derivatives {
    Eigen::VectorXd values;
    Eigen::MatrixXd jacobian;
};

// Evaluates residuals(phi, theta, mu), a callable generic over the scalar type, in jets of
// four derivative slots, seeding four of the p + q + 1 parameters per pass.
template <class Residuals>
residual_derivatives differentiate(const arma_params& params, const Residuals& residuals) {
    const Eigen::Index p = params.phi.size();
    const Eigen::Index q = params.theta.size();
    const Eigen::Index k = p + q + 1;
    constexpr Eigen::Index slots = 4;
    residual_derivatives out;
    for (Eigen::Index first = 0; first < k; first += slots) {
        // Parameter `index` carries derivative slot index - first when it is in this pass.
        const auto seeded = [first](Eigen::Index index, double value) {
            jet x(value);
            if (index >= first && index < first + slots) {
                x.v[index - first] = 1.0;
            }
            return x;
        };
        vec<jet> phi(p);
        for (Eigen::Index i = 0; i < p; ++i) {
            phi[i] = seeded(i, params.phi[i]);
        }
        vec<jet> theta(q);
        for (Eigen::Index j = 0; j < q; ++j) {
            theta[j] = seeded(p + j, params.theta[j]);
        }
        const jet mu = seeded(p + q, params.mu);
        const vec<jet> e = residuals(phi, theta, mu);
        if (first == 0) {
            out.values.resize(e.size());
            out.jacobian.resize(e.size(), k);
            for (Eigen::Index t = 0; t < e.size(); ++t) {
                out.values[t] = e[t].a;
            }
        }
        for (Eigen::Index t = 0; t < e.size(); ++t) {
            for (Eigen::Index j = first; j < std::min(k, first + slots); ++j) {
                out.jacobian(t, j) = e[t].v[j - first];
            }
        }
    }
    return out;
}

// The psi of a fit's estimating equations, as a function object.
struct fit_psi {
    enum class kind { identity, optimal, s, tau } which = kind::identity;
    double tau_weight = 0.0;

    psi_value operator()(double x) const {
        switch (which) {
            case kind::optimal:
                return psi_optimal(x);
            case kind::s:
                return inference::psi_s(x);
            case kind::tau:
                return tau_psi{tau_weight}(x);
            default:
                return {x, 1.0};
        }
    }
};

// A fit read as an M-estimate: its residuals from index `from` on (with their derivatives when
// asked), the scale s they are judged at, its psi, and the rho and right-hand side b of its
// robust scale (none for ols and mle).
struct m_view {
    residual_derivatives residuals;
    Eigen::Index from = 0;
    double scale = nan;
    fit_psi psi;
    rho_function<double> rho;
    double b = nan;
};

// The robust filter of the filtered tau criterion at the parameters, in any scalar type: the
// standardised residuals eps_t, in the units of the series. The filter runs where the estimator
// ran it, on the series in standard units (its P_0 clips centred values at a fixed constant,
// which only standard units make independent of the units of the data), and its residuals
// are taken back: eps = scale eps~ at mu~ = (mu - location) / scale.
struct tau_residuals {
    const standard_copy& units;
    const ftau::cost& criterion;  // on units.standard

    template <class T>
    vec<T> operator()(const vec<T>& phi, const vec<T>& theta, const T& mu) const {
        const T standard_mu = (mu - units.location) / units.scale;
        const ftau::filter_output<T> filtered = ftau::robust_filter<T>(
            criterion.model.y, criterion.state_dim, phi, theta, standard_mu, criterion.scale,
            criterion.initial_covariance);
        vec<T> eps = ftau::standardise(filtered, criterion.scale).eps;
        for (Eigen::Index t = 0; t < eps.size(); ++t) {
            eps[t] *= units.scale;
        }
        return eps;
    }
};

m_view read_fit(const arma_fit& fit, bool derivatives) {
    const arma_model& model = fit.model.get();
    const arma_params& params = fit.params;
    m_view view;
    view.from = std::min<Eigen::Index>(model.r, model.n);
    const auto arma = [&model](const auto& phi, const auto& theta, const auto& mu) {
        return arma_residuals(model, phi, theta, mu);
    };
    // The residuals in doubles, or in jets with their derivatives.
    const auto evaluate = [&](const auto& residuals) {
        if (derivatives) {
            return differentiate(params, residuals);
        }
        residual_derivatives out;
        out.values = residuals(params.phi, params.theta, params.mu);
        return out;
    };
    switch (fit.result.method) {
        case estimation_method::ols:
        case estimation_method::mle:
            view.residuals = evaluate(arma);
            view.scale = std::sqrt(innovation_variance(fit));
            return view;
        case estimation_method::s:
            view.residuals = evaluate(arma);
            view.scale = fit.result.final_cost;
            view.psi.which = fit_psi::kind::s;
            break;
        case estimation_method::mm:
            view.residuals = evaluate(arma);
            view.scale = bip_mm_scale(fit);
            view.psi.which = fit_psi::kind::optimal;
            break;
        case estimation_method::fmm:
            // The ARMA residuals at the estimate, as for BMM (the step's filter innovations are
            // those of the levels), at the scale by which its rho divides them, c s.
            view.residuals = evaluate(arma);
            view.scale = fmm::tuning * bip_mm_scale(fit);
            view.psi.which = fit_psi::kind::optimal;
            break;
        case estimation_method::bmm: {
            const double s = bip_mm_scale(fit);
            // The scale is that of the BIP residuals. The sandwich reads the ARMA residuals at
            // the BMM estimate: the BIP residuals are not martingale differences (past the
            // bound of psi they carry what was cut from earlier ones), and their sandwich
            // misses that serial dependence, a quarter of the variance of mu at the normal
            // model.
            if (derivatives) {
                view.residuals = evaluate(arma);
            } else {
                view.residuals = evaluate([&model, s](const auto& phi, const auto& theta,
                                                      const auto& mu) {
                    using T = std::decay_t<decltype(mu)>;
                    return bip_residuals<T>(model, phi, theta, mu, T(s));
                });
            }
            view.scale = s;
            view.psi.which = fit_psi::kind::optimal;
            break;
        }
        case estimation_method::ftau: {
            const standard_copy units(model);
            const ftau::cost criterion(units.standard);
            view.residuals = evaluate(tau_residuals{units, criterion});
            // The filter's standardised residuals hold the observed values only, the first of
            // them left out where it is the series' first value (it has no past), as in the
            // fit's efficiency.
            const Eigen::Index size = view.residuals.values.size();
            const bool first_observed = model.n > 0 && observed_at(model.y, 0);
            view.from = std::min<Eigen::Index>(first_observed ? 1 : 0, size);
            view.scale = ftau::criterion_scale<double>(view.residuals.values);
            const Eigen::VectorXd x = view.residuals.values.tail(size - view.from) / view.scale;
            view.psi = {fit_psi::kind::tau, tau_weight(x)};
            view.rho = rho_function<double>(&rho_tau1<double>);
            view.b = 0.5;
            return view;
        }
        default:
            return view;
    }
    view.rho = rho_function<double>(&rho_s<double>);
    view.b = s::scale_b;
    return view;
}

// Whether the residual at t is one a fit judges: a gap's residual (zero by construction) is
// not data. Residuals not aligned with the series (the filter's standardised residuals, which
// hold the observed positions only) are all judged.
bool judged(const arma_model& model, const m_view& view, Eigen::Index t) {
    return model.missing == 0 || view.residuals.values.size() != model.n ||
           observed_at(model.y, t);
}

// The residuals t >= from that are data.
Eigen::VectorXd judged_residuals(const arma_model& model, const m_view& view) {
    const Eigen::VectorXd& e = view.residuals.values;
    Eigen::VectorXd out(std::max<Eigen::Index>(e.size() - view.from, 0));
    Eigen::Index count = 0;
    for (Eigen::Index t = view.from; t < e.size(); ++t) {
        if (judged(model, view, t)) {
            out[count++] = e[t];
        }
    }
    out.conservativeResize(count);
    return out;
}

}  // namespace

double corrected_scale(const arma_fit& fit) {
    const arma_model& model = fit.model.get();
    return corrected_scale(fit, static_cast<double>(model.p) + static_cast<double>(model.q) + 1.0);
}

double corrected_scale(const arma_fit& fit, double k) {
    const arma_model& model = fit.model.get();
    check_model(model);
    const m_view view = read_fit(fit, false);
    if (!view.rho) {
        return view.scale;
    }
    const Eigen::VectorXd x = judged_residuals(model, view);
    const double used = static_cast<double>(x.size());
    if (!(used > k) || !std::isfinite(view.scale)) {
        return nan;
    }
    return m_scale<double>(x, view.b * (used - k) / used, view.rho);
}

Eigen::MatrixXd sandwich_covariance(const arma_fit& fit) {
    const arma_model& model = fit.model.get();
    check_model(model);
    const Eigen::Index k = model.p + model.q + 1;
    Eigen::MatrixXd out = Eigen::MatrixXd::Constant(k, k, nan);
    const m_view view = read_fit(fit, true);
    const double s = view.scale;
    if (!(s > 0.0) || !std::isfinite(s) || view.residuals.values.size() == 0) {
        return out;
    }
    // A = mean(psi') sum g g' over the residuals the fit does not reject (psi and psi' both
    // zero), rather than sum psi'(x_t) g g': with a redescending psi a residual on the
    // descending part (psi' < 0) next to an outlier, where g is large, would otherwise take
    // information away and make A near singular. The two agree at the normal model.
    //
    // In standard units: g~ = S^-1 g with S = diag(s, ..., s, 1) (the derivatives of e / s
    // with respect to phi, theta and mu / s), whose entries are of one size whatever the
    // units of the series, and s^2 A^-1 B A^-T = s^2 S^-1 A~^-1 B~ A~^-T S^-1, the entries
    // of mu multiplied by s and those of the coefficients by 1.
    Eigen::VectorXd units = Eigen::VectorXd::Constant(k, 1.0 / s);
    units[k - 1] = 1.0;
    Eigen::MatrixXd information = Eigen::MatrixXd::Zero(k, k);
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(k, k);
    const Eigen::Index n = view.residuals.values.size();
    Eigen::Index count = 0;
    double sum_dpsi = 0.0;
    for (Eigen::Index t = view.from; t < n; ++t) {
        if (!judged(model, view, t)) {
            continue;
        }
        ++count;
        const psi_value v = view.psi(view.residuals.values[t] / s);
        const Eigen::VectorXd g =
            view.residuals.jacobian.row(t).transpose().cwiseProduct(units);
        sum_dpsi += v.derivative;
        if (v.psi != 0.0 || v.derivative != 0.0) {
            information.noalias() += g * g.transpose();
        }
        b.noalias() += (v.psi * v.psi) * (g * g.transpose());
    }
    const double used = static_cast<double>(count);
    const Eigen::MatrixXd a = (sum_dpsi / used) * information;
    if (!(used > static_cast<double>(k)) || !a.allFinite() || !b.allFinite()) {
        return out;
    }
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(a);
    if (!lu.isInvertible()) {
        return out;
    }
    const Eigen::MatrixXd inverse = lu.inverse();
    Eigen::VectorXd back = Eigen::VectorXd::Ones(k);
    back[k - 1] = s;
    const Eigen::MatrixXd cov = used / (used - static_cast<double>(k)) * back.asDiagonal() *
                                (inverse * b * inverse.transpose()) * back.asDiagonal();
    if (!cov.allFinite()) {
        return out;
    }
    // Symmetric up to rounding; make it exactly so.
    return 0.5 * (cov + cov.transpose());
}

}  // namespace vornake::inference
