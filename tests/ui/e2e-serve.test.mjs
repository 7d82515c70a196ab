// The whole road through `brackwen-launcher serve` with the real command table and real timers:
// the page in a plain browser installs a local fixture release, starts its fake game, scans, and
// repairs it, and the install root on disk is checked after every step.
import assert from "node:assert/strict";
import { access, readFile, rm, stat } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { GAME_RECORD_ENV, buildFixtureRelease } from "./fixture-release.mjs";
import { ensureArtifactsDir, launchBrowser, makeTempDir, removeDir, startDevServer, waitFor } from "./harness.mjs";

// Generous: every command here runs the real program on a busy machine.
const STEP_TIMEOUT = 30000;

const FACT_IDS = ["releaseKicker", "releaseTitle", "installedVersion", "latestVersion", "gamePath", "primaryActionText", "patchDate"];

async function facts(page) {
  return page.evaluate(
    (ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent])),
    FACT_IDS,
  );
}

// Every progress label the page shows, in order, with the percentage, the primary action's text and
// whether the buttons were disabled at that moment: with real timers and a small local package a
// job can be over before the test looks, and the 650 ms result before "Ready" is easy to miss.
async function recordLabels(page) {
  await page.addInitScript(() => {
    window.__labels = [];
    // The observer also fires while the document is still being parsed, when the label may exist
    // before the buttons below it do: record only once the whole set is there.
    const ids = ["progressLabel", "progressValue", "primaryActionText", "primaryAction", "repairButton", "scanButton"];
    new MutationObserver(() => {
      const found = Object.fromEntries(ids.map((id) => [id, document.getElementById(id)]));
      if (Object.values(found).includes(null)) return;
      const label = found.progressLabel.textContent;
      const value = found.progressValue.textContent;
      const last = window.__labels.at(-1);
      if (label === last?.label) return;
      const primary = found.primaryActionText.textContent;
      const disabled = [found.primaryAction, found.repairButton, found.scanButton].map((button) => button.disabled);
      window.__labels.push({ label, value, primary, disabled });
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

async function labelCount(page) {
  return page.evaluate(() => window.__labels.length);
}

// Waits until the page has shown `label` after the first `since` recorded labels, and returns it.
async function waitForLabelSince(page, since, label, timeout = STEP_TIMEOUT) {
  await waitFor(
    page,
    ([from, wanted]) => window.__labels.slice(from).some((entry) => entry.label === wanted),
    [since, label],
    { timeout, what: `progress label "${label}"` },
  );
  return page.evaluate(
    ([from, wanted]) => window.__labels.slice(from).find((entry) => entry.label === wanted),
    [since, label],
  );
}

// The first label of a job is shown with the buttons already disabled and "Working" on the
// primary action, or "Cancel", still enabled, for an install or repair.
async function expectBusyStart(page, since, label, value, primary = "Working") {
  const started = await waitForLabelSince(page, since, label);
  assert.deepEqual(started, { label, value, primary, disabled: [primary !== "Cancel", true, true] });
}

async function labelsSince(page, since) {
  return page.evaluate((from) => window.__labels.slice(from).map((entry) => entry.label), since);
}

// Waits for the page to settle after a job: buttons enabled again and the label back at "Ready".
async function waitForIdle(page, label = "Ready") {
  await waitFor(
    page,
    (wanted) =>
      document.getElementById("progressLabel").textContent === wanted &&
      !document.getElementById("primaryAction").disabled &&
      !document.getElementById("scanButton").disabled,
    label,
    { timeout: STEP_TIMEOUT, what: `the page to settle at "${label}"` },
  );
}

async function waitForFile(file, timeout = STEP_TIMEOUT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await readFile(file, "utf8");
    } catch (error) {
      if (error.code !== "ENOENT") throw error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${file}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe("install, play, scan and repair through serve", { timeout: 180000 }, () => {
  let home;
  let root;
  let fixture;
  let server;
  let browser;
  let context;
  let page;
  let gameDir;
  let gamePath;
  let gameRecord;
  const pageErrors = [];
  const consoleErrors = [];
  const apiReplies = [];

  // The requests the page made since the last check, with their answers. The quiet status refresh
  // after a job may still be on its way when the buttons come back, so wait for the count first.
  async function expectApiReplies(expected) {
    const deadline = Date.now() + STEP_TIMEOUT;
    while (apiReplies.length < expected.length && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.deepEqual(apiReplies.splice(0), expected);
  }

  before(async () => {
    home = await makeTempDir("brackwen-e2e-");
    root = path.join(home, "root");
    gameRecord = path.join(home, "game-started.txt");
    fixture = await buildFixtureRelease(home);
    gameDir = path.join(root, "game", "versions", fixture.release.version);
    gamePath = path.join(gameDir, "bin", "game");
    server = await startDevServer({
      BRACKWEN_INSTALL_ROOT: root,
      BRACKWEN_LAUNCHER_MANIFEST: fixture.manifestPath,
      BRACKWEN_LAUNCHER_OFFLINE: "1",
      BRACKWEN_LAUNCHER_REMOTE_MANIFEST: "",
      [GAME_RECORD_ENV]: gameRecord,
    });
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
    // The page must need nothing but the development server.
    await context.route((url) => !url.href.startsWith(`${server.origin}/`), (route) => route.abort());
    page = await context.newPage();
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") consoleErrors.push(message.text());
    });
    page.on("response", (response) => {
      const { pathname } = new URL(response.url());
      // The progress stream of every job has its own test below.
      if (pathname.startsWith("/__launcher_api/") && pathname !== "/__launcher_api/events") apiReplies.push(`${response.request().method()} ${pathname} ${response.status()}`);
    });
    await recordLabels(page);
  });

  after(async () => {
    await context?.close();
    await browser?.close();
    await server?.stop();
    if (home) await removeDir(home);
  });

  test("the start shows the fixture release, nothing installed and Install", async () => {
    await page.goto(server.pageUrl);
    await waitForIdle(page);
    const { release } = fixture;
    assert.deepEqual(await facts(page), {
      releaseKicker: `Online Alpha ${release.version}`,
      releaseTitle: release.title,
      installedVersion: "Not installed",
      latestVersion: release.version,
      gamePath: root,
      primaryActionText: "Install",
      patchDate: release.dateLabel,
    });
    assert.equal(await page.locator(".note-item").count(), release.notes.length);
    assert.equal(await page.isVisible("#launcherUpdateButton"), false);
    assert.equal(await page.isVisible("#windowControls"), false);
    await expectApiReplies(["GET /__launcher_api/status 200"]);
  });

  test("Install unpacks the release and turns the primary action into Play", async () => {
    const since = await labelCount(page);
    await page.click("#primaryAction");
    await expectBusyStart(page, since, "Installing Brackwen", "3%");

    const done = await waitForLabelSince(page, since, "Update installed");
    assert.equal(done.value, "100%");
    await waitForIdle(page);
    const shown = await labelsSince(page, since);
    assert.equal(shown[0], "Installing Brackwen");
    assert.deepEqual(shown.slice(-2), ["Update installed", "Ready"]);

    assert.deepEqual(await facts(page), {
      releaseKicker: `Online Alpha ${fixture.release.version}`,
      releaseTitle: fixture.release.title,
      installedVersion: fixture.release.version,
      latestVersion: fixture.release.version,
      gamePath,
      primaryActionText: "Play",
      patchDate: fixture.release.dateLabel,
    });
    assert.equal(await page.getAttribute("#gamePath", "title"), gamePath);
    await expectApiReplies(["POST /__launcher_api/install 200", "GET /__launcher_api/status 200"]);

    for (const [name, text] of Object.entries(fixture.files)) {
      assert.equal(await readFile(path.join(gameDir, name), "utf8"), text, name);
    }
    assert.ok(((await stat(gamePath)).mode & 0o100) !== 0, "the game is executable");
    const state = JSON.parse(await readFile(path.join(root, "game", "current.json"), "utf8"));
    assert.equal(state.version, fixture.release.version);
  });

  test("screenshots of the installed launcher, wide and narrow", async () => {
    const dir = await ensureArtifactsDir();
    for (const viewport of [
      { width: 1280, height: 760 },
      { width: 1100, height: 700 },
    ]) {
      await page.setViewportSize(viewport);
      await page.waitForLoadState("load");
      const scroll = await page.evaluate(() => [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight]);
      assert.ok(scroll[0] <= viewport.width && scroll[1] <= viewport.height, `page scrolls at ${JSON.stringify(viewport)}: ${scroll}`);
      await page.screenshot({ path: path.join(dir, `e2e-installed-${viewport.width}x${viewport.height}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 760 });
  });

  test("Play starts the installed game in its own directory with the server settings", async () => {
    const since = await labelCount(page);
    await page.click("#primaryAction");
    await expectBusyStart(page, since, "Starting Brackwen", "0%");
    await waitForLabelSince(page, since, "Brackwen started");
    await waitForIdle(page, "Brackwen started");
    await expectApiReplies(["POST /__launcher_api/launch 200", "GET /__launcher_api/status 200"]);

    const [cwd, ...args] = (await waitForFile(gameRecord)).trimEnd().split("\n");
    assert.equal(cwd, path.dirname(gamePath));
    const { server: settings } = fixture;
    // The password is compared, never printed: a failing assertion would show these lists.
    const passwordArg = `--brackwen-connect-password=${settings.password}`;
    assert.ok(args.at(-1) === passwordArg, "the last argument carries the server password");
    assert.deepEqual(args.slice(0, -1), [
      "--launcher",
      "--launcher-channel=alpha",
      `--brackwen-connect=${settings.host.trim()}`,
      `--brackwen-port=${settings.port}`,
      `--brackwen-transport=${settings.transport}`,
    ]);
    const leaks = {
      pageText: (await page.evaluate(() => document.body.innerText)).includes(settings.password),
      serveStderr: server.stderr().includes(settings.password),
      console: consoleErrors.some((text) => text.includes(settings.password)),
    };
    assert.deepEqual(leaks, { pageText: false, serveStderr: false, console: false });
    assert.equal(await page.textContent("#primaryActionText"), "Play");
  });

  test("Check for updates reads the status again and keeps Play", async () => {
    const since = await labelCount(page);
    await page.click("#scanButton");
    await expectBusyStart(page, since, "Checking for updates", "15%");
    await waitForLabelSince(page, since, "Up to date");
    await waitForIdle(page, "Up to date");
    assert.deepEqual(await labelsSince(page, since), ["Checking for updates", "Up to date"]);
    assert.equal(await page.textContent("#progressValue"), "0%");
    assert.equal(await page.textContent("#primaryActionText"), "Play");
    assert.equal(await page.textContent("#installedVersion"), fixture.release.version);
    await expectApiReplies(["GET /__launcher_api/status 200"]);
  });

  test("Repair of an intact install verifies it and leaves the tree alone", async () => {
    const before = (await stat(gameDir)).ino;
    const since = await labelCount(page);
    await page.click("#repairButton");
    await expectBusyStart(page, since, "Repairing install", "3%");
    const done = await waitForLabelSince(page, since, "Install verified");
    assert.equal(done.value, "100%");
    await waitForIdle(page);
    assert.equal((await stat(gameDir)).ino, before, "the version directory was replaced");
    assert.equal(await page.textContent("#primaryActionText"), "Play");
    await expectApiReplies(["POST /__launcher_api/repair 200", "GET /__launcher_api/status 200"]);
  });

  test("Repair after a game file was deleted restores that file in place", async () => {
    const lost = "data/lanterns.dat";
    const before = (await stat(gameDir)).ino;
    await rm(path.join(gameDir, lost));
    const since = await labelCount(page);
    await page.click("#repairButton");
    await expectBusyStart(page, since, "Repairing install", "3%");
    const done = await waitForLabelSince(page, since, "Repair complete");
    assert.equal(done.value, "100%");
    await waitForIdle(page);
    assert.equal(await readFile(path.join(gameDir, lost), "utf8"), fixture.files[lost]);
    assert.equal((await stat(gameDir)).ino, before, "the version directory was replaced instead of mended");
    assert.equal(await page.textContent("#primaryActionText"), "Play");
    assert.equal(await page.textContent("#installedVersion"), fixture.release.version);
    await expectApiReplies(["POST /__launcher_api/repair 200", "GET /__launcher_api/status 200"]);
  });

  test("the page raised no errors on the way", () => {
    assert.deepEqual({ pageErrors, consoleErrors }, { pageErrors: [], consoleErrors: [] });
  });
});

// Serves `body()` at /package.zip on loopback at about 1 MB a second, so that an install of it
// lasts long enough to watch and to cancel.
async function startSlowPackageServer(body) {
  const server = http.createServer((request, response) => {
    const bytes = body();
    response.writeHead(200, { "Content-Type": "application/zip", "Content-Length": bytes.length });
    let offset = 0;
    const timer = setInterval(() => {
      if (response.destroyed || offset >= bytes.length) {
        clearInterval(timer);
        response.end();
        return;
      }
      response.write(bytes.subarray(offset, offset + 64 * 1024));
      offset += 64 * 1024;
    }, 60);
    response.on("close", () => clearInterval(timer));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/package.zip`,
    stop: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

describe("progress and cancel through serve", { timeout: 120000 }, () => {
  let home;
  let root;
  let fixture;
  let packages;
  let server;
  let browser;
  let page;

  before(async () => {
    home = await makeTempDir("brackwen-e2e-progress-");
    root = path.join(home, "root");
    packages = await startSlowPackageServer(() => fixture.zipBytes);
    fixture = await buildFixtureRelease(home, { bulkBytes: 5_000_000, packageUrl: packages.url });
    server = await startDevServer({
      BRACKWEN_INSTALL_ROOT: root,
      BRACKWEN_LAUNCHER_MANIFEST: fixture.manifestPath,
      BRACKWEN_LAUNCHER_OFFLINE: "1",
      BRACKWEN_LAUNCHER_REMOTE_MANIFEST: "",
    });
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
    await context.route((url) => !url.href.startsWith(`${server.origin}/`), (route) => route.abort());
    page = await context.newPage();
    await recordLabels(page);
    await page.goto(server.pageUrl);
    await waitForIdle(page);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await packages?.stop();
    if (home) await removeDir(home);
  });

  const DOWNLOADING = /^Downloading \d+(\.\d)? [kM]?B of 5\.\d MB · \d+(\.\d)? [kM]B\/s · \d+ s left$/;

  test("Cancel stops the install at once and leaves nothing installed", async () => {
    const since = await labelCount(page);
    await page.click("#primaryAction");
    await waitFor(page, (from) => window.__labels.slice(from).some((entry) => entry.label.startsWith("Downloading")), since, {
      timeout: STEP_TIMEOUT,
      what: "the download's figures",
    });
    await waitFor(page, () => document.getElementById("primaryActionText").textContent === "Cancel");
    // Kept for a person to look at.
    await page.screenshot({ path: path.join(await ensureArtifactsDir(), "e2e-downloading.png") });
    await page.click("#primaryAction");
    const cancelled = await waitForLabelSince(page, since, "Installation cancelled.", 5000);
    assert.equal(cancelled.value, "0%");
    await waitForIdle(page, "Installation cancelled.");
    assert.equal(await page.textContent("#primaryActionText"), "Install");
    await assert.rejects(access(path.join(root, "game", "current.json")));
  });

  test("an install shows the real figures and its bar passes 92 % before it ends", async () => {
    const since = await labelCount(page);
    await page.click("#primaryAction");
    await waitForLabelSince(page, since, "Update installed");
    await waitForIdle(page);
    const shown = await page.evaluate((from) => window.__labels.slice(from), since);
    const running = shown.slice(0, shown.findIndex((entry) => entry.label === "Update installed"));
    assert.ok(running.some((entry) => DOWNLOADING.test(entry.label)), JSON.stringify(running.map((e) => e.label)));
    // Unpacking and checking a package this small take milliseconds, and only the latest event
    // is passed on, so their labels may never be seen here. The figure past 92 comes from the
    // last check, which ends before the new tree is flushed to disk and put in place.
    assert.ok(running.some((entry) => Number.parseInt(entry.value, 10) > 92), JSON.stringify(running.map((e) => e.value)));
    // The bar never went back while the job ran.
    const values = running.map((entry) => Number.parseInt(entry.value, 10));
    assert.deepEqual(values, [...values].sort((a, b) => a - b));
    const state = JSON.parse(await readFile(path.join(root, "game", "current.json"), "utf8"));
    assert.equal(state.version, fixture.release.version);
  });
});
