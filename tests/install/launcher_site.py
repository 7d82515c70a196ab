"""A small game's releases served on loopback, and the launcher program pointed at them.

Shared by the trials that drive `brackwen-launcher invoke` as a player's machine would.
"""

import hashlib
import http.server
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

# Records its arguments. With BRACKWEN_TEST_GAME_SECONDS set it then plays for that long, saying
# so on its standard output, and at the end copies one of its data files beside the record, as a
# game still reading its files would.
GAME_SCRIPT = ('#!/bin/sh\nprintf "%s\\n" "$@" > "$BRACKWEN_TEST_RECORD"\n'
               'if [ -n "$BRACKWEN_TEST_GAME_SECONDS" ]; then\n'
               '  echo "the game is running"\n'
               '  sleep "$BRACKWEN_TEST_GAME_SECONDS"\n'
               '  cat data/file-03.bin > "$BRACKWEN_TEST_RECORD.data.tmp"\n'
               '  mv "$BRACKWEN_TEST_RECORD.data.tmp" "$BRACKWEN_TEST_RECORD.data"\n'
               'fi\n')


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

    def __init__(self, work, release_tool, big_file_size=1 << 20, game=None,
                 executable="Brackwen"):
        # release_tool: the program, or a command list (for example one run under Wine);
        # game: a program file to ship as `executable` instead of the recording shell script.
        self.big_file_size = big_file_size
        self.release_command = release_tool if isinstance(release_tool, list) else [release_tool]
        self.game = game
        self.executable = executable
        self.dir = work / "site"
        self.dir.mkdir()
        self.build = work / "build"
        self._make_build("1.0")
        self._pack("1.0", "a.json")
        (self.build / "data" / "file-07.bin").write_bytes(os.urandom(4096))
        self._make_build("2.0")
        self._pack("2.0", "b.json")
        handler = lambda *a, **k: SlowableHandler(*a, directory=str(self.dir), **k)
        self.server = QuietServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _make_build(self, version):
        data = self.build / "data"
        data.mkdir(parents=True, exist_ok=True)
        game = self.build / self.executable
        if self.game:
            game.write_bytes(pathlib.Path(self.game).read_bytes())
        else:
            game.write_text(GAME_SCRIPT)
        game.chmod(0o755)
        (self.build / "version.txt").write_text(version)
        if not (data / "big.bin").exists():
            (data / "big.bin").write_bytes(os.urandom(self.big_file_size))
            for i in range(40):
                (data / f"file-{i:02}.bin").write_bytes(os.urandom(4096))

    def _pack(self, version, name):
        subprocess.run(self.release_command + [
                           "pack", str(self.build), "--version", version,
                           "--executable", self.executable, "--out", str(self.dir / "releases"),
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

    def command(self, name, progress=False):
        return [self.program, "invoke"] + (["--progress"] if progress else []) + [name]

    def run(self, name, progress=False, **options):
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(self.command(name, progress), env=self.env, text=True,
                              timeout=120, **options)

    def run_progress(self, name):
        return self.run(name, progress=True)

    def start(self, name, progress=False):
        return subprocess.Popen(self.command(name, progress), env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def start_progress(self, name):
        return self.start(name, progress=True)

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


def run_trial(trials, big_file_size=lambda trial: 1 << 20):
    """Runs the trial named on the command line (LAUNCHER RELEASE_TOOL TRIAL) against a fresh
    site in a temporary directory. Each trial takes (program, site, work, release_tool) and gives
    an exit status, or None for success."""
    program, release_tool, trial = sys.argv[1], sys.argv[2], sys.argv[3]
    if trial not in trials:
        print(f"unknown trial {trial}")
        return 2
    with tempfile.TemporaryDirectory(prefix="brackwen-trial-") as temp:
        work = pathlib.Path(temp)
        site = Site(work, release_tool, big_file_size=big_file_size(trial))
        try:
            return trials[trial](program, site, work, release_tool) or 0
        finally:
            site.close()
