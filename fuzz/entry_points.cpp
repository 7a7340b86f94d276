// libFuzzer target for the library's entry points: the arma_model constructor, every estimator
// of tests/cpp/all_estimators.hpp, and simulate, with arguments decoded from the fuzzer's bytes.
//
// Every call must return a well-formed result (finite estimates of the right sizes) or throw
// std::invalid_argument or std::bad_alloc (ValueError and MemoryError in Python); anything
// else, a crash, a sanitizer report or a hang, is a finding. Any byte string is an input: reads past the end give zeros. Layout:
//
//   byte 0        entry point: the outlier search when bits 7 and 6 are set, simulate when bit
//                 7 alone is set, an ARIMA fit when bit 7 is clear and bit 6 set, otherwise
//                 estimator (b mod E) of the E in the table (so inputs keep their meaning when
//                 the table grows at its end)
//   estimator     byte 1, 2: p = b mod 8, q = b mod 8
//                 byte 3: edits of the model after construction: (b >> 1) mod 4 edits, each
//                   two bytes or more (member, value), made only when bit 0 is set
//                 rest: the series, values by decode_value until the bytes run out (at most
//                   max_series values)
//   simulate      byte 1, 2: sizes of phi and theta (b mod 8), then their coefficients
//                 (decode_coefficient), mu (decode_value), n and burn_in (decode_size), the
//                 kind of e (empty, n values, n - 1, n + 1), seed (decode_seed), then the
//                 values of e (decode_value)
//   ARIMA fit     byte 1: estimator (b mod 6: ols, mle, s, mm, ftau, bip_mm), bit 3 the design
//                 of bip_mm (differenced), bit 4 statistics, bit 5 a forecast, bit 6 the batch
//                 of two series (fit_arima_series) instead of one fit
//                 byte 2: p = b mod 4, d = (b >> 2) mod 3, q = (b >> 4) mod 4, trend = b >> 6
//                   (mod 3: none, constant, linear)
//                 byte 3: seasonal P = b mod 3, D = (b >> 2) mod 2, Q = (b >> 3) mod 3,
//                   period (b >> 5) (0 ... 7; below 2 means no seasonal part)
//                 byte 4: regressors k = b mod 3, fixed coefficients when bit 2 is set (then
//                   one byte per coefficient: bit 0 fixed, the value by decode_coefficient)
//                 byte 5: n = b mod max_arima_series; the series (decode_value, gaps as NaN
//                   from the special values), then the n x k regressors, then the regressors
//                   of the forecast (3 steps)
//   outlier search  the calls of vornake.fit(outliers="auto") at given parameters:
//                 byte 1: p = b mod 4, q = (b >> 2) mod 4, the types tested (b >> 4: bit 0 AO,
//                   1 IO, 2 LS, 3 TC; none set means every type)
//                 byte 2: d = b mod 3, D = (b >> 2) mod 2, period (b >> 3) mod 8 (below 2: no
//                   seasonal difference), bit 6 the analysis with the robust filter and its
//                   forecast (analyse_series, forecast_series), bit 7 the single statistics
//                 then phi and theta (decode_coefficient), mu, the scale (decode_value), the
//                 critical value (decode_critical), n = byte mod max_arima_series and the
//                 series (decode_value, gaps as NaN)
//
// fuzz/make_seeds.py writes the seed corpus in this layout.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "all_estimators.hpp"
#include "vornake/arima.hpp"
#include "vornake/outliers.hpp"
#include "vornake/records.hpp"
#include "vornake/simulate.hpp"
#include "vornake/summary.hpp"

namespace {

using vornake::arma_fit;
using vornake::arma_model;

constexpr Eigen::Index max_series = 300;
constexpr std::int32_t max_simulated = 20000;
constexpr Eigen::Index max_arima_series = 120;

// Reads the input front to back; past the end every read gives zero bytes.
class byte_reader {
  public:
    byte_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }

    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }

    // The next sizeof(T) bytes as a T, bit for bit.
    template <class T>
    T raw() {
        std::array<unsigned char, sizeof(T)> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = u8();
        }
        T value;
        std::memcpy(&value, bytes.data(), sizeof(T));
        return value;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A value of a series: a kind byte, then its payload. Small integers give ties, special values
// and raw bit patterns give NaN, infinities, subnormals and extremes, powers of two give huge
// and tiny magnitudes.
double decode_value(byte_reader& in) {
    static constexpr double special[] = {0.0,
                                         -0.0,
                                         1.0,
                                         -1.0,
                                         std::numeric_limits<double>::max(),
                                         -std::numeric_limits<double>::max(),
                                         std::numeric_limits<double>::min(),
                                         std::numeric_limits<double>::denorm_min(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN(),
                                         1e300,
                                         -1e-300,
                                         0.5};
    const std::uint8_t kind = in.u8();
    switch (kind % 6) {
        case 0:
        case 1:
            return static_cast<double>(in.raw<std::int8_t>());
        case 2:
            return static_cast<double>(in.raw<std::int16_t>()) / 1000.0;
        case 3:
            return in.raw<double>();
        case 4:
            return special[in.u8() % (sizeof(special) / sizeof(special[0]))];
        default: {
            const double mantissa = static_cast<double>(in.raw<std::int8_t>());
            const int exponent = 8 * (static_cast<int>(in.u8() % 241) - 120);  // -960 ... 960
            return std::ldexp(mantissa, exponent);
        }
    }
}

// A coefficient: mostly in (-1.28, 1.28) in steps of 0.01, sometimes any value.
double decode_coefficient(byte_reader& in) {
    const std::uint8_t kind = in.u8();
    if (kind % 4 != 0) {
        return static_cast<double>(in.raw<std::int8_t>()) / 100.0;
    }
    return decode_value(in);
}

// A size for simulate: small ones of either sign most of the time, sometimes the extremes of a
// 32-bit integer (refused: they cannot fit into memory).
std::int32_t decode_size(byte_reader& in) {
    const std::uint8_t kind = in.u8();
    switch (kind % 8) {
        case 0:
            return std::numeric_limits<std::int32_t>::max() - in.u8();
        case 1:
            return std::numeric_limits<std::int32_t>::min() + in.u8();
        case 2:
            return static_cast<std::int32_t>(in.raw<std::uint16_t>() % (max_simulated + 1));
        default:
            return static_cast<std::int32_t>(in.raw<std::int8_t>()) + 8;
    }
}

std::int32_t decode_seed(byte_reader& in) {
    const std::uint8_t kind = in.u8();
    switch (kind % 4) {
        case 0:
            return std::numeric_limits<std::int32_t>::max();
        case 1:
            return std::numeric_limits<std::int32_t>::min();
        case 2:
            return -1;
        default:
            return in.raw<std::int32_t>();
    }
}

// An integer member written by a user: a small value, or any 32-bit value.
std::int32_t decode_member(byte_reader& in) {
    const std::uint8_t kind = in.u8();
    return kind % 2 == 0 ? static_cast<std::int32_t>(in.raw<std::int8_t>())
                         : in.raw<std::int32_t>();
}

// Changes one member of the model, as Python code may do after construction.
void edit(arma_model& model, byte_reader& in) {
    switch (in.u8() % 8) {
        case 0:
            model.p = decode_member(in);
            break;
        case 1:
            model.q = decode_member(in);
            break;
        case 2:
            model.n = decode_member(in);
            break;
        case 3:
            model.r = decode_member(in);
            break;
        case 4:
            model.num_params = decode_member(in);
            break;
        case 5:
            model.sigma = decode_value(in);
            break;
        case 6:
            model.mu = decode_value(in);
            break;
        default: {
            // A shorter series (the members then disagree with it).
            const Eigen::Index keep = model.y.size() == 0 ? 0 : in.u8() % (model.y.size() + 1);
            model.y.conservativeResize(keep);
            break;
        }
    }
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "malformed result: %s\n", what);
    std::abort();
}

void check_fit(const arma_fit& fit, const arma_model& model,
               const vornake::testing::named_estimator& estimator) {
    // The fit's own copy of the model, made by share_model, equal to it member for member.
    const arma_model& own = fit.model.get();
    const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    bool equal = &own != &model && own.is_shared() && own.y.size() == model.y.size() &&
                 own.p == model.p && own.q == model.q && own.n == model.n && own.r == model.r &&
                 own.num_params == model.num_params && own.missing == model.missing &&
                 same(own.sigma, model.sigma) && same(own.mu, model.mu);
    for (Eigen::Index t = 0; equal && t < model.y.size(); ++t) {
        equal = same(own.y[t], model.y[t]);
    }
    if (!equal) {
        fail("the fit does not hold its own copy of the model");
    }
    if (fit.params.phi.size() != model.p || fit.params.theta.size() != model.q) {
        fail("the estimates do not have p and q coefficients");
    }
    bool known = false;
    for (const vornake::estimation_method method : estimator.methods) {
        known = known || fit.result.method == method;
    }
    if (!known) {
        fail("unexpected estimation method");
    }
    if (!fit.initial_params || !fit.initial_result) {
        fail("no starting values");
    }
    // The solver reports the finite point it started from or reached (the final cost may be
    // infinite or NaN).
    if (!fit.params.phi.allFinite() || !fit.params.theta.allFinite() ||
        !std::isfinite(fit.params.mu) || !fit.initial_params->phi.allFinite() ||
        !fit.initial_params->theta.allFinite() || !std::isfinite(fit.initial_params->mu)) {
        fail("non-finite estimates");
    }
    if (fit.initial_params->phi.size() != model.p || fit.initial_params->theta.size() != model.q) {
        fail("the starting values do not have p and q coefficients");
    }
    std::ostringstream text;
    text << fit << fit.result;
    if (text.str().empty()) {
        fail("empty summary");
    }
}

void fit_one(byte_reader& in, const vornake::testing::named_estimator& estimator) {
    const std::int32_t p = in.u8() % 8;
    const std::int32_t q = in.u8() % 8;
    const std::uint8_t edits = in.u8();
    Eigen::VectorXd y(max_series);
    Eigen::Index n = 0;
    while (n < max_series && !in.empty()) {
        y[n++] = decode_value(in);
    }
    y.conservativeResize(n);
    arma_model model(y, p, q);  // may throw for an empty series
    if (edits & 1) {
        for (int k = 0; k < (edits >> 1) % 4; ++k) {
            edit(model, in);
        }
    }
    const arma_fit fit = estimator.fit(model);
    check_fit(fit, model, estimator);
}

void simulate_one(byte_reader& in) {
    Eigen::VectorXd phi(in.u8() % 8);
    Eigen::VectorXd theta(in.u8() % 8);
    for (double& v : phi) {
        v = decode_coefficient(in);
    }
    for (double& v : theta) {
        v = decode_coefficient(in);
    }
    const double mu = decode_value(in);
    const std::int32_t n = decode_size(in);
    const std::int32_t burn_in = decode_size(in);
    const std::uint8_t e_kind = in.u8() % 4;
    const std::int32_t seed = decode_seed(in);
    Eigen::VectorXd e;
    if (e_kind != 0 && n >= 0 && n <= max_simulated) {
        const std::int64_t size = std::int64_t{n} + (e_kind == 2 ? -1 : e_kind == 3 ? 1 : 0);
        e.resize(size < 0 ? 0 : size);
        for (double& v : e) {
            v = decode_value(in);
        }
    }
    const Eigen::VectorXd x = vornake::simulate(phi, theta, mu, n, e, burn_in, seed);
    if (x.size() != n) {
        fail("simulate did not return n values");
    }
}


// The parameters of one block: each coefficient fixed (bit 0 of a byte) at a decoded value or
// left free (NaN), as a user's `fixed` says.
Eigen::VectorXd decode_fixed(byte_reader& in, Eigen::Index size) {
    Eigen::VectorXd values = Eigen::VectorXd::Constant(size, std::numeric_limits<double>::quiet_NaN());
    for (double& v : values) {
        if (in.u8() & 1) {
            v = decode_coefficient(in);
        }
    }
    return values;
}

void check_arima_fit(const vornake::arima_fit& fit, const vornake::arima_structure& structure) {
    if (fit.params.phi.size() != structure.p || fit.params.theta.size() != structure.q ||
        fit.params.seasonal_phi.size() != structure.seasonal_p ||
        fit.params.seasonal_theta.size() != structure.seasonal_q ||
        fit.params.trend.size() != structure.trend_count() ||
        fit.params.beta.size() != structure.regressors) {
        fail("the ARIMA estimates do not have the sizes of the orders");
    }
    if (fit.expanded.params.phi.size() != structure.expanded_p() ||
        fit.expanded.params.theta.size() != structure.expanded_q()) {
        fail("the expanded fit does not have the expanded orders");
    }
}

void arima_one(byte_reader& in) {
    static const char* const methods[] = {"ols", "mle", "s", "mm", "ftau", "bip_mm"};
    const std::uint8_t how = in.u8();
    const std::uint8_t orders = in.u8();
    const std::uint8_t seasonal = in.u8();
    const std::uint8_t extras = in.u8();
    vornake::arima_structure structure;
    structure.p = orders % 4;
    structure.d = (orders >> 2) % 3;
    structure.q = (orders >> 4) % 4;
    structure.trend = static_cast<vornake::arima_trend>((orders >> 6) % 3);
    structure.period = seasonal >> 5;
    if (structure.period >= 2) {
        structure.seasonal_p = seasonal % 3;
        structure.seasonal_d = (seasonal >> 2) % 2;
        structure.seasonal_q = (seasonal >> 3) % 3;
    } else {
        structure.period = 0;
    }
    structure.regressors = extras % 3;
    vornake::arima_params fixed;
    if (extras & 4) {
        fixed.phi = decode_fixed(in, structure.p);
        fixed.seasonal_phi = decode_fixed(in, structure.seasonal_p);
        fixed.theta = decode_fixed(in, structure.q);
        fixed.seasonal_theta = decode_fixed(in, structure.seasonal_q);
        fixed.trend = decode_fixed(in, structure.trend_count());
        fixed.beta = decode_fixed(in, structure.regressors);
    }
    const Eigen::Index n = in.u8() % max_arima_series;
    Eigen::VectorXd y(n);
    for (double& v : y) {
        v = decode_value(in);
    }
    Eigen::MatrixXd xreg(structure.regressors > 0 ? n : 0, structure.regressors);
    for (Eigen::Index i = 0; i < xreg.size(); ++i) {
        xreg.data()[i] = decode_value(in);
    }
    const std::string method = methods[how % 6];
    const auto design = (how & 8) ? vornake::robust_design::differenced
                                  : vornake::robust_design::levels;
    if (how & 64) {
        // Two series through the batch (the second one the first reversed), on one worker.
        std::vector<vornake::arima_series> series(2);
        series[0] = {y, xreg};
        series[1] = {y.reverse(), xreg.colwise().reverse()};
        vornake::batch_options options;
        options.workers = 1;
        const auto items = vornake::fit_arima_series(std::move(series), structure, fixed, method,
                                                     (how & 16) != 0, options);
        if (items.size() != 2) {
            fail("the batch did not return one item per series");
        }
        for (const auto& item : items) {
            if (item.fit.has_value() == static_cast<bool>(item.error)) {
                fail("a batch item holds neither a fit nor an error, or both");
            }
            if (item.fit) {
                check_arima_fit(*item.fit, structure);
            } else {
                // An item's error must be one a single fit may throw as well.
                try {
                    std::rethrow_exception(item.error);
                } catch (const std::invalid_argument&) {
                } catch (const std::bad_alloc&) {
                }
            }
        }
        return;
    }
    const vornake::arima_model model(y, structure, fixed, xreg);
    const vornake::arima_fit fit = vornake::fit_arima(model, method, design);
    check_arima_fit(fit, structure);
    if (how & 16) {
        (void)vornake::inference::arima_statistics(fit);
    }
    if (how & 32) {
        constexpr std::int32_t steps = 3;
        Eigen::MatrixXd future(structure.regressors > 0 ? steps : 0, structure.regressors);
        for (Eigen::Index i = 0; i < future.size(); ++i) {
            future.data()[i] = decode_value(in);
        }
        const vornake::inference::forecast_result forecast =
            vornake::inference::arima_forecast(fit, steps, future);
        (void)forecast;
    }
}

// A critical value of the outlier tests: mostly 2.5 ... 7.25 in quarters, sometimes any value
// (refused unless positive and finite).
double decode_critical(byte_reader& in) {
    const std::uint8_t kind = in.u8();
    if (kind % 4 != 0) {
        return 2.5 + static_cast<double>(in.u8() % 20) / 4.0;
    }
    return decode_value(in);
}

void outliers_one(byte_reader& in) {
    const std::uint8_t orders = in.u8();
    const std::uint8_t how = in.u8();
    vornake::arma_params params;
    params.phi.resize(orders % 4);
    params.theta.resize((orders >> 2) % 4);
    for (double& v : params.phi) {
        v = decode_coefficient(in);
    }
    for (double& v : params.theta) {
        v = decode_coefficient(in);
    }
    params.mu = decode_value(in);
    const double scale = decode_value(in);
    const double critical = decode_critical(in);
    vornake::inference::outlier_types types{};
    const std::uint8_t mask = orders >> 4;
    for (std::size_t k = 0; k < types.size(); ++k) {
        types[k] = mask == 0 || ((mask >> k) & 1) != 0;
    }
    vornake::arima_structure structure;
    structure.d = how % 3;
    structure.period = (how >> 3) % 8;
    structure.seasonal_d = structure.period >= 2 ? (how >> 2) % 2 : 0;
    if (structure.period < 2) {
        structure.period = 0;
    }
    const Eigen::VectorXd differencing = vornake::differencing_polynomial(structure);
    const Eigen::Index n = in.u8() % max_arima_series;
    Eigen::VectorXd y(n);
    for (double& v : y) {
        v = decode_value(in);
    }
    const auto outliers =
        vornake::inference::series_outliers(y, params, scale, critical, types, differencing);
    std::int32_t previous = -1;
    for (const auto& o : outliers) {
        if (o.position <= previous || o.position >= n || std::isnan(y[o.position])) {
            fail("an outlier out of order, beyond the series or at a gap");
        }
        if (!types[static_cast<std::size_t>(o.type)]) {
            fail("an outlier of a type not tested");
        }
        if (!std::isfinite(o.size) || !std::isfinite(o.tstat)) {
            fail("an outlier of non-finite size or statistic");
        }
        previous = o.position;
    }
    if (how & 128) {
        const auto single =
            vornake::inference::single_outlier_statistics(y, params, scale, differencing);
        if (single.size.rows() != n || single.size.cols() != 4 || single.tstat.rows() != n ||
            single.tstat.cols() != 4) {
            fail("the single statistics are not n x 4");
        }
    }
    if (how & 64) {
        const auto analysis =
            vornake::inference::analyse_series(y, params, scale, critical, true, differencing);
        if (analysis.cleaned.size() != n || analysis.resid.size() != n ||
            analysis.fittedvalues.size() != n || analysis.weight.size() != n) {
            fail("the analysis does not have a value per observation");
        }
        const auto forecast = vornake::inference::forecast_series(params, analysis, 3);
        if (forecast.mean.size() != 3 || forecast.variance.size() != 3) {
            fail("the forecast of the analysis does not have 3 steps");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& estimators = vornake::testing::all_estimators();
    byte_reader in(data, size);
    const std::uint8_t entry = in.u8();
    try {
        if ((entry & 0xc0) == 0xc0) {
            outliers_one(in);
        } else if (entry & 0x80) {
            simulate_one(in);
        } else if (entry & 0x40) {
            arima_one(in);
        } else {
            fit_one(in, estimators[entry % estimators.size()]);
        }
    } catch (const std::invalid_argument&) {
        // ValueError in Python: an input the library refuses with a message.
    } catch (const std::bad_alloc&) {
        // MemoryError in Python.
    }
    return 0;
}
