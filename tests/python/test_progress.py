"""progress= of search and sweep, and the summaries their records print.

Every form is checked on tiny grids (4x4 and 6x6): the callable receives one
record per run (per chain on Dask) with done increasing to the total, and
its converged flags and residuals are those the result holds; True writes a
bar through tqdm, or lines on stderr when tqdm cannot be imported, then a
summary naming the runs that did not converge; False writes nothing. The
records' reprs are bounded in length and name what a reader needs.
"""

import dataclasses
import sys

import numpy as np
import pytest

import velmora

# A repr of a record of a typical call fits in a few lines of a terminal.
REPR_BOUND = 1000


def stoner(nk):
    """The square-lattice Stoner model (d = 2, contact U = 1: the kernel scale is U)."""
    hoppings = {(0, 0): np.zeros((2, 2))}
    for r in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        hoppings[r] = -np.eye(2)
    H = velmora.hamiltonian_from_hoppings(hoppings, nk, nk)
    V = velmora.hubbard_kernel(nk, nk, sites=["site", "site"], U=1.0)
    problem = velmora.Problem(velmora.uniform_weights(nk, nk), H, V, 0.9, 0.05, threads=1)
    p0 = np.zeros((nk, nk, 2, 2), complex)
    p0[..., 0, 0], p0[..., 1, 1] = 0.5, 0.4
    return problem, p0


def square_cell():
    square = velmora.Model(np.eye(2), [("A", (0.0, 0.0))],
                           [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1))], spinful=True)
    return square.supercell([[1, 1], [-1, 1]])


@pytest.fixture
def no_tqdm(monkeypatch):
    """tqdm hidden: importing it fails, as where it is not installed."""
    for name in ("tqdm", "tqdm.auto"):
        monkeypatch.setitem(sys.modules, name, None)


VALUES = [2.0, 3.0, 5.0]


def assert_counted(records, total):
    """done runs 1, 2, ... (or by chains) in order, each record within its
    total, the totals never shrinking, the last at the total."""
    done = [r.done for r in records]
    assert done == sorted(set(done)) and done[0] >= 1
    assert all(r.done <= r.total for r in records)
    assert [r.total for r in records] == sorted(r.total for r in records)
    assert records[-1].done == records[-1].total == total


def test_the_callable_receives_every_run_of_a_sweep_in_order():
    problem, p0 = stoner(4)
    records = []
    swept = velmora.sweep(problem, "kernel_scale", VALUES, p0, direction="both", max_iter=4,
                          progress=records.append)
    assert_counted(records, 6)
    assert [r.done for r in records] == [1, 2, 3, 4, 5, 6]
    # up walks the values upwards, then down walks them downwards
    order = [(0, 0), (0, 1), (0, 2), (1, 2), (1, 1), (1, 0)]
    assert [r.item for r in records] == [f"{swept.branches[j]} kernel_scale = {VALUES[i]:g}" for j, i in order]
    assert [r.converged for r in records] == [bool(swept.converged[j, i]) for j, i in order]
    assert [r.residual for r in records] == [float(swept.residual[j, i]) for j, i in order]
    # max_iter=4 leaves a run unconverged: the record lists exactly those
    assert not swept.converged.all() and swept.converged.any()
    assert swept.unconverged() == tuple((swept.branches[j], VALUES[i], float(swept.residual[j, i]))
                                        for j, i in zip(*np.nonzero(~swept.converged)))


def test_the_callable_follows_a_search_whose_total_grows_with_its_rounds():
    records = []
    found = velmora.search(square_cell(), 4, 4, 1.0, 0.05, onsite=4.0, seeds=1, progress=records.append)
    assert_counted(records, found.runs)
    assert [r.done for r in records] == list(range(1, found.runs + 1))
    patterns = list(velmora.starting_patterns(square_cell(), 1.0)) + ["random 0"]
    assert [r.item for r in records[:len(patterns)]] == patterns
    # starts along unstable modes joined the total after the first round
    assert records[0].total == len(patterns) < found.runs
    starts = {name for s in found for name in s.starts}
    assert {r.item for r in records if r.converged} == starts
    assert all(r.residual <= 1e-10 for r in records if r.converged)


def test_unconverged_starts_are_named_with_their_residuals(no_tqdm, capsys):
    records = []
    found = velmora.search(square_cell(), 4, 4, 1.0, 0.05, onsite=4.0, max_iter=3, follow_unstable=False,
                           progress=records.append)
    assert found.unconverged == tuple(r.item for r in records if not r.converged) and found.unconverged
    assert found.unconverged_residuals == tuple(r.residual for r in records if not r.converged)
    assert all(r > 1e-10 for r in found.unconverged_residuals)
    assert capsys.readouterr().err == ""    # a callable gets the records, and nothing is written
    text = repr(found)
    for name, r in zip(found.unconverged, found.unconverged_residuals):
        assert f"{name!r} ({r:.2e})" in text

    velmora.search(square_cell(), 4, 4, 1.0, 0.05, onsite=4.0, max_iter=3, follow_unstable=False,
                   progress=True)
    err = capsys.readouterr().err.splitlines()
    assert len(err) == found.runs + 1
    summary = err[-1]
    assert summary.startswith(f"search: {found.runs} runs, {len(found)} states; "
                              f"{len(found.unconverged)} not converged: ")
    for name, r in zip(found.unconverged, found.unconverged_residuals):
        assert f"{name!r} (residual {r:.2e})" in summary


def test_the_text_report_goes_to_stderr_when_tqdm_is_missing(no_tqdm, capsys):
    problem, p0 = stoner(4)
    swept = velmora.sweep(problem, "kernel_scale", VALUES, p0, max_iter=4, progress=True)
    out, err = capsys.readouterr()
    assert out == ""
    lines = err.splitlines()
    assert len(lines) == len(VALUES) + 1
    for i, (line, x) in enumerate(zip(lines, VALUES)):
        state = "converged" if swept.converged[0, i] else "not converged"
        assert line == f"sweep: {i + 1}/3 up kernel_scale = {x:g}: {state}, residual {swept.residual[0, i]:.2e}"
    failed = swept.unconverged()
    assert failed and lines[-1].startswith(f"sweep: 3 runs, {swept.total_iterations} iterations in ")
    assert lines[-1].endswith(f"; {len(failed)} not converged: "
                              + ", ".join(f"up at kernel_scale = {x:g} (residual {r:.2e})" for _, x, r in failed))


def test_the_bar_is_tqdms(capsys):
    pytest.importorskip("tqdm")
    problem, p0 = stoner(4)
    velmora.sweep(problem, "kernel_scale", VALUES, p0, progress=True)
    out, err = capsys.readouterr()
    assert out == ""
    # tqdm redraws the line in place (carriage returns); its last state is complete
    bar, summary = err.rstrip("\n").split("\n")
    last = bar.split("\r")[-1]
    assert last.startswith("sweep: 100%") and "3/3" in last and "up kernel_scale = 5" in last
    assert summary.startswith("sweep: 3 runs") and summary.endswith(", all converged")


def test_without_progress_nothing_is_written(capfd):
    problem, p0 = stoner(4)
    velmora.sweep(problem, "kernel_scale", VALUES, p0, max_iter=8)
    velmora.search(square_cell(), 4, 4, 1.0, 0.05, onsite=4.0, max_iter=3, follow_unstable=False,
                   progress=False)
    assert capfd.readouterr() == ("", "")


def test_on_dask_each_future_is_reported_as_it_completes():
    distributed = pytest.importorskip("dask.distributed")
    problem, p0 = stoner(4)
    values = np.linspace(2.0, 5.0, 5)
    chained, searched = [], []
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2,
                            dashboard_address=None) as client:
        swept = velmora.sweep(problem, "kernel_scale", values, p0, direction="both", chains=2, max_iter=8,
                              client=client, progress=chained.append)
        found = velmora.search(square_cell(), 4, 4, 1.0, 0.05, onsite=4.0, follow_unstable=False,
                               client=client, progress=searched.append)
    # two chains per direction (3 and 2 values), one record each, in the order they finished
    assert_counted(chained, 10)
    assert sorted(r.item for r in chained) == sorted(
        ["up kernel_scale 2 to 3.5 (3 values)", "up kernel_scale 4.25 to 5 (2 values)",
         "down kernel_scale 3.5 to 2 (3 values)", "down kernel_scale 5 to 4.25 (2 values)"])
    for r in chained:
        j = 0 if r.item.startswith("up") else 1
        first, last = (float(x) for x in r.item.split("kernel_scale ")[1].split(" (")[0].split(" to "))
        inside = (values >= min(first, last)) & (values <= max(first, last))
        assert r.converged == bool(swept.converged[j, inside].all())
        assert r.residual == float(swept.residual[j, inside].max())
    assert_counted(searched, found.runs)
    assert sorted(r.item for r in searched) == sorted(velmora.starting_patterns(square_cell(), 1.0))


# ---------------------------------------------------------------------------
# What the records print
# ---------------------------------------------------------------------------

def test_search_records_print_a_short_summary():
    found = velmora.search(square_cell(), 6, 6, 1.0, 0.05, onsite=4.0, seeds=2)
    text = repr(found)
    assert len(text) < REPR_BOUND and "array(" not in text and str(found) == text
    assert text.splitlines()[0] == f"SearchResult({len(found)} states from {found.runs} runs, 0 not converged)"
    for s, line in zip(found, text.splitlines()[1:]):
        assert f"{s.free_energy:+.10f}" in line and s.pattern in line
        assert ("unstable" if not s.stability.stable else "stable") in line
    for s in found:
        one = repr(s)
        assert len(one) < 200 and s.pattern in one and f"{s.free_energy:.10g}" in one and "array(" not in one
    # many states and failed starts: the first few named, the rest counted
    many = dataclasses.replace(found, states=found.states * 10,
                               unconverged=tuple(f"random {i}" for i in range(12)),
                               unconverged_residuals=(1e-3,) * 12)
    text = repr(many)
    assert len(text) < REPR_BOUND
    assert f"... and {len(many) - 8} more states" in text and "'random 7' (1.00e-03) and 4 more" in text


def test_sweep_records_print_a_short_summary():
    problem, p0 = stoner(6)
    values = np.linspace(1.0, 5.0, 40)
    swept = velmora.sweep(problem, "kernel_scale", values, p0, direction="both", max_iter=6)
    text = repr(swept)
    assert len(text) < REPR_BOUND and "array(" not in text and str(swept) == text
    failed = swept.unconverged()
    assert len(failed) > 8
    assert text.startswith(f"SweepResult(kernel_scale over 40 values in [1, 5], branches up/down, "
                           f"{swept.total_iterations} iterations in ")
    assert f"{len(failed)} not converged" in text and f"and {len(failed) - 8} more" in text
    b, x, r = failed[0]
    assert f"{b} at {x:.6g} ({r:.2e})" in text
