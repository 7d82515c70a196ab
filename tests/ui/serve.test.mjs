// The page as `brackwen-launcher serve` delivers it, and the server's own refusals, against the
// real program.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  ensureArtifactsDir,
  launchBrowser,
  makeTempDir,
  manifestFixture,
  removeDir,
  startDevServer,
  waitFor,
  waitForLabel,
} from "./harness.mjs";

// node's fetch will not send a Host header of our choosing, so requests go through http.
function request(server, { method = "GET", path, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: server.port, method, path, headers, timeout: 10000 },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => {
          text += chunk;
        });
        res.on("end", () => resolve({ status: res.statusCode, type: res.headers["content-type"] ?? "", text }));
      },
    );
    req.on("timeout", () => req.destroy(new Error("request timed out")));
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

describe("serve", () => {
  let server;
  let browser;
  before(async () => {
    server = await startDevServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("prints its loopback address and serves the page under /launcher/", async () => {
    assert.match(server.pageUrl, /^http:\/\/127\.0\.0\.1:\d+\/launcher\/$/);
    const cases = [
      ["/launcher/", "text/html"],
      ["/launcher/src/main.js", "text/javascript"],
      ["/launcher/src/styles.css", "text/css"],
      ["/launcher/assets/login_background.png", "image/png"],
    ];
    for (const [path, type] of cases) {
      const reply = await request(server, { path });
      assert.equal(reply.status, 200, path);
      assert.ok(reply.type.startsWith(type), `${path}: ${reply.type}`);
    }
  });

  test("refuses foreign hosts and POSTs that do not carry JSON", async () => {
    const host = `127.0.0.1:${server.port}`;
    const cases = [
      [{ path: "/launcher/", headers: { Host: `attacker.example:${server.port}` } }, 403],
      [{ path: "/launcher/", headers: { Host: "127.0.0.1" } }, 403],
      [{ path: "/launcher/", headers: { Host: `localhost:${server.port}` } }, 200],
      [{ method: "POST", path: "/__launcher_api/install", headers: { Host: host, "Content-Type": "text/plain" }, body: "{}" }, 415],
      [{ method: "POST", path: "/__launcher_api/repair", headers: { Host: host }, body: "" }, 415],
      [{ method: "GET", path: "/__launcher_api/install", headers: { Host: host } }, 405],
      [{ method: "POST", path: "/__launcher_api/uninstall", headers: { Host: host, "Content-Type": "application/json" }, body: "{}" }, 404],
    ];
    for (const [options, status] of cases) {
      const reply = await request(server, options);
      assert.equal(reply.status, status, JSON.stringify(options));
      if (status !== 200) assert.equal(JSON.parse(reply.text).ok, false);
    }
  });

  test("in a plain browser the page runs its development fallback with the window controls hidden", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error));
    const apiRequests = [];
    page.on("request", (req) => {
      if (new URL(req.url()).pathname.startsWith("/__launcher_api/")) apiRequests.push(new URL(req.url()).pathname);
    });
    await page.goto(server.pageUrl);
    await waitFor(page, () => ["Ready", "Manifest error"].includes(document.getElementById("progressLabel").textContent), undefined, {
      timeout: 15000,
      what: "the start to finish",
    });
    const seen = await page.evaluate(async () => {
      const image = new Image();
      image.src = "./assets/login_background.png";
      await image.decode();
      return {
        background: getComputedStyle(document.body).backgroundColor,
        controls: getComputedStyle(document.getElementById("windowControls")).display,
        picture: [image.naturalWidth, image.naturalHeight],
      };
    });
    assert.deepEqual(seen, { background: "rgb(6, 8, 7)", controls: "none", picture: [1672, 941] });
    assert.deepEqual(apiRequests, ["/__launcher_api/status"]);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});

describe("start-up through serve with the real command table", () => {
  let server;
  let browser;
  let home;
  const title = "Lanterns over the Mirewood, served";
  before(async () => {
    home = await makeTempDir("brackwen-page-");
    const manifest = structuredClone(manifestFixture);
    manifest.releases[0].title = title;
    const manifestPath = path.join(home, "manifest.local.json");
    await writeFile(manifestPath, JSON.stringify(manifest));
    server = await startDevServer({
      BRACKWEN_INSTALL_ROOT: path.join(home, "root"),
      BRACKWEN_LAUNCHER_MANIFEST: manifestPath,
      BRACKWEN_LAUNCHER_OFFLINE: "1",
      BRACKWEN_LAUNCHER_REMOTE_MANIFEST: "",
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    if (home) await removeDir(home);
  });

  test("the page shows the effective manifest and the status of an empty install root", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
    const page = await context.newPage();
    await page.goto(server.pageUrl);
    await waitForLabel(page, "Ready");
    const release = manifestFixture.releases[0];
    const seen = await page.evaluate(() =>
      Object.fromEntries(
        ["productName", "releaseKicker", "releaseTitle", "installedVersion", "latestVersion", "gamePath", "primaryActionText", "patchDate"].map(
          (id) => [id, document.getElementById(id).textContent],
        ),
      ),
    );
    assert.deepEqual(seen, {
      productName: "Brackwen",
      releaseKicker: `Online Alpha ${release.version}`,
      releaseTitle: title,
      installedVersion: "Not installed",
      latestVersion: release.version,
      gamePath: path.join(home, "root"),
      primaryActionText: "Install",
      patchDate: release.dateLabel,
    });
    assert.equal(await page.locator(".note-item").count(), release.notes.length);
    assert.equal(await page.isVisible("#launcherUpdateButton"), false);
    await page.screenshot({ path: path.join(await ensureArtifactsDir(), "serve-start-1280x760.png") });
    await context.close();
  });
});
