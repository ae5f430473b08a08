"""How the OpenMP runtime's idle threads wait, chosen before the runtime starts.

By default the runtime's threads spin for a while after each parallel region,
waiting for the next. That suits a program that owns the machine; inside
someone else's process, beside other busy processes, a spinning thread burns
the time slice that another thread of the same team needs, and on a busy
2-core machine a two-thread solve took 8-50 times as long as a one-thread one.
Threads that sleep at once cost a wake-up of some tens of microseconds per
region instead, which the core keeps small by forking only regions with work
enough to repay it.

The runtime reads OMP_WAIT_POLICY once, when it is loaded (with the compiled
module): the package asks for passive waiting then unless the user has chosen
a policy (OMP_WAIT_POLICY or GOMP_SPINCOUNT) or the runtime is already
running in the process, and leaves the environment as it found it, so that
child processes inherit the user's settings, not the package's.
"""

from __future__ import annotations

import os

#: What decided the wait policy: "passive" (set by velmora), "user" (the
#: environment had a policy) or "runtime" (already loaded by another module,
#: whose setting stands).
wait_policy_source = "passive"

_USER_SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")


def _runtime_loaded() -> bool:
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            return any("libgomp" in line for line in maps)
    except OSError:
        return False


class passive_unless_chosen:
    """Context for importing the compiled module."""

    def __enter__(self) -> None:
        global wait_policy_source
        self._set = False
        if any(name in os.environ for name in _USER_SETTINGS):
            wait_policy_source = "user"
        elif _runtime_loaded():
            wait_policy_source = "runtime"
        else:
            os.environ["OMP_WAIT_POLICY"] = "passive"
            self._set = True
            wait_policy_source = "passive"

    def __exit__(self, *exc: object) -> None:
        if self._set:
            os.environ.pop("OMP_WAIT_POLICY", None)
