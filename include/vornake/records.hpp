// Records that pass between the Python layer, the estimators and the text forms.
//
// The model fitted throughout the library is the ARMA(p, q) process
//
//     y_t - mu = sum_{k=1..p} phi_k (y_{t-k} - mu) + e_t + sum_{k=1..q} theta_k e_{t-k},
//
// so mu is the mean level of the process, the AR polynomial is 1 - phi_1 z - ... - phi_p z^p
// and the MA polynomial is 1 + theta_1 z + ... + theta_q z^q. In every coefficient vector
// element k - 1 holds phi_k (or theta_k); empty vectors stand for p = 0 or q = 0.
//
// The records are plain value types with public members. Nothing is enforced after
// construction: the derived members of arma_model are computed once by its constructor and
// are not updated when y, p or q are changed later.
//
// A fit owns the data it was fitted on: arma_fit holds its model through a shared pointer to
// a model that nothing changes (model_handle). A model made by share_model is shared by every
// fit made of it; any other model is copied once into such a record, so that changing or
// destroying it later leaves the fit as it was.
//
// A NaN in y marks a value that was not observed (a gap). The model keeps the series as given;
// its median and scale are those of the observed values, and `missing` counts the gaps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Core>

namespace vornake {

// How a result was obtained. The values are part of the Python interface.
enum class estimation_method : std::int32_t {
    hannan_rissanen = 0,
    ols = 1,
    mle = 2,
    ftau = 3,
    s = 4,
    bs = 5,  // the BIP-S stage of bip_mm
    mm = 6,
    bmm = 7,  // the BIP-MM estimator
    fmm = 8,  // the MM step on the robust filter's innovations (bip_mm, seasonal models)
};

// The name printed in reports: "Hannan-Rissanen", "OLS", ..., "BMM"; "unknown" for a value
// outside the enumeration.
const char* report_name(estimation_method method);

struct arma_model;

// The model, moved (its series is not copied) into a record that shared pointers to const own
// and that no one can change: every fit made of it refers to that record, as a copy of the
// pointer, and arma_model::shared() finds the pointer from the record itself.
std::shared_ptr<const arma_model> share_model(arma_model model);

namespace detail {

// The link from a model to the shared pointer that owns it, set by share_model. A copy of a
// model is a new value that no pointer owns yet: copying (or moving) a model leaves the link of
// the copy empty, and assigning to a model leaves its own link as it was.
class model_owner {
  public:
    model_owner() = default;
    model_owner(const model_owner&) noexcept {}
    model_owner& operator=(const model_owner&) noexcept { return *this; }
    ~model_owner() = default;

    std::shared_ptr<const arma_model> lock() const noexcept { return owner_.lock(); }
    bool expired() const noexcept { return owner_.expired(); }

  private:
    friend std::shared_ptr<const arma_model> vornake::share_model(arma_model model);
    std::weak_ptr<const arma_model> owner_;
};

}  // namespace detail

// An observed series with the orders of the model to fit.
struct arma_model {
    Eigen::VectorXd y;            // the observed series y_0 ... y_{n-1} (a private copy)
    std::int32_t p = 0;           // AR order
    std::int32_t q = 0;           // MA order
    std::int32_t n = 0;           // number of elements of y
    std::int32_t r = 0;           // max(p, q): first index with a residual in the recursion
    std::int32_t num_params = 0;  // p + q + 1: the AR and MA coefficients and mu
    double sigma = 0.0;           // M-scale (bisquare rho, b = 0.5) of y about its median
    double mu = 0.0;              // median of y
    std::int32_t missing = 0;     // number of NaN in y: values not observed

    // Copies y and computes n, r, missing, mu = median(y) and sigma = m_scale(y - mu, 0.5,
    // base::rho_bisquare), the median and the scale over the observed values (those that are
    // not NaN). Throws std::invalid_argument for an empty series and for one without observed
    // values, which have no median or scale. The orders are not validated.
    arma_model(Eigen::VectorXd y, std::int32_t p, std::int32_t q);

    // Whether share_model made this model: it is then owned by shared pointers to const, never
    // changes, and fits made of it share it instead of copying it.
    bool is_shared() const noexcept { return !owner_.expired(); }
    // The pointer that owns the model when share_model made it, else null.
    std::shared_ptr<const arma_model> shared() const noexcept { return owner_.lock(); }

  private:
    friend std::shared_ptr<const arma_model> share_model(arma_model model);
    detail::model_owner owner_;
};

// The model a fit was made of: a shared pointer, never null, to a record of share_model, which
// no one changes (get().is_shared() always holds). Copying the handle (and the fit) copies the
// pointer, not the series. It reads like the reference it replaces: get() and the conversion
// give the model.
class model_handle {
  public:
    // Shares the model when share_model made it (no copy), and otherwise holds a copy of it
    // made by share_model: the fit then keeps the data as they were, whatever becomes of the
    // argument. Implicit, as the reference was: arma_fit(model, ...) and fit.model = model
    // read as before.
    model_handle(const arma_model& model);
    // The same for the model a pointer owns (shared when share_model made it, else copied);
    // throws std::invalid_argument for a null pointer.
    model_handle(const std::shared_ptr<const arma_model>& model);
    // Moving copies the pointer too (there is no move constructor), so a handle is never null.
    model_handle(const model_handle&) = default;
    model_handle& operator=(const model_handle&) = default;
    ~model_handle() = default;

    const arma_model& get() const noexcept { return *model_; }
    operator const arma_model&() const noexcept { return *model_; }
    const arma_model& operator*() const noexcept { return *model_; }
    const arma_model* operator->() const noexcept { return model_.get(); }
    // The owning pointer, for another record that shares the model.
    const std::shared_ptr<const arma_model>& pointer() const noexcept { return model_; }

  private:
    std::shared_ptr<const arma_model> model_;
};

// A parameter set (phi, theta, mu).
struct arma_params {
    Eigen::VectorXd phi;    // AR coefficients, element k - 1 holds phi_k
    Eigen::VectorXd theta;  // MA coefficients, element k - 1 holds theta_k
    double mu = 0.0;        // location: the mean level of the process

    arma_params() = default;
    arma_params(Eigen::VectorXd phi, Eigen::VectorXd theta, double mu)
        : phi(std::move(phi)), theta(std::move(theta)), mu(mu) {}
};

// The outcome of one optimisation.
struct estimation_result {
    estimation_method method = estimation_method::hannan_rissanen;
    bool convergence = false;  // the solver terminated with CONVERGENCE
    double final_cost = 0.0;   // the estimator's objective at the final parameters
    std::string report;        // the solver's full report; empty where no solver ran
    // Whether the first solution ended at the edge of stationarity (largest AR root modulus
    // above 0.99) and the solve was made again with the AR part in stationary coordinates
    // (and, for the S and BIP-S stages, the location held at the series' median): the
    // estimator's own minimum lay at the unit root, where the location is not identified.
    bool edge_resolved = false;
};

// A complete fit. It owns the model it was fitted on (see model_handle): a model made by
// share_model is shared, any other is copied once, so the fit stays valid and unchanged when
// the caller's model changes or goes. Copies of a fit share that model.
struct arma_fit {
    model_handle model;
    arma_params params;                               // the final estimates
    estimation_result result;                         // outcome of the final optimisation
    std::optional<arma_params> initial_params;        // where the optimiser started
    std::optional<estimation_result> initial_result;  // the starting fit's own outcome

    arma_fit(model_handle model, arma_params params, estimation_result result,
             std::optional<arma_params> initial_params = std::nullopt,
             std::optional<estimation_result> initial_result = std::nullopt)
        : model(std::move(model)),
          params(std::move(params)),
          result(std::move(result)),
          initial_params(std::move(initial_params)),
          initial_result(std::move(initial_result)) {}
};

}  // namespace vornake
