// The statistics of an ARMA fit, for the statistics of the models built on it.
#pragma once

#include "vornake/inference.hpp"
#include "vornake/records.hpp"

namespace vornake::inference {

// statistics(fit), with or without the observed information: an ARIMA fit's statistics read
// those of its expanded ARMA fit, whose observed information (over the expanded coefficients)
// they do not use and need not pay for. Without it `observed` is NaN and
// observed_irregularity says that it was not computed.
fit_statistics statistics(const arma_fit& fit, bool observed_information);

}  // namespace vornake::inference
