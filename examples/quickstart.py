"""Itinerant ferromagnet on the square lattice: the smallest real velmora run.

A spinful nearest-neighbour band, ε(k) = −2t(cos kx + cos ky), with a contact
interaction U. In Hartree–Fock the exchange of a contact interaction lowers
each spin band by U times that spin's density, so above the Stoner criterion
U·N(E_F) > 1 the spin bands split and the ground state is magnetised.
"""

import numpy as np

import velmora


def square_lattice(nk: int, t: float = 1.0) -> np.ndarray:
    """H(k) for a spinful square lattice, shape (nk, nk, 2, 2), spin-diagonal."""
    k = 2.0 * np.pi * np.arange(nk) / nk
    eps = -2.0 * t * (np.cos(k)[:, None] + np.cos(k)[None, :])
    h = np.zeros((nk, nk, 2, 2), dtype=complex)
    h[..., 0, 0] = eps
    h[..., 1, 1] = eps
    return h


def main() -> None:
    nk, U, filling, T = 32, 7.5, 0.6, 0.02
    h = square_lattice(nk)
    weights = np.full((nk, nk), 1.0 / nk**2)  # targets count electrons per k-point
    v = np.full((nk, nk, 1, 1), U, dtype=complex)  # contact interaction: flat in q
    # Start slightly polarised so the symmetric solution is not a fixed point.
    p0 = np.zeros((nk, nk, 2, 2), dtype=complex)
    p0[..., 0, 0] = 0.5 * filling + 0.05
    p0[..., 1, 1] = 0.5 * filling - 0.05

    density, fock, energy, mu, iterations = velmora.hartreefock_iteration_zentho(
        weights, h, v, p0, filling, T, 200, 1e-8, 6, 0.5
    )

    n_up = float(np.mean(density[..., 0, 0].real))
    n_dn = float(np.mean(density[..., 1, 1].real))
    splitting = float(np.mean((fock[..., 1, 1] - fock[..., 0, 0]).real))
    print(f"square lattice {nk}x{nk}, U = {U} t, filling {filling} electrons per site, T = {T} t")
    print(f"iterations       {iterations + 1}")
    print(f"energy           {energy:.10f} t per site")
    print(f"chemical pot.    {mu:.10f} t")
    print(f"n_up, n_down     {n_up:.6f}, {n_dn:.6f}")
    print(f"magnetisation    {n_up - n_dn:.6f} (per site, saturated: {filling})")
    print(f"exchange split   {splitting:.6f} t  (U * m = {U * (n_up - n_dn):.6f} t)")


if __name__ == "__main__":
    main()
