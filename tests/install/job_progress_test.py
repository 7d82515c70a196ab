#!/usr/bin/env python3
"""Progress and cancel of long jobs, seen through `brackwen-launcher invoke --progress`.

    job_progress_test.py LAUNCHER RELEASE_TOOL {events|cancel}
"""

import json
import signal
import sys
import time

from launcher_site import Launcher, SlowableHandler, expect, run_trial

PHASES = ["download", "check", "unpack", "verify", "install"]


def split_stderr(text):
    """The progress events, and the lines that are not events (the outcome message)."""
    events, others = [], []
    for line in text.splitlines():
        try:
            events.append(json.loads(line))
        except json.JSONDecodeError:
            others.append(line)
    return events, others


def check_event_stream(events, what):
    expect(events, f"{what}: no progress events")
    order = [PHASES.index(event["phase"]) for event in events]
    expect(order == sorted(order), f"{what}: phases out of order {[e['phase'] for e in events]}")
    overall = [event["overall"] for event in events]
    expect(overall == sorted(overall), f"{what}: overall went backwards {overall}")
    expect(all(0 <= value <= 1 for value in overall), f"{what}: overall out of range")
    expect(all(e["done"] <= e["total"] for e in events if e["total"] > 0),
           f"{what}: done beyond total")
    expect(overall[-1] == 1 and overall.count(1) == 1, f"{what}: success is not the one 1")


def event_trials(program, site):
    SlowableHandler.drip_seconds = 2.0
    launcher = Launcher(program, site, site.dir.parent / "root")
    result = launcher.run_progress("install_game")
    expect(result.returncode == 0, f"fresh install: {result.stderr[-500:]}")
    events, others = split_stderr(result.stderr)
    expect(others == [], f"fresh install: stray lines {others}")
    check_event_stream(events, "fresh install")
    downloads = [e for e in events if e["phase"] == "download"]
    package = json.loads((site.dir / "a.json").read_text())["releases"][0]["package"]
    expect(downloads[-1]["done"] == package["size"], "the last download event is not the size")
    expect(any("bytesPerSecond" in e and "secondsLeft" in e for e in downloads),
           "a two-second download never estimated its rate")
    expect(len(events) < 80, f"{len(events)} events: not rate-limited")

    SlowableHandler.drip_seconds = 0
    cached = launcher.run_progress("install_game")
    expect(cached.returncode == 0, f"cached install: {cached.stderr[-500:]}")
    events, _ = split_stderr(cached.stderr)
    check_event_stream(events, "cached install")
    expect(all(e["phase"] != "download" for e in events), "a cached package was downloaded")
    print("events in phase order, never backwards, one 1 on success; none for a cached download")


def interrupted(launcher, command, phase):
    """Runs the command with progress and sends SIGINT at the first event of `phase`. Gives the
    exit status, the last stderr line and the seconds from the signal to the exit."""
    process = launcher.start_progress(command)
    signalled = None
    lines = []
    for line in process.stderr:
        lines.append(line.rstrip("\n"))
        if signalled is None and f'"phase":"{phase}"' in line:
            process.send_signal(signal.SIGINT)
            signalled = time.monotonic()
    process.wait(timeout=60)
    expect(signalled is not None, f"{command}: no {phase} event; stderr {lines[-3:]}")
    return process.returncode, lines[-1], time.monotonic() - signalled


def cancel_trials(program, site, work):
    def fresh(name, manifest="a.json"):
        return Launcher(program, site, work / name / "root", manifest)

    # During the download: nothing was installed, and nothing is.
    SlowableHandler.drip_seconds = 3.0
    first = fresh("download")
    status, message, seconds = interrupted(first, "install_game", "download")
    expect((status, message) == (1, "Installation cancelled."), f"download: {status} {message}")
    expect(seconds < 1, f"download: stopped after {seconds:.2f} s")
    expect(first.installed_version() is None, "download: something got installed")
    SlowableHandler.drip_seconds = 0

    # During the unpacking of an update and during a repair's verification: the installed
    # version stays byte for byte.
    for name, command, manifest, phase, expected in [
        ("unpack", "install_game", "b.json", "unpack", "Installation cancelled."),
        ("verify", "repair_game", "a.json", "verify", "Repair cancelled."),
    ]:
        launcher = fresh(name, manifest)
        installer = Launcher(program, site, launcher.root, "a.json")
        expect(installer.run("install_game").returncode == 0, f"{name}: first install")
        before = tree(launcher.root / "game")
        status, message, seconds = interrupted(launcher, command, phase)
        expect((status, message) == (1, expected), f"{name}: {status} {message}")
        expect(seconds < 1, f"{name}: stopped after {seconds:.2f} s")
        expect(tree(launcher.root / "game") == before, f"{name}: the install changed")

    # Once the new version starts to move in, the job either finishes or leaves the old one.
    late = fresh("late", "b.json")
    expect(Launcher(program, site, late.root, "a.json").run("install_game").returncode == 0,
           "late: first install")
    status, message, _ = interrupted(late, "install_game", "install")
    expect(status == 0 or message == "Installation cancelled.", f"late: {status} {message}")
    expect(late.verify_installed() == ("2.0" if status == 0 else "1.0"), "late: wrong version")
    expect(not late.leftovers(), f"late: leftovers {late.leftovers()}")
    print("cancelled within a second in the download, the unpacking and the verification")


def tree(directory):
    """Every file below `directory` (the staging area aside) with its bytes."""
    return {str(p.relative_to(directory)): p.read_bytes() for p in sorted(directory.rglob("*"))
            if p.is_file() and "staging" not in p.parts}


def main():
    return run_trial(
        {
            "events": lambda program, site, work, _: event_trials(program, site),
            "cancel": lambda program, site, work, _: cancel_trials(program, site, work),
        },
        # A large file keeps the unpacking and the final flush long enough to be interrupted.
        big_file_size=lambda trial: 48 << 20 if trial == "cancel" else 1 << 20)


if __name__ == "__main__":
    sys.exit(main())
