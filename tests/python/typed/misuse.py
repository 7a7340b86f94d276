"""Wrong uses of vornake that mypy must reject: each marked line names the error code mypy
reports for it (checked by test_package.py)."""

import vornake as vk

y = vk.simulate(n=50, seed=1)
vk.arma_model(y, 1.5, 0)  # error: arg-type
vk.arma_model(y, 1)  # error: call-arg
vk.simulate(seed="42")  # error: arg-type
vk.mle(y)  # error: arg-type
vk.ols(vk.arma_model(y, 1, 0)).params = vk.arma_params([], [], 0.0)  # error: misc
fit = vk.ols(vk.arma_model(y, 1, 0))
fit.initial_params.mu  # error: union-attr
fit.result.convergence = "yes"  # error: assignment
vk.estimation_method.median  # error: attr-defined
vk.fit(y, 1, 0).forecast("3")  # error: arg-type
vk.fit(y, 1, 0).summary().splitlines()  # error: attr-defined
vk.results(vk.arma_model(y, 1, 0))  # error: arg-type
vk.statistics(fit).sigma2 = 1.0  # error: misc
vk.fit_many([y], 1.5, 0)  # error: call-overload
vk.fit_many([y], 1, 0, as_frame=False)[0].params  # error: union-attr
