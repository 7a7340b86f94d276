// The median and the M-scale were made faster without changing a number: a selection in place
// of a full sort, and an iteration that hands its buffer to in-place rho functions instead of
// copying it. Here they are compared, bit for bit, with the plain forms (a sorted copy, a rho
// that allocates its result) on residuals of fixed series, in doubles and in jets.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/residuals.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "series.hpp"

namespace vornake {
namespace {

using testing::from;

template <class T>
T sorted_median(const vec<T>& v) {
    std::vector<T> sorted(v.data(), v.data() + v.size());
    std::sort(sorted.begin(), sorted.end(),
              [](const T& a, const T& b) { return real_part(a) < real_part(b); });
    const std::size_t half = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[half] : (sorted[half] + sorted[half - 1]) * 0.5;
}

// rho_s and rho_tau1 as functions that leave their argument alone and allocate the result.
template <class T>
vec<T> copying_rho_s(const vec<T>& x) {
    vec<T> out(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        out[i] = rho_opt(T(x[i] / 0.405));
    }
    return out;
}

template <class T>
vec<T> copying_rho_tau1(const vec<T>& x) {
    vec<T> in = x;
    return rho_tau1<T>(std::move(in));
}

template <class T, class Rho>
T plain_m_scale(const vec<T>& r, T b, Rho rho) {
    using std::sqrt;
    const Eigen::Index n = r.size();
    vec<T> a(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        a[i] = abs_value(r[i]);
    }
    T s = sorted_median(a) / 0.6745;
    T s_new = s;
    vec<T> u(n);
    for (int k = 1;; ++k) {
        const T s2 = s * s;
        for (Eigen::Index i = 0; i < n; ++i) {
            u[i] = r[i] / s;
        }
        const vec<T> w = rho(u);
        const T m = ordered_sum(w) / static_cast<double>(n);
        s_new = sqrt((m * s2) / b);
        const double change = std::abs(real_part(s_new) - real_part(s)) / real_part(s);
        if (!(change > 1e-6) || k == 100) {
            break;
        }
        s = s_new;
    }
    return s_new;
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

bool same_bits(const jet& a, const jet& b) {
    bool same = same_bits(a.a, b.a);
    for (int k = 0; k < 4; ++k) {
        same = same && same_bits(a.v[k], b.v[k]);
    }
    return same;
}

// Residuals of ARMA(1, 1) series of odd and even length, with a few gross errors, at a
// parameter point away from the truth; in jets with the three parameters seeded.
template <class T>
std::vector<vec<T>> residual_sets() {
    std::vector<vec<T>> sets;
    for (int n : {199, 200, 1001}) {
        Eigen::VectorXd y = testing::arma_series(n, {0.6}, {0.3}, 1.0, 17 + n);
        y[n / 3] += 9.0;
        y[n / 2] -= 7.0;
        const arma_model model(y, 1, 1);
        T phi(0.5), theta(0.2), mu(0.9);
        if constexpr (!std::is_same_v<T, double>) {
            phi.v[0] = theta.v[1] = mu.v[2] = 1.0;
        }
        sets.push_back(arma_residuals<T>(model, vec<T>::Constant(1, phi),
                                         vec<T>::Constant(1, theta), mu));
    }
    return sets;
}

template <class T>
void check_unchanged() {
    for (const vec<T>& e : residual_sets<T>()) {
        SCOPED_TRACE("n = " + std::to_string(e.size()));
        EXPECT_TRUE(same_bits(median(e), sorted_median(e)));
        const vec<T> tail = e.tail(e.size() - 1);  // the other parity
        EXPECT_TRUE(same_bits(median(tail), sorted_median(tail)));
        EXPECT_TRUE(same_bits(m_scale(e, T(1.625), rho_function<T>(&rho_s<T>)),
                              plain_m_scale(e, T(1.625), &copying_rho_s<T>)));
        EXPECT_TRUE(same_bits(m_scale(e, T(0.5), rho_function<T>(&rho_tau1<T>)),
                              plain_m_scale(e, T(0.5), &copying_rho_tau1<T>)));
    }
}

TEST(KernelsUnchanged, MedianAndMScaleInDoubles) {
    check_unchanged<double>();
}

TEST(KernelsUnchanged, MedianAndMScaleInJets) {
    check_unchanged<jet>();
}

}  // namespace
}  // namespace vornake
