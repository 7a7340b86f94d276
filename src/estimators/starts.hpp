// Starting values and restarts of the robust estimators.
//
// The classical Hannan-Rissanen start is two least-squares regressions around the sample mean.
// A few gross errors move the mean and both regressions arbitrarily far, and from such a start
// the robust objectives lead the solver into the "unit-root trap": as sum phi_k tends to 1 the
// location drops out of the residuals, e_t ~ y_t - y_{t-1}, so a wrong mu costs nothing and the
// objective has a deep local minimum there. The robust estimators therefore start from
//
//   robust_hannan_rissanen: the median as location, and the Hannan-Rissanen regressions run
//   on the series cleaned by a robust autoregressive filter, with bisquare-weighted regressions
//   in both stages (see below),
//
// compared with the classical start by the estimator's own objective, and they look twice at a
// solution at the edge of stationarity (the estimation frame's guarded solve).
#pragma once

#include "estimators/frame.hpp"
#include "kernels/roots.hpp"
#include "vornake/records.hpp"

namespace vornake::estimators {

// The robust Hannan-Rissanen start of the model of a frame, in the units of the model. On the
// standardised series x_t = (y_t - median) / scale of the frame:
//
//   1. a long autoregression of order m1 = max(2p + 1, 2q + 1) on x clipped to [-3, 3], fitted
//      by iteratively reweighted least squares with the bisquare weights
//      w = (1 - (r / (4.685 s))^2)^2 of its residuals r (s = 1.4826 median |r|, 20 steps);
//   2. the cleaned series x*: x*_t = x_t while the autoregression from the cleaned past predicts
//      x_t within 3 s, and the prediction otherwise (so a gross error is rejected, and does not
//      spoil the predictions after it); the first m1 values are the clipped ones;
//   3. the two Hannan-Rissanen regressions on x*, each again by bisquare-weighted least
//      squares.
//
// mu is the median. The result's method is hannan_rissanen with the report "robust start";
// coefficients that are not finite (a degenerate series) are left for finite_start to replace.
// With gaps (NaN) the median is that of the observed values, the regressions use the rows
// whose values were observed, and the cleaned series fills each gap with its prediction.
arma_fit robust_hannan_rissanen(const standard_units& frame);

// The start of a robust stage: the robust start, or the classical Hannan-Rissanen start when
// its objective (in the units of the model) is lower and its mu lies within one robust scale of
// the series of the median. Both are compared as the solver would start from them (made
// finite and moved into the stationary and invertible region). The chosen start's report says
// which it is: "robust start" or "classical start (lower objective than the robust start)".
arma_fit robust_or_classical_start(const standard_units& frame,
                                   const objective_function& objective);

// An AR part is at the edge of stationarity when largest_ar_root (kernels/roots.hpp) exceeds
// this.
inline constexpr double edge_of_stationarity = 0.99;

}  // namespace vornake::estimators
