// Second moments of a stationary ARMA(p, q) process with unit innovation variance,
//
//     y_t = sum_{k=1..p} phi_k y_{t-k} + e_t + sum_{k=1..q} theta_k e_{t-k},   Var e_t = 1,
//
// and the stationary covariance of its state in the state-space form shared by the filters:
// state dimension m >= max(p, q + 1), transition T with phi in its first column and ones on the
// superdiagonal, loading R = (1, theta_1, ..., theta_q, 0, ...), so that
//
//     alpha_t = T alpha_{t-1} + R e_t,   y_t = alpha_t[0],
//     alpha_t[i] = sum_{k=i..m-1} (phi_{k+1} y_{t-1-k+i} + theta_k e_{t-k+i})   (theta_0 = 1).
//
// Everything is generic over the scalar type so that derivatives flow through it; branch
// decisions (stationarity, pivots) look at real parts only.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "kernels/scalar.hpp"
#include "vornake/cancel.hpp"

namespace vornake {

template <class T>
using mat = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

// Polls the cancellation hook after about every 4 million steps of an O(p^2) recursion, k being
// the steps of the stage just done: a recursion of order 10^5 takes seconds.
inline void step_down_poll(std::uint64_t& work, Eigen::Index k) {
    work += static_cast<std::uint64_t>(k);
    if (work >= (std::uint64_t{1} << 22)) {
        work = 0;
        check_cancellation();
    }
}

// True when every root of 1 - phi_1 z - ... - phi_p z^p lies strictly outside the unit circle,
// decided by the step-down (Schur-Cohn) recursion that turns the AR coefficients into partial
// autocorrelations kappa_p, ..., kappa_1:
//
//     kappa_k = a^{(k)}_k,   a^{(k-1)}_j = (a^{(k)}_j + kappa_k a^{(k)}_{k-j}) / (1 - kappa_k^2),
//
// starting from a^{(p)} = phi; the process is stationary exactly when every |kappa_k| < 1.
// A non-finite coefficient fails.
template <class T>
bool is_stationary_ar(const vec<T>& phi) {
    const Eigen::Index p = phi.size();
    Eigen::VectorXd a(p);
    for (Eigen::Index k = 0; k < p; ++k) {
        a[k] = real_part(phi[k]);
    }
    Eigen::VectorXd next(p);
    std::uint64_t work = 0;
    for (Eigen::Index k = p; k >= 1; --k) {
        const double kappa = a[k - 1];
        if (!(std::abs(kappa) < 1.0)) {
            return false;
        }
        const double denominator = 1.0 - kappa * kappa;
        for (Eigen::Index j = 1; j < k; ++j) {
            next[j - 1] = (a[j - 1] + kappa * a[k - j - 1]) / denominator;
        }
        a.head(k - 1) = next.head(k - 1);
        step_down_poll(work, k);
    }
    return true;
}

// The AR coefficients of the partial autocorrelations kappa_1 ... kappa_p, by the step-up
// (Levinson-Durbin) recursion that inverts the step-down recursion above,
//
//     a^{(k)}_k = kappa_k,   a^{(k)}_j = a^{(k-1)}_j - kappa_k a^{(k-1)}_{k-j}   (j < k):
//
// every kappa in (-1, 1) gives a stationary AR part, and every stationary AR part has such
// kappas (Barndorff-Nielsen and Schou), so kappa_k = tanh(z_k) maps the whole of R^p onto the
// stationary region.
template <class T>
vec<T> ar_from_partials(const vec<T>& kappa) {
    const Eigen::Index p = kappa.size();
    vec<T> a = vec<T>::Constant(p, T(0.0));
    vec<T> previous = a;
    for (Eigen::Index k = 1; k <= p; ++k) {
        previous.head(k - 1) = a.head(k - 1);
        for (Eigen::Index j = 1; j < k; ++j) {
            a[j - 1] = previous[j - 1] - kappa[k - 1] * previous[k - j - 1];
        }
        a[k - 1] = kappa[k - 1];
    }
    return a;
}

// The partial autocorrelations of a stationary AR part, by the step-down recursion above (each
// of modulus below 1); NaN entries when the part is not stationary.
inline Eigen::VectorXd partials_from_ar(const Eigen::VectorXd& phi) {
    const Eigen::Index p = phi.size();
    Eigen::VectorXd a = phi;
    Eigen::VectorXd kappa(p);
    Eigen::VectorXd next(p);
    std::uint64_t work = 0;
    for (Eigen::Index k = p; k >= 1; --k) {
        step_down_poll(work, k);
        kappa[k - 1] = a[k - 1];
        if (!(std::abs(kappa[k - 1]) < 1.0)) {
            return Eigen::VectorXd::Constant(p, std::numeric_limits<double>::quiet_NaN());
        }
        const double denominator = 1.0 - kappa[k - 1] * kappa[k - 1];
        for (Eigen::Index j = 1; j < k; ++j) {
            next[j - 1] = (a[j - 1] + kappa[k - 1] * a[k - j - 1]) / denominator;
        }
        a.head(k - 1) = next.head(k - 1);
    }
    return kappa;
}

// The stationary mean of the m-dimensional state of a process with mean mu, the fixed point of
// a = d + T a with the intercept d = (mu (1 - sum_k phi_k), 0, ...):
//
//     a_0 = mu,   a_i = mu (phi_{i+1} + ... + phi_p)   for i = 1, ..., m - 1.
//
// A filter started there predicts the level mu first, whatever mu is: started at zero it would
// predict y_0 from a level of 0, and for a series whose mean is large next to its innovations
// (a temperature, a price) that one error would dominate the objective.
template <class T>
vec<T> stationary_state_mean(const vec<T>& phi, const T& mu, Eigen::Index m) {
    const Eigen::Index p = phi.size();
    vec<T> a(m);
    a[0] = mu;
    for (Eigen::Index i = 1; i < m; ++i) {
        T tail(0.0);
        for (Eigen::Index k = i; k < p; ++k) {
            tail += phi[k];
        }
        a[i] = mu * tail;
    }
    return a;
}

// The weights psi_0 = 1, psi_1, ..., psi_{count-1} of the MA(infinity) form
// y_t = sum_j psi_j e_{t-j}: psi_j = theta_j + sum_{k=1..min(j, p)} phi_k psi_{j-k}.
template <class T>
vec<T> psi_weights(const vec<T>& phi, const vec<T>& theta, Eigen::Index count) {
    vec<T> psi = vec<T>::Constant(count, T(0.0));
    for (Eigen::Index j = 0; j < count; ++j) {
        T value = j == 0 ? T(1.0) : (j <= theta.size() ? theta[j - 1] : T(0.0));
        for (Eigen::Index k = 1; k <= std::min<Eigen::Index>(j, phi.size()); ++k) {
            value += phi[k - 1] * psi[j - k];
        }
        psi[j] = value;
    }
    return psi;
}

// Solves A x = b by Gaussian elimination with partial pivoting on the real parts. A is small
// (p + 1 rows) and non-singular for a stationary AR part.
template <class T>
vec<T> solve_small(mat<T> a, vec<T> b) {
    const Eigen::Index n = b.size();
    for (Eigen::Index col = 0; col < n; ++col) {
        Eigen::Index pivot = col;
        for (Eigen::Index row = col + 1; row < n; ++row) {
            if (real_abs(a(row, col)) > real_abs(a(pivot, col))) {
                pivot = row;
            }
        }
        if (pivot != col) {
            a.row(col).swap(a.row(pivot));
            std::swap(b[col], b[pivot]);
        }
        for (Eigen::Index row = col + 1; row < n; ++row) {
            const T factor = a(row, col) / a(col, col);
            for (Eigen::Index k = col; k < n; ++k) {
                a(row, k) -= factor * a(col, k);
            }
            b[row] -= factor * b[col];
        }
    }
    vec<T> x(n);
    for (Eigen::Index row = n; row-- > 0;) {
        T value = b[row];
        for (Eigen::Index k = row + 1; k < n; ++k) {
            value -= a(row, k) * x[k];
        }
        x[row] = value / a(row, row);
    }
    return x;
}

// The autocovariances gamma(0), ..., gamma(lags) of the process for unit innovation variance,
// for a stationary AR part. With theta_0 = 1 and c_k = sum_{j=k..q} theta_j psi_{j-k},
//
//     gamma(k) - sum_{j=1..p} phi_j gamma(|k - j|) = c_k   for k = 0, ..., p
//
// is a linear system for gamma(0..p); later lags follow from
// gamma(k) = sum_j phi_j gamma(k - j) + c_k.
template <class T>
vec<T> arma_autocovariances(const vec<T>& phi, const vec<T>& theta, Eigen::Index lags) {
    const Eigen::Index p = phi.size();
    const Eigen::Index q = theta.size();
    const vec<T> psi = psi_weights(phi, theta, q + 1);
    auto c = [&](Eigen::Index k) {
        T value(0.0);
        for (Eigen::Index j = k; j <= q; ++j) {
            value += (j == 0 ? T(1.0) : theta[j - 1]) * psi[j - k];
        }
        return value;
    };
    mat<T> a = mat<T>::Identity(p + 1, p + 1);
    vec<T> b(p + 1);
    for (Eigen::Index k = 0; k <= p; ++k) {
        for (Eigen::Index j = 1; j <= p; ++j) {
            a(k, std::abs(k - j)) -= phi[j - 1];
        }
        b[k] = c(k);
    }
    const vec<T> head = solve_small(std::move(a), std::move(b));
    vec<T> gamma = vec<T>::Constant(std::max(lags, p) + 1, T(0.0));
    gamma.head(p + 1) = head;
    for (Eigen::Index k = p + 1; k <= lags; ++k) {
        T value = c(k);
        for (Eigen::Index j = 1; j <= p; ++j) {
            value += phi[j - 1] * gamma[k - j];
        }
        gamma[k] = value;
    }
    gamma.conservativeResize(lags + 1);
    return gamma;
}

// The stationary covariance P of the m-dimensional state, the solution of P = T P T' + R R'
// for a stationary AR part. The first row is P[0][j] = Cov(y_t, alpha_t[j]),
//
//     P[0][j] = sum_{k=j..m-1} (phi_{k+1} gamma(k + 1 - j) + theta_k psi_{k-j}),   P[0][0] = gamma(0),
//
// and the rest follows from alpha_t[i] = phi_{i+1} alpha_{t-1}[0] + alpha_{t-1}[i+1] + R_i e_t:
//
//     P[i][l] = phi_{i+1} phi_{l+1} P[0][0] + phi_{i+1} P[0][l+1] + phi_{l+1} P[i+1][0]
//               + P[i+1][l+1] + R_i R_l,
//
// with P[m][.] = P[.][m] = 0, filled from the last row upwards. O(m^2) after the autocovariances.
template <class T>
mat<T> stationary_state_covariance(const vec<T>& phi, const vec<T>& theta, Eigen::Index m) {
    const Eigen::Index p = phi.size();
    const Eigen::Index q = theta.size();
    const vec<T> gamma = arma_autocovariances(phi, theta, m);
    const vec<T> psi = psi_weights(phi, theta, m);
    auto ar = [&](Eigen::Index k) { return k >= 1 && k <= p ? phi[k - 1] : T(0.0); };
    auto ma = [&](Eigen::Index k) {
        return k == 0 ? T(1.0) : (k <= q ? theta[k - 1] : T(0.0));
    };
    mat<T> cov = mat<T>::Constant(m + 1, m + 1, T(0.0));
    cov(0, 0) = gamma[0];
    for (Eigen::Index j = 1; j < m; ++j) {
        T value(0.0);
        for (Eigen::Index k = j; k < m; ++k) {
            value += ar(k + 1) * gamma[k + 1 - j] + ma(k) * psi[k - j];
        }
        cov(0, j) = value;
        cov(j, 0) = value;
    }
    for (Eigen::Index i = m - 1; i >= 1; --i) {
        for (Eigen::Index l = m - 1; l >= i; --l) {
            const T value = ar(i + 1) * ar(l + 1) * cov(0, 0) + ar(i + 1) * cov(0, l + 1) +
                            ar(l + 1) * cov(i + 1, 0) + cov(i + 1, l + 1) + ma(i) * ma(l);
            cov(i, l) = value;
            cov(l, i) = value;
        }
    }
    return cov.topLeftCorner(m, m);
}

}  // namespace vornake
