"""Seeded test problems: weights, Hamiltonians, kernels and densities.

Small, deterministic inputs for the test suite; the physics they are checked
against lives in velmora.reference.
"""

from __future__ import annotations

import numpy as np

import velmora


def k_grid(nk1, nk2):
    """Crystal momenta 2*pi*kappa of the grid (velmora.k_grid), as two (nk1, nk2) arrays."""
    return tuple(np.moveaxis(2.0 * np.pi * velmora.k_grid(nk1, nk2), -1, 0))


def uniform_weights(nk1, nk2):
    return np.full((nk1, nk2), 1.0 / (nk1 * nk2))


def random_weights(nk1, nk2, seed):
    """Positive, unequal weights summing to one."""
    w = np.random.default_rng(seed).uniform(0.5, 1.5, size=(nk1, nk2))
    return w / w.sum()


def random_tight_binding(nk1, nk2, d, seed, scale=1.0):
    """Seeded complex Hermitian tight-binding H(k) with d orbitals.

    H(k) = E0 + sum_R (T_R e^{i k.R} + T_R^H e^{-i k.R}) over the hoppings
    R = (1,0), (0,1), (1,1), with random complex d x d matrices T_R and a
    random Hermitian on-site block E0.
    """
    rng = np.random.default_rng(seed)

    def cmat():
        return rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))

    onsite = cmat()
    onsite = 0.5 * (onsite + onsite.conj().T)
    K1, K2 = k_grid(nk1, nk2)
    H = np.broadcast_to(onsite, (nk1, nk2, d, d)).astype(np.complex128)
    for r1, r2 in ((1, 0), (0, 1), (1, 1)):
        t = 0.3 * cmat()
        phase = np.exp(1j * (K1 * r1 + K2 * r2))[..., None, None]
        H = H + phase * t + np.conj(phase) * t.conj().T
    return scale * H


def _wrapped_distance2(nk1, nk2):
    """Squared grid distance of every point from (0, 0), periodically."""
    i1 = np.arange(nk1)
    i2 = np.arange(nk2)
    q1 = np.minimum(i1, nk1 - i1)
    q2 = np.minimum(i2, nk2 - i2)
    return q1[:, None] ** 2 + q2[None, :] ** 2


def smooth_kernel(nk1, nk2, strength=1.0, length=1.5):
    """Positive, smooth scalar kernel peaked at grid point (0, 0).

    V(q) = strength * exp(-|q|^2 / (2 length^2)) with |q| the periodic grid
    distance; it is real and even (V(q) = V(-q)), so the self-energy of a
    Hermitian density is Hermitian. Shape (nk1, nk2, 1, 1).
    """
    v = strength * np.exp(-_wrapped_distance2(nk1, nk2) / (2.0 * length ** 2))
    return v.astype(np.complex128)[:, :, None, None]


def smooth_matrix_kernel(nk1, nk2, d, seed, strength=1.0):
    """Positive, smooth matrix kernel, real, even in q and symmetric in (a, b).

    V[q, a, b] = strength * U_ab * exp(-|q|^2 / (2 L_ab^2)) with seeded
    positive U_ab and L_ab.
    """
    rng = np.random.default_rng(seed)
    U = rng.uniform(0.5, 1.5, size=(d, d))
    L = rng.uniform(0.8, 2.0, size=(d, d))
    U = 0.5 * (U + U.T)
    L = 0.5 * (L + L.T)
    dist2 = _wrapped_distance2(nk1, nk2)[:, :, None, None]
    v = strength * U * np.exp(-dist2 / (2.0 * L ** 2))
    return v.astype(np.complex128)


def random_hermitian_density(nk1, nk2, d, seed):
    """Seeded Hermitian matrices with eigenvalues in [0, 1] at every k."""
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(nk1, nk2, d, d)) + 1j * rng.normal(size=(nk1, nk2, d, d))
    Q, _ = np.linalg.qr(A)
    occ = rng.uniform(0.0, 1.0, size=(nk1, nk2, d))
    return np.einsum("...an,...n,...bn->...ab", Q, occ, np.conj(Q))


def spin_square_lattice(nk1, nk2, t=1.0, U=6.0):
    """Spinful square lattice with a contact interaction.

    H(k) = diag(eps(k), eps(k)) with eps(k) = -2t (cos k1 + cos k2) (orbital
    index = spin), and a constant scalar kernel U. The exchange self-energy
    is then -U * (weight_mean * sum_k P(k)), i.e. -U times the mean density
    matrix for weights that sum to one: for a spin-diagonal density it
    lowers each spin band by U times its own filling and so splits the bands
    of an imbalanced state.
    Returns (H, V).
    """
    K1, K2 = k_grid(nk1, nk2)
    eps = -2.0 * t * (np.cos(K1) + np.cos(K2))
    H = np.zeros((nk1, nk2, 2, 2), dtype=np.complex128)
    H[..., 0, 0] = eps
    H[..., 1, 1] = eps
    V = np.full((nk1, nk2, 1, 1), U, dtype=np.complex128)
    return H, V


def spin_density(nk1, nk2, n_up, n_dn):
    """Spin-diagonal density: the same occupations n_up, n_dn at every k."""
    P = np.zeros((nk1, nk2, 2, 2), dtype=np.complex128)
    P[..., 0, 0] = n_up
    P[..., 1, 1] = n_dn
    return P
