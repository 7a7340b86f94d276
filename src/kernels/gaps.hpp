// Series with gaps: a NaN in y marks a value that was not observed.
//
// Every objective of the library is a sum, a mean or a scale over the values of the series. With
// gaps they run over the observed values only: a gap contributes nothing and is not counted.
// The kernels take the complete-series path unchanged when the model has no gaps (its member
// `missing` is 0), and branch once, outside their loops, when it has some.
#pragma once

#include <cmath>

#include "kernels/scalar.hpp"
#include "vornake/records.hpp"

namespace vornake {

// Whether y_t was observed.
inline bool observed_at(const Eigen::VectorXd& y, Eigen::Index t) {
    return !std::isnan(y[t]);
}

// The entries of v at the positions where y is observed, in order (v and y of equal length).
template <class T>
vec<T> observed_entries(const Eigen::VectorXd& y, const vec<T>& v) {
    Eigen::Index count = 0;
    for (Eigen::Index t = 0; t < y.size(); ++t) {
        count += observed_at(y, t) ? 1 : 0;
    }
    vec<T> out(count);
    Eigen::Index k = 0;
    for (Eigen::Index t = 0; t < y.size(); ++t) {
        if (observed_at(y, t)) {
            out[k++] = v[t];
        }
    }
    return out;
}

// The number of observed values of the model's series.
inline std::int32_t observed_count(const arma_model& model) {
    return model.n - model.missing;
}

// The residuals an objective judges: all n of them for a complete series (the start-up values
// included), those at the observed positions for a series with gaps.
template <class T>
vec<T> observed_residuals(const arma_model& model, vec<T> e) {
    if (model.missing == 0) {
        return e;
    }
    return observed_entries(model.y, e);
}

}  // namespace vornake
