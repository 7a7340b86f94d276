// Estimation from a series with gaps (NaN in y marks a value that was not observed).
#pragma once

#include <Eigen/Core>

#include "vornake/records.hpp"

namespace vornake::estimators {

// The Hannan-Rissanen fit of a model whose series has gaps. mu is the mean of the observed
// values; each regression uses the rows whose values are all observed: the long
// autoregression the times t with x_t, ..., x_{t-m1} observed, the second regression the times
// t >= m1 + m2 with x_t, ..., x_{t-p} observed and the first-stage innovations at lags 1..q
// available. When the gaps leave fewer rows than a regression has columns (gaps at every few
// values), the regressions run instead on the series with its gaps filled by linear
// interpolation (the nearest observed value before the first and after the last observation).
arma_fit hannan_rissanen_with_gaps(const arma_model& model);

// The series with each gap filled by linear interpolation between the observed values around
// it, and by the nearest observed value at either end.
Eigen::VectorXd interpolate_gaps(const Eigen::VectorXd& y);

}  // namespace vornake::estimators
