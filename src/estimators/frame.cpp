/*
 * Validates models, maps them to standard units, runs Ceres from a start to an estimate, and
 * differentiates a likelihood numerically. The standard_units constructor checks the model and
 * builds its scaled copy; solve then cleans the start, minimises on that copy, maps the solution
 * back and judges it in the model's units. solve_from_start minimises on the model as given, and
 * minimise_blocks works on raw blocks whose coordinates may be held constant. Blocks are
 * registered on the cost function by appending, so each run needs a fresh one. A solve checks for
 * cancellation before, between iterations and after.
 */
#include "estimators/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <ceres/iteration_callback.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <glog/logging.h>

#include "kernels/gaps.hpp"
#include "kernels/roots.hpp"
#include "kernels/scalar.hpp"
#include "kernels/scratch.hpp"

namespace vornake {

namespace {

// glog aborts the process when it is initialised twice, for instance when another module in
// the same interpreter got there first; initialise only if nobody has. Either way the solver's
// logging is silenced (fatal messages only, nothing to standard error).
void initialise_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!google::IsGoogleLoggingInitialized()) {
            google::InitGoogleLogging("vornake");
        }
        // Set outside the test above, so the silencing also holds when another module initialised
        // glog. The flags are global to the process, so that module's logging is silenced too.
        FLAGS_minloglevel = 3;
        FLAGS_logtostderr = false;
    });
}

}  // namespace

// Recomputes n, r and the count of gaps from the model's other fields and throws
// std::invalid_argument at the first disagreement, so later code can rely on the stored values. An
// empty series passes here, since its gap count is zero.
void check_model(const arma_model& model) {
    if (model.p < 0 || model.q < 0) {
        std::ostringstream out;
        out << "ARMA orders must be non-negative, got p = " << model.p << " and q = " << model.q
            << ".";
        throw std::invalid_argument(out.str());
    }
    if (static_cast<Eigen::Index>(model.n) != model.y.size()) {
        std::ostringstream out;
        out << "The model's n = " << model.n << " differs from the length of y, " << model.y.size()
            << ": y was changed after the model was built. Build a new arma_model.";
        throw std::invalid_argument(out.str());
    }
    if (model.r != std::max(model.p, model.q)) {
        std::ostringstream out;
        out << "The model's r = " << model.r
            << " differs from max(p, q) = " << std::max(model.p, model.q)
            << ": p, q or r was changed after the model was built. Build a new arma_model.";
        throw std::invalid_argument(out.str());
    }
    // NaN counts as a gap, while an infinity is an error. The count must equal model.missing
    // because the code below chooses between the complete and the gapped treatment from that field
    // without looking at y again.
    std::int64_t gaps = 0;
    for (Eigen::Index t = 0; t < model.y.size(); ++t) {
        if (std::isnan(model.y[t])) {
            ++gaps;
        } else if (!std::isfinite(model.y[t])) {
            std::ostringstream out;
            out << "The series y holds " << model.y[t] << " at position " << t
                << ": an ARMA model needs finite values (NaN marks a value that was not "
                   "observed). Remove or replace infinite values before fitting.";
            throw std::invalid_argument(out.str());
        }
    }
    if (gaps != model.missing) {
        std::ostringstream out;
        out << "The model's missing = " << model.missing << " differs from the number of NaN in y, "
            << gaps << ": y was changed after the model was built. Build a new arma_model.";
        throw std::invalid_argument(out.str());
    }
    // (An empty series is too short, which check_length says.)
    if (gaps > 0 && gaps == model.y.size()) {
        std::ostringstream out;
        out << "The series y holds no observed value: all " << gaps
            << " values are NaN (missing). An ARMA model needs observed values.";
        throw std::invalid_argument(out.str());
    }
}

// Takes the largest absolute value and the largest distance from the median over the values that
// are not NaN. An infinite value also fails the upper limit. When both limits are broken, the
// message reports the magnitude.
void check_magnitude(const Eigen::VectorXd& values, double median, const char* what) {
    double largest = 0.0;
    double spread = 0.0;
    for (Eigen::Index t = 0; t < values.size(); ++t) {
        if (std::isnan(values[t])) {
            continue;
        }
        largest = std::max(largest, std::abs(values[t]));
        // Without a finite median the spread stays 0, which turns the lower test off and leaves
        // just the magnitude test.
        if (std::isfinite(median)) {
            spread = std::max(spread, std::abs(values[t] - median));
        }
    }
    const bool too_large = largest > largest_magnitude;
    // A spread of exactly 0, a constant series, is accepted here; the test is for variation so
    // small that its squares are lost.
    const bool too_small = spread > 0.0 && spread < smallest_spread;
    if (!too_large && !too_small) {
        return;
    }
    std::ostringstream out;
    out << what << (too_large ? " holds a value of magnitude " : " varies by at most ")
        << (too_large ? largest : spread)
        << ": the variances, likelihoods and objectives of a fit hold squares of the values in "
           "their units, which must be finite, so the values must lie within +-"
        << largest_magnitude << " and differ from their median by more than "
        << smallest_spread << " somewhere. Rescale the series first (the estimates do not "
                              "depend on its units).";
    throw std::invalid_argument(out.str());
}

// Compares the number of observed values with what the starting values need. For p = 2 and q = 1
// that is max(5, 3) + 2 + 1 = 8 values; for p = q = 0 it is 2.
void check_length(const arma_model& model) {
    // Widened to 64 bits so that 2p + 1 and the sums below do not overflow for large orders.
    const std::int64_t p = model.p;
    const std::int64_t q = model.q;
    const std::int64_t needed = std::max(2 * p + 1, 2 * q + 1) + std::max(p, q) + 1;
    const std::int64_t observed = std::int64_t{model.n} - model.missing;
    // Both branches apply the same limit, as observed equals n when nothing is missing; they
    // differ in the wording of the message.
    if (model.missing == 0 && model.n < needed) {
        std::ostringstream out;
        out << "A series of length " << model.n << " is too short for an ARMA(" << p << ", " << q
            << ") model: the Hannan-Rissanen starting values need at least " << needed
            << " (max(2p + 1, 2q + 1) + max(p, q) + 1).";
        throw std::invalid_argument(out.str());
    }
    if (model.missing > 0 && observed < needed) {
        std::ostringstream out;
        out << "A series of length " << model.n << " with " << observed << " observed "
            << (observed == 1 ? "value" : "values") << " (" << model.missing
            << " missing) is too short for an ARMA(" << p << ", " << q
            << ") model: the Hannan-Rissanen starting values need at least " << needed
            << " observed values (max(2p + 1, 2q + 1) + max(p, q) + 1).";
        throw std::invalid_argument(out.str());
    }
}

ceres::Solver::Options default_solver_options() {
    ceres::Solver::Options options;
    // The objectives are a single residual, for which the Gauss-Newton matrix J'J has rank one at
    // most. Line search works from the gradient instead and does not use that matrix. The other
    // options keep the Ceres defaults.
    options.minimizer_type = ceres::LINE_SEARCH;
    return options;
}

namespace {

// The addresses of the blocks present in the problem (see present_blocks): AR and MA only when
// not empty, then the location.
std::vector<double*> block_pointers(const arma_model& model, arma_params& params) {
    std::vector<double*> blocks;
    if (model.p > 0) {
        blocks.push_back(params.phi.data());
    }
    if (model.q > 0) {
        blocks.push_back(params.theta.data());
    }
    blocks.push_back(&params.mu);
    return blocks;
}

// Stops the solver between iterations once the caller asked to stop.
class cancellation_callback : public ceres::IterationCallback {
  public:
    ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
        // The abort merely makes Solve return early; the check_cancellation call after the solve
        // turns it into an exception, so a half-finished solution is not returned as a fit.
        return poll_cancellation() ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
    }
};

struct solver_outcome {
    bool convergence;
    std::string report;
};

// Minimises the cost function from the values in params and leaves the solution there. The
// solver holds the addresses of params' storage, which nothing reallocates during the solve.
// The caller keeps ownership of the cost function. Throws cancelled when the caller asked to
// stop before or during the solve.
solver_outcome minimise(const arma_model& model, arma_params& params,
                        ceres::DynamicCostFunction* cost_function, ceres::Solver::Options options) {
    initialise_logging();
    check_cancellation();
    // The order phi, theta, mu must match the order of the AddParameterBlock calls below, because
    // Ceres pairs addresses and sizes by position. An empty block is left out of both.
    const std::vector<double*> blocks = block_pointers(model, params);
    if (model.p > 0) {
        cost_function->AddParameterBlock(model.p);
    }
    if (model.q > 0) {
        cost_function->AddParameterBlock(model.q);
    }
    cost_function->AddParameterBlock(1);
    // Ceres minimises half the squared residual, which has the same minimiser as the residual
    // itself as long as that is not negative.
    cost_function->SetNumResiduals(1);

    ceres::Problem::Options problem_options;
    // The problem is destroyed when this function returns, but solve_from_start may evaluate the
    // cost function afterwards, so the problem must not delete it.
    problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problem_options);
    problem.AddResidualBlock(cost_function, nullptr, blocks);

    cancellation_callback callback;
    // Ceres keeps the bare pointer, so the callback has to outlive the solve. The options are a
    // by-value copy, which keeps this local address out of the caller's options.
    options.callbacks.push_back(&callback);
    ceres::Solver::Summary summary;
    // The objective's vectors of the series' length are allocated once for the whole solve.
    const scratch_scope scratch;
    ceres::Solve(options, &problem, &summary);
    check_cancellation();
    return {summary.termination_type == ceres::CONVERGENCE, summary.FullReport()};
}

}  // namespace

// Solves in the units of the model, without the checks, the cleaning of the start or the scaling
// that standard_units::solve adds. The start is copied, so the fit can record both where the solve
// began and where it ended.
arma_fit solve_from_start(const arma_model& model, const arma_fit& start,
                          std::unique_ptr<ceres::DynamicCostFunction> cost_function,
                          estimation_method method, const ceres::Solver::Options& options,
                          const objective_function& objective) {
    arma_params working = start.params;
    solver_outcome outcome = minimise(model, working, cost_function.get(), options);

    double final_cost = 0.0;
    // An empty objective means the cost function itself gives the final cost. That evaluation
    // relies on minimise having registered the blocks, and it returns the residual r, not the r^2
    // / 2 that Ceres reports.
    if (objective) {
        final_cost = objective(working);
    } else {
        cost_function->Evaluate(block_pointers(model, working).data(), &final_cost, nullptr);
    }
    return arma_fit(
        model, std::move(working),
        estimation_result{method, outcome.convergence, final_cost, std::move(outcome.report)},
        start.params, start.result);
}

// Reflects the AR and MA coefficients separately and keeps mu. The coefficients must already be
// finite, which is why solve applies finite_start first.
arma_params inside_region(const arma_params& params) {
    return arma_params(reflect_into_stationary(params.phi), reflect_into_invertible(params.theta),
                       params.mu);
}

namespace {

// The location and scale of the standardised copy (see standard_units), from the observed
// values.
double frame_location(const arma_model& model) {
    // The model's own mu takes precedence when it is finite, which puts the standard mu at exactly
    // 0; otherwise the mean of the observed values serves.
    if (std::isfinite(model.mu)) {
        return model.mu;
    }
    const Eigen::VectorXd y = model.missing > 0 ? observed_entries(model.y, model.y) : model.y;
    return ordered_sum(y) / y.size();
}

// Falls back from the model's sigma to the sample standard deviation and then to 1, so the result
// is always finite and positive and can be divided by. For y = 1, 3 without a usable sigma it is
// sqrt(2 / 1), about 1.414; a constant series or a single value gives 1.
double frame_scale(const arma_model& model) {
    if (std::isfinite(model.sigma) && model.sigma > 0.0) {
        return model.sigma;
    }
    const Eigen::VectorXd y = model.missing > 0 ? observed_entries(model.y, model.y) : model.y;
    if (y.size() > 1) {
        const Eigen::VectorXd d = y.array() - ordered_sum(y) / y.size();
        const double sd = std::sqrt(ordered_sum<double>(d.array().square().matrix()) /
                                    static_cast<double>(y.size() - 1));
        if (std::isfinite(sd) && sd > 0.0) {
            return sd;
        }
    }
    return 1.0;
}

// Hands its argument back so that the checks can run inside a constructor's initialiser list.
// check_model comes first because check_length trusts p, q, n and missing.
const arma_model& checked(const arma_model& model) {
    check_model(model);
    check_length(model);
    return model;
}

// The model in standard units. Its median and robust scale are the model's, mapped like the
// series (the median and the M-scale are equivariant), rather than computed again: that would
// cost two sorts and an M-scale iteration per fit for the same numbers up to rounding.
arma_model standardised(const arma_model& model, double location, double scale) {
    arma_model standard = model;
    // With mu = 12 and sigma = 2, the values 10 and 14 become -1 and 1, and mu and sigma become 0
    // and 1. NaN stays NaN, so the gaps keep their positions and the copied missing count still
    // holds.
    standard.y = (model.y.array() - location) / scale;
    standard.mu = (model.mu - location) / scale;
    standard.sigma = model.sigma / scale;
    return standard;
}

}  // namespace

// Makes the same copy as standard_units but without its checks. The last initialiser reads the
// members location and scale, so both have to be declared before standard.
standard_copy::standard_copy(const arma_model& model)
    : location(frame_location(model)),
      scale(frame_scale(model)),
      standard(standardised(model, location, scale)) {}

standard_units::standard_units(const arma_model& model)
    : model_(checked(model)),
      location_(frame_location(model)),
      scale_(frame_scale(model)),
      standard_(standardised(model, location_, scale_)) {
    for (Eigen::Index t = 0; t < standard_.y.size(); ++t) {
        // A finite value can still overflow in the division: 1e300 at a scale of 1e-10 would be
        // 1e310, beyond the range of a double. Gaps are not finite either, and observed_at lets
        // them through.
        if (!std::isfinite(standard_.y[t]) && observed_at(model.y, t)) {
            std::ostringstream out;
            out << "The series y spans too many orders of magnitude to be fitted: in standard "
                   "units, (y - "
                << location_ << ") / " << scale_ << ", its value " << model.y[t] << " at position "
                << t << " is not finite. Remove the extreme values or transform the series first.";
            throw std::invalid_argument(out.str());
        }
    }
}

arma_params standard_units::to_standard(const arma_params& params) const {
    // Shifting and scaling a series leaves its AR and MA coefficients unchanged, so mu alone is
    // mapped. to_model applies the inverse map.
    return arma_params(params.phi, params.theta, (params.mu - location_) / scale_);
}

arma_params standard_units::to_model(const arma_params& params) const {
    return arma_params(params.phi, params.theta, location_ + scale_ * params.mu);
}

// Replaces what is not finite, since a NaN in the start would spread through the whole solve. The
// location is used for mu and must be in the units of params, with 0 as the last resort.
arma_params finite_start(const arma_params& params, double location) {
    if (params.phi.allFinite() && params.theta.allFinite() && std::isfinite(params.mu)) {
        return params;
    }
    // One bad coefficient resets both vectors to zero, because the AR and MA parts were estimated
    // together and half of them is no meaningful start. A finite mu survives the reset.
    const bool coefficients = params.phi.allFinite() && params.theta.allFinite();
    return arma_params(
        coefficients ? params.phi : Eigen::VectorXd::Zero(params.phi.size()),
        coefficients ? params.theta : Eigen::VectorXd::Zero(params.theta.size()),
        std::isfinite(params.mu) ? params.mu : (std::isfinite(location) ? location : 0.0));
}

// The cost function must be built on the standard copy, while the objective takes parameters in
// the model's units. Unlike in solve_from_start the objective is called unconditionally, so it
// must not be empty.
arma_fit standard_units::solve(const arma_fit& start,
                                 std::unique_ptr<ceres::DynamicCostFunction> cost_function,
                                 estimation_method method, const objective_function& objective,
                                 ma_form form, const ceres::Solver::Options& options) const {
    // The cleaning happens in the model's units, before the mapping, because location_ is in those
    // units. The fit records this cleaned start rather than the one passed in.
    const arma_params initial = inside_region(finite_start(start.params, location_));
    arma_params working = to_standard(initial);
    solver_outcome outcome = minimise(standard_, working, cost_function.get(), options);
    arma_params params = to_model(working);
    // Reflection comes before the objective is evaluated below, so the reported cost belongs to
    // the coefficients that are returned.
    if (form == ma_form::invertible) {
        params.theta = reflect_into_invertible(params.theta);
    }
    estimation_result result{method, outcome.convergence, objective(params),
                             std::move(outcome.report)};
    return arma_fit(model_, std::move(params), std::move(result), initial, start.result);
}

// Minimises over the blocks in place, so the caller's storage holds the solution afterwards.
// constant[b] lists the coordinates of blocks[b] to hold fixed; it may be shorter than blocks, and
// the blocks past its end are entirely free.
std::pair<bool, std::string> minimise_blocks(const std::vector<std::pair<double*, int>>& blocks,
                                             ceres::DynamicCostFunction* cost_function,
                                             ceres::Solver::Options options,
                                             const std::vector<std::vector<int>>& constant) {
    initialise_logging();
    check_cancellation();
    std::vector<double*> present;
    std::vector<const std::vector<int>*> held;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto& [address, size] = blocks[b];
        if (size > 0) {
            cost_function->AddParameterBlock(size);
            present.push_back(address);
            // Stored beside present, since skipping empty blocks shifts the positions: constant is
            // indexed by the caller's blocks, held by those in the problem.
            held.push_back(b < constant.size() ? &constant[b] : nullptr);
        }
    }
    if (present.empty()) {
        return {true, "No free parameters: nothing to solve."};
    }
    cost_function->SetNumResiduals(1);
    ceres::Problem::Options problem_options;
    problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problem_options);
    problem.AddResidualBlock(cost_function, nullptr, present);
    for (std::size_t b = 0; b < present.size(); ++b) {
        if (held[b] == nullptr || held[b]->empty()) {
            continue;
        }
        const int size = cost_function->parameter_block_sizes()[b];
        // A block with nothing left to move is made constant as a whole; otherwise the manifold
        // fixes the listed coordinates. The problem owns the manifold and deletes it.
        if (static_cast<int>(held[b]->size()) >= size) {
            problem.SetParameterBlockConstant(present[b]);
        } else {
            problem.SetManifold(present[b], new ceres::SubsetManifold(size, *held[b]));
        }
    }
    cancellation_callback callback;
    options.callbacks.push_back(&callback);
    ceres::Solver::Summary summary;
    // The objective's vectors of the series' length are allocated once for the whole solve.
    const scratch_scope scratch;
    ceres::Solve(options, &problem, &summary);
    check_cancellation();
    return {summary.termination_type == ceres::CONVERGENCE, summary.FullReport()};
}

// Central differences of the analytic gradient of 2 n ln r, where r is the cost function's
// residual. Rows and columns follow the blocks in order and, within a block, the order of free[b].
// The result is 0 by 0 without free values, and all NaN when an evaluation fails. blocks is a copy
// because its values are shifted in place.
Eigen::MatrixXd likelihood_hessian(ceres::DynamicCostFunction& cost_function,
                                   std::vector<Eigen::VectorXd> blocks,
                                   const std::vector<std::vector<int>>& free, double n) {
    check_cancellation();
    // The free values as (block, index) pairs, and the blocks in the problem.
    std::vector<std::pair<std::size_t, int>> where;
    std::vector<std::size_t> present;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (blocks[b].size() == 0) {
            continue;
        }
        cost_function.AddParameterBlock(static_cast<int>(blocks[b].size()));
        present.push_back(b);
        if (b < free.size()) {
            for (const int j : free[b]) {
                where.emplace_back(b, j);
            }
        }
    }
    const Eigen::Index m = static_cast<Eigen::Index>(where.size());
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::MatrixXd hessian = Eigen::MatrixXd::Constant(m, m, nan);
    if (m == 0) {
        return hessian;
    }
    cost_function.SetNumResiduals(1);
    std::vector<Eigen::VectorXd> derivatives;
    for (const std::size_t b : present) {
        derivatives.emplace_back(blocks[b].size());
    }
    // The gradient of r over the free values at the values in `blocks`; false when the
    // evaluation fails or is not finite.
    auto gradient = [&](Eigen::VectorXd& out) {
        std::vector<const double*> values;
        std::vector<double*> jacobians;
        for (std::size_t k = 0; k < present.size(); ++k) {
            values.push_back(blocks[present[k]].data());
            jacobians.push_back(derivatives[k].data());
        }
        double residual = 0.0;
        // A residual of zero or less is refused because the logarithm and the division below need
        // r > 0.
        if (!cost_function.Evaluate(values.data(), &residual, jacobians.data()) ||
            !std::isfinite(residual) || !(residual > 0.0)) {
            return false;
        }
        for (Eigen::Index i = 0; i < m; ++i) {
            const auto [b, j] = where[static_cast<std::size_t>(i)];
            // Empty blocks are not in present, so the two indices can differ: with an empty first
            // block, block 2 has its derivatives at k = 1.
            const std::size_t k = static_cast<std::size_t>(
                std::find(present.begin(), present.end(), b) - present.begin());
            // The chain rule for 2 n ln r: with n = 100, r = 2 and a derivative of 0.01 this gives
            // 2 * 100 * 0.01 / 2 = 1.
            out[i] = 2.0 * n * derivatives[k][j] / residual;
        }
        return out.allFinite();
    };
    const scratch_scope scratch;
    Eigen::VectorXd up(m);
    Eigen::VectorXd down(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        const auto [b, j] = where[static_cast<std::size_t>(i)];
        double& value = blocks[b][j];
        const double centre = value;
        // The step is relative for large values and absolute for small ones: 1e-5 at a centre of
        // 0.5, 2e-3 at 200. A value of 0 therefore still gets a step.
        const double h = 1e-5 * std::max(std::abs(centre), 1.0);
        value = centre + h;
        const double high = value;
        const bool up_ok = gradient(up);
        value = centre - h;
        const double low = value;
        const bool down_ok = gradient(down);
        // Restored from the saved value, as adding h back could leave a rounding error in the
        // point at which the later columns are taken.
        value = centre;
        check_cancellation();
        if (!up_ok || !down_ok) {
            return Eigen::MatrixXd::Constant(m, m, nan);
        }
        // The step actually taken, as represented in doubles.
        hessian.col(i) = (up - down) / (high - low);
    }
    // Differencing makes entries (i, j) and (j, i) differ slightly; their average is exactly
    // symmetric.
    return (0.5 * (hessian + hessian.transpose())).eval();
}

}  // namespace vornake
