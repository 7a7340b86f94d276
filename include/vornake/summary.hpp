// Text forms of an estimation result and of a fit, as printed by the Python __repr__.
//
// An estimation_result is three lines: "estimation method", "convergence" and "final cost",
// labels left-aligned in 20 columns and values in 18. A fit prints as a summary with an
// optional "Initial values" block, the result lines and the "Estimated parameters" block,
// each parameter formatted by format_number.
#pragma once

#include <ostream>
#include <string>

#include "vornake/records.hpp"

namespace vornake {

// x in fixed notation with 4 digits after the point, right-aligned in 8 columns (a minimum:
// wider numbers are written whole). Uses its own stream, so no caller state leaks in.
std::string format_number(double x);

// Writes the three result lines. Leaves the stream in left alignment and fixed notation.
std::ostream& operator<<(std::ostream& os, const estimation_result& result);

// Writes the summary of a fit. The solver report and initial_result are not printed.
std::ostream& operator<<(std::ostream& os, const arma_fit& fit);

}  // namespace vornake
