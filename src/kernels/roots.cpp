#include "kernels/roots.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <unsupported/Eigen/Polynomials>

#include "kernels/stationary.hpp"
#include "vornake/cancel.hpp"

namespace vornake {

namespace {

// Polynomials with more coefficients than this have their roots found on a thread of their own,
// so that the hook is polled during the solve (about 10 ms of it at this degree).
constexpr Eigen::Index polled_roots_degree = 128;
constexpr std::chrono::milliseconds root_poll_interval{10};

// True when every root of the polynomial lies strictly outside the unit circle. Non-finite
// coefficients fail outright: the companion matrix would hold infinite or undefined entries and
// the outcome would depend on how the eigen solver breaks down.
bool roots_outside_unit_circle(const Eigen::VectorXd& polynomial) {
    if (!polynomial.allFinite()) {
        return false;
    }
    const Eigen::VectorXcd roots = polynomial_roots(polynomial);
    for (Eigen::Index i = 0; i < roots.size(); ++i) {
        // std::abs of a complex is the hypot of its parts; a NaN modulus fails the comparison.
        if (!(std::abs(roots[i]) > 1.0)) {
            return false;
        }
    }
    return true;
}

// True when every |kappa_k| < 1 in the step-down recursion of 1 - a_1 z - ... - a_p z^p:
// is_stationary_ar of stationary.hpp, which polls the cancellation hook about every few million
// multiplications.
bool step_down_passes(const Eigen::VectorXd& a) {
    return is_stationary_ar<double>(a);
}

}  // namespace

unit_circle_verdict step_down_verdict(const Eigen::VectorXd& a) {
    if (!a.allFinite()) {
        return unit_circle_verdict::borderline;
    }
    const double s = 1.0 + step_down_margin;
    Eigen::VectorXd up(a.size());
    Eigen::VectorXd down(a.size());
    double power = 1.0;
    for (Eigen::Index k = 0; k < a.size(); ++k) {
        power *= s;
        up[k] = a[k] * power;
        down[k] = a[k] / power;
    }
    // Very high orders overflow s^k: no verdict then.
    if (!up.allFinite()) {
        return unit_circle_verdict::borderline;
    }
    // Roots beyond s imply roots beyond 1 / s: the two verdicts cannot both hold, and should
    // rounding make them seem to, the roots decide.
    const bool outside = step_down_passes(std::move(up));
    const bool inside = !step_down_passes(std::move(down));
    if (outside && !inside) {
        return unit_circle_verdict::outside;
    }
    if (inside && !outside) {
        return unit_circle_verdict::inside;
    }
    return unit_circle_verdict::borderline;
}

Eigen::VectorXcd polynomial_roots(const Eigen::VectorXd& coefficients) {
    // A zero highest coefficient would make the companion matrix undefined; such a polynomial
    // is the same as the one without it.
    Eigen::Index size = coefficients.size();
    while (size > 0 && coefficients[size - 1] == 0.0) {
        --size;
    }
    if (size < 2) {
        return Eigen::VectorXcd();
    }
    const Eigen::VectorXd trimmed = coefficients.head(size);
    // Eigen's balancing and Schur iteration cannot be polled from within. O(d^3): 7 ms at
    // degree 100, 0.3 s at 400, 29 s at 1,600 (the checks of this file reach it only in the
    // band around the unit circle). A short solve runs here, between two polls of the hook; a
    // long one on a thread of its own, while this thread polls the hook every
    // root_poll_interval and, when it asks to stop, throws at once and leaves the solve to
    // finish on its own copy of the polynomial.
    check_cancellation();
    if (trimmed.size() <= polled_roots_degree) {
        const Eigen::PolynomialSolver<double, Eigen::Dynamic> solver(trimmed);
        check_cancellation();
        return solver.roots();
    }
    struct solve {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        Eigen::VectorXd polynomial;
        Eigen::VectorXcd roots;
        std::exception_ptr error;
    };
    const auto state = std::make_shared<solve>();
    state->polynomial = trimmed;
    const auto run = [state] {
        Eigen::VectorXcd roots;
        std::exception_ptr error;
        try {
            const Eigen::PolynomialSolver<double, Eigen::Dynamic> solver(state->polynomial);
            roots = solver.roots();
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard<std::mutex> guard(state->lock);
        state->roots = std::move(roots);
        state->error = error;
        state->done = true;
        state->finished.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();  // no thread to be had: the solve runs here, unpolled
    }
    std::unique_lock<std::mutex> guard(state->lock);
    while (!state->finished.wait_for(guard, root_poll_interval, [&state] { return state->done; })) {
        guard.unlock();
        check_cancellation();
        guard.lock();
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    check_cancellation();
    return state->roots;
}

Eigen::VectorXd reflect_roots_outside(const Eigen::VectorXd& coefficients) {
    if (coefficients.size() < 2 || !coefficients.allFinite() || coefficients[0] == 0.0) {
        return coefficients;
    }
    const Eigen::VectorXcd roots = polynomial_roots(coefficients);
    bool inside = false;
    for (Eigen::Index i = 0; i < roots.size(); ++i) {
        inside = inside || std::abs(roots[i]) < 1.0;
    }
    if (!inside) {
        return coefficients;
    }
    // prod_i (1 - z / w_i), multiplied out one factor at a time in complex arithmetic; the
    // roots come in conjugate pairs, so the imaginary parts cancel up to rounding.
    Eigen::VectorXcd product = Eigen::VectorXcd::Zero(roots.size() + 1);
    product[0] = 1.0;
    for (Eigen::Index i = 0; i < roots.size(); ++i) {
        const std::complex<double> w =
            std::abs(roots[i]) < 1.0 ? 1.0 / std::conj(roots[i]) : roots[i];
        for (Eigen::Index k = i + 1; k > 0; --k) {
            product[k] -= product[k - 1] / w;
        }
    }
    Eigen::VectorXd out = Eigen::VectorXd::Zero(coefficients.size());
    for (Eigen::Index k = 0; k < product.size(); ++k) {
        out[k] = coefficients[0] * product[k].real();
    }
    return out;
}

Eigen::VectorXd reflect_into_stationary(const Eigen::VectorXd& phi) {
    Eigen::VectorXd polynomial(phi.size() + 1);
    polynomial[0] = 1.0;
    polynomial.tail(phi.size()) = -phi;
    const Eigen::VectorXd reflected = reflect_roots_outside(polynomial);
    return -reflected.tail(phi.size());
}

Eigen::VectorXd reflect_into_invertible(const Eigen::VectorXd& theta) {
    Eigen::VectorXd polynomial(theta.size() + 1);
    polynomial[0] = 1.0;
    polynomial.tail(theta.size()) = theta;
    return reflect_roots_outside(polynomial).tail(theta.size());
}

bool is_stationary(const Eigen::VectorXd& phi) {
    switch (step_down_verdict(phi)) {
        case unit_circle_verdict::outside:
            return true;
        case unit_circle_verdict::inside:
            return false;
        case unit_circle_verdict::borderline:
            break;
    }
    Eigen::VectorXd polynomial(phi.size() + 1);
    polynomial[0] = 1.0;
    polynomial.tail(phi.size()) = -phi;
    return roots_outside_unit_circle(polynomial);
}

// theta(z) = 1 + theta_1 z + ... is the AR polynomial of -theta.
bool is_invertible(const Eigen::VectorXd& theta) { return is_stationary(-theta); }

namespace {

// The largest 1 / |z| over the roots of the polynomial 1 + c_1 z + ... (0 without roots), NaN
// for a non-finite coefficient or when the root finder fails.
double largest_inverse_root(const Eigen::VectorXd& polynomial) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (!polynomial.allFinite()) {
        return nan;
    }
    const Eigen::VectorXcd roots = polynomial_roots(polynomial);
    Eigen::Index degree = polynomial.size() - 1;
    while (degree > 0 && polynomial[degree] == 0.0) {
        --degree;
    }
    if (roots.size() != degree) {
        return nan;
    }
    double largest = 0.0;
    for (Eigen::Index i = 0; i < roots.size(); ++i) {
        largest = std::max(largest, 1.0 / std::abs(roots[i]));
    }
    return largest;
}

}  // namespace

double largest_ar_root(const Eigen::VectorXd& phi) {
    Eigen::VectorXd polynomial(phi.size() + 1);
    polynomial[0] = 1.0;
    polynomial.tail(phi.size()) = -phi;
    return largest_inverse_root(polynomial);
}

double largest_ma_root(const Eigen::VectorXd& theta) {
    Eigen::VectorXd polynomial(theta.size() + 1);
    polynomial[0] = 1.0;
    polynomial.tail(theta.size()) = theta;
    return largest_inverse_root(polynomial);
}

}  // namespace vornake
