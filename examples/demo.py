"""A first look at vornake: robust location and scale of a noisy series."""

import numpy as np

import _vornake as vk

rng = np.random.default_rng(7)
y = 20.0 + rng.standard_normal(120).cumsum() * 0.1 + rng.standard_normal(120)
y[[17, 63, 64, 98]] += [15.0, -22.0, 18.0, 30.0]  # recording glitches

model = vk.arma_model(y, 1, 1)
print(f"series of n = {model.n} observations, ARMA({model.p}, {model.q})")
print(f"  mean {y.mean():8.4f}   standard deviation {y.std(ddof=1):8.4f}")
print(f"  median {model.mu:6.4f}   robust M-scale {model.sigma:14.4f}")
