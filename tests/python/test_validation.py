"""Shape validation: every check, its exact message and the order of checks."""

import numpy as np
import pytest

import problems as pb
from conftest import call, problem

NK1, NK2, D = 4, 4, 2


def good():
    return problem(
        weights=pb.uniform_weights(NK1, NK2),
        H=pb.random_tight_binding(NK1, NK2, D, seed=21),
        V=pb.smooth_kernel(NK1, NK2),
        p0=pb.random_hermitian_density(NK1, NK2, D, seed=22),
        N0=1.0, T=0.1, max_iter=2, comm_tol=1e-8, diis_size=2, mixing_alpha=0.5)


def z(*shape):
    return np.zeros(shape, dtype=np.complex128)


@pytest.mark.parametrize(
    "change,message",
    [
        (dict(hamiltonian=z(4, 4, 2)), "H must be (nk1,nk2,d,d)"),
        (dict(hamiltonian=z(4, 4, 2, 2, 1)), "H must be (nk1,nk2,d,d)"),
        # checked first: every other argument is wrong as well
        (dict(hamiltonian=z(4, 4, 2), weights=np.zeros(3), p0=z(1), v_coulomb=z(2)),
         "H must be (nk1,nk2,d,d)"),
        (dict(hamiltonian=z(4, 4, 2, 3)), "H last two dims must be equal (d,d)"),
        (dict(hamiltonian=z(4, 4, 2, 3), weights=np.zeros(3), p0=z(1)),
         "H last two dims must be equal (d,d)"),
        (dict(weights=np.zeros((4, 4, 1))), "weights must be (nk1,nk2)"),
        (dict(weights=np.zeros((4, 5))), "weights must be (nk1,nk2)"),
        (dict(weights=np.zeros((5, 4))), "weights must be (nk1,nk2)"),
        (dict(weights=np.zeros(16)), "weights must be (nk1,nk2)"),
        (dict(weights=np.zeros((4, 5)), p0=z(1), v_coulomb=z(1)), "weights must be (nk1,nk2)"),
        (dict(p0=z(4, 4, 2, 2, 1)), "p0 must be (nk1,nk2,d,d)"),
        (dict(p0=z(4, 4, 2, 3)), "p0 must be (nk1,nk2,d,d)"),
        (dict(p0=z(4, 5, 2, 2)), "p0 must be (nk1,nk2,d,d)"),
        (dict(p0=z(4, 4, 4)), "p0 must be (nk1,nk2,d,d)"),
        (dict(p0=z(4, 4, 3, 3), v_coulomb=z(1)), "p0 must be (nk1,nk2,d,d)"),
        (dict(v_coulomb=z(4, 5, 1, 1)), "V must be (nk1,nk2,dv1,dv2)"),
        (dict(v_coulomb=z(5, 4, 2, 2)), "V must be (nk1,nk2,dv1,dv2)"),
        (dict(v_coulomb=z(4, 4, 1)), "V must be (nk1,nk2,dv1,dv2)"),
        (dict(v_coulomb=z(4, 4)), "V must be (nk1,nk2,dv1,dv2)"),
        # trailing sizes are checked last, when the kernel is prepared
        (dict(v_coulomb=z(4, 4, 2, 1)), "V last dims must be (1,1) or (d,d)"),
        (dict(v_coulomb=z(4, 4, 1, 2)), "V last dims must be (1,1) or (d,d)"),
        (dict(v_coulomb=z(4, 4, 3, 3)), "V last dims must be (1,1) or (d,d)"),
    ],
)
def test_shape_errors(vm, change, message):
    with pytest.raises(ValueError) as info:
        call(vm, **dict(good(), **change))
    assert str(info.value) == message


@pytest.mark.parametrize("V", [z(4, 4, 1, 1), z(4, 4, 2, 2)])
def test_both_kernel_shapes_accepted(vm, V):
    res = call(vm, **dict(good(), v_coulomb=V, max_iter=0))
    assert res[0].shape == (NK1, NK2, D, D)


def test_d1_with_1x1_kernel_runs(vm):
    # d = 1: a (nk1, nk2, 1, 1) kernel is both shapes; it must be accepted
    H = pb.random_tight_binding(3, 5, 1, seed=23)
    args = problem(pb.uniform_weights(3, 5), H, pb.smooth_kernel(3, 5),
                   np.full((3, 5, 1, 1), 0.4 + 0j), 0.4, 0.1, max_iter=3)
    res = call(vm, **args)
    assert res[0].shape == (3, 5, 1, 1)
    assert np.all(np.isfinite(res[0]))
