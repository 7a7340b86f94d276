// Small integer powers x^K (K = 3 ... 8) that are the very doubles std::pow(x, K) returns, at a
// fraction of its cost.
//
// The rho and psi polynomials of the robust objectives are written with powers, and a jet's
// pow(f, g) is Ceres' Jet(pow(f.a, g), (g * pow(f.a, g - 1)) f.v): two calls of the general
// pow per power of a jet, which took most of the time of an M-scale iteration. Products
// x * x * ... would round differently from pow (every product rounds, pow rounds once), and
// the estimates would move. Here instead:
//
// 1. x^K is computed in double-double arithmetic, hi + lo, from exact products (Dekker's
//    two_product, or a fused multiply-add where the processor has one: both give the exact
//    error of a product, so the same bits). The relative error of hi + lo is below 2^-100, so
//    hi is the correctly rounded x^K whenever |lo| stays clear of half an ulp of hi.
// 2. glibc's pow (the pow of Arm's optimized routines, which musl shares) is within
//    0.509 ulp + |K log x| 1.3 2^-68 2^53 ulp of the exact power (0.511 ulp and 1.5 2^-68
//    on a processor without fused multiply-add); for |x| in [2^-8, 2^8] and K <= 8 that is
//    below 0.513 ulp. So where the exact x^K lies more than 0.013 ulp away from the midpoint
//    between two doubles, pow returns the nearest double, hi. The fast path takes hi when
//    |lo| < (1/2 - 1/64) ulp, a margin of 0.0156 ulp (on 10^8 random powers pow's largest
//    error was 0.5085 ulp, and every power where pow missed the nearest double lay within
//    0.0085 ulp of a midpoint).
// 3. Everything else, about one power in thirty-two (the near-midpoint ones, and x outside
//    [2^-8, 2^8]: zeros, signed zeros, NaN and infinities among them), goes to std::pow itself.
//
// So integer_power<K>(x) == std::pow(x, double(K)) bit for bit, and the jet form repeats
// Ceres' arithmetic on top of it.
//
// A fused multiply-add makes an exact product two instructions instead of seventeen. The
// default build targets processors without one, so with_fused_powers runs a piece of code
// compiled twice, for the processor with fused multiply-add where it has one (chosen once, at
// run time) and for the baseline elsewhere: the same numbers either way, since only the exact
// products use the instruction (the build contracts no other multiply and add,
// -ffp-contract=off, and no other code asks for it).
#pragma once

#include <cmath>

#include <ceres/jet.h>

#if defined(__GNUC__)
#define VORNAKE_POWER_INLINE inline __attribute__((always_inline))
#else
#define VORNAKE_POWER_INLINE inline
#endif

// Whether with_fused_powers chooses at run time: on x86 with GCC or Clang, unless the build
// targets fused multiply-add anyway.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__FMA__)
#define VORNAKE_POWER_DISPATCH 1
#else
#define VORNAKE_POWER_DISPATCH 0
#endif

namespace vornake {

namespace power_detail {

#if defined(__FMA__) || defined(__ARM_FEATURE_FMA)
inline constexpr bool fused_by_default = true;
#else
inline constexpr bool fused_by_default = false;
#endif

struct double_double {
    double hi;
    double lo;
};

// a * b = hi + lo exactly (no overflow or underflow in the range used here). Fused: by a fused
// multiply-add, to be inlined only into code compiled for it (else it is a library call).
template <bool Fused>
VORNAKE_POWER_INLINE double_double two_product(double a, double b) {
    const double p = a * b;
    if constexpr (Fused) {
        return {p, __builtin_fma(a, b, -p)};
    } else {
        constexpr double split = 134217729.0;  // 2^27 + 1
        double t = split * a;
        const double a_hi = t - (t - a);
        const double a_lo = a - a_hi;
        t = split * b;
        const double b_hi = t - (t - b);
        const double b_lo = b - b_hi;
        return {p, ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo};
    }
}

// a + b = hi + lo exactly for |a| >= |b|, hi = a + b rounded.
VORNAKE_POWER_INLINE double_double fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

template <bool Fused>
VORNAKE_POWER_INLINE double_double times(const double_double& a, double b) {
    const double_double p = two_product<Fused>(a.hi, b);
    return fast_two_sum(p.hi, p.lo + a.lo * b);
}

template <bool Fused>
VORNAKE_POWER_INLINE double_double times(const double_double& a, const double_double& b) {
    const double_double p = two_product<Fused>(a.hi, b.hi);
    return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// x^K in double-double for x in the fast range, K = 2 ... 8, by a chain that the powers of one
// x share once inlined: x^3 = x^2 x, x^4 = x^2 x^2, x^5 = x^4 x, x^6 = x^3 x^3, x^7 = x^6 x,
// x^8 = x^4 x^4.
template <int K, bool Fused>
VORNAKE_POWER_INLINE double_double chain(double x) {
    static_assert(K >= 2 && K <= 8, "powers 2 ... 8 only");
    if constexpr (K == 2) {
        return two_product<Fused>(x, x);
    } else if constexpr (K == 3 || K == 5 || K == 7) {
        return times<Fused>(chain<K - 1, Fused>(x), x);
    } else {
        const double_double half = chain<K / 2, Fused>(x);
        return times<Fused>(half, half);
    }
}

// The margin from the midpoint between two doubles within which the fast path leaves the power
// to pow (see above).
inline constexpr double margin = 1.0 / 64.0;

// The general pow, out of the way of the fast path.
[[gnu::noinline, gnu::cold]] inline double general_pow(double x, int k) {
    return std::pow(x, static_cast<double>(k));
}

VORNAKE_POWER_INLINE bool in_fast_range(double x) {
    const double ax = std::abs(x);
    return ax >= 0x1p-8 && ax <= 0x1p8;
}

// hi when it is certainly the double pow returns (see above), else std::pow(x, k). With
// stretch = (1/2) / (1/2 - margin), hi + stretch lo rounds back to hi exactly when |lo| is
// below (1/2 - margin) times the gap between hi and its neighbour on the side of lo: the ulp of
// hi, or half of it below a power of two (the ulp of the doubles there), so that case needs no
// test of its own. (The rounding of stretch lo moves that bound by a relative 2^-53.)
VORNAKE_POWER_INLINE double settle(const double_double& power, double x, int k) {
    constexpr double stretch = 0.5 / (0.5 - margin);
    if (power.hi + power.lo * stretch == power.hi) {
        return power.hi;
    }
    return general_pow(x, k);
}

}  // namespace power_detail

// pow(x, K) as the rho functions had it, with the exponent a constant: for K = 3 ... 8 the
// double the library's pow returns (see above). For K = 1 and 2 the compilers rewrite
// pow(x, 1.0) to x and pow(x, 2.0) to x * x (the correctly rounded square, which glibc's pow
// misses now and then), so these are x and x * x. Fused = true only inside code compiled for
// fused multiply-add (with_fused_powers).
template <int K, bool Fused = power_detail::fused_by_default>
VORNAKE_POWER_INLINE double integer_power(double x) {
    static_assert(K >= 1 && K <= 8, "powers 1 ... 8 only");
    using namespace power_detail;
    if constexpr (K == 1) {
        return x;
    } else if constexpr (K == 2) {
        return x * x;
    } else {
        if (!in_fast_range(x)) {
            return general_pow(x, K);
        }
        return settle(chain<K, Fused>(x), x, K);
    }
}

// Ceres' pow(f, double(K)) of a jet, Jet(pow(f.a, K), (K * pow(f.a, K - 1)) f.v), with the
// two powers from integer_power: the same bits in every part.
template <int K, bool Fused = power_detail::fused_by_default, int N>
VORNAKE_POWER_INLINE ceres::Jet<double, N> integer_power(const ceres::Jet<double, N>& f) {
    const double tmp = static_cast<double>(K) * integer_power<K - 1, Fused>(f.a);
    return ceres::Jet<double, N>(integer_power<K, Fused>(f.a), tmp * f.v);
}

namespace power_detail {

inline bool processor_fuses() {
#if VORNAKE_POWER_DISPATCH
    static const bool fuses = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return fuses;
#else
    return fused_by_default;
#endif
}

template <class Body, class... Args>
[[gnu::noinline]] decltype(auto) run_plain(Args&&... args) {
    return Body::template run<fused_by_default>(static_cast<Args&&>(args)...);
}

#if VORNAKE_POWER_DISPATCH
template <class Body, class... Args>
[[gnu::noinline, gnu::target("fma")]] decltype(auto) run_fused(Args&&... args) {
    return Body::template run<true>(static_cast<Args&&>(args)...);
}
#endif

}  // namespace power_detail

// Body::run<Fused>(args...), a static member template that takes its powers from
// integer_power<K, Fused>: compiled for fused multiply-add and run so on a processor that has
// it, else for the baseline. Body::run should be inlined into the two (VORNAKE_POWER_INLINE)
// and be worth a call.
template <class Body, class... Args>
inline decltype(auto) with_fused_powers(Args&&... args) {
#if VORNAKE_POWER_DISPATCH
    if (power_detail::processor_fuses()) {
        return power_detail::run_fused<Body>(static_cast<Args&&>(args)...);
    }
#endif
    return power_detail::run_plain<Body>(static_cast<Args&&>(args)...);
}

}  // namespace vornake
