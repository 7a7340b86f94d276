// Where the time of one objective evaluation goes.
//
//     vornake_profile [n]
//
// For each estimator's cost functor on an ARMA(1, 1) series of length n (default 10,000), in
// the units the solver sees: the time of one evaluation in doubles and in jets (one pass of the
// automatic differentiation, which covers up to four parameters), next to the floor an
// evaluation cannot beat, one plain pass over the series in the same arithmetic (a
// multiply-add per observation), and the parts that dominate: the residual recursion, a sort
// of n values (medians), one M-scale iteration (an evaluation of rho over n values), the
// number of M-scale iterations, and one filter step. Times are medians of repeated runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "estimators/ftau.hpp"
#include "estimators/mle.hpp"
#include "estimators/mm.hpp"
#include "estimators/ols.hpp"
#include "estimators/s.hpp"
#include "kernels/bip.hpp"
#include "kernels/residuals.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "statespace/likelihood.hpp"
#include "vornake/simulate.hpp"

using namespace vornake;

namespace {

// Median seconds per call of f, over enough calls to fill about 0.2 s.
double seconds(const std::function<void()>& f) {
    using clock = std::chrono::steady_clock;
    std::vector<double> times;
    const auto budget_end = clock::now() + std::chrono::milliseconds(200);
    do {
        const auto start = clock::now();
        f();
        times.push_back(std::chrono::duration<double>(clock::now() - start).count());
    } while (clock::now() < budget_end || times.size() < 5);
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

double microseconds(const std::function<void()>& f) {
    return 1e6 * seconds(f);
}

// Keeps the compiler from discarding a result.
template <class T>
void keep(const T& value) {
    static volatile double sink;
    sink = real_part(value);
}

struct parameters {
    double phi = 0.55, theta = 0.25, mu = 0.05;
    jet phi_j = jet(0.55, 0), theta_j = jet(0.25, 1), mu_j = jet(0.05, 2);
};

// One evaluation of the functor in doubles and in jets.
template <class Functor>
void evaluations(const char* name, const Functor& functor) {
    parameters at;
    const double* blocks[3] = {&at.phi, &at.theta, &at.mu};
    const jet* jet_blocks[3] = {&at.phi_j, &at.theta_j, &at.mu_j};
    double value = 0.0;
    jet jet_value;
    const double in_doubles = microseconds([&] {
        functor(blocks, &value);
        keep(value);
    });
    const double in_jets = microseconds([&] {
        functor(jet_blocks, &jet_value);
        keep(jet_value);
    });
    std::printf("  %-8s objective: %10.1f us in doubles, %10.1f us in jets\n", name, in_doubles,
                in_jets);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    const Eigen::VectorXd y = simulate((Eigen::VectorXd(1) << 0.6).finished(),
                                       (Eigen::VectorXd(1) << 0.3).finished(), 3.0, n,
                                       Eigen::VectorXd(), 100, 1);
    const arma_model model(y, 1, 1);
    const standard_units frame(model);
    const arma_model& standard = frame.standard();
    std::printf("n = %d, ARMA(1, 1), one evaluation at phi = 0.55, theta = 0.25, mu = 0.05\n", n);

    // The floor: one multiply-add per observation.
    const parameters at;
    const double plain_double = microseconds([&] {
        double sum = 0.0;
        for (int t = 0; t < n; ++t) {
            sum += at.phi * standard.y[t];
        }
        keep(sum);
    });
    const double plain_jet = microseconds([&] {
        jet sum(0.0);
        for (int t = 0; t < n; ++t) {
            sum += at.phi_j * standard.y[t];
        }
        keep(sum);
    });
    std::printf("  %-8s %10.1f us in doubles, %10.1f us in jets\n", "plain pass", plain_double,
                plain_jet);
    // A recursion cannot run faster than its chain of dependent steps: one multiply-add per
    // observation that needs the previous result, e_t = y_t - theta e_{t-1}.
    const double recursive_double = microseconds([&] {
        double e = 0.0;
        for (int t = 0; t < n; ++t) {
            e = standard.y[t] - at.theta * e;
        }
        keep(e);
    });
    const double recursive_jet = microseconds([&] {
        jet e(0.0);
        for (int t = 0; t < n; ++t) {
            e = standard.y[t] - at.theta_j * e;
        }
        keep(e);
    });
    std::printf("  %-8s %10.1f us in doubles, %10.1f us in jets\n", "plain recursion",
                recursive_double, recursive_jet);

    // The parts.
    const vec<jet> phi = vec<jet>::Constant(1, at.phi_j);
    const vec<jet> theta = vec<jet>::Constant(1, at.theta_j);
    const double recursion = microseconds(
        [&] { keep(arma_residuals<jet>(standard, phi, theta, at.mu_j)[n - 1]); });
    const vec<jet> residuals = arma_residuals<jet>(standard, phi, theta, at.mu_j);
    const double sort = microseconds([&] { keep(median<jet>(residuals)); });
    const rho_function<jet> rho = &rho_s<jet>;
    const double rho_pass = microseconds([&] { keep(rho(residuals)[0]); });
    std::printf("  residual recursion %10.1f us in jets; a sort of n values %10.1f us; one M-scale "
                "iteration (rho over n values) %10.1f us\n",
                recursion, sort, rho_pass);
    const ftau::cost tau(standard);
    const double filter = microseconds([&] {
        keep(ftau::robust_filter<jet>(standard.y, tau.state_dim, phi, theta, at.mu_j, tau.scale,
                                      tau.initial_covariance)
                 .u[n - 1]);
    });
    const auto filtered = ftau::robust_filter<jet>(standard.y, tau.state_dim, phi, theta, at.mu_j,
                                                   tau.scale, tau.initial_covariance);
    const double criterion = microseconds([&] { keep(ftau::tau_criterion(filtered, tau.scale)); });
    const double bip = microseconds([&] {
        keep(bip_residuals<jet>(standard, phi, theta, at.mu_j, jet(1.0))[n - 1]);
    });
    std::printf("  robust filter %10.1f us in jets, tau criterion of its output %10.1f us; BIP "
                "residual recursion %10.1f us\n",
                filter, criterion, bip);

    std::printf("\n");
    evaluations("ols", ols::cost(standard));
    evaluations("mle", mle::cost(standard));
    evaluations("s", s::cost(standard));
    evaluations("mm", mm::cost(standard, 1.0));
    evaluations("ftau", ftau::cost(standard));
    evaluations("bip-s", estimators::bip_s_functor(standard));
    evaluations("bmm", bmm::cost(standard, 1.0));
    evaluations("filter", statespace::levels_cost(standard.y, Eigen::VectorXd(0), 1, 1));

    // The likelihood of the series with one value in 20 missing, through the mle functor and
    // through the levels' likelihood of the integrated models (the same filter, by two entries).
    arma_model gapped = standard;
    for (Eigen::Index t = 7; t < n; t += 20) {
        gapped.y[t] = std::numeric_limits<double>::quiet_NaN();
    }
    gapped = arma_model(gapped.y, 1, 1);
    std::printf("\n  with a gap in every 20 values:\n");
    evaluations("mle", mle::cost(gapped));
    evaluations("filter", statespace::levels_cost(gapped.y, Eigen::VectorXd(0), 1, 1));

    // The M-scale iterations of an S evaluation: rho runs over blocks of m_scale_block values,
    // on this thread and perhaps a helper, so the calls are counted and divided by the blocks
    // of one iteration.
    std::atomic<long> calls{0};
    const rho_function<jet> counting = [&calls](vec<jet> u) {
        ++calls;
        return rho_s<jet>(std::move(u));
    };
    keep(m_scale<jet>(residuals, jet(1.625), counting));
    const long blocks = (n + m_scale_block - 1) / m_scale_block;
    const long iterations = calls.load() / blocks;
    std::printf("\n  M-scale iterations in one S evaluation at this point: %ld\n", iterations);
    return 0;
}
