/*
 * Prints a fit as plain text: initial values if there are any, the result block, then the
 * estimated parameters. Coefficients become strings in format_number before they reach the output,
 * so their layout does not depend on the flags of the caller's stream.
 */
#include "vornake/summary.hpp"

#include <iomanip>
#include <sstream>

namespace vornake {

namespace {

// "label" padded to 8 columns, then each value through format_number and a space.
void write_coefficients(std::ostream& os, const char* label, const Eigen::VectorXd& values) {
    os << std::left << std::setw(8) << label;
    // An empty vector leaves just the padded label on its line.
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        os << format_number(values[i]) << ' ';
    }
    os << '\n';
}

// The phi, theta and mu lines of a parameter set; the mu line ends with one newline.
void write_params(std::ostream& os, const arma_params& params) {
    write_coefficients(os, "phi", params.phi);
    write_coefficients(os, "theta", params.theta);
    os << std::left << std::setw(8) << "mu" << format_number(params.mu) << '\n';
}

}  // namespace

std::string format_number(double x) {
    std::ostringstream out;
    // The width is a minimum: 0.5 gets two leading spaces, -12.34567 becomes -12.3457 and fills
    // all 8 columns, and longer numbers widen the field instead of being cut.
    out << std::fixed << std::setprecision(4) << std::right << std::setw(8) << x;
    return out.str();
}

std::ostream& operator<<(std::ostream& os, const estimation_result& result) {
    std::ostringstream convergence;
    convergence << std::left << std::setw(18) << (result.convergence ? "TRUE" : "FALSE");
    std::ostringstream cost;
    cost << std::left << std::fixed << std::setprecision(4) << std::setw(18) << result.final_cost;

    // The left flag persists, but setw covers one field only and is therefore repeated for each
    // column.
    os << std::left << std::fixed;
    os << std::setw(20) << "estimation method" << std::setw(18) << report_name(result.method)
       << " \n";
    os << std::setw(20) << "convergence" << convergence.str() << " \n";
    os << std::setw(20) << "final cost" << cost.str() << '\n';
    return os;
}

std::ostream& operator<<(std::ostream& os, const arma_fit& fit) {
    os << "ARMA estimation summary\n\n";
    if (fit.initial_params) {
        os << "Initial values\n\n";
        write_params(os, *fit.initial_params);
        os << '\n';
    }
    // The result block already ends its last line, so this newline produces the blank line before
    // the next heading.
    os << fit.result << '\n';
    os << "Estimated parameters\n\n";
    write_params(os, fit.params);
    return os;
}

}  // namespace vornake
