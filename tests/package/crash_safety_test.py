#!/usr/bin/env python3
"""The launcher program against kills, a second launcher, a full disk and a closed output.

Each trial drives `brackwen-launcher invoke` as a player's machine would: releases made by
`brackwen-release`, served from a loopback HTTP server, installed into a throwaway install root.

    crash_safety_test.py LAUNCHER RELEASE_TOOL {kills|concurrent|full-disk|reply}

Exit status 77 means the trial cannot run here (no strace, no tmpfs mount), which ctest shows as
skipped.
"""

import hashlib
import http.server
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
LOCK_MESSAGE = "Another Brackwen launcher is installing. Try again when it has finished."
GAME_SCRIPT = '#!/bin/sh\nprintf "%s\\n" "$@" > "$BRACKWEN_TEST_RECORD"\n'


class SlowableHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the site; packages trickle out over `drip_seconds` when that is set."""

    drip_seconds = 0.0

    def log_message(self, *args):
        pass

    def copyfile(self, source, outputfile):
        if not self.path.endswith(".zip") or self.drip_seconds <= 0:
            return super().copyfile(source, outputfile)
        data = source.read()
        pieces = 20
        step = max(1, len(data) // pieces)
        for offset in range(0, len(data), step):
            outputfile.write(data[offset:offset + step])
            outputfile.flush()
            time.sleep(self.drip_seconds / pieces)


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up mid-transfer are what these trials are about.
        pass


class Site:
    """Two releases (1.0 and 2.0) of a small game, packed by the release tool and served on
    127.0.0.1. a.json lists 1.0 first, b.json 2.0."""

    def __init__(self, work, release_tool):
        self.dir = work / "site"
        self.dir.mkdir()
        self.build = work / "build"
        self._make_build("1.0")
        self._pack(release_tool, "1.0", "a.json")
        (self.build / "data" / "file-07.bin").write_bytes(os.urandom(4096))
        self._make_build("2.0")
        self._pack(release_tool, "2.0", "b.json")
        handler = lambda *a, **k: SlowableHandler(*a, directory=str(self.dir), **k)
        self.server = QuietServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _make_build(self, version):
        data = self.build / "data"
        data.mkdir(parents=True, exist_ok=True)
        game = self.build / "Brackwen"
        game.write_text(GAME_SCRIPT)
        game.chmod(0o755)
        (self.build / "version.txt").write_text(version)
        if not (data / "big.bin").exists():
            (data / "big.bin").write_bytes(os.urandom(1 << 20))
            for i in range(40):
                (data / f"file-{i:02}.bin").write_bytes(os.urandom(4096))

    def _pack(self, release_tool, version, name):
        subprocess.run([release_tool, "pack", str(self.build), "--version", version,
                        "--executable", "Brackwen", "--out", str(self.dir / "releases"),
                        "--manifest", str(self.dir / "manifest.json")],
                       check=True, capture_output=True)
        manifest = json.loads((self.dir / "manifest.json").read_text())
        manifest["server"] = {"host": "play.test", "port": 7000}
        (self.dir / name).write_text(json.dumps(manifest))

    def url(self, name):
        return f"http://127.0.0.1:{self.server.server_address[1]}/{name}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Launcher:
    """One install root and the environment that points the launcher at a site's manifest."""

    def __init__(self, program, site, root, manifest="a.json"):
        self.program = program
        self.root = pathlib.Path(root)
        self.env = dict(os.environ)
        self.env.update({
            "BRACKWEN_INSTALL_ROOT": str(self.root),
            "BRACKWEN_LAUNCHER_MANIFEST": str(site.dir / "a.json"),
            "BRACKWEN_LAUNCHER_REMOTE_MANIFEST": site.url(manifest),
            "BRACKWEN_TEST_RECORD": str(self.root.parent / "launch-record.txt"),
            "no_proxy": "*",
        })
        self.env.pop("BRACKWEN_LAUNCHER_OFFLINE", None)

    def command(self, name):
        return [self.program, "invoke", name]

    def run(self, name, **options):
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(self.command(name), env=self.env, text=True, timeout=120,
                              **options)

    def start(self, name):
        return subprocess.Popen(self.command(name), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def installed_version(self):
        state = self.root / "game" / "current.json"
        return json.loads(state.read_text())["version"] if state.exists() else None

    def verify_installed(self):
        """The version of the install record, after proving every listed file matches it."""
        state = json.loads((self.root / "game" / "current.json").read_text())
        game_dir = pathlib.Path(state["gameDir"])
        for listed in state["files"]:
            data = (game_dir / listed["path"]).read_bytes()
            assert len(data) == listed["size"], f"{listed['path']}: wrong size"
            assert hashlib.sha256(data).hexdigest() == listed["sha256"], \
                f"{listed['path']}: wrong digest"
        return state["version"]

    def leftovers(self):
        found = []
        staging = self.root / "game" / "staging"
        if staging.exists():
            found += [str(p) for p in staging.iterdir()]
        for directory in (self.root / "launcher" / "downloads", self.root / "game",
                          self.root / "launcher"):
            if directory.exists():
                found += [str(p) for p in directory.iterdir()
                          if ".download-" in p.name or ".tmp-" in p.name]
        return found


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def expect_ok(result, what):
    expect(result.returncode == 0, f"{what}: exit {result.returncode}, stderr {result.stderr!r}")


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
    SlowableHandler.drip_seconds = 2.6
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


def main():
    program, release_tool, trial = sys.argv[1], sys.argv[2], sys.argv[3]
    if trial == "kills" and shutil.which("strace") is None:
        print("skipped: strace is not installed")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="brackwen-crash-") as temp:
        work = pathlib.Path(temp)
        site = Site(work, release_tool)
        try:
            if trial == "kills":
                kill_trials(program, site, work)
            elif trial == "concurrent":
                concurrent_trials(program, site, work)
            elif trial == "full-disk":
                return full_disk_trial(program, site, work, release_tool)
            elif trial == "reply":
                reply_trial(program, site, work)
            else:
                print(f"unknown trial {trial}")
                return 2
        finally:
            site.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
