"""velmora.search: the ordered states of three textbook lattices, found and grouped.

Each case is a half-filled lattice whose Hartree-Fock ground state is known:
the square lattice's Neel state, the triangular lattice's 120 degree state,
the honeycomb lattice's Neel state or charge order depending on U against 3
V1. The states are checked on their site data (moments opposite, at 120
degrees, charges split) and, for the grouping, against runs started in
other orientations or on the other sublattice, which must land in the same
state with the same free energy.
"""

import math

import numpy as np
import pytest

import velmora

SQRT3 = math.sqrt(3.0)
TRIANGULAR = np.array([[1.0, 0.0], [0.5, SQRT3 / 2]])
# Runs converged to tol 1e-10: the free energy is stationary at the fixed
# point, so two runs reaching the same state agree to rounding.
FREE_ENERGY_ATOL = 1e-9
# Site data of converged densities.
SITE_ATOL = 1e-6

def square_two_site():
    square = velmora.Model(np.eye(2), [("A", (0.0, 0.0))],
                           [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1))], spinful=True)
    return square.supercell([[1, 1], [-1, 1]])


def triangular_sqrt3():
    tri = velmora.Model(TRIANGULAR, [("A", (0.0, 0.0))],
                        [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1)), (-1.0, 0, 0, (1, -1))], spinful=True)
    return tri.supercell([[1, 1], [-1, 2]])


def honeycomb():
    a = TRIANGULAR
    return velmora.Model(a, [("A", (0.0, 0.0)), ("B", tuple((a[0] + a[1]) / 3))],
                         [(-1.0, "A", "B", (0, 0)), (-1.0, "A", "B", (-1, 0)), (-1.0, "A", "B", (0, -1))],
                         spinful=True)


def solve_from(model, nk, filling, T, p0, **kernel):
    return velmora.solve(velmora.uniform_weights(nk, nk), model.hamiltonian(nk, nk),
                         model.kernel(nk, nk, **kernel), p0, model.count(filling), T, hartree=True)


def by_pattern(found, name):
    hits = [s for s in found if name in s.starts]
    assert len(hits) == 1, f"{name} reached {len(hits)} states"
    return hits[0]


def test_square_lattice_neel_state_is_lowest_and_every_orientation_is_one_state():
    model, nk, T = square_two_site(), 12, 0.05
    found = velmora.search(model, nk, nk, 1.0, T, onsite=4.0, seeds=3)
    assert not found.unconverged
    neel = found[0]
    assert neel.pattern == "collinear +-"
    np.testing.assert_allclose(neel.charges, [1.0, 1.0], atol=SITE_ATOL)
    np.testing.assert_allclose(neel.moments[0], -neel.moments[1], atol=SITE_ATOL)
    assert np.linalg.norm(neel.moments[0]) > 0.5
    # the random starts pick random axes; all of them are the Neel state
    assert {"random 0", "random 1", "random 2"} <= set(neel.starts)
    para, ferro = by_pattern(found, "paramagnet"), by_pattern(found, "ferromagnet")
    assert neel.free_energy < ferro.free_energy < para.free_energy
    assert [s.free_energy for s in found] == sorted(s.free_energy for s in found)
    # a Neel state along x on the swapped sublattices is the same state
    flipped = solve_from(model, nk, 1.0, T, model.start(nk, nk, 1.0, moments=[[-0.5, 0, 0], [0.5, 0, 0]]),
                         onsite=4.0)
    assert abs(flipped.free_energy / model.cells - neel.free_energy) < FREE_ENERGY_ATOL
    assert neel.stability.stable and not para.stability.stable and not ferro.stability.stable


def test_triangular_lattice_120_degree_state_is_lowest():
    model = triangular_sqrt3()
    found = velmora.search(model, 12, 12, 1.0, 0.02, onsite=8.0, seeds=2)
    ground = found[0]
    assert ground.pattern == "120 degrees" and {"random 0", "random 1"} <= set(ground.starts)
    m = ground.moments
    size = np.linalg.norm(m, axis=1)
    np.testing.assert_allclose(size, size[0], atol=SITE_ATOL)
    assert size[0] > 0.8
    np.testing.assert_allclose(m @ m.T / size[0] ** 2, 1.5 * np.eye(3) - 0.5, atol=SITE_ATOL)
    assert np.linalg.matrix_rank(m, tol=1e-6) == 2  # coplanar
    # the three up-up-down assignments are one state moved by translations
    ferri = by_pattern(found, "collinear ++-")
    assert {"collinear +-+", "collinear +--"} <= set(ferri.starts)
    assert ground.free_energy < ferri.free_energy < by_pattern(found, "ferromagnet").free_energy
    assert ground.stability.stable and not ferri.stability.stable


def test_unstable_modes_lead_from_the_ferromagnet_to_the_120_degree_state():
    model = triangular_sqrt3()
    alone = {"ferromagnet": (None, [[0.0, 0.0, 0.5]] * 3)}
    stuck = velmora.search(model, 12, 12, 1.0, 0.02, onsite=8.0, patterns=alone, follow_unstable=False)
    assert len(stuck) == 1 and not stuck[0].stability.stable and stuck.runs == 1
    found = velmora.search(model, 12, 12, 1.0, 0.02, onsite=8.0, patterns=alone)
    ground = found[0]
    assert ground.pattern.startswith("ferromagnet, mode 0") and ground.stability.stable
    planar = velmora.starting_patterns(model, 1.0)["120 degrees"]
    reference = velmora.search(model, 12, 12, 1.0, 0.02, onsite=8.0, patterns={"120": planar},
                               follow_unstable=False)
    assert abs(ground.free_energy - reference[0].free_energy) < FREE_ENERGY_ATOL


@pytest.mark.parametrize("U, V1, order", [(4.0, 0.5, "neel"), (2.0, 1.5, "charge")])
def test_honeycomb_neel_for_large_u_and_charge_order_for_large_v1(U, V1, order):
    model = honeycomb()
    # both sublattices offered: A-rich and B-rich are one state (inversion)
    patterns = {**velmora.starting_patterns(model, 2.0), "charge -+": ([0.5, 1.5], None)}
    found = velmora.search(model, 12, 12, 2.0, 0.05, onsite=U, v=lambda r: np.full_like(r, V1), cutoff=0.6,
                           patterns=patterns, follow_unstable=False)
    ground = found[0]
    if order == "neel":
        assert ground.pattern == "collinear +-"
        np.testing.assert_allclose(ground.charges, [1.0, 1.0], atol=SITE_ATOL)
        np.testing.assert_allclose(ground.moments[0], -ground.moments[1], atol=SITE_ATOL)
        assert np.linalg.norm(ground.moments[0]) > 0.3
    else:
        # Which starts fall into the charge order depends on the path at rounding
        # (the Néel start may too); both charge starts must.
        assert {"charge +-", "charge -+"} <= set(ground.starts)
        assert abs(ground.charges[0] - ground.charges[1]) > 1.0
        np.testing.assert_allclose(ground.moments, 0.0, atol=SITE_ATOL)
    assert ground.free_energy < by_pattern(found, "paramagnet").free_energy - 0.01


def test_starting_patterns_of_a_four_site_cell():
    square = velmora.Model(np.eye(2), [("A", (0.0, 0.0))], [(-1.0, 0, 0, (1, 0))], spinful=True)
    model = square.supercell([[2, 0], [0, 2]])
    patterns = velmora.starting_patterns(model, 0.8)
    magnetic = {k: m for k, (q, m) in patterns.items() if k.startswith(("ferro", "collinear"))}
    charge = {k: q for k, (q, m) in patterns.items() if k.startswith("charge")}
    assert len(patterns) == 1 + 8 + 7 and "paramagnet" in patterns and "120 degrees" not in patterns
    # every up/down assignment once modulo the global flip: no pattern is another's reverse
    signs = {tuple(np.sign(m[:, 2]).astype(int)) for m in magnetic.values()}
    assert len(signs) == 8 and all(tuple(-x for x in s) not in signs for s in signs)
    for name, q in charge.items():
        assert q.sum() == pytest.approx(model.count(0.8)) and np.ptp(q) > 0.1
    for name, (q, m) in patterns.items():  # every pattern is a start the model accepts
        model.start(2, 2, 0.8, charges=q, moments=m)
    assert list(velmora.starting_patterns(velmora.Model(np.eye(2), [("A", (0, 0)), ("B", (0.5, 0))], {}),
                                          1.0)) == ["uniform", "charge +-"]


def test_runs_that_do_not_converge_are_reported_not_kept():
    found = velmora.search(square_two_site(), 6, 6, 1.0, 0.05, onsite=4.0, max_iter=1, follow_unstable=False)
    assert len(found) == 0 and found.runs == 4
    assert set(found.unconverged) == {"paramagnet", "ferromagnet", "collinear +-", "charge +-"}


def test_a_full_band_is_one_state_with_nothing_to_analyse():
    model = square_two_site()
    assert list(velmora.starting_patterns(model, 2.0)) == ["paramagnet"]
    found = velmora.search(model, 4, 4, 2.0, 0.05, onsite=4.0, seeds=1)
    assert len(found) == 1 and found[0].count == 2 and found[0].stability is None
    np.testing.assert_allclose(found[0].charges, [2.0, 2.0], atol=SITE_ATOL)


def test_the_starts_can_run_on_a_dask_cluster():
    distributed = pytest.importorskip("dask.distributed")
    model = square_two_site()
    serial = velmora.search(model, 8, 8, 1.0, 0.05, onsite=4.0, seeds=2, follow_unstable=False)
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2,
                            dashboard_address=None) as client:
        spread = velmora.search(model, 8, 8, 1.0, 0.05, onsite=4.0, seeds=2, follow_unstable=False,
                                client=client)
    assert [s.starts for s in spread] == [s.starts for s in serial]
    np.testing.assert_allclose([s.free_energy for s in spread], [s.free_energy for s in serial],
                               atol=FREE_ENERGY_ATOL, rtol=0)
    assert not spread[0].result.density.flags.writeable
    with pytest.raises(RuntimeError, match="^client is closed$"):
        velmora.search(model, 8, 8, 1.0, 0.05, onsite=4.0, client=client)


class ScatterLog:
    """A Dask client that notes the keys of the data each call scatters."""

    def __init__(self, client):
        self.client, self.scattered = client, []

    def scatter(self, data, **options):
        futures = self.client.scatter(data, **options)
        self.scattered.append({f.key for f in futures})
        return futures

    def __getattr__(self, name):
        return getattr(self.client, name)


def test_back_to_back_searches_of_one_model_share_no_data_on_the_cluster():
    # With content-hashed keys the second search scattered the same H, V and
    # weights under the keys the first had just released, and a task could
    # find its data gone ("lost dependencies", 5 in 2,850 pairs); each search
    # sends its arrays under keys of its own.
    distributed = pytest.importorskip("dask.distributed")
    model = square_two_site()
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2,
                            dashboard_address=None) as client:
        log = ScatterLog(client)
        runs = [velmora.search(model, 4, 4, 1.0, 0.05, onsite=4.0, follow_unstable=False, client=log)
                for _ in range(3)]
    assert len(log.scattered) == 3 and all(len(keys) == 3 for keys in log.scattered)
    assert len(set.union(*log.scattered)) == 9
    for found in runs[1:]:
        assert [s.starts for s in found] == [s.starts for s in runs[0]]
        np.testing.assert_allclose([s.free_energy for s in found], [s.free_energy for s in runs[0]],
                                   atol=FREE_ENERGY_ATOL, rtol=0)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(onsite=4.0, v_coulomb=np.zeros((4, 4, 1, 1))), ValueError,
     r"^give the interaction as onsite=, v=, cutoff= or as v_coulomb=, not both$"),
    (dict(v_coulomb=np.zeros((4, 4, 2, 2))), ValueError,
     r"^v_coulomb must be \(4, 4, 4, 4\) or \(4, 4, 1, 1\), not of shape \(4, 4, 2, 2\)$"),
    (dict(onsite=4.0, seeds=-1), ValueError, r"^seeds must be a non-negative integer, not -1$"),
    (dict(onsite=4.0, follow_unstable="no"), TypeError, r"^follow_unstable must be True or False, not str$"),
    (dict(onsite=4.0, hartree=0), TypeError, r"^hartree must be True or False, not int$"),
    (dict(onsite=4.0, patterns={"odd": (None, [[0, 0, 2.0], [0, 0, 0]])}), ValueError,
     r"^pattern 'odd': moment \|m\| = 2 on site 0 does not fit"),
    (dict(onsite=4.0, patterns={"odd": [[0, 0, 0.5]]}), ValueError, r"^pattern 'odd' must be a pair"),
    (dict(onsite=4.0, patterns={}), ValueError, r"^no start to run: give patterns or seeds$"),
    (dict(onsite=4.0, patterns=[(None, None)]), TypeError,
     r"^patterns must be a mapping \{name: \(charges, moments\)\}, not list$"),
    (dict(onsite=4.0, client=object()), TypeError, r"^client must be a dask.distributed.Client, not object$"),
    (dict(onsite=4.0, progress=1), TypeError, r"^progress must be True, False or a callable, not int$"),
])
def test_bad_requests_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        velmora.search(square_two_site(), 4, 4, 1.0, 0.05, **kwargs)
