// The cost function through which the solver sees an objective: automatic differentiation in
// passes of fixed-size jets, two passes at a time on a long series.
//
// A functor written once for a scalar type T is evaluated in doubles for the value and in jets
// of stride 4 for the derivatives. With m free values the derivatives take ceil(m / 4) passes:
// pass k seeds the free values 4k .. 4k + 3 (counted in the order of the blocks, skipping the
// blocks the solver holds constant) with the unit vectors e_0 .. e_3 and reads their partial
// derivatives from the residual's derivative part. This is Ceres' own dynamic automatic
// differentiation (DynamicAutoDiffCostFunction<Functor, 4>), and every number it computes is
// computed here by the same operations: the value parts of the jets never depend on the seeds,
// and each derivative component is computed by the same arithmetic whatever its pass. So the
// residual and the Jacobian are the same, bit for bit.
//
// The passes of one evaluation are independent of each other. On a series long enough
// (paired_passes_from), when an idle core can be claimed (beside_worker: never inside a
// batch worker), the passes run two at a time, the second of each pair on a helper thread that
// the cost function keeps for its lifetime, that is for one solve. The helper stops its pass
// early once the calling thread's own pass has been cancelled. While the helper runs no pass
// (an evaluation in doubles, a single pass, the last of an odd number), it is lent to the
// evaluation: the M-scales of a robust objective share their iterations with it (m_scale).
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <ceres/dynamic_cost_function.h>
#include <ceres/jet.h>
#include <Eigen/Core>

#include "vornake/batch.hpp"
#include "vornake/cancel.hpp"

namespace vornake {

// The shortest series on which the passes of a functor's objective run in pairs. A pair costs
// the helper's start, about 0.1 ms once per solve, and a hand-over of a few microseconds per
// pair of passes. An objective that runs M-scale iterations or rho functions over the series
// pays for that from a few dozen values (a robust fit of ARMA(3, 2) is 1.3-1.9x faster from
// n = 1,000, and a single evaluation already 1.5x at n = 100). The classical objectives, a
// residual recursion or a Kalman filter, cost so little per value that their fits gained
// nothing measurable below 20,000 values (0.7-1.5x from run to run) and 1.35-1.45x at 100,000;
// they specialise this.
template <class Functor>
struct paired_passes_from {
    static constexpr Eigen::Index length = 50;
};

template <class Functor, int Stride = 4>
class jet_cost_function final : public ceres::DynamicCostFunction {
  public:
    using jet_type = ceres::Jet<double, Stride>;

    // Takes ownership of the functor. `length` is the length of the series the functor's
    // objective runs over; `paired_from` the length from which passes may run in pairs.
    jet_cost_function(Functor* functor, Eigen::Index length, Eigen::Index paired_from)
        : functor_(functor), paired_(length >= paired_from) {}

    bool Evaluate(double const* const* parameters, double* residuals,
                  double** jacobians) const override {
        // A computation that can share its work (the M-scale) may borrow the helper whenever
        // it is not running a pass.
        const helper_loan loan(&helper_);
        if (jacobians == nullptr) {
            return (*functor_)(parameters, residuals);
        }
        const std::vector<int>& sizes = parameter_block_sizes();
        std::vector<free_value> free;
        int total = 0;
        for (std::size_t b = 0; b < sizes.size(); ++b) {
            for (int j = 0; j < sizes[b]; ++j, ++total) {
                if (jacobians[b] != nullptr) {
                    free.push_back({static_cast<int>(b), j, total});
                }
            }
        }
        if (free.empty()) {
            return (*functor_)(parameters, residuals);
        }
        const int passes = (static_cast<int>(free.size()) + Stride - 1) / Stride;

        pass_buffers own(parameters, sizes, total, num_residuals());
        beside_worker* helper = passes > 1 ? claimed_helper() : nullptr;
        ran_in_pairs_ = helper != nullptr;
        if (helper == nullptr) {
            for (int k = 0; k < passes; ++k) {
                if (!run_pass(k, free, own, jacobians)) {
                    return false;
                }
            }
            copy_residuals(own, residuals);
            return true;
        }
        pass_buffers side(parameters, sizes, total, num_residuals());
        for (int k = 0; k < passes; k += 2) {
            if (k + 1 == passes) {
                // A last pass alone, with the helper on loan.
                if (!run_pass(k, free, own, jacobians)) {
                    return false;
                }
                copy_residuals(own, residuals);
                return true;
            }
            bool own_ok = false;
            bool side_ok = false;
            std::atomic<bool> stop{false};
            // The helper runs a pass: nothing may borrow it meanwhile.
            const helper_loan none(nullptr);
            helper->run(
                [&] {
                    own_ok = run_pass(k, free, own, jacobians);
                    if (cancellation_requested()) {
                        stop.store(true, std::memory_order_relaxed);
                    }
                },
                [&] {
                    const cancellation_scope scope(
                        [&stop] { return stop.load(std::memory_order_relaxed); });
                    side_ok = run_pass(k + 1, free, side, jacobians);
                });
            if (!own_ok || !side_ok) {
                return false;
            }
        }
        // The last pass ran on the helper.
        copy_residuals(side, residuals);
        return true;
    }

    // Whether the last evaluation with derivatives ran passes two at a time.
    bool ran_in_pairs() const { return ran_in_pairs_; }

  private:
    // A free value: its block, its index in the block and its position among all values.
    struct free_value {
        int block;
        int index;
        int position;
    };

    // The jets one pass reads and writes.
    struct pass_buffers {
        std::vector<jet_type> input;
        std::vector<jet_type> output;
        std::vector<jet_type*> blocks;

        pass_buffers(double const* const* parameters, const std::vector<int>& sizes, int total,
                     int residuals)
            : input(static_cast<std::size_t>(total)),
              output(static_cast<std::size_t>(residuals)),
              blocks(sizes.size()) {
            int position = 0;
            for (std::size_t b = 0; b < sizes.size(); ++b) {
                blocks[b] = input.data() + position;
                for (int j = 0; j < sizes[b]; ++j, ++position) {
                    input[static_cast<std::size_t>(position)].a = parameters[b][j];
                }
            }
        }
    };

    // Evaluates pass k into its buffers and, when the functor succeeds, copies the derivatives
    // with respect to the pass's free values into the Jacobian.
    bool run_pass(int k, const std::vector<free_value>& free, pass_buffers& buffers,
                  double** jacobians) const {
        for (jet_type& value : buffers.input) {
            value.v.setZero();
        }
        const std::size_t first = static_cast<std::size_t>(k) * Stride;
        const std::size_t last = std::min(free.size(), first + Stride);
        for (std::size_t i = first; i < last; ++i) {
            buffers.input[static_cast<std::size_t>(free[i].position)].v[i - first] = 1.0;
        }
        if (!(*functor_)(buffers.blocks.data(), buffers.output.data())) {
            return false;
        }
        const std::vector<int>& sizes = parameter_block_sizes();
        for (std::size_t i = first; i < last; ++i) {
            const free_value& value = free[i];
            for (int r = 0; r < num_residuals(); ++r) {
                jacobians[value.block]
                         [r * sizes[static_cast<std::size_t>(value.block)] + value.index] =
                             buffers.output[static_cast<std::size_t>(r)].v[i - first];
            }
        }
        return true;
    }

    void copy_residuals(const pass_buffers& buffers, double* residuals) const {
        for (int r = 0; r < num_residuals(); ++r) {
            residuals[r] = buffers.output[static_cast<std::size_t>(r)].a;
        }
    }

    // The helper kept for the cost function's lifetime: the one started earlier, or a new one
    // when a core is idle now; null when no core is idle.
    class kept_helper final : public helper_source {
      public:
        beside_worker* helper() override {
            if (!worker_ || !worker_->active()) {
                worker_ = std::make_unique<beside_worker>();
            }
            return worker_->active() ? worker_.get() : nullptr;
        }

      private:
        std::unique_ptr<beside_worker> worker_;
    };

    // The helper for pairs of passes; null when the series is short or no core is idle.
    beside_worker* claimed_helper() const { return paired_ ? helper_.helper() : nullptr; }

    std::unique_ptr<Functor> functor_;
    bool paired_;
    mutable kept_helper helper_;
    mutable bool ran_in_pairs_ = false;
};

}  // namespace vornake
