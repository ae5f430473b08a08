"""What the benchmark reports say about the machine and the code they ran on."""

from __future__ import annotations

import datetime
import os
import platform
import shlex
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def cpu_model() -> str:
    """The processor's model name from /proc/cpuinfo, or "unknown"."""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def git_revision() -> str:
    """Short HEAD, marked when src/ has uncommitted changes."""
    try:
        rev = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return rev + (" (src/ with uncommitted changes)" if dirty else "")


def load() -> str:
    """The 1, 5 and 15 minute load averages."""
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


class Header:
    """Command, date, machine, load at start (taken at construction) and at
    end (taken by lines()), git revision: the first lines of every report."""

    def __init__(self) -> None:
        self.started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        self.load_start = load()
        exe = sys.executable
        if exe.startswith(str(Path.cwd()) + os.sep):
            exe = os.path.relpath(exe)
        command = shlex.join([exe, *sys.argv])
        self.command = f"make → {command}" if os.environ.get("MAKELEVEL") else command

    def lines(self, wall_seconds: float) -> list[str]:
        import numpy as np

        nproc = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        return [
            f"- Command: `{self.command}` (from {Path.cwd()})",
            f"- Date: {self.started}; wall time {wall_seconds:.0f} s",
            f"- Machine: nproc {nproc}, CPU {cpu_model()}, {platform.system()} {platform.release()}; "
            f"Python {platform.python_version()}, NumPy {np.__version__}",
            f"- Load average (1/5/15 min): {self.load_start} at start, {load()} at end",
            f"- Code: git {git_revision()}",
        ]
