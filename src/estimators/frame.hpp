// The solver's side of every iterative estimator.
//
// An estimator's cost functor computes its objective as one residual from the three parameter
// blocks of an ARMA model (AR: p values, MA: q values, location: 1 value). It is wrapped into a
// dynamic automatic-differentiation cost function (jets of stride 4, jet_cost.hpp) and half its
// square is minimised with the line-search minimiser (minimise_blocks), from a start in
// standard units; the estimation frame of the free parameters (src/estimators/arima.cpp)
// re-evaluates the objective in doubles at the solution and assembles the fit.
//
// A cancellation hook (vornake/cancel.hpp) is polled between solver iterations and inside the
// long loops of the objectives; a cancelled solve ends early and throws cancelled.
//
// Ceres treats a block of size zero as constant and does not cope well with one in the last
// position, so empty AR or MA blocks are left out of the problem: present_blocks hands the
// functor all three block pointers regardless, with a null pointer for an empty block (never
// read, since unpack_parameters reads p and q values).
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ceres/dynamic_cost_function.h>
#include <ceres/solver.h>

#include "estimators/jet_cost.hpp"
#include "vornake/cancel.hpp"
#include "vornake/records.hpp"

namespace vornake {

// Throws std::invalid_argument unless the model can be read safely by the estimators and can
// give an estimate: p >= 0, q >= 0, n == y.size(), r == max(p, q), every y_t finite or NaN (a
// gap; the message names the first infinite position), missing == the number of NaN in y and
// at least one value observed.
void check_model(const arma_model& model);

// Throws std::invalid_argument when the series has fewer observed values than the
// Hannan-Rissanen regressions need, max(2p + 1, 2q + 1) + max(p, q) + 1; the message says how
// many are observed and how many are needed.
void check_length(const arma_model& model);

// The magnitudes a fit can carry: its objectives, variances and likelihoods hold squares of
// the series' values and deviations, which must be finite normal doubles.
inline constexpr double largest_magnitude = 1e150;
inline constexpr double smallest_spread = 1e-150;

// Throws std::invalid_argument naming the range when an observed value of `values` (NaN are
// gaps) exceeds largest_magnitude in absolute value, or when the values differ from their
// median somewhere but by less than smallest_spread everywhere: the estimates would not
// depend on the units, but the variance, the likelihood and the objectives in those units
// overflow or underflow. `what` names the series in the message ("The series y", say).
void check_magnitude(const Eigen::VectorXd& values, double median, const char* what);

// Ceres' defaults with the line-search minimiser (L-BFGS, Wolfe line search, 50 iterations).
ceres::Solver::Options default_solver_options();

// Whether the solver's arithmetic can take a residual f: Ceres squares it for the cost f^2 / 2,
// multiplies it by its derivatives J for the gradient f J and squares that again for its
// search directions. A finite f beyond 1e100, a derivative that is not finite, or a product
// f J_i beyond 1e100 makes that arithmetic overflow into NaN, and its Wolfe line search then
// stops the process on an internal check when such a point is the low end of its bracket. In
// standard units an objective that large only arises far from any estimate. A residual that
// is not finite is left to the solver, which refuses it itself.
inline constexpr double largest_residual = 1e100;

inline bool usable_by_solver(double f) {
    return !(std::abs(f) > largest_residual) || !std::isfinite(f);
}

template <int N>
bool usable_by_solver(const ceres::Jet<double, N>& f) {
    if (!std::isfinite(f.a)) {
        return true;
    }
    if (std::abs(f.a) > largest_residual) {
        return false;
    }
    for (int i = 0; i < N; ++i) {
        if (!std::isfinite(f.v[i]) || std::abs(f.a * f.v[i]) > largest_residual) {
            return false;
        }
    }
    return true;
}

// Adapts a functor written for the three blocks to the blocks actually in the problem.
template <class Functor>
class present_blocks {
  public:
    present_blocks(Functor functor, std::int32_t p, std::int32_t q)
        : functor_(std::move(functor)), has_ar_(p > 0), has_ma_(q > 0) {}

    // A cancelled computation fails the evaluation: the solver then gives up quickly, and the
    // frame throws cancelled once it returns. So does a residual the solver's arithmetic cannot
    // take (usable_by_solver): a failed evaluation is a point the solver steps back from.
    template <class T>
    bool operator()(T const* const* blocks, T* residual) const {
        if (poll_cancellation()) {
            return false;
        }
        int k = 0;
        T const* all[3];
        all[0] = has_ar_ ? blocks[k++] : nullptr;
        all[1] = has_ma_ ? blocks[k++] : nullptr;
        all[2] = blocks[k];
        try {
            return functor_(all, residual) && usable_by_solver(residual[0]);
        } catch (const cancelled&) {
            return false;
        }
    }

  private:
    Functor functor_;
    bool has_ar_;
    bool has_ma_;
};

// A new cost function over the functor, not yet configured (solve_from_start registers the
// blocks and the single residual).
template <class Functor>
std::unique_ptr<ceres::DynamicCostFunction> make_cost_function(const arma_model& model,
                                                               Functor functor) {
    using adapted = present_blocks<Functor>;
    return std::make_unique<jet_cost_function<adapted>>(
        new adapted(std::move(functor), model.p, model.q), model.y.size(),
        paired_passes_from<Functor>::length);
}

// The objective of an estimator evaluated in doubles at a parameter set. Used for the final
// cost when the functor's residual is a monotone transform of the objective rather than the
// objective itself, and to evaluate it on another series than the one solved on.
using objective_function = std::function<double(const arma_params&)>;

// The objective computed by a functor's double form (its residual), as an objective_function.
template <class Functor>
objective_function functor_objective(Functor functor) {
    return [f = std::move(functor)](const arma_params& params) {
        const double* blocks[3] = {params.phi.data(), params.theta.data(), &params.mu};
        double value = 0.0;
        f(blocks, &value);
        return value;
    };
}

// Minimises the cost function from start.params and returns the fit: params at the solution;
// result = {method, termination == CONVERGENCE, objective at the solution, full report};
// initial_params and initial_result = start.params and start.result. The final cost is the
// functor's residual at the solution, or objective(params) when an objective is given.
arma_fit solve_from_start(const arma_model& model, const arma_fit& start,
                          std::unique_ptr<ceres::DynamicCostFunction> cost_function,
                          estimation_method method, const ceres::Solver::Options& options,
                          const objective_function& objective = {});

// The MA form a fit reports: as the solver left it, or with the roots of the MA polynomial
// inside the unit circle reflected outside (the invertible form, which has the same
// autocorrelations and, for the Gaussian likelihood, the same objective).
enum class ma_form { as_solved, invertible };

// An ARMA model in standard units, which the robust starts, the likelihood's Hessian and
// solves of a single ARMA objective read (every estimator itself solves in the frame of the
// model's free parameters, src/estimators/arima.cpp, which standardises the same way).
// Estimates must not depend on the units of the data, so the solver works on the standardised
// copy
//
//     y*_t = (y_t - location) / scale,   location = the model's median mu,
//                                        scale = the model's robust sigma,
//
// (when sigma is zero or not finite the standard deviation of y stands in, and 1 when that is
// zero too). phi and theta are the same in both units; mu* = (mu - location) / scale. Solver
// tolerances, line searches and the start of the M-scale iterations then see series of unit
// size, whatever the units of the data.
// The model in the standard units of standard_units below, (y - location) / scale, without the
// checks a fit makes of its series: for the statistics of a fit that exists.
struct standard_copy {
    explicit standard_copy(const arma_model& model);

    double location;
    double scale;
    arma_model standard;
};

class standard_units {
  public:
    // Checks the model (check_model, check_length) and builds the standardised copy; throws
    // std::invalid_argument when a standardised value is not finite (a series such as
    // (1e303, 1e-6, 1e-9), whose scale is many orders of magnitude below its largest value).
    // The frame holds the model as the fits do (model_handle): a model made by share_model is
    // shared, any other copied once, and every fit the frame gives, and every fit made of
    // model(), shares that record.
    explicit standard_units(const arma_model& model);

    const arma_model& model() const { return model_.get(); }
    const arma_model& standard() const { return standard_; }
    double location() const { return location_; }
    double scale() const { return scale_; }

    arma_params to_standard(const arma_params& params) const;
    arma_params to_model(const arma_params& params) const;

    // Minimises the cost function, built on standard(), from the start (a fit in the units of
    // the model) and returns the fit in the units of the model:
    // - a start with non-finite values is made finite (finite_start), then moved into the
    //   region: every root of the AR and the MA polynomial inside the unit circle is replaced
    //   by its reciprocal conjugate (a start already inside is used as it is); initial_params
    //   are the values the solver started from, and initial_result = start.result;
    // - params are the solution mapped back to the model's units (and put into the invertible
    //   MA form when asked);
    // - result = {method, termination == CONVERGENCE, objective(params), the full report}: the
    //   final cost is the estimator's objective recomputed on the model's own series at the
    //   reported parameters.
    arma_fit solve(const arma_fit& start, std::unique_ptr<ceres::DynamicCostFunction> cost_function,
                   estimation_method method, const objective_function& objective,
                   ma_form form = ma_form::as_solved,
                   const ceres::Solver::Options& options = default_solver_options()) const;

  private:
    model_handle model_;
    double location_;
    double scale_;
    arma_model standard_;
};

// Minimises the cost function over the given blocks (address and size; blocks of size zero
// are left out of the problem, as the cost function must expect) from the values stored there,
// and leaves the solution in place. The caller keeps ownership of the cost function, which is
// configured here (block sizes, one residual). Returns whether the solver converged and its
// full report; throws cancelled when the caller asked to stop. With no block left the solver
// is not run: convergence is true and the report says so.
//
// `constant`, when given, holds for each block (in the order of `blocks`) the indices of the
// values the solver must leave as they are: a block whose every value is constant is held
// constant, one with some constant values moves on the subspace of the others.
std::pair<bool, std::string> minimise_blocks(const std::vector<std::pair<double*, int>>& blocks,
                                             ceres::DynamicCostFunction* cost_function,
                                             ceres::Solver::Options options,
                                             const std::vector<std::vector<int>>& constant = {});

// The Hessian of the Gaussian likelihood objective r of mle.hpp at the values held in `blocks`
// (in the order of the cost function's blocks, blocks of size zero left out as the cost
// function expects), over the values that `free` names (per block, the indices of the free
// values), in the order of the blocks: central differences of the automatic gradient of r,
//
//     H e_j = (g(x + h_j e_j) - g(x - h_j e_j)) / (2 h_j),   h_j = 1e-5 max(|x_j|, 1),
//
// symmetrised, with g = dr/dx = 2 n (d f / dx) / f read from the cost function's residual
// f = exp(r / (2 n)) (n the number of observed values). The step is relative to the parameter
// in the solver's standard units, where every parameter is of unit size: the truncation error
// is of order h^2 and the rounding error of the gradient is divided by h, both near 1e-10 of
// H. The cost function is configured here (its blocks and one residual) and must be fresh.
// Entries are NaN where an evaluation fails or is not finite (a step out of the stationary
// region, say). Throws cancelled when the caller asked to stop.
Eigen::MatrixXd likelihood_hessian(ceres::DynamicCostFunction& cost_function,
                                   std::vector<Eigen::VectorXd> blocks,
                                   const std::vector<std::vector<int>>& free, double n);

// The start moved into the stationary and invertible region (see standard_units::solve).
arma_params inside_region(const arma_params& params);

// A start the solver can move from. The Hannan-Rissanen regressions have no singularity test,
// and a singular design (a series with long constant stretches or exact ties, such as 29 equal
// values and one other) gives non-finite coefficients, from which every evaluation of an
// objective fails and the solver cannot move. Such a start is replaced by white noise: phi and
// theta zero when any coefficient is not finite, and mu = location (or 0 when that is not
// finite either) when mu is not finite. A finite start is returned as it is.
arma_params finite_start(const arma_params& params, double location);

}  // namespace vornake
