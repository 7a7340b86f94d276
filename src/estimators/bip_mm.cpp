/*
 * Keeps BMM unless its cost per n - p exceeds mm_cost.
 */
#include "estimators/bip.hpp"

namespace vornake::estimators {

bool choose_bmm(double bmm_cost, double mm_cost, std::int32_t n, std::int32_t p) {
    return !(bmm_cost / static_cast<double>(n - p) > mm_cost);
}

}  // namespace vornake::estimators
