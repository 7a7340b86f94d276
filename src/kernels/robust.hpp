// Robust location and scale: the median and the M-scale, for doubles and jets.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kernels/scalar.hpp"
#include "kernels/scratch.hpp"
#include "vornake/batch.hpp"
#include "vornake/cancel.hpp"

namespace vornake {

// The length of the blocks in which an M-scale iteration evaluates rho (see m_scale), and the
// length of series from which it shares the evaluation with a helper thread when a core is
// idle (for shorter ones the thread costs more than it saves).
inline constexpr Eigen::Index m_scale_block = 1024;
inline constexpr Eigen::Index m_scale_split_length = 8192;
// From this length on an M-scale shares its iterations with a helper lent to its thread. Below
// two blocks an iteration over jets takes under 10 microseconds (the rho polynomials take their
// powers from integer_power), and the hand-overs cost more than the half they take off: with
// the helper lent from 512 values on, S and BIP-MM fits of 1,000 values took 25% longer on two
// cores than on one.
inline constexpr Eigen::Index m_scale_lent_length = 2048;

// The median of v: the middle element of a sorted copy for an odd length, the mean of the two
// middle elements, (v[N/2] + v[N/2 - 1]) * 0.5, for an even one. Jets are ordered by their real
// parts and averaged in real and derivative parts alike. NaN is ordered after every number, as
// the largest possible value (the rho functions likewise take it for a gross outlier), so the
// median is NaN only when at least half the values are; a plain < would not be a strict weak
// order with NaN present, which std::sort requires, and the result would depend on where the
// NaN stood. Throws std::invalid_argument for an empty vector. median_in_place reorders v;
// median works on a copy.
template <class T>
T median_in_place(vec<T>& v) {
    const Eigen::Index n = v.size();
    if (n == 0) {
        throw std::invalid_argument("The median of an empty vector is undefined.");
    }
    // The order statistics are selected, not sorted for: the values are those of a full sort
    // (among elements whose real parts tie, any may come first either way).
    const auto before = [](const T& a, const T& b) {
        const double x = real_part(a);
        const double y = real_part(b);
        return x < y || (!std::isnan(x) && std::isnan(y));
    };
    T* const first = v.data();
    T* const half = first + n / 2;
    std::nth_element(first, half, first + n, before);
    if (n % 2 == 1) {
        return *half;
    }
    // The element before the middle in sorted order is the largest of the lower half.
    const T lower = *std::max_element(first, half, before);
    return (*half + lower) * 0.5;
}

template <class T>
T median(const vec<T>& v) {
    vec<T> values = take<T>(v.size());
    std::copy(v.data(), v.data() + v.size(), values.data());
    const T middle = median_in_place(values);
    give(std::move(values));
    return middle;
}

// x / s for one s and many x, the same bits as the operator: a jet's quotient is Ceres'
// Jet(x.a * (1 / s.a), (x.v - (x.a * (1 / s.a)) s.v) (1 / s.a)), whose reciprocal is computed
// here once rather than at every x.
template <class T>
struct fixed_divisor {
    explicit fixed_divisor(const T& s) : divisor(s) {}
    T operator()(const T& x) const { return x / divisor; }
    T divisor;
};

template <int N>
struct fixed_divisor<ceres::Jet<double, N>> {
    explicit fixed_divisor(const ceres::Jet<double, N>& s) : inverse(1.0 / s.a), v(s.v) {}
    ceres::Jet<double, N> operator()(const ceres::Jet<double, N>& x) const {
        const double quotient = x.a * inverse;
        return ceres::Jet<double, N>(quotient, (x.v - quotient * v) * inverse);
    }
    double inverse;
    Eigen::Matrix<double, N, 1> v;
};

// median(|r|), |r| = abs_value(r) element-wise, the start of the M-scale (r not empty).
template <class T>
T median_of_abs(const vec<T>& r) {
    const Eigen::Index n = r.size();
    vec<T> a = take<T>(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        a[i] = abs_value(r[i]);
    }
    const T middle = median_in_place(a);
    give(std::move(a));
    return middle;
}

// The same for jets, selected through stand-ins: std::nth_element and std::max_element act on
// their elements by comparisons and moves alone, and the comparisons of median_in_place look
// at real parts only, so on the pairs (real part of |r_i|, i) the same calls make the same
// comparisons, end in the same order and pick the same positions as on the jets themselves:
// the same jets, hence the same median to the bit, without moving jets of 48 bytes about.
template <int N>
ceres::Jet<double, N> median_of_abs(const vec<ceres::Jet<double, N>>& r) {
    const Eigen::Index n = r.size();
    std::vector<ranked> order = take_ranked(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) {
        order[static_cast<std::size_t>(i)] = {real_part(abs_value(r[i])), i};
    }
    const auto before = [](const ranked& a, const ranked& b) {
        const double x = a.key;
        const double y = b.key;
        return x < y || (!std::isnan(x) && std::isnan(y));
    };
    ranked* const first = order.data();
    ranked* const half = first + n / 2;
    std::nth_element(first, half, first + n, before);
    const ceres::Jet<double, N> middle = abs_value(r[half->index]);
    if (n % 2 == 1) {
        give_ranked(std::move(order));
        return middle;
    }
    const ceres::Jet<double, N> lower = abs_value(r[std::max_element(first, half, before)->index]);
    give_ranked(std::move(order));
    return (middle + lower) * 0.5;
}

// The M-scale of the residuals r: the s > 0 solving mean(rho(r / s)) = b, found by the
// fixed-point iteration
//
//     s_0 = median(|r|) / 0.6745,   s_{k} = sqrt(mean(rho(r / s_{k-1})) * s_{k-1}^2 / b),
//
// stopped once |s_k - s_{k-1}| / s_{k-1} <= 1e-6 (a NaN relative change stops it too) or after
// 100 iterations; the result is the last s_k. With jets the whole iteration runs in dual
// arithmetic, so the derivative is that of the iterate actually returned.
//
// If more than half of |r| is zero the start is 0, the iterate is sqrt(m * 0 / b) = 0 and the
// relative change 0/0 stops the loop: the result is 0 (with a non-finite derivative part for
// jets). Throws std::invalid_argument for an empty vector.
template <class T>
T m_scale(const vec<T>& r, T b, const rho_function<T>& rho) {
    using std::sqrt;
    const Eigen::Index n = r.size();
    if (n == 0) {
        throw std::invalid_argument("The M-scale of an empty vector is undefined.");
    }
    T s = median_of_abs(r) / 0.6745;
    T s_new = s;
    // Each iteration runs through the residuals a block at a time: r / s into the block, rho
    // over it, its values added to the running sum. The additions are those of a sum over all n
    // values in index order, while the block stays in the cache. For a long series, when a core
    // is idle, a helper thread evaluates rho over the second half into a buffer while this
    // thread does the first half, whose sum then goes on through the helper's values in order:
    // the same operations on every value and the same additions in the same order, so the same
    // bits either way.
    const Eigen::Index block = std::min<Eigen::Index>(n, m_scale_block);
    const auto rho_blocks = [&r, &rho, block](const T& scale, Eigen::Index begin,
                                              Eigen::Index end, vec<T>& full, vec<T>& partial,
                                              const auto& consume) {
        const fixed_divisor<T> divide(scale);
        for (Eigen::Index start = begin; start < end; start += block) {
            vec<T>& part = end - start >= block ? full : partial;
            const Eigen::Index length = part.size();
            for (Eigen::Index i = 0; i < length; ++i) {
                part[i] = divide(r[start + i]);
            }
            // The block is handed over and comes back holding rho of it: with the in-place rho
            // functions no copy and no allocation.
            part = rho(std::move(part));
            if (part.size() != length) {
                throw std::logic_error("a rho function returned a vector of another length");
            }
            consume(part, start);
        }
    };
    // One helper thread for all the iterations: the one lent to this thread (kept by the
    // solver for the solve), or, on a long series when a core is idle, one of its own.
    beside_worker* helper = n >= m_scale_lent_length ? lent_helper() : nullptr;
    std::optional<beside_worker> own_helper;
    if (helper == nullptr && n >= m_scale_split_length) {
        own_helper.emplace();
        if (own_helper->active()) {
            helper = &*own_helper;
        }
    }
    const bool shared = helper != nullptr;
    // The helper's half starts at a block boundary when there are two blocks or more.
    const Eigen::Index half = !shared ? n : n >= 2 * block ? (n / 2 / block) * block : n / 2;
    vec<T> u(block);
    vec<T> tail(half % block);
    vec<T> side_values;
    vec<T> side_u;
    vec<T> side_tail;
    if (shared) {
        side_values = take<T>(n - half);
        side_u.resize(block);
        side_tail.resize((n - half) % block);
    }
    for (int k = 1;; ++k) {
        check_cancellation();
        const T s2 = s * s;
        T sum(0.0);
        const auto add = [&sum](const vec<T>& part, Eigen::Index) {
            for (Eigen::Index i = 0; i < part.size(); ++i) {
                sum += part[i];
            }
        };
        const bool beside =
            shared && helper->run([&] { rho_blocks(s, 0, half, u, tail, add); },
                                [&] {
                                    rho_blocks(s, half, n, side_u, side_tail,
                                               [&side_values, half](const vec<T>& part,
                                                                    Eigen::Index start) {
                                                   side_values.segment(start - half,
                                                                       part.size()) = part;
                                               });
                                });
        if (beside) {
            add(side_values, half);
        } else {
            rho_blocks(s, 0, n, u, tail, add);
        }
        const T m = sum / static_cast<double>(n);
        s_new = sqrt((m * s2) / b);
        const double change = std::abs(real_part(s_new) - real_part(s)) / real_part(s);
        if (!(change > 1e-6) || k == 100) {
            break;
        }
        s = s_new;
    }
    if (shared) {
        give(std::move(side_values));
    }
    return s_new;
}

}  // namespace vornake
