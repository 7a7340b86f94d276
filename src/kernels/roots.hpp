// Stationarity and invertibility of ARMA coefficient vectors.
//
// The AR part phi_1 ... phi_p is stationary, and the MA part theta_1 ... theta_q invertible,
// when every root of its polynomial
//
//     1 - phi_1 z - ... - phi_p z^p        or        1 + theta_1 z + ... + theta_q z^q
//
// lies strictly outside the unit circle. The roots come from Eigen's companion-matrix solver;
// the checks ask for them only when the step-down recursion (step_down_verdict) cannot tell
// that every root is clearly outside the circle or that one is clearly inside.
#pragma once

#include <Eigen/Core>

namespace vornake {

// The complex roots of the polynomial c_0 + c_1 z + ... + c_d z^d, coefficients given in
// increasing order of degree. Trailing zero coefficients are dropped first, so the degree is
// that of the highest non-zero coefficient. Degree 1 gives the single root -c_0 / c_1; a higher
// degree gives the eigenvalues of the balanced companion matrix of the monic polynomial, exactly
// as Eigen's PolynomialSolver returns them (an empty vector if its Schur iteration fails).
// Degree 0 (and an empty or all-zero vector) has no roots.
Eigen::VectorXcd polynomial_roots(const Eigen::VectorXd& coefficients);

// What the step-down (Schur-Cohn) recursion can tell about the roots of 1 - a_1 z - ... - a_p z^p
// without computing them: every root has modulus above 1 + step_down_margin (outside), some
// root has modulus below 1 / (1 + step_down_margin) (inside), or neither (borderline: a root
// lies in the band around the unit circle, or the coefficients are not finite).
//
// The recursion runs on the rescaled polynomials a(s z) and a(z / s), s = 1 + step_down_margin,
// whose coefficients are a_k s^k and a_k s^-k: the first has every root outside the unit circle
// exactly when every root of a does beyond s, the second has a root on or inside it exactly
// when a has one within 1 / s. A verdict other than borderline is thus one that the roots give
// as well, as long as the root finder errs by less than the margin; the roots decide only in
// the band. The band is narrow because the roots of a polynomial of high degree crowd towards
// the unit circle (within about log(p) / p of it): a band of 1e-3 would send most polynomials of
// order 2,000 to the roots. Simple roots from the companion matrix are accurate to far better
// than 1e-6; only clustered roots next to the circle, which fall into the band, are not.
// O(p^2) time and O(p) memory, polling the cancellation hook.
enum class unit_circle_verdict { outside, inside, borderline };
inline constexpr double step_down_margin = 1e-6;
unit_circle_verdict step_down_verdict(const Eigen::VectorXd& a);

// True when every root of 1 - phi_1 z - ... - phi_p z^p has modulus greater than 1. A root of
// modulus exactly 1 or of undefined modulus fails, and so does any non-finite coefficient. An
// empty or all-zero phi passes (the constant polynomial 1 has no roots). Decided by
// step_down_verdict(phi) where it is not borderline, else by the roots.
bool is_stationary(const Eigen::VectorXd& phi);

// True when every root of 1 + theta_1 z + ... + theta_q z^q has modulus greater than 1, with the
// same rules as is_stationary (step_down_verdict(-theta) first).
bool is_invertible(const Eigen::VectorXd& theta);

// The largest modulus 1 / |z| over the roots z of 1 - phi_1 z - ... - phi_p z^p, and of
// 1 + theta_1 z + ... + theta_q z^q: the modulus of the largest root of the characteristic
// polynomial z^p - phi_1 z^{p-1} - ... - phi_p (and likewise for the MA part). Below 1 for a
// stationary AR part (an invertible MA part); 0 without roots (an empty or all-zero vector);
// NaN when the root finder fails or a coefficient is not finite.
double largest_ar_root(const Eigen::VectorXd& phi);
double largest_ma_root(const Eigen::VectorXd& theta);

// The polynomial c_0 + c_1 z + ... + c_d z^d (c_0 != 0) with every root z_i of modulus below 1
// replaced by its reciprocal conjugate 1 / conj(z_i), rebuilt as c_0 prod_i (1 - z / w_i) over
// the new roots w_i. For an MA polynomial this keeps the autocorrelations of the process and
// makes it invertible; for an AR polynomial it keeps the autocorrelations of its pure AR part
// and makes it stationary. Roots on or outside the unit circle stay. A polynomial without a
// root inside the circle, or with a non-finite coefficient, is returned unchanged, bit for bit.
// Trailing zero coefficients are kept as zeros.
Eigen::VectorXd reflect_roots_outside(const Eigen::VectorXd& coefficients);

// phi with the roots of 1 - phi_1 z - ... - phi_p z^p moved outside the unit circle as above.
Eigen::VectorXd reflect_into_stationary(const Eigen::VectorXd& phi);

// theta with the roots of 1 + theta_1 z + ... + theta_q z^q moved outside the unit circle.
Eigen::VectorXd reflect_into_invertible(const Eigen::VectorXd& theta);

}  // namespace vornake
