#!/usr/bin/env python3
"""Packs the demo game into a demo release beside a demo manifest.

The demo manifest is the launcher's default manifest with its remote manifest URL taken out, so
the launcher never needs the network for it, and with its first release describing the package
that brackwen-release makes of the demo game. Everything is made in a work directory first and
moved into place at the end, the manifest last: a manifest in the output directory always
belongs to a complete release.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--release-tool", required=True)
    parser.add_argument("--game", required=True, help="the demo game program")
    parser.add_argument("--readme", required=True)
    parser.add_argument("--default-manifest", required=True)
    parser.add_argument("--out", required=True, help="directory of the demo release")
    parser.add_argument("--executable", default="Brackwen", help="name of the game in the package")
    args = parser.parse_args()

    with open(args.default_manifest, encoding="utf-8") as source:
        manifest = json.load(source)
    manifest.pop("remoteManifestUrl", None)
    manifest.pop("remoteManifestUrls", None)
    manifest["remoteManifestFallbackUrls"] = []
    release = manifest["releases"][0]
    # What the default manifest says about where its package came from is not true of this one.
    release["package"].pop("source", None)
    version = release["version"]

    os.makedirs(args.out, exist_ok=True)
    work = os.path.join(args.out, ".work-%d" % os.getpid())
    shutil.rmtree(work, ignore_errors=True)
    try:
        game = os.path.join(work, "game")
        os.makedirs(game)
        shutil.copy2(args.game, os.path.join(game, args.executable))
        shutil.copy2(args.readme, os.path.join(game, "README.txt"))
        manifest_path = os.path.join(work, "manifest.local.json")
        with open(manifest_path, "w", encoding="utf-8") as target:
            json.dump(manifest, target, indent=2, ensure_ascii=False)
            target.write("\n")
        subprocess.run([args.release_tool, "pack", game, "--version", version,
                        "--executable", args.executable, "--manifest", manifest_path],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([args.release_tool, "verify", manifest_path], check=True,
                       stdout=subprocess.DEVNULL)

        final_manifest = os.path.join(args.out, "manifest.local.json")
        if os.path.lexists(final_manifest):
            os.remove(final_manifest)
        for name in ("game", "releases"):
            shutil.rmtree(os.path.join(args.out, name), ignore_errors=True)
            os.rename(os.path.join(work, name), os.path.join(args.out, name))
        os.rename(manifest_path, final_manifest)
    except subprocess.CalledProcessError as error:
        print("make_demo_release: %s failed with status %d" % (error.cmd[1], error.returncode),
              file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
