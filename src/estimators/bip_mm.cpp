#include <cmath>
#include <optional>

#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "estimators/mm.hpp"
#include "estimators/s.hpp"
#include "kernels/gaps.hpp"
#include "vornake/batch.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

bip_mm_fits bip_mm_stages(const estimation_frame& frame) {
    // The S and BIP-S stages do not depend on each other, nor do the MM and BMM steps once
    // the common scale is known: each pair runs on two threads for series long enough to pay
    // for them.
    const bool concurrent = concurrent_stages(frame.model().n);
    std::optional<arma_fit> s_fit;
    std::optional<arma_fit> bs_fit;
    run_pair(
        concurrent, [&] { s_fit.emplace(s(frame)); }, [&] { bs_fit.emplace(bip_s(frame)); });
    const double scale = std::fmin(bs_fit->result.final_cost, s_fit->result.final_cost);
    std::optional<arma_fit> mm_fit;
    std::optional<arma_fit> bmm_fit;
    run_pair(
        concurrent, [&] { mm_fit.emplace(mm_at_scale(frame, *s_fit, scale)); },
        [&] { bmm_fit.emplace(bmm(frame, *bs_fit, scale)); });
    return {std::move(*s_fit), std::move(*bs_fit), scale, std::move(*mm_fit),
            std::move(*bmm_fit)};
}

bool choose_bmm(double bmm_cost, double mm_cost, std::int32_t n, std::int32_t p) {
    return !(bmm_cost / static_cast<double>(n - p) > mm_cost);
}

arma_fit bip_mm(const arma_model& model) {
    check_model(model);
    const estimation_frame frame(model);
    bip_mm_fits fits = bip_mm_stages(frame);
    if (choose_bmm(fits.bmm.result.final_cost, fits.mm.result.final_cost, observed_count(model),
                   model.p)) {
        return std::move(fits.bmm);
    }
    return std::move(fits.mm);
}

}  // namespace vornake::estimators
