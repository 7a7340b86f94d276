// ARIMA fits of many series on the pool of threads of vornake/batch.hpp (vornake/arima.hpp).
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vornake/arima.hpp"
#include "vornake/batch.hpp"
#include "vornake/cancel.hpp"

namespace vornake {

// Fits an ARIMA model to each series on worker threads and returns the outcomes in input order.
// The method name is checked before any thread starts. Each task then moves its series into a
// model, so the data is consumed. A failure stays in that series' item, while a cancellation ends
// the whole batch.
std::vector<arima_batch_item> fit_arima_series(std::vector<arima_series> series,
                                               const arima_structure& structure,
                                               const arima_params& fixed,
                                               const std::string& method, bool statistics,
                                               const batch_options& options) {
    // What would stop every series is said once, before any fit.
    if (method != "ols" && method != "mle" && method != "s" && method != "mm" &&
        method != "ftau" && method != "bip_mm") {
        throw std::invalid_argument("method must be one of ols, mle, s, mm, ftau, bip_mm, got '" +
                                    method + "'.");
    }
    check_structure(structure);
    // Sized up front: each task writes only its own slot, so no lock is needed.
    std::vector<arima_batch_item> items(series.size());
    parallel_for(
        series.size(),
        [&](std::size_t i) {
            arima_batch_item& item = items[i];
            try {
                arima_structure own = structure;
                own.regressors = static_cast<std::int32_t>(series[i].xreg.cols());
                // Must come before y is moved below: 120 observations without regressors give a
                // 120 x 0 matrix.
                Eigen::MatrixXd xreg = series[i].xreg.cols() > 0
                                           ? std::move(series[i].xreg)
                                           : Eigen::MatrixXd(series[i].y.size(), 0);
                const arima_model model(std::move(series[i].y), own, fixed, std::move(xreg));
                item.fit.emplace(fit_arima(model, method));
                if (statistics) {
                    item.statistics.emplace(inference::arima_statistics(*item.fit));
                }
            } catch (const cancelled&) {
                // Without this, the handler below would record the cancellation as this series'
                // error.
                throw;
            } catch (...) {
                // Statistics can throw after the fit is stored; an item with an error keeps
                // neither.
                item.fit.reset();
                item.statistics.reset();
                item.error = std::current_exception();
            }
        },
        options);
    return items;
}

}  // namespace vornake
