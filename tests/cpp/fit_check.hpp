// Comparing the estimates of two fits.
#pragma once

#include <gtest/gtest.h>

#include "vornake/records.hpp"

namespace vornake::testing {

// The same coefficients and location, exactly.
inline void expect_same_params(const arma_params& a, const arma_params& b) {
    EXPECT_EQ(a.phi, b.phi);
    EXPECT_EQ(a.theta, b.theta);
    EXPECT_EQ(a.mu, b.mu);
}

}  // namespace vornake::testing
