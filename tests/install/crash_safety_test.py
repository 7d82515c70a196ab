#!/usr/bin/env python3
"""The launcher program against kills, a second launcher, a full disk and a closed output.

Each trial drives `brackwen-launcher invoke` as a player's machine would: releases made by
`brackwen-release`, served from a loopback HTTP server, installed into a throwaway install root.

    crash_safety_test.py LAUNCHER RELEASE_TOOL {kills|concurrent|full-disk|reply}

Exit status 77 means the trial cannot run here (no strace, no tmpfs mount), which ctest shows as
skipped.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

from launcher_site import (GAME_SCRIPT, Launcher, SlowableHandler, expect, expect_ok,
                           run_trial)

SKIPPED = 77
LOCK_MESSAGE = "Another Brackwen launcher is installing. Try again when it has finished."


# --- kills -----------------------------------------------------------------------------------

# Syscall families and the invocation numbers at which a trial kills the launcher. Renames are
# the commit points, so every one of them is tried; the others are sampled.
KILL_POINTS = [
    ("rename,renameat,renameat2", range(1, 40)),
    ("openat", [1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377]),
    ("write", [1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987]),
    ("mkdir,mkdirat", [1, 2, 3, 4, 6, 8, 12, 16]),
    ("unlink,unlinkat", [1, 2, 3, 4, 6, 8, 12, 16]),
]


def killed_run(launcher, command, syscalls, number):
    """Runs the command under strace, killed at the given call; True when the kill happened."""
    trace = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={syscalls}",
             "-e", f"inject={syscalls}:signal=SIGKILL:when={number}"]
    result = subprocess.run(trace + launcher.command(command), env=launcher.env,
                            capture_output=True, text=True, timeout=120)
    return result.returncode in (-9, 137)


def kill_trials(program, site, work):
    templates = work / "templates"
    installed = Launcher(program, site, templates / "a" / "root")
    expect_ok(installed.run("install_game"), "template install of 1.0")
    damaged = templates / "damaged"
    shutil.copytree(templates / "a", damaged, symlinks=True)
    (damaged / "root" / "game" / "versions" / "1.0" / "data" / "file-03.bin").write_bytes(b"x")

    scenarios = [
        # name, template, manifest, command, versions allowed after a kill, version after re-run
        ("first install", None, "a.json", "install_game", {None, "1.0"}, "1.0"),
        ("update", templates / "a", "b.json", "install_game", {"1.0", "2.0"}, "2.0"),
        ("repair", damaged, "a.json", "repair_game", {"1.0"}, "1.0"),
    ]
    trials = 0
    for name, template, manifest, command, allowed, final in scenarios:
        for syscalls, numbers in KILL_POINTS:
            for number in numbers:
                trial = work / "trial"
                shutil.rmtree(trial, ignore_errors=True)
                if template is None:
                    trial.mkdir()
                else:
                    shutil.copytree(template, trial, symlinks=True)
                launcher = Launcher(program, site, trial / "root", manifest)
                where = f"{name}, killed at {syscalls} #{number}"
                if not killed_run(launcher, command, syscalls, number):
                    break
                trials += 1
                expect_ok(launcher.run("launcher_status"), f"{where}: status")
                version = launcher.installed_version()
                expect(version in allowed, f"{where}: installed {version!r}")
                if version is not None and name != "repair":
                    launcher.verify_installed()
                expect_ok(launcher.run(command), f"{where}: re-run")
                expect(launcher.verify_installed() == final, f"{where}: not {final} after re-run")
                expect(not launcher.leftovers(), f"{where}: leftovers {launcher.leftovers()}")
    print(f"{trials} kills, each recovered by one re-run")


# --- concurrent installs ---------------------------------------------------------------------

def concurrent_trials(program, site, work, rounds=20):
    # Longer than the two seconds a second launcher waits, with room for a slow start.
    SlowableHandler.drip_seconds = 4.0
    for round_number in range(rounds):
        root = work / f"round-{round_number}" / "root"
        first = Launcher(program, site, root, "a.json").start("install_game")
        second = Launcher(program, site, root, "b.json").start("install_game")
        outcomes = []
        for process, version in ((first, "1.0"), (second, "2.0")):
            out, err = process.communicate(timeout=120)
            outcomes.append((process.returncode, err, version))
        winners = [version for status, _, version in outcomes if status == 0]
        losers = [err for status, err, _ in outcomes if status != 0]
        expect(len(winners) == 1, f"round {round_number}: {outcomes}")
        expect(losers == [LOCK_MESSAGE + "\n"], f"round {round_number}: {losers}")
        checker = Launcher(program, site, root)
        expect(checker.verify_installed() == winners[0], f"round {round_number}: wrong version")
        shutil.rmtree(root.parent)
    print(f"{rounds} rounds: one installer each time, the other told why")


# --- a full disk -----------------------------------------------------------------------------

def full_disk_trial(program, site, work, release_tool):
    disk = work / "disk"
    disk.mkdir()
    # Room for 1.0 and the 64 MB an install keeps free, not for 9.0 as well.
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=100m", "tmpfs", str(disk)],
                             capture_output=True)
    if mounted.returncode != 0:
        print("skipped: a tmpfs cannot be mounted here (needs root)")
        return SKIPPED
    try:
        installed = Launcher(program, site, disk / "root", "a.json")
        expect_ok(installed.run("install_game"), "install of 1.0")

        # A release that cannot fit is refused before its download could fill the disk.
        huge = work / "huge-build"
        huge.mkdir()
        (huge / "Brackwen").write_text(GAME_SCRIPT)
        (huge / "blob.bin").write_bytes(os.urandom(24 << 20))
        subprocess.run([release_tool, "pack", str(huge), "--version", "9.0", "--executable",
                        "Brackwen", "--method", "stored", "--out", str(site.dir / "releases"),
                        "--manifest", str(site.dir / "huge.json")], check=True,
                       capture_output=True)
        full = Launcher(program, site, disk / "root", "huge.json")
        failed = full.run("install_game")
        expect(failed.returncode == 1 and failed.stderr.startswith("Not enough disk space: "),
               f"huge install: {failed.returncode} {failed.stderr!r}")

        record = pathlib.Path(full.env["BRACKWEN_TEST_RECORD"])
        record.unlink(missing_ok=True)
        expect_ok(full.run("launch_game"), "launch on a full disk")
        deadline = time.monotonic() + 10
        while not record.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        expect(record.exists(), "the game did not start")
        status = full.run("launcher_status")
        expect_ok(status, "online status on a full disk")
        expect(json.loads(status.stdout)["installedVersion"] == "1.0", status.stdout)
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)
    print("a full disk: the installed game still starts and the status still answers")
    return 0


# --- the reply -------------------------------------------------------------------------------

def reply_trial(program, site, work):
    launcher = Launcher(program, site, work / "root")
    with open("/dev/full", "w") as full:
        result = launcher.run("launcher_manifest", stdout=full, stderr=subprocess.PIPE)
    expect(result.returncode == 1, f"exit {result.returncode}")
    expect(result.stderr == "Could not write reply: No space left on device\n", result.stderr)
    print("a reply that cannot be written is a failure")


def tracing_works():
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "true"], capture_output=True)
    return probe.returncode == 0


def main():
    if sys.argv[3] == "kills" and not tracing_works():
        print("skipped: strace is missing or may not trace processes here")
        return SKIPPED
    return run_trial({
        "kills": lambda program, site, work, _: kill_trials(program, site, work),
        "concurrent": lambda program, site, work, _: concurrent_trials(program, site, work),
        "full-disk": full_disk_trial,
        "reply": lambda program, site, work, _: reply_trial(program, site, work),
    })


if __name__ == "__main__":
    sys.exit(main())
