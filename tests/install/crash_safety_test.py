#!/usr/bin/env python3
"""The launcher program against kills, failing calls, a running game, a second launcher, a full
or read-only disk and a closed output.

Each trial drives `brackwen-launcher invoke` as a player's machine would: releases made by
`brackwen-release`, served from a loopback HTTP server, installed into a throwaway install root.

    crash_safety_test.py LAUNCHER RELEASE_TOOL
        {kills|faults|running-game|concurrent|full-disk|tight-disk|read-only|reply}

Kills and failing calls come from the syscall_fault program named by BRACKWEN_SYSCALL_FAULT,
which counts the chosen calls over all threads of the launcher together, so that calls made on
its helper threads are reached too. Exit status 77 means the trial cannot run here (no seccomp
listener, no tmpfs mount), which ctest shows as skipped.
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
SYSCALL_FAULT = os.environ.get("BRACKWEN_SYSCALL_FAULT", "")
# syscall_fault's statuses: the program could not run under the filter, the chosen call never came.
CANNOT_RUN, NEVER_REACHED = 125, 126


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


# A kill trial stops starting new kills after this long, so that it ends in time on a slow
# machine; each scenario's renames come first, so the commit points are always covered.
KILL_TRIAL_SECONDS = float(os.environ.get("BRACKWEN_KILL_TRIAL_SECONDS", "600"))


def faulted_run(launcher, command, syscalls, number, action, path=None):
    """Runs the command with the Nth of these calls (over all threads) failed with an error
    number or, for "kill", ending the launcher."""
    fault = [SYSCALL_FAULT, syscalls, str(number), action]
    if path is not None:
        fault += ["--path", path]
    return subprocess.run(fault + ["--"] + launcher.command(command), env=launcher.env,
                          capture_output=True, text=True, timeout=120)


def killed_run(launcher, command, syscalls, number):
    """Runs the command, killed at the given call; True when the kill happened."""
    return faulted_run(launcher, command, syscalls, number, "kill").returncode == 137


def kill_trials(program, site, work):
    deadline = time.monotonic() + KILL_TRIAL_SECONDS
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
                if time.monotonic() > deadline:
                    print(f"{trials} kills within the {KILL_TRIAL_SECONDS:.0f} s budget; "
                          f"stopped before {name}, {syscalls} #{number}")
                    return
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


# --- failures after the commit point ----------------------------------------------------------

def fault_trials(program, site, work):
    """Once the install record names the new version the update has happened: what fails after
    it is a note, the reply is the success reply, and a later locked command clears what is
    left."""
    template = work / "template"
    expect_ok(Launcher(program, site, template / "root").run("install_game"), "install of 1.0")
    cases = [
        # what fails, the call, the file it is about, the note it leaves
        ("flushing game/ after the record", "fsync", "root/game",
         "The install state is written but could not be flushed to disk: Input/output error\n"),
        ("removing the old version", "unlinkat", "versions/1.0/data/file-03.bin",
         "Could not remove directory: Input/output error\n"),
    ]
    for what, call, path, note in cases:
        trial = work / "trial"
        shutil.rmtree(trial, ignore_errors=True)
        shutil.copytree(template, trial, symlinks=True)
        launcher = Launcher(program, site, trial / "root", "b.json")
        result = faulted_run(launcher, "install_game", call, 1, "EIO", path=path)
        expect(result.returncode == 0 and result.stderr == note,
               f"{what}: exit {result.returncode}, stderr {result.stderr!r}")
        reply = json.loads(result.stdout)
        expect(reply["installedVersion"] == "2.0" and reply["message"] == "Update installed",
               f"{what}: reply {result.stdout!r}")
        expect(launcher.verify_installed() == "2.0", f"{what}: not 2.0")
        expect_ok(launcher.run("repair_game"), f"{what}: repair")
        versions = sorted(p.name for p in (trial / "root" / "game" / "versions").iterdir())
        expect(versions == ["2.0"], f"{what}: versions after a later repair {versions}")
    print("failures after the commit point: success replies with notes, cleared by the next run")


# --- a game started during an update ---------------------------------------------------------

def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        expect(time.monotonic() < deadline, f"timed out waiting for {what}")
        time.sleep(0.05)


def running_game_trial(program, site, work):
    root = work / "root"
    expect_ok(Launcher(program, site, root, "a.json").run("install_game"), "install of 1.0")
    old_data = (root / "game" / "versions" / "1.0" / "data" / "file-03.bin").read_bytes()
    # The update's download trickles, so the game starts after its first check for a game.
    SlowableHandler.drip_seconds = 3.0
    update = Launcher(program, site, root, "b.json").start("install_game")
    wait_for(lambda: any((root / "launcher" / "downloads").glob("*.partial")), 30,
             "the update's download")
    player = Launcher(program, site, root, "a.json")
    player.env["BRACKWEN_TEST_GAME_SECONDS"] = "6"
    record = pathlib.Path(player.env["BRACKWEN_TEST_RECORD"])
    expect_ok(player.run("launch_game"), "launch during the update")
    out, err = update.communicate(timeout=120)
    expect(update.returncode == 0, f"update: exit {update.returncode}, stderr {err!r}")
    expect(json.loads(out)["installedVersion"] == "2.0", out)
    versions = root / "game" / "versions"
    expect(err == f"Kept {versions / '1.0'} while a running game uses it.\n", err)
    expect(sorted(p.name for p in versions.iterdir()) == ["1.0", "2.0"], "1.0 was removed")

    wait_for(lambda: pathlib.Path(f"{record}.data").exists(), 30, "the game's end")
    expect(pathlib.Path(f"{record}.data").read_bytes() == old_data, "the game lost its data")
    # The game's shell may take a moment to go once its last file is written.
    wait_for(lambda: not game_still_runs(versions / "1.0"), 10, "the game's process to end")
    expect_ok(Launcher(program, site, root, "b.json").run("repair_game"), "repair after the game")
    expect(sorted(p.name for p in versions.iterdir()) == ["2.0"], "1.0 outlived the game")
    print("a game started during an update keeps its files until a later run finds it ended")


def game_still_runs(directory):
    for process in pathlib.Path("/proc").iterdir():
        try:
            if process.name.isdigit() and pathlib.Path(os.readlink(process / "cwd")) == directory:
                return True
        except OSError:
            pass
    return False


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


# --- an update that fits only once the old cached package is gone ------------------------------

def mounted_tmpfs(directory, size):
    directory.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                              str(directory)], capture_output=True)
    return mounted.returncode == 0


def tight_disk_trial(program, site, work, release_tool):
    disk = work / "disk"
    # 1.0 installed and its package cached take about 17 MB. The update needs its 8 MB package
    # and, since the fresh download is unpacked as it arrives, 8 MB for the tree and the 64 MB an
    # install keeps free: it fits only because 1.0's cached package is let go first.
    if not mounted_tmpfs(disk, "93m"):
        print("skipped: a tmpfs cannot be mounted here (needs root)")
        return SKIPPED
    try:
        expect_ok(Launcher(program, site, disk / "root", "a.json").run("install_game"),
                  "install of 1.0")
        update = Launcher(program, site, disk / "root", "b.json")
        expect_ok(update.run("install_game"), "update on a nearly full disk")
        expect(update.verify_installed() == "2.0", "not 2.0 after the update")
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)
    print("an update that fits only once the old cached package is gone is installed")
    return 0


# --- a read-only install root ----------------------------------------------------------------

def read_only_trial(program, site, work, release_tool):
    disk = work / "disk"
    if not mounted_tmpfs(disk, "100m"):
        print("skipped: a tmpfs cannot be mounted here (needs root)")
        return SKIPPED
    try:
        installed = Launcher(program, site, disk / "root", "a.json")
        expect_ok(installed.run("install_game"), "install of 1.0")
        subprocess.run(["mount", "-o", "remount,ro", str(disk)], check=True)
        for command in ("install_game", "repair_game"):
            failed = Launcher(program, site, disk / "root", "b.json").run(command)
            expect(failed.returncode == 1 and failed.stderr.endswith(
                       "Could not write to the install root: Read-only file system\n"),
                   f"{command}: exit {failed.returncode}, stderr {failed.stderr!r}")
        expect(installed.verify_installed() == "1.0", "1.0 is no longer installed")
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)
    print("a read-only install root is named as the cause")
    return 0


# --- the reply -------------------------------------------------------------------------------

def reply_trial(program, site, work):
    launcher = Launcher(program, site, work / "root")
    with open("/dev/full", "w") as full:
        result = launcher.run("launcher_manifest", stdout=full, stderr=subprocess.PIPE)
    expect(result.returncode == 1, f"exit {result.returncode}")
    expect(result.stderr == "Could not write reply: No space left on device\n", result.stderr)

    # A game that runs on and prints is no part of the reply, and no reader waits for it.
    expect_ok(launcher.run("install_game"), "install of 1.0")
    launcher.env["BRACKWEN_TEST_GAME_SECONDS"] = "3"
    record = pathlib.Path(f'{launcher.env["BRACKWEN_TEST_RECORD"]}.data')
    started = time.monotonic()
    piped = subprocess.run(f'"{program}" invoke launch_game | cat', shell=True,
                           env=launcher.env, capture_output=True, text=True, timeout=60)
    took = time.monotonic() - started
    expect(piped.returncode == 0 and took < 2, f"launch_game | cat: {piped!r} after {took:.1f} s")
    lines = piped.stdout.splitlines()
    expect(len(lines) == 1 and json.loads(lines[0])["message"] == "Brackwen started",
           piped.stdout)
    wait_for(record.exists, 30, "the game's end")
    print("a reply that cannot be written is a failure; a started game's output is its own")


def faults_work():
    if not SYSCALL_FAULT:
        return False
    probe = subprocess.run([SYSCALL_FAULT, "openat", "1", "EIO", "--", "true"],
                           capture_output=True)
    return probe.returncode not in (CANNOT_RUN, 2)


def main():
    if sys.argv[3] in ("kills", "faults") and not faults_work():
        print("skipped: syscall_fault is missing or seccomp listeners are not allowed here")
        return SKIPPED
    return run_trial({
        "kills": lambda program, site, work, _: kill_trials(program, site, work),
        "faults": lambda program, site, work, _: fault_trials(program, site, work),
        "running-game": lambda program, site, work, _: running_game_trial(program, site, work),
        "concurrent": lambda program, site, work, _: concurrent_trials(program, site, work),
        "full-disk": full_disk_trial,
        "tight-disk": tight_disk_trial,
        "read-only": read_only_trial,
        "reply": lambda program, site, work, _: reply_trial(program, site, work),
    }, big_file_size=lambda trial: (8 << 20) if trial == "tight-disk" else 1 << 20)


if __name__ == "__main__":
    sys.exit(main())
