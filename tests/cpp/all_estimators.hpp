// Every public estimator with its name and the methods its result may carry: the table that the
// reliability tests and the fuzz target run through. A new estimator is one line here.
#pragma once

#include <initializer_list>
#include <vector>

#include "vornake/estimators.hpp"

namespace vornake::testing {

struct named_estimator {
    const char* name;
    arma_fit (*fit)(const arma_model&);
    std::vector<estimation_method> methods;  // what result.method may be
};

inline const std::vector<named_estimator>& all_estimators() {
    static const std::vector<named_estimator> table = {
        {"ols", &estimators::ols, {estimation_method::ols}},
        {"mle", &estimators::mle, {estimation_method::mle}},
        {"ftau", &estimators::ftau, {estimation_method::ftau}},
        {"s", &estimators::s, {estimation_method::s}},
        {"mm", &estimators::mm, {estimation_method::mm}},
        {"bip_mm", &estimators::bip_mm, {estimation_method::mm, estimation_method::bmm}},
    };
    return table;
}

}  // namespace vornake::testing
