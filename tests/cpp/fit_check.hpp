// Comparing the estimates of two fits, and a fit's model with the one it was made of.
#pragma once

#include <cmath>

#include <gtest/gtest.h>

#include "vornake/records.hpp"

namespace vornake::testing {

// The same coefficients and location, exactly.
inline void expect_same_params(const arma_params& a, const arma_params& b) {
    EXPECT_EQ(a.phi, b.phi);
    EXPECT_EQ(a.theta, b.theta);
    EXPECT_EQ(a.mu, b.mu);
}

// The fit holds its own copy of `model` (a record of share_model, not the argument itself),
// equal to it member for member (NaN equal to NaN).
inline void expect_own_copy_of(const arma_fit& fit, const arma_model& model) {
    const arma_model& own = fit.model.get();
    EXPECT_NE(&own, &model);
    EXPECT_TRUE(own.is_shared());
    EXPECT_EQ(own.y.size(), model.y.size());
    EXPECT_TRUE((own.y.array() == model.y.array() ||
                 (own.y.array().isNaN() && model.y.array().isNaN()))
                    .all());
    EXPECT_EQ(own.p, model.p);
    EXPECT_EQ(own.q, model.q);
    EXPECT_EQ(own.n, model.n);
    EXPECT_EQ(own.r, model.r);
    EXPECT_EQ(own.num_params, model.num_params);
    EXPECT_TRUE(own.sigma == model.sigma || (std::isnan(own.sigma) && std::isnan(model.sigma)));
    EXPECT_TRUE(own.mu == model.mu || (std::isnan(own.mu) && std::isnan(model.mu)));
    EXPECT_EQ(own.missing, model.missing);
}

}  // namespace vornake::testing
