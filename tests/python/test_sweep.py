"""velmora.sweep: continuation along a parameter, hysteresis, chains on Dask, result sizes.

The sweeps are checked against runs made one by one with Problem.solve from
the start each point should have had (bit for bit), against fresh runs at
the free-energy crossing they report, and against NumPy for the local
densities. The models: the Stoner ferromagnet of the square lattice (d = 2,
contact U on both spins, exchange only), the Neel onset of the honeycomb
Hubbard model (d = 4, direct term included) and a two-site square-lattice
cell for the result sizes. Whether two branches are one state is checked on
copies of one state turned by a global spin rotation (a NumPy unitary), on
the 120 degree state of the triangular lattice (the Gram matrices of its
site moments by NumPy) and on the honeycomb charge order and its image.
"""

import dataclasses
import math
import pickle
import sys

import numpy as np
import pytest

import velmora

# Runs converged to tol 1e-10 from different starts into the same state: the
# free energy is stationary there, so it agrees to far better than the
# residual; 1e-9 is rounding with a wide margin.
FREE_ENERGY_ATOL = 1e-9
# A paramagnet converged to 1e-10 keeps its moment at rounding level; the
# ferromagnets of these sweeps have m > 0.1.
MOMENT_ZERO = 1e-6


def stoner(nk, T, filling):
    """The square-lattice Stoner model with the kernel of U = 1 (U is the kernel scale)."""
    hoppings = {(0, 0): np.zeros((2, 2))}
    for r in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        hoppings[r] = -np.eye(2)
    H = velmora.hamiltonian_from_hoppings(hoppings, nk, nk)
    V = velmora.hubbard_kernel(nk, nk, sites=["site", "site"], U=1.0)
    return velmora.Problem(velmora.uniform_weights(nk, nk), H, V, filling, T, threads=1)


def polarised(problem, polarisation):
    nk1, nk2, _ = problem.shape
    n = problem.electron_density0
    p0 = np.zeros((nk1, nk2, 2, 2), complex)
    p0[..., 0, 0], p0[..., 1, 1] = 0.5 * (n + polarisation), 0.5 * (n - polarisation)
    return p0


def honeycomb(nk, T):
    """The honeycomb Hubbard model at half filling (A up, A down, B up, B down), U = 1, and a Neel start."""
    a = np.array([[1.0, 0.0], [0.5, math.sqrt(3.0) / 2]])
    model = velmora.Model(a, [("A", (0.0, 0.0)), ("B", tuple((a[0] + a[1]) / 3))],
                          [(-1.0, "A", "B", (0, 0)), (-1.0, "A", "B", (-1, 0)), (-1.0, "A", "B", (0, -1))],
                          spinful=True)
    V = velmora.hubbard_kernel(nk, nk, sites=["A", "A", "B", "B"], U=1.0)
    problem = velmora.Problem(velmora.uniform_weights(nk, nk), model.hamiltonian(nk, nk), V, 2.0, T,
                              hartree=True, threads=1)
    p0 = np.zeros((nk, nk, 4, 4), complex)
    p0[..., range(4), range(4)] = (0.75, 0.25, 0.25, 0.75)
    return problem, p0


def moment(local_density):
    """n_up - n_down of a spin-1/2 cell's local density matrix."""
    return (local_density[..., 0, 0] - local_density[..., 1, 1]).real


# ---------------------------------------------------------------------------
# Continuation
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["stoner 48x48", "honeycomb 36x36"])
def test_continuation_takes_at_most_half_the_iterations_of_a_fixed_start(case):
    # The Stoner example's sweep (U = 2..7 t, n = 0.9, T = 0.1 t) and the
    # honeycomb example's Neel-onset scan (U = 1.8..2.8 t, T = 0.02 t), 20
    # values each, walked down from the ordered side, where the order
    # parameter is followed to zero (upwards, a converged paramagnet holds
    # no seed of the order: see test_a_symmetric_state_is_left_only_with_a_reseed).
    if case.startswith("stoner"):
        problem, values = stoner(48, 0.1, 0.9), np.linspace(2.0, 7.0, 20)
        p0 = polarised(problem, 0.05)
    else:
        (problem, p0), values = honeycomb(36, 0.02), np.linspace(1.8, 2.8, 20)
    swept = velmora.sweep(problem, "kernel_scale", values, p0, direction="down")
    fixed = [problem.replace(kernel_scale=u).solve(p0) for u in values]
    assert swept.converged.all() and all(r.converged for r in fixed)
    fixed_iterations = sum(r.iterations for r in fixed)
    # measured: 174 of 368 (0.47) and 156 of 346 (0.45)
    assert swept.total_iterations <= 0.5 * fixed_iterations, (swept.total_iterations, fixed_iterations)
    # the same states: ordered above the onset, the paramagnet below
    np.testing.assert_allclose(swept.free_energy[0], [r.free_energy for r in fixed], atol=FREE_ENERGY_ATOL, rtol=0)
    assert swept.total_iterations == swept.iterations.sum() and swept.wall_time >= swept.seconds.sum()
    # Starting from the line through the last two states: the same states in fewer iterations
    # (measured: 143 against 174, and 147 against 158).
    lined = velmora.sweep(problem, "kernel_scale", values, p0, direction="down", extrapolate=True)
    assert lined.converged.all() and lined.total_iterations < swept.total_iterations
    np.testing.assert_allclose(lined.free_energy, swept.free_energy, atol=FREE_ENERGY_ATOL, rtol=0)


@pytest.mark.parametrize("parameter, values, options", [
    ("kernel_scale", np.linspace(2.0, 4.0, 7), dict(max_iter=12)),        # some runs stop unconverged
    ("kernel_scale", np.linspace(2.0, 4.0, 7), dict(reseed=0.3, direction="down")),
    ("T", np.linspace(0.05, 0.3, 5), dict(direction="down")),
    ("electron_density0", np.linspace(0.6, 1.0, 5), {}),
    (lambda p, U: p.replace(v_coulomb=U * p.v_coulomb, T=0.08), np.linspace(2.0, 4.0, 5), {}),
    # from the line through the last two converged densities; an unconverged run restarts the line
    ("kernel_scale", np.linspace(2.0, 4.0, 7), dict(max_iter=12, extrapolate=True)),
    ("electron_density0", np.linspace(0.6, 1.0, 5), dict(extrapolate=True, reseed=0.3, direction="down")),
])
def test_each_run_starts_from_the_last_converged_density(parameter, values, options):
    problem = stoner(12, 0.1, 0.9).replace(kernel_scale=3.0)
    p0 = polarised(problem, 0.1)
    reseed = options.get("reseed", 0.0)
    down = options.get("direction") == "down"
    swept = velmora.sweep(problem, parameter, values, p0, keep_densities=True, **options)
    # the same walk, one run at a time
    start, order = p0, range(len(values))[::-1] if down else range(len(values))
    behind = []
    for i in order:
        at = parameter(problem, values[i]) if callable(parameter) else problem.replace(**{parameter: values[i]})
        if options.get("extrapolate") and len(behind) == 2:
            (v0, q0), (v1, q1) = behind
            line = q1 + ((values[i] - v1) / (v1 - v0)) * (q1 - q0)
            start = (1.0 - reseed) * line + reseed * p0 if reseed else line
        r = at.solve(start, max_iter=options.get("max_iter", 1000))
        assert (swept.iterations[0, i], swept.converged[0, i]) == (r.iterations, r.converged)
        assert (swept.free_energy[0, i], swept.mu[0, i], swept.residual[0, i]) == (r.free_energy, r.mu, r.residual)
        np.testing.assert_array_equal(swept.densities[0, i], r.density)
        if r.converged:
            start = (1.0 - reseed) * r.density + reseed * p0 if reseed else r.density
            behind = (behind + [(values[i], r.density)])[-2:]
        else:
            behind = []
    if "max_iter" in options:
        assert swept.converged.any() and not swept.converged.all()
    # n_ab = sum_k w_k P_ab(k), by NumPy: a sum of O(1) terms, rounding only
    np.testing.assert_allclose(swept.local_density, np.mean(swept.densities, axis=(2, 3)), atol=1e-14, rtol=0)
    assert swept.branches == (("down",) if down else ("up",))
    np.testing.assert_array_equal(swept.lower, np.where(swept.converged[0], 0, -1))
    assert swept.window() is None and math.isnan(swept.crossing()) and not swept.differ().any()
    with pytest.raises(ValueError, match="read-only"):
        swept.free_energy[0, 0] = 0.0


# ---------------------------------------------------------------------------
# Hysteresis at a first-order transition
# ---------------------------------------------------------------------------

# The square-lattice Stoner model at n = 0.9 and T = 0.05 t on 32x32: the
# ferromagnet appears with m = 0.14 at U = 4.25 t, above the paramagnet's
# free energy, and the paramagnet stays locally stable up to U = 5.4 t: a
# first-order transition.
FIRST_ORDER = dict(nk=32, T=0.05, filling=0.9)
FIRST_ORDER_U = np.linspace(3.5, 6.0, 21)


def test_the_two_directions_differ_over_a_window_that_holds_the_crossing():
    problem = stoner(**FIRST_ORDER)
    swept = velmora.sweep(problem, "kernel_scale", FIRST_ORDER_U, polarised(problem, 0.1), direction="both",
                          reseed=0.01)
    assert swept.converged.all() and swept.branches == ("up", "down")
    lo, hi = swept.window()
    u_star = swept.crossing()
    assert lo < u_star < hi
    m = moment(swept.local_density)
    inside = (FIRST_ORDER_U >= lo) & (FIRST_ORDER_U <= hi)
    np.testing.assert_array_equal(swept.differ(), inside)   # one window, no stray points
    assert np.all(np.abs(m[0, inside]) < MOMENT_ZERO) and np.all(m[1, inside] > 0.1)  # paramagnet up, ferromagnet down
    below, above = FIRST_ORDER_U < lo, FIRST_ORDER_U > hi
    assert np.all(np.abs(m[:, below]) < MOMENT_ZERO) and np.all(m[:, above] > 0.1)
    np.testing.assert_allclose(swept.free_energy[0, ~inside], swept.free_energy[1, ~inside],
                               atol=FREE_ENERGY_ATOL, rtol=0)
    # the equilibrium: the paramagnet up to the crossing, the ferromagnet after it
    assert np.all(swept.lower[inside & (FIRST_ORDER_U < u_star)] == 0)
    assert np.all(swept.lower[inside & (FIRST_ORDER_U > u_star)] == 1)
    np.testing.assert_array_equal(swept.lowest_free_energy, swept.free_energy.min(axis=0))

    # Fresh runs on either side of the reported crossing, from an unpolarised
    # and a strongly polarised start: the free energies cross between them.
    # The interpolated crossing is off by O(h^2 F''/F'), 3e-3 t here; 0.02 t
    # is a sixth of the spacing.
    def gap(u):
        at = problem.replace(kernel_scale=u)
        para, ferro = at.solve(polarised(problem, 0.0)), at.solve(polarised(problem, 0.6))
        assert abs(np.diff(ferro.orbital_occupations())[0]) > 0.1 and para.converged and ferro.converged
        return ferro.free_energy - para.free_energy

    assert gap(u_star - 0.02) > 0.0 > gap(u_star + 0.02)
    assert lo < u_star - 0.02 and u_star + 0.02 < hi


def test_a_symmetric_state_is_left_only_with_a_reseed():
    # A paramagnet converged to tol keeps no moment to grow from: pure
    # continuation from U = 4 t, where p0 relaxes to it, follows it past the
    # point where it turns unstable (U = 5.4 t here), where a run from the
    # polarised start finds the ferromagnet.
    problem = stoner(**FIRST_ORDER)
    p0 = polarised(problem, 0.1)
    values = np.linspace(4.0, 6.0, 9)
    stuck = velmora.sweep(problem, "kernel_scale", values, p0)
    kept = velmora.sweep(problem, "kernel_scale", values, p0, reseed=0.01)
    fresh = problem.replace(kernel_scale=values[-1]).solve(p0)
    assert np.all(np.abs(moment(stuck.local_density)) < MOMENT_ZERO)
    assert moment(kept.local_density)[0, -1] > 0.1
    assert abs(kept.free_energy[0, -1] - fresh.free_energy) < FREE_ENERGY_ATOL
    assert stuck.free_energy[0, -1] > fresh.free_energy + 1e-3


# ---------------------------------------------------------------------------
# Telling branches apart: up to the model's spin rotations, F beyond rounding
# ---------------------------------------------------------------------------

# A global rotation of 1e-5 rad moves the entries of a Neel state with m = 0.58
# by m * angle / 2 = 2.9e-6, above the 1e-6 that tells branches apart: two
# copies of one state that a sweep must not report as two.
TURN = 1e-5
# Free-energy differences of that size between runs of one state (the largest
# between rotated copies in a user's study); rounding, below the bound
# crossing() allows for at 6x6 (4 eps nk1 nk2 d max|F|: 1.6e-13 and 1.9e-13
# for the sweeps below).
F_ROUNDING = 4e-14
PAULI = {"x": np.array([[0, 1], [1, 0]], complex), "z": np.array([[1, 0], [0, -1]], complex)}
# (A up, B up, A down, B down): the honeycomb model's spin-major layout
SPIN_MAJOR = [0, 2, 1, 3]


def spin_rotation(pairs, angle, axis, orbitals=None):
    """The unitary that turns the spins of `orbitals` (default all) by `angle`
    about `axis`, in the layout `pairs` ((up, down) index of each orbital)."""
    pairs = np.asarray(pairs)
    u = math.cos(angle / 2) * np.eye(2) - 1j * math.sin(angle / 2) * PAULI[axis]
    w = np.eye(2 * len(pairs), dtype=complex)
    for a in range(len(pairs)) if orbitals is None else orbitals:
        w[np.ix_(pairs[a], pairs[a])] = u
    return w


def reordered(problem, p0, order):
    """The problem and start with their orbitals in `order`."""
    ix = np.ix_(order, order)
    return (velmora.Problem(problem.weights, problem.hamiltonian[..., ix[0], ix[1]],
                            problem.v_coulomb[..., ix[0], ix[1]], problem.electron_density0, problem.T,
                            hartree=problem.hartree, threads=1), p0[..., ix[0], ix[1]])


def with_second_branch(swept, w=None, order=None, shift=0.0):
    """`swept` with branch 1 replaced by branch 0 turned by the unitary w or
    with its orbitals reordered, and its free energy moved by `shift`."""
    def moved(x):
        if order is not None:
            return x[..., order, :][..., order]
        return w @ x @ w.conj().T

    return dataclasses.replace(
        swept, local_density=np.stack([swept.local_density[0], moved(swept.local_density[0])]),
        densities=None if swept.densities is None else np.stack([swept.densities[0], moved(swept.densities[0])]),
        free_energy=np.stack([swept.free_energy[0], swept.free_energy[0] + shift]))


@pytest.mark.parametrize("layout", ["orbital-major", "spin-major"])
def test_one_state_turned_by_a_global_spin_rotation_is_one_branch(layout):
    problem, p0 = honeycomb(6, 0.05)
    pairs = [[0, 1], [2, 3]]
    if layout == "spin-major":
        (problem, p0), pairs = reordered(problem, p0, SPIN_MAJOR), [[0, 2], [1, 3]]
    values = [3.5, 4.0, 4.5]     # the Neel state, m = 0.5 to 0.65
    swept = velmora.sweep(problem, "kernel_scale", values, p0, direction="both", keep_densities=True)
    assert swept.converged.all() and swept.spin_pairs.tolist() == pairs and not swept.differ().any()
    rounding = F_ROUNDING * np.array([1.0, -1.0, 1.0])   # F_up - F_down changes sign at rounding level
    turned = with_second_branch(swept, spin_rotation(pairs, TURN, "x"), shift=rounding)
    # the raw entries are further apart than the 1e-6 that tells states apart
    assert np.abs(turned.local_density[0] - turned.local_density[1]).max() > 2e-6
    for record in (turned, dataclasses.replace(turned, densities=None)):
        assert not record.differ().any() and record.window() is None and math.isnan(record.crossing())

    # Not a rotation: B's moment reversed on its own (A and B parallel) is another state.
    flipped = with_second_branch(swept, spin_rotation(pairs, math.pi, "x", orbitals=[1]))
    assert flipped.differ().all() and flipped.window() == (3.5, 4.5)

    # In a Zeeman field (H no longer the same on both spins) the turned copy is another state.
    h = problem.hamiltonian.copy()
    for up, down in pairs:
        h[..., up, up] -= 0.05
        h[..., down, down] += 0.05
    fielded = velmora.sweep(problem.replace(hamiltonian=h), "kernel_scale", values, p0, direction="both")
    assert fielded.spin_pairs is None and not fielded.differ().any()
    assert with_second_branch(fielded, spin_rotation(pairs, TURN, "x")).differ().all()


def test_a_120_degree_state_whose_branches_settle_in_other_orientations_has_no_window():
    # The sqrt3 x sqrt3 cell of the triangular Hubbard model: from a start off
    # the 120 degree pattern each branch turns its moments into the pattern
    # in an orientation of its own (as the crystal of a study turned).
    tri = velmora.Model(np.array([[1.0, 0.0], [0.5, math.sqrt(3.0) / 2]]), [("A", (0.0, 0.0))],
                        [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1)), (-1.0, 0, 0, (1, -1))],
                        spinful=True).supercell([[1, 1], [-1, 2]])
    nk, angle = 12, 2 * np.pi * np.arange(3) / 3
    p0 = tri.start(nk, nk, 1.0, moments=np.stack([0.3 * np.cos(angle) + 0.05, 0.3 * np.sin(angle),
                                                  [0.1, 0.0, 0.0]], axis=1))
    problem = velmora.Problem(velmora.uniform_weights(nk, nk), tri.hamiltonian(nk, nk), tri.kernel(nk, nk, onsite=1.0),
                              tri.count(1.0), 0.02, hartree=True, threads=1)
    swept = velmora.sweep(problem, "kernel_scale", np.linspace(6.0, 10.0, 9), p0, direction="both")
    # the site moments by NumPy: other components, the same Gram matrix (the same state turned)
    blocks = np.einsum("bnasat->bnast", swept.local_density.reshape(2, 9, 3, 2, 3, 2))   # per site
    m = np.stack([np.einsum("ts,bnast->bna", sigma, blocks).real
                  for sigma in (PAULI["x"], np.array([[0, -1j], [1j, 0]]), PAULI["z"])], axis=-1)
    assert swept.converged.all() and np.abs(m[0] - m[1]).max() > 1e-4
    gram = np.einsum("bnai,bnci->bnac", m, m)
    np.testing.assert_allclose(gram[0], gram[1], atol=1e-9)   # converged to 1e-10
    assert not swept.differ().any() and swept.window() is None and math.isnan(swept.crossing())


def test_two_distinct_states_equal_in_free_energy_to_rounding_have_no_crossing():
    # The honeycomb charge order (V1 = 1.5 t > U / 3) and its image under
    # inversion (A and B exchanged): two states, one free energy.
    a = np.array([[1.0, 0.0], [0.5, math.sqrt(3.0) / 2]])
    model = velmora.Model(a, [("A", (0.0, 0.0)), ("B", tuple((a[0] + a[1]) / 3))],
                          [(-1.0, "A", "B", (0, 0)), (-1.0, "A", "B", (-1, 0)), (-1.0, "A", "B", (0, -1))],
                          spinful=True)
    nk = 6
    problem = velmora.Problem(velmora.uniform_weights(nk, nk), model.hamiltonian(nk, nk),
                              model.kernel(nk, nk, onsite=2.0, v=lambda r: np.full_like(r, 1.5), cutoff=0.6),
                              2.0, 0.05, hartree=True, threads=1)
    values = [0.9, 1.0, 1.1]
    swept = velmora.sweep(problem, "kernel_scale", values, model.start(nk, nk, 2.0, charges=[1.5, 0.5]),
                          direction="both")
    occupations = np.diagonal(swept.local_density[0], axis1=-2, axis2=-1).real   # (A up, A down, B up, B down)
    assert swept.converged.all() and np.all(occupations[:, :2].sum(axis=1) - occupations[:, 2:].sum(axis=1) > 1.0)
    swapped = [2, 3, 0, 1]
    degenerate = with_second_branch(swept, order=swapped, shift=F_ROUNDING * np.array([1.0, -1.0, 1.0]))
    assert degenerate.differ().all() and degenerate.window() == (0.9, 1.1)
    assert math.isnan(degenerate.crossing())
    # a resolved change of sign across a value equal to rounding: interpolated between its neighbours
    crossed = with_second_branch(swept, order=swapped, shift=np.array([-1e-3, F_ROUNDING, 1e-3]))
    assert crossed.crossing() == pytest.approx(1.0, abs=1e-12)


def test_the_spin_rotations_a_problem_has():
    problem, p0 = honeycomb(4, 0.05)
    w, h, v = problem.weights, problem.hamiltonian, problem.v_coulomb

    def variant(**changes):
        inputs = dict(weights=w, hamiltonian=h, v_coulomb=v, electron_density0=2.0, T=0.05, hartree=True)
        inputs.update(changes)
        return velmora.Problem(**inputs, threads=1)

    zeeman = np.diag([-0.05, 0.05, -0.05, 0.05]).astype(complex)
    ising_hund = velmora.density_density_tensor(np.array([[0, 4, 2, 3], [4, 0, 3, 2], [2, 3, 0, 4],
                                                          [3, 2, 4, 0]], dtype=float))
    cases = [
        (variant(), [[0, 1], [2, 3]]),
        (stoner(4, 0.1, 0.9), [[0, 1]]),
        (reordered(problem, p0, SPIN_MAJOR)[0], [[0, 2], [1, 3]]),
        (variant(hamiltonian=h + zeeman), None),
        # a kernel only between opposite spins: its exchange is not a spin scalar
        (variant(v_coulomb=v * np.array([[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])), None),
        (variant(local_interaction=velmora.kanamori(2, 4.0, J=0.5)), [[0, 1], [2, 3]]),
        (variant(local_interaction=ising_hund), None),   # Hund's coupling without its spin flip
        (variant(reference_density=np.broadcast_to(np.diag([0.6, 0.4, 0.5, 0.5]), h.shape)), None),
    ]
    for at, pairs in cases:
        swept = velmora.sweep(at, "T", [0.05], p0 if at.shape[2] == 4 else polarised(at, 0.1))
        assert (None if swept.spin_pairs is None else swept.spin_pairs.tolist()) == pairs
    # a callable that adds the field at one value: the sweep as a whole has no spin rotations
    at_some = lambda p, b: p.replace(hamiltonian=h + b * zeeman)  # noqa: E731
    assert velmora.sweep(problem, at_some, [0.0, 1.0], p0).spin_pairs is None
    assert velmora.sweep(problem, at_some, [0.0], p0).spin_pairs.tolist() == [[0, 1], [2, 3]]


# ---------------------------------------------------------------------------
# Chains on Dask
# ---------------------------------------------------------------------------

def test_chains_on_dask_equal_the_same_chains_here():
    distributed = pytest.importorskip("dask.distributed")
    problem = stoner(16, 0.05, 0.9)
    p0 = polarised(problem, 0.1)
    values = np.linspace(3.5, 6.0, 9)
    scale = lambda p, U: p.replace(kernel_scale=U)  # noqa: E731
    # a fixed moment (spin sectors with counts 0.55 and 0.35): every input of
    # the problem must reach the workers
    held = velmora.Problem(problem.weights, problem.hamiltonian, problem.v_coulomb, 0.9, 0.05, sectors=[0, 1],
                           sector_counts=[0.55, 0.35], threads=1)
    runs = [(problem, dict(parameter="kernel_scale", direction="both", reseed=0.01)),
            (problem, dict(parameter=scale, chains=3, keep_densities=True)),
            (held, dict(parameter="kernel_scale", chains=2)),
            (problem, dict(parameter="kernel_scale", direction="down", chains=1))]  # a lone chain: arrays in its task
    with distributed.Client(processes=False, n_workers=2, threads_per_worker=1, dashboard_address=None) as client:
        cases = [(at, velmora.sweep(at, values=values, p0=p0, client=client, **options), options)
                 for at, options in runs]
    for at, spread, options in cases:
        options.setdefault("chains", 1)   # the client's two threads, two directions
        here = velmora.sweep(at, values=values, p0=p0, **options)
        assert spread.chains == here.chains == options["chains"]
        for name in ("free_energy", "iterations", "converged", "mu", "residual", "local_density", "lower",
                     "densities"):
            np.testing.assert_array_equal(getattr(spread, name), getattr(here, name), err_msg=name)
    assert np.allclose(moment(cases[2][1].local_density), 0.2)
    # closed (the with block has ended): refused before its first call
    with pytest.raises(RuntimeError, match="^client is closed$"):
        velmora.sweep(problem, "kernel_scale", values, p0, client=client)
    # every chain starts from p0: values 0, 3 and 6 of three chains of three
    chained = cases[1][1]
    for i in (0, 3, 6):
        assert chained.iterations[0, i] == problem.replace(kernel_scale=values[i]).solve(p0).iterations


# ---------------------------------------------------------------------------
# Result sizes
# ---------------------------------------------------------------------------

def test_a_result_reports_its_size_and_compacts_without_the_problem():
    cell = velmora.Model(np.eye(2), [("A", (0.0, 0.0))], [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1))],
                         spinful=True).supercell([[1, 1], [-1, 1]])
    nk = 32
    problem = velmora.Problem(velmora.uniform_weights(nk, nk), cell.hamiltonian(nk, nk),
                              cell.kernel(nk, nk, onsite=4.0), cell.count(1.0), 0.05, hartree=True)
    r = problem.solve(cell.start(nk, nk, 1.0, moments=[[0, 0, 0.5], [0, 0, -0.5]]))
    assert r.converged and r.density.shape == (32, 32, 4, 4) and r.v_coulomb.shape == (32, 32, 4, 4)
    arrays = [r.density, r.fock, r.weights, r.hamiltonian, r.v_coulomb] + \
        [getattr(r.history, name) for name in ("residual", "free_energy", "mu", "step")]
    held = sum(a.nbytes for a in arrays)
    assert held > 2 ** 20   # four (32, 32, 4, 4) complex fields
    # the arrays and the wrappers' few hundred bytes
    assert held < sys.getsizeof(r) < held + 4096

    c = r.compact()
    assert not hasattr(c, "hamiltonian") and not hasattr(c, "weights")
    assert c.density is r.density and c.free_energy == r.free_energy and c.history == r.history
    np.testing.assert_array_equal(c.levels(), r.levels())
    full, small = len(pickle.dumps(r)), len(pickle.dumps(c))
    # measured 1.009 MiB and 0.501 MiB: the compact form drops H, V and the weights
    assert small < 0.51 * full and full - small > r.hamiltonian.nbytes + r.v_coulomb.nbytes
    assert pickle.loads(pickle.dumps(c)) == c
    assert c.with_problem(problem) == r and c.with_problem(problem).hamiltonian is problem.hamiltonian
    with pytest.raises(ValueError, match=r"^problem.T is 0.1, this result's 0.05$"):
        c.with_problem(problem.replace(T=0.1))

    dask_sizeof = pytest.importorskip("dask.sizeof")
    # Dask's default sizeof is sys.getsizeof, hence the record's own count
    assert dask_sizeof.sizeof(r) == sys.getsizeof(r) and dask_sizeof.sizeof(c) == sys.getsizeof(c)


# ---------------------------------------------------------------------------
# Refusals
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    (dict(parameter="U"), ValueError, r"^parameter must be 'T', 'electron_density0', 'kernel_scale' or a callable"),
    (dict(values=[1.0, 2.0, 2.0]), ValueError,
     r"^values must be strictly increasing: values\[2\] = 2.0 after values\[1\] = 2.0$"),
    # values: a 1-d sequence of finite real numbers, never a nested list, strings or complex numbers
    (dict(values=[[1.0, 2.0]]), TypeError,
     r"^values must be a 1-d sequence of real numbers, not float64 of shape \(1, 2\)$"),
    (dict(values=[[1.0, 2.0], [3.0]]), TypeError,
     r"^values must be a 1-d sequence of real numbers, not a ragged list$"),
    (dict(values=["1", "2"]), TypeError, r"^values must be a 1-d sequence of real numbers, not <U1 of shape \(2,\)$"),
    (dict(values=[1.0, 2.0 + 1.0j]), TypeError,
     r"^values must be a 1-d sequence of real numbers, not complex128 of shape \(2,\)$"),
    (dict(values=[True, False]), TypeError,
     r"^values must be a 1-d sequence of real numbers, not bool of shape \(2,\)$"),
    (dict(values=[]), ValueError, r"^values must hold at least one value$"),
    (dict(values=[1.0, np.nan]), ValueError, r"^values\[1\] must be finite, not nan$"),
    (dict(direction="sideways"), ValueError, r"^direction must be 'up', 'down' or 'both', not 'sideways'$"),
    (dict(direction=["up"]), ValueError, r"^direction must be 'up', 'down' or 'both', not \['up'\]$"),
    (dict(reseed=1.5), ValueError, r"^reseed must be in \[0, 1\], not 1.5$"),
    (dict(extrapolate="yes"), TypeError, r"^extrapolate must be True or False, not str$"),
    (dict(keep_densities=1), TypeError, r"^keep_densities must be True or False, not int$"),
    (dict(chains=4), ValueError, r"^chains must be in \[1, 3\], not 4$"),
    (dict(p0=np.zeros((4, 4, 1, 1))), ValueError,
     r"^p0 must be \(nk1, nk2, d, d\) = \(4, 4, 2, 2\); got \(4, 4, 1, 1\)$"),
    (dict(threads=2), ValueError, r"^threads= sets the team of the Dask tasks"),
    (dict(tol=-1.0), ValueError, r"^tol must be a positive finite number, not -1.0$"),
    (dict(problem="problem"), TypeError, r"^problem must be a velmora.Problem, not str$"),
    (dict(client=object()), TypeError, r"^client must be a dask.distributed.Client, not object$"),
    (dict(progress="yes"), TypeError, r"^progress must be True, False or a callable, not str$"),
    (dict(parameter=lambda p, u: None), TypeError,
     r"^the parameter callable must return a velmora.Problem, not NoneType$"),
    (dict(parameter=lambda p, u: stoner(6, 0.1, 0.9)), ValueError,
     r"^the parameter callable returned a problem of shape \(6, 6, 2\) at 1.0; the sweep's is \(4, 4, 2\)$"),
])
def test_bad_requests_are_refused(kwargs, error, message):
    problem = stoner(4, 0.1, 0.9)
    args = dict(problem=problem, parameter="kernel_scale", values=[1.0, 2.0, 3.0], p0=polarised(problem, 0.1))
    args.update(kwargs)
    with pytest.raises(error, match=message):
        velmora.sweep(**args)
