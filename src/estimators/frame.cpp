#include "estimators/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <ceres/problem.h>
#include <glog/logging.h>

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
        FLAGS_minloglevel = 3;
        FLAGS_logtostderr = false;
    });
}

}  // namespace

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
    if (model.r < std::max(model.p, model.q)) {
        std::ostringstream out;
        out << "The model's r = " << model.r
            << " is smaller than max(p, q) = " << std::max(model.p, model.q)
            << ": p or q was changed after the model was built. Build a new arma_model.";
        throw std::invalid_argument(out.str());
    }
}

void check_length(const arma_model& model) {
    const std::int64_t p = model.p;
    const std::int64_t q = model.q;
    const std::int64_t needed = std::max(2 * p + 1, 2 * q + 1) + std::max(p, q) + 1;
    if (model.n < needed) {
        std::ostringstream out;
        out << "A series of length " << model.n << " is too short for an ARMA(" << p << ", " << q
            << ") model: the Hannan-Rissanen starting values need at least " << needed
            << " (max(2p + 1, 2q + 1) + max(p, q) + 1).";
        throw std::invalid_argument(out.str());
    }
}

ceres::Solver::Options default_solver_options() {
    ceres::Solver::Options options;
    options.minimizer_type = ceres::LINE_SEARCH;
    return options;
}

arma_fit solve_from_start(const arma_model& model, const arma_fit& start,
                          std::unique_ptr<ceres::DynamicCostFunction> cost_function,
                          estimation_method method, const ceres::Solver::Options& options,
                          const objective_function& objective) {
    initialise_logging();

    // The solver reads its start from this working copy and writes the solution back.
    arma_params working = start.params;
    std::vector<double*> blocks;
    if (model.p > 0) {
        cost_function->AddParameterBlock(model.p);
        blocks.push_back(working.phi.data());
    }
    if (model.q > 0) {
        cost_function->AddParameterBlock(model.q);
        blocks.push_back(working.theta.data());
    }
    cost_function->AddParameterBlock(1);
    blocks.push_back(&working.mu);
    cost_function->SetNumResiduals(1);

    ceres::Problem problem;
    ceres::CostFunction* cost = cost_function.release();
    problem.AddResidualBlock(cost, nullptr, blocks);

    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);

    estimation_result result;
    result.method = method;
    result.convergence = summary.termination_type == ceres::CONVERGENCE;
    if (objective) {
        result.final_cost = objective(working);
    } else {
        double f = 0.0;
        cost->Evaluate(blocks.data(), &f, nullptr);
        result.final_cost = f;
    }
    result.report = summary.FullReport();

    return arma_fit(model, std::move(working), std::move(result), start.params, start.result);
}

}  // namespace vornake
