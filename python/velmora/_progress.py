"""Progress of the long calls (search, sweep): a bar, lines on stderr, or the caller's function.

``progress=True`` shows a tqdm bar (``tqdm.auto``: a widget in a notebook)
when tqdm is installed and writes one line per step to stderr when it is
not; a callable receives a `Progress` record after every step. Either way a
step is reported when its run has finished (on a Dask cluster, as its
future completes), never before.
"""

from __future__ import annotations

import importlib
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Optional, Union

ProgressArgument = Union[bool, Callable[["Progress"], object]]

# The summary names this many failed steps and counts the rest: a 2-d sweep
# can leave hundreds unconverged, and the result records hold them all.
_NAMED = 10


@dataclass(frozen=True)
class Progress:
    """One step of a long call, as a ``progress=`` callable receives it.

    Attributes
    ----------
    done : int
        Runs finished so far, this step's included.
    total : int
        Runs known so far: fixed for a sweep; for a search it grows when a
        round of starts along unstable modes is added. ``done == total`` at
        the last step.
    item : str
        What just finished: a start's name (search), a branch and value
        (sweep here), or a chain of values (sweep on a Dask cluster, where a
        chain is one task).
    converged : bool
        Whether its run converged (every run of a chain).
    residual : float
        Its residual (the largest of a chain).
    """

    done: int
    total: int
    item: str
    converged: bool
    residual: float


class Reporter:
    """The progress of one call; a silent no-op for ``progress=False``."""

    def __init__(self, progress: ProgressArgument, total: int, title: str) -> None:
        self.title, self.total, self.done = title, total, 0
        self.callback: Optional[Callable[[Progress], object]] = None
        self.bar: Any = None
        self.text = False
        if callable(progress):
            self.callback = progress
        elif progress:
            try:
                # tqdm.auto: a widget in a notebook, text in a terminal
                tqdm = importlib.import_module("tqdm.auto").tqdm
            except ImportError:
                self.text = True
            else:
                self.bar = tqdm(total=total, desc=title, unit="run", file=sys.stderr)

    @property
    def active(self) -> bool:
        return self.callback is not None or self.bar is not None or self.text

    def add(self, more: int) -> None:
        """`more` runs join the total (a new round of a search)."""
        self.total += more
        if self.bar is not None:
            self.bar.total = self.total
            self.bar.refresh()

    def step(self, item: str, converged: bool, residual: float, runs: int = 1) -> None:
        """`runs` runs have finished, named `item`."""
        self.done += runs
        if self.callback is not None:
            self.callback(Progress(self.done, self.total, item, bool(converged), float(residual)))
        elif self.bar is not None:
            self.bar.set_postfix_str(item, refresh=False)
            self.bar.update(runs)
        elif self.text:
            state = "converged" if converged else "not converged"
            print(f"{self.title}: {self.done}/{self.total} {item}: {state}, residual {residual:.2e}",
                  file=sys.stderr, flush=True)

    def finish(self, summary: str, failed: Sequence[tuple[str, float]]) -> None:
        """Close the bar and, for ``progress=True``, write the summary and
        name the runs that did not converge, with their residuals."""
        if self.bar is not None:
            self.bar.close()
        if self.bar is None and not self.text:
            return
        print(f"{self.title}: {summary}{failures(failed)}", file=sys.stderr, flush=True)


def failures(failed: Sequence[tuple[str, float]]) -> str:
    """'; N not converged: a (residual r), ...', the first few named; '' for none."""
    if not failed:
        return ", all converged"
    named = ", ".join(f"{name} (residual {r:.2e})" for name, r in failed[:_NAMED])
    more = f" and {len(failed) - _NAMED} more" if len(failed) > _NAMED else ""
    return f"; {len(failed)} not converged: {named}{more}"
