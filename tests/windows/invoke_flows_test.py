#!/usr/bin/env python3
"""The Windows program's `invoke` flows under Wine, as on Linux: manifest, status, install over
HTTP from a loopback server, repair, and the launch of a console game that records its
arguments. The install root's name is not ASCII, so every path crosses the UTF-8/UTF-16 border.

    invoke_flows_test.py LAUNCHER_EXE RELEASE_TOOL RECORDER_EXE

Runs under the Wine server the caller started (WINEPREFIX in the environment).
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "package"))
from launcher_site import Site, expect, expect_ok  # noqa: E402

# Latin, CJK and an apostrophe: none of them survives the ANSI code page.
ROOT_NAME = "J\u00f6rg's \u5c71\u7530 root"
# A password with blanks, quotation marks and backslashes tests the command-line quoting.
PASSWORD = 'p "w" \\ d\\'


def windows_path(path):
    """The path as Wine shows it: the machine's root is drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


def linux_path(text):
    expect(text[:2].upper() == "Z:", f"not on drive Z: {text!r}")
    return pathlib.Path(text[2:].replace("\\", "/"))


class WineLauncher:
    def __init__(self, program, site, root):
        self.program = program
        self.root = root
        self.env = {
            "BRACKWEN_INSTALL_ROOT": windows_path(root),
            "BRACKWEN_LAUNCHER_MANIFEST": windows_path(site.dir / "a.json"),
            "BRACKWEN_LAUNCHER_REMOTE_MANIFEST": site.url("a.json"),
            "no_proxy": "*",
        }

    def run(self, name):
        env = dict(os.environ)
        env.pop("BRACKWEN_LAUNCHER_OFFLINE", None)
        env.update(self.env)
        result = subprocess.run(["wine", self.program, "invoke", name], env=env, text=True,
                                encoding="utf-8", stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=180)
        expect_ok(result, name)
        return json.loads(result.stdout)


def main():
    program, release_tool, recorder = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="brackwen-windows-") as temp:
        work = pathlib.Path(temp)
        site = Site(work, release_tool, game=recorder, executable="Brackwen.exe")
        try:
            manifest = json.loads((site.dir / "a.json").read_text())
            manifest["server"]["password"] = PASSWORD
            (site.dir / "a.json").write_text(json.dumps(manifest))
            root = work / ROOT_NAME
            launcher = WineLauncher(program, site, root)

            offered = launcher.run("launcher_manifest")
            expect(json.dumps(offered).find("1.0") >= 0, f"manifest without 1.0: {offered}")

            before = launcher.run("launcher_status")
            expect(before["installRoot"] == windows_path(root), f"installRoot {before}")

            installed = launcher.run("install_game")
            expect(installed.get("ok") is True, f"install: {installed}")
            state = json.loads((root / "game" / "current.json").read_text(encoding="utf-8"))
            game_dir = linux_path(state["gameDir"])
            expect(game_dir.is_dir(), f"gameDir {state['gameDir']!r} is not the installed tree")
            after = launcher.run("launcher_status")
            expect(json.dumps(after).find("1.0") >= 0, f"status after install: {after}")

            damaged = game_dir / "data" / "file-03.bin"
            original = damaged.read_bytes()
            damaged.write_bytes(b"damaged")
            repaired = launcher.run("repair_game")
            expect(repaired.get("ok") is True, f"repair: {repaired}")
            expect(damaged.read_bytes() == original, "repair left the damaged file as it was")

            started = launcher.run("launch_game")
            expect(started.get("message") == "Brackwen started", f"launch: {started}")
            expect(linux_path(started["gamePath"]) == game_dir / "Brackwen.exe",
                   f"gamePath {started['gamePath']!r}")
            record = game_dir / "arguments.txt"
            deadline = time.monotonic() + 60
            while not record.exists() and time.monotonic() < deadline:
                time.sleep(0.2)
            expect(record.exists(), "the game never wrote its arguments")
            lines = record.read_text(encoding="utf-8").split("\n")[:-1]
            expect(linux_path(lines[0]) == game_dir, f"game ran in {lines[0]!r}")
            expect(lines[1:] == ["--launcher", "--launcher-channel=alpha",
                                 "--brackwen-connect=play.test", "--brackwen-port=7000",
                                 f"--brackwen-connect-password={PASSWORD}"],
                   f"game arguments {lines[1:]!r}")
        finally:
            site.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
