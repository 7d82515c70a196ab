// A small game release on disk for the end-to-end page tests: a ZIP with a fake game that records
// how it was started, and a local manifest that names the ZIP beside it.
import { execFile } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmod, mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

// The game writes its working directory and then one argument per line into the file named by
// this variable, through a temporary name so that a reader never sees half of it.
export const GAME_RECORD_ENV = "BRACKWEN_E2E_GAME_RECORD";

const GAME_SCRIPT = `#!/bin/sh
out="$${GAME_RECORD_ENV}"
{ pwd; printf '%s\\n' "$@"; } > "$out.part" && mv "$out.part" "$out"
`;

function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

// Python's zipfile keeps each file's mode bits in the entry, as a ZIP made on Unix does.
const ZIP_SCRIPT = `
import sys, zipfile
target, root, *names = sys.argv[1:]
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
    for name in names:
        archive.write(f"{root}/{name}", name)
`;

// Writes the release under `dir` and returns what the tests check against. The server password
// is random so that finding it anywhere but in the game's arguments means it leaked.
// `bulkBytes` adds that much incompressible data, for a package that takes time to fetch;
// `packageUrl` names where the package is fetched from instead of the copy beside the manifest.
export async function buildFixtureRelease(dir, { version = "0.5.2-e2e", bulkBytes = 0, packageUrl } = {}) {
  const tree = path.join(dir, "tree");
  const files = {
    "bin/game": GAME_SCRIPT,
    "data/lanterns.dat": `mirewood lantern atlas ${version}\n`.repeat(64),
  };
  if (bulkBytes > 0) files["data/bulk.bin"] = randomBytes(bulkBytes);
  for (const [name, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(tree, name)), { recursive: true });
    await writeFile(path.join(tree, name), text);
  }
  await chmod(path.join(tree, "bin/game"), 0o755);

  const zipName = `brackwen-client-${version}.zip`;
  const zipPath = path.join(dir, "releases", zipName);
  await mkdir(path.dirname(zipPath), { recursive: true });
  await run("python3", ["-c", ZIP_SCRIPT, zipPath, tree, ...Object.keys(files)]);
  const zipBytes = await readFile(zipPath);

  const server = {
    host: " lanterns.e2e.test ",
    port: 24611,
    transport: "websocket",
    password: `pw-${randomBytes(9).toString("hex")}`,
  };
  const release = {
    version,
    dateLabel: "August 3, 2026",
    title: "The Stream under the Lanterns",
    summary: "A fixture release unpacked, started and repaired by the end-to-end page test.",
    notes: [
      { kind: "fix", label: "Install", title: "Local package", body: "Installed from a ZIP beside the manifest." },
      { kind: "watch", label: "Repair", title: "Missing files", body: "A deleted file brings the whole release back." },
    ],
    package: {
      url: packageUrl ?? `./releases/${zipName}`,
      sha256: sha256(zipBytes),
      size: zipBytes.length,
      executable: "bin/game",
      files: Object.entries(files).map(([name, text]) => ({
        path: name,
        size: Buffer.byteLength(text),
        sha256: sha256(text),
      })),
    },
  };
  const manifest = { productName: "Brackwen", channelLabel: "Online Alpha", server, releases: [release] };
  const manifestPath = path.join(dir, "manifest.local.json");
  await writeFile(manifestPath, JSON.stringify(manifest, null, 2));
  return { manifestPath, manifest, release, server, files, zipBytes };
}
