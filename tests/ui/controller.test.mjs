// The page controller against a fake shell bridge, with the page's clock under the test's control.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  PAGE_URL,
  bridgeCalls,
  installFakeBridge,
  launchBrowser,
  manifestFixture,
  progress,
  routePageFiles,
  setRule,
  settle,
  textOf,
  waitFor,
  waitForLabel,
} from "./harness.mjs";

const INSTALL_ROOT = "/home/player/.local/share/BrackwenLauncher";
const NOT_INSTALLED = {
  ok: true,
  gameExists: false,
  updateAvailable: true,
  installedVersion: "",
  latestVersion: "0.4.77-alpha",
  gamePath: "",
  installRoot: INSTALL_ROOT,
  launcherUpdateAvailable: false,
  latestLauncherVersion: "",
};
const INSTALLED = {
  ...NOT_INSTALLED,
  gameExists: true,
  updateAvailable: false,
  installedVersion: "0.4.77-alpha",
  gamePath: `${INSTALL_ROOT}/versions/0.4.77-alpha`,
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the page with a fake bridge (unless `bridge` is false) and the clock paused, and waits
// for the start to finish. Returns the page and the console errors it logged.
async function openPage({ rules = {}, bridge = true, routes = {}, viewport = { width: 1280, height: 760 } } = {}) {
  const context = await browser.newContext({ viewport });
  await routePageFiles(context, routes);
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error));
  if (bridge) {
    await installFakeBridge(page, {
      launcher_manifest: { reply: manifestFixture },
      launcher_status: { reply: INSTALLED },
      ...rules,
    });
  }
  await page.clock.install({ time: new Date("2026-07-12T10:00:00Z") });
  await page.clock.pauseAt(new Date("2026-07-12T10:00:01Z"));
  await page.goto(PAGE_URL);
  if (!rules.launcher_manifest?.manual && !rules.launcher_status?.manual) {
    await waitFor(page, () => ["Ready", "Manifest error"].includes(document.getElementById("progressLabel").textContent));
  }
  return { page, context, consoleErrors, pageErrors };
}

describe("start", () => {
  test("renders the manifest and the status", async () => {
    const { page, context, pageErrors } = await openPage();
    const release = manifestFixture.releases[0];
    assert.equal(await textOf(page, "productName"), "Brackwen");
    assert.equal(await textOf(page, "releaseKicker"), `Online Alpha ${release.version}`);
    assert.equal(await textOf(page, "releaseTitle"), release.title);
    assert.equal(await textOf(page, "releaseSummary"), release.summary);
    assert.equal(await textOf(page, "patchDate"), release.dateLabel);
    assert.equal(await textOf(page, "installedVersion"), "0.4.77-alpha");
    assert.equal(await textOf(page, "gamePath"), INSTALLED.gamePath);
    assert.equal(await page.getAttribute("#gamePath", "title"), INSTALLED.gamePath);
    assert.equal(await textOf(page, "primaryActionText"), "Play");
    assert.deepEqual(await progress(page), { label: "Ready", value: "0%", width: "0%" });
    const notes = await page.$$eval(".note-item", (items) =>
      items.map((item) => ({
        tag: item.querySelector(".note-tag").className,
        label: item.querySelector(".note-tag").textContent,
        title: item.querySelector(".note-body strong").textContent,
        body: item.querySelector(".note-body p").textContent,
      })),
    );
    assert.deepEqual(
      notes,
      release.notes.map((note) => ({ tag: `note-tag ${note.kind}`, label: note.label, title: note.title, body: note.body })),
    );
    assert.deepEqual(await bridgeCalls(page), ["launcher_manifest", "launcher_status"]);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test("a failed status read shows the manifest error with the failure text", async () => {
    const { page, context, consoleErrors } = await openPage({
      rules: { launcher_status: { reject: "Could not read install state: permission denied" } },
    });
    assert.equal(await textOf(page, "releaseTitle"), "Could not read launcher manifest");
    assert.equal(await textOf(page, "releaseSummary"), "Could not read install state: permission denied");
    assert.equal(await textOf(page, "primaryActionText"), "Retry");
    assert.deepEqual(await progress(page), { label: "Manifest error", value: "0%", width: "0%" });
    // Nothing was stored: no notes, and the build strip no longer claims a scan is under way.
    assert.equal(await page.locator(".note-item").count(), 0);
    assert.deepEqual(
      [await textOf(page, "installedVersion"), await textOf(page, "latestVersion"), await textOf(page, "gamePath")],
      ["Unknown", "Unknown", "Not found"],
    );
    // Without a manifest there is nothing to repair or scan against; Retry stays usable.
    const enabled = await page.evaluate(() =>
      ["primaryAction", "repairButton", "scanButton"].map((id) => !document.getElementById(id).disabled),
    );
    assert.deepEqual(enabled, [true, false, false]);
    assert.ok(consoleErrors.some((text) => text.includes("permission denied")));

    // Retry runs the start again instead of installing without a manifest.
    await setRule(page, "launcher_status", { reply: INSTALLED });
    await page.click("#primaryAction");
    await waitForLabel(page, "Ready");
    assert.equal(await textOf(page, "releaseTitle"), manifestFixture.releases[0].title);
    assert.equal(await textOf(page, "primaryActionText"), "Play");
    assert.ok(!(await bridgeCalls(page)).includes("install_game"));
    assert.equal(await page.$eval("#scanButton", (button) => button.disabled), false);
    await context.close();
  });

  test("while the start is under way, Repair and Scan wait for the manifest", async () => {
    const { page, context } = await openPage({ rules: { launcher_manifest: { manual: true }, launcher_status: { manual: true } } });
    const disabled = () => page.$$eval("#repairButton, #scanButton", (buttons) => buttons.map((button) => button.disabled));
    assert.deepEqual(await disabled(), [true, true]);
    assert.deepEqual([await textOf(page, "installedVersion"), await textOf(page, "latestVersion")], ["Scanning", "Checking"]);
    await settle(page, "launcher_manifest", { reply: manifestFixture });
    await settle(page, "launcher_status", { reply: INSTALLED });
    assert.deepEqual(await disabled(), [false, false]);
    await context.close();
  });

  test("a blank failure falls back to the backend text", async () => {
    const { page, context } = await openPage({ rules: { launcher_manifest: { reject: "   " } } });
    assert.equal(await textOf(page, "releaseSummary"), "The launcher backend is not available.");
    await context.close();
  });
});

describe("primary action", () => {
  const cases = [
    { name: "not installed", status: { ...NOT_INSTALLED, updateAvailable: false }, text: "Install", command: "install_game", label: "Installing Brackwen" },
    { name: "not installed, update flagged", status: NOT_INSTALLED, text: "Install", command: "install_game", label: "Installing Brackwen" },
    { name: "installed, update available", status: { ...INSTALLED, updateAvailable: true }, text: "Update", command: "install_game", label: "Updating Brackwen" },
    { name: "installed, current", status: INSTALLED, text: "Play", command: "launch_game", label: "Starting Brackwen" },
    { name: "gameExists not strictly true", status: { ...INSTALLED, gameExists: "yes" }, text: "Install", command: "install_game", label: "Installing Brackwen" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page, context } = await openPage({
        rules: {
          launcher_status: { reply: c.status },
          install_game: { manual: true },
          launch_game: { manual: true },
        },
      });
      assert.equal(await textOf(page, "primaryActionText"), c.text);
      await page.click("#primaryAction");
      assert.equal((await progress(page)).label, c.label);
      // The second press of a double click neither starts a second job nor cancels the first:
      // the button turns into Cancel only later, and only for an install.
      assert.equal(await textOf(page, "primaryActionText"), "Working");
      const disabled = await page.evaluate(() =>
        ["primaryAction", "repairButton", "scanButton", "launcherUpdateButton"].map((id) => document.getElementById(id).disabled),
      );
      assert.deepEqual(disabled, [true, true, true, true]);
      await page.$eval("#primaryAction", (button) => {
        button.disabled = false;
        button.click();
      });
      const cancellable = c.command === "install_game";
      await page.clock.runFor(699);
      assert.equal(await textOf(page, "primaryActionText"), "Working");
      await page.clock.runFor(1);
      assert.equal(await textOf(page, "primaryActionText"), cancellable ? "Cancel" : "Working");
      const calls = await bridgeCalls(page);
      assert.equal(calls.filter((name) => name === c.command).length, 1);
      assert.equal(calls.filter((name) => name === "cancel_job").length, 0);
      await context.close();
    });
  }
});

describe("jobs", () => {
  test("install ticks, holds at 92, finishes with the done text and resets after 650 ms", async () => {
    const { page, context } = await openPage({
      rules: { launcher_status: { reply: NOT_INSTALLED }, install_game: { manual: true } },
    });
    await page.click("#primaryAction");
    assert.deepEqual(await progress(page), { label: "Installing Brackwen", value: "3%", width: "3%" });

    const expected = [
      [1, "Checking release", "10%"],
      [2, "Checking release", "16%"],
      [3, "Checking release", "22%"],
      [4, "Unpacking client", "27%"],
      [6, "Unpacking client", "37%"],
      [7, "Checking files", "41%"],
      [10, "Checking files", "52%"],
      [11, "Checking files", "55%"],
      [12, "Saving install", "58%"],
      [20, "Saving install", "75%"],
      [31, "Saving install", "91%"],
      [32, "Saving install", "93%"],
      [33, "Saving install", "92%"],
      [60, "Saving install", "92%"],
    ];
    let ticks = 0;
    for (const [tick, label, value] of expected) {
      await page.clock.runFor((tick - ticks) * 220);
      ticks = tick;
      const shown = await progress(page);
      assert.deepEqual([tick, shown.label, shown.value], [tick, label, value]);
    }
    assert.equal((await progress(page)).width, "92%");

    await setRule(page, "launcher_status", { reply: INSTALLED });
    await settle(page, "install_game", { reply: { ...INSTALLED, message: "" } });
    await waitFor(page, () => document.getElementById("primaryActionText").textContent === "Play");
    assert.deepEqual(await progress(page), { label: "Install complete", value: "100%", width: "100%" });
    // The timer stopped with the reply.
    await page.clock.runFor(440);
    assert.equal((await progress(page)).label, "Install complete");
    await page.clock.runFor(209);
    assert.equal((await progress(page)).label, "Install complete");
    await page.clock.runFor(1);
    assert.deepEqual(await progress(page), { label: "Ready", value: "0%", width: "0%" });
    // A quiet status refresh followed the job.
    assert.deepEqual((await bridgeCalls(page)).slice(-2), ["install_game", "launcher_status"]);
    await context.close();
  });

  test("progress events drive the label and the bar, which never goes back; the clock stops driving them", async () => {
    const { page, context } = await openPage({
      rules: { launcher_status: { reply: NOT_INSTALLED }, install_game: { manual: true } },
    });
    await page.click("#primaryAction");
    await page.clock.runFor(660);
    assert.deepEqual((await progress(page)).value, "22%");
    const send = (detail) => page.evaluate((event) => window.dispatchEvent(new CustomEvent("brackwen:progress", { detail: event })), detail);
    const cases = [
      // Behind the clock's bar: the label is real at once, the bar waits for the job to pass it.
      [{ phase: "download", done: 850, total: 3_400_000, overall: 0.0001 }, "Downloading 850 B of 3.4 MB", "22%"],
      [{ phase: "download", done: 412_000_000, total: 1_600_000_000, overall: 0.3, bytesPerSecond: 38_200_000, secondsLeft: 30.6 },
        "Downloading 412 MB of 1.6 GB · 38 MB/s · 31 s left", "30%"],
      [{ phase: "download", done: 9_960, total: 0, overall: 0.31, bytesPerSecond: 9_940 }, "Downloading 10 kB · 9.9 kB/s", "31%"],
      // Waiting to try again after the connection dropped.
      [{ phase: "download", done: 9_960, total: 0, overall: 0.31, retryIn: 4, attempt: 2, attempts: 5 },
        "Connection lost · retrying in 4 s (attempt 2 of 5)", "31%"],
      [{ phase: "check", done: 400, total: 1000, overall: 0.45 }, "Checking package", "45%"],
      [{ phase: "unpack", done: 1_100_000_000, total: 2_300_000_000, overall: 0.6 }, "Unpacking 1.1 GB of 2.3 GB", "60%"],
      [{ phase: "verify", done: 599, total: 1000, overall: 0.5 }, "Verifying files", "60%"],
      [{ phase: "install", done: 0, total: 0, overall: 0.999 }, "Installing", "100%"],
    ];
    for (const [event, label, value] of cases) {
      await send(event);
      const shown = await progress(page);
      assert.deepEqual([shown.label, shown.value], [label, value], JSON.stringify(event));
    }
    await page.clock.runFor(2200);
    assert.equal((await progress(page)).label, "Installing");
    assert.equal((await progress(page)).width, "99.9%");

    await settle(page, "install_game", { reply: INSTALLED });
    assert.deepEqual(await progress(page), { label: "Install complete", value: "100%", width: "100%" });
    // Events after the reply belong to no job of the page's.
    await send({ phase: "verify", done: 1, total: 2, overall: 0.5 });
    assert.equal((await progress(page)).label, "Install complete");
    await page.clock.runFor(650);
    assert.deepEqual(await progress(page), { label: "Ready", value: "0%", width: "0%" });
    await context.close();
  });

  test("Cancel stops the running job, which ends with its failure", async () => {
    for (const [button, status, command, failure, doneText] of [
      ["#primaryAction", NOT_INSTALLED, "install_game", "Installation cancelled.", "Install"],
      ["#repairButton", INSTALLED, "repair_game", "Repair cancelled.", "Play"],
    ]) {
      const { page, context } = await openPage({
        rules: { launcher_status: { reply: status }, [command]: { manual: true }, cancel_job: { reply: null } },
      });
      await page.click(button);
      await page.clock.runFor(700);
      assert.equal(await textOf(page, "primaryActionText"), "Cancel", command);
      await page.click("#primaryAction");
      assert.deepEqual((await bridgeCalls(page)).slice(-2), [command, "cancel_job"]);
      await settle(page, command, { reject: failure });
      assert.deepEqual(await progress(page), { label: failure, value: "0%", width: "0%" });
      // The player's own choice is no fault: it shows in the ordinary colour.
      assert.equal(await page.$eval("#progressLabel", (label) => label.hasAttribute("data-failed")), false);
      await waitFor(page, (text) => document.getElementById("primaryActionText").textContent === text, doneText);
      assert.equal(await page.$eval("#primaryAction", (b) => b.disabled), false);
      await context.close();
    }
  });

  test("a two-second job shows its third step label; repair already shows its last", async () => {
    for (const [button, status, command, label] of [
      ["#primaryAction", NOT_INSTALLED, "install_game", "Checking files"],
      ["#repairButton", INSTALLED, "repair_game", "Repair complete"],
    ]) {
      const { page, context } = await openPage({
        rules: { launcher_status: { reply: status }, [command]: { manual: true } },
      });
      await page.click(button);
      await page.clock.runFor(2000);
      assert.equal((await progress(page)).label, label, command);
      await settle(page, command, { reply: { ...INSTALLED, message: "Install verified" } });
      assert.deepEqual(await progress(page), { label: "Install verified", value: "100%", width: "100%" });
      await context.close();
    }
  });

  test("a failed job shows the failure at 0 and refreshes the status quietly", async () => {
    const { page, context, consoleErrors } = await openPage({
      rules: {
        launcher_status: { reply: NOT_INSTALLED },
        install_game: { reject: "Could not download package: timed out" },
      },
    });
    await page.click("#primaryAction");
    await waitForLabel(page, "Could not download package: timed out");
    assert.deepEqual(await progress(page), { label: "Could not download package: timed out", value: "0%", width: "0%" });
    await waitFor(page, () => !document.getElementById("primaryAction").disabled);
    assert.equal(await textOf(page, "primaryActionText"), "Install");
    assert.deepEqual((await bridgeCalls(page)).slice(-2), ["install_game", "launcher_status"]);
    assert.ok(consoleErrors.some((text) => text.includes("timed out")));
    await page.clock.runFor(1000);
    assert.equal((await progress(page)).label, "Could not download package: timed out");
    await context.close();
  });

  test("a failure line is red, wraps to two lines inside the progress area and keeps its whole text", async () => {
    const long = `Could not unpack package: ${"data/textures/very-long-name-of-an-archive-entry.bin ".repeat(12)}is damaged`;
    const { page, context } = await openPage({ rules: { repair_game: { manual: true } } });
    const line = () =>
      page.evaluate(() => {
        const label = document.getElementById("progressLabel");
        const style = getComputedStyle(label);
        const box = label.getBoundingClientRect();
        return {
          colour: style.color,
          title: label.title,
          lines: Math.round(box.height / (parseFloat(style.fontSize) * 1.25)),
          insideArea: box.bottom <= document.querySelector(".progress-track").getBoundingClientRect().top,
          cut: label.scrollHeight > label.clientHeight,
        };
      });
    const normal = await line();

    await page.click("#repairButton");
    await settle(page, "repair_game", { reject: long });
    assert.deepEqual(await progress(page), { label: long, value: "0%", width: "0%" });
    assert.deepEqual(await line(), { colour: "rgb(241, 161, 143)", title: long, lines: 2, insideArea: true, cut: true });
    assert.equal((await page.locator(".action-bar").boundingBox()).height, 118);

    // The next ordinary line is back in the normal colour, without the old tooltip.
    await waitFor(page, () => !document.getElementById("repairButton").disabled);
    await page.click("#repairButton");
    await settle(page, "repair_game", { reply: { ...INSTALLED, message: "Install verified" } });
    const after = await line();
    assert.deepEqual([after.colour, after.title, after.lines], [normal.colour, "", 1]);
    await context.close();
  });

  test("failure texts: plain strings, error members and fallbacks", async () => {
    const cases = [
      { reject: "Brackwen is not installed.", shown: "Brackwen is not installed." },
      { reject: "  padded  ", shown: "  padded  " },
      { reject: "", shown: "Launcher command failed" },
      { reject: { error: "from error member" }, shown: "from error member" },
      { reject: { message: "from message member", error: "ignored" }, shown: "from message member" },
      { reject: { message: " ", error: "  " }, shown: "Launcher command failed" },
      { reject: null, shown: "Launcher command failed" },
    ];
    const { page, context } = await openPage({ rules: { repair_game: { manual: true } } });
    for (const c of cases) {
      await page.click("#repairButton");
      await settle(page, "repair_game", { reject: c.reject });
      await waitFor(page, () => !document.getElementById("repairButton").disabled);
      assert.equal((await progress(page)).label, c.shown, JSON.stringify(c.reject));
    }
    await context.close();
  });

  test("the reset of a finished job also replaces a scan started within 650 ms", async () => {
    const { page, context } = await openPage({ rules: { repair_game: { reply: INSTALLED }, launcher_status: { reply: INSTALLED } } });
    await page.click("#repairButton");
    await waitForLabel(page, "Repair complete");
    await waitFor(page, () => !document.getElementById("scanButton").disabled);
    await setRule(page, "launcher_status", { manual: true });
    await page.click("#scanButton");
    assert.equal((await progress(page)).label, "Checking for updates");
    await page.clock.runFor(650);
    assert.deepEqual(await progress(page), { label: "Ready", value: "0%", width: "0%" });
    await context.close();
  });
});

describe("launch, scan and launcher update", () => {
  test("a native launch failure shows the page's own text", async () => {
    const { page, context, consoleErrors } = await openPage({
      rules: { launch_game: { reject: "Could not start Brackwen: Permission denied" } },
    });
    await page.click("#primaryAction");
    await waitForLabel(page, "Could not start game");
    assert.equal((await progress(page)).value, "0%");
    assert.ok(consoleErrors.some((text) => text.includes("Could not start Brackwen: Permission denied")));
    await waitFor(page, () => document.getElementById("primaryActionText").textContent === "Play");
    await context.close();
  });

  test("Play starts one game however often it is pressed during and just after a launch", async () => {
    const { page, context } = await openPage({ rules: { launcher_status: { reply: INSTALLED }, launch_game: { manual: true } } });
    const launches = async () => (await bridgeCalls(page)).filter((name) => name === "launch_game").length;
    await page.dblclick("#primaryAction");
    await settle(page, "launch_game", { reply: { ok: true } });
    await waitFor(page, () => document.getElementById("primaryActionText").textContent === "Play");
    await page.click("#primaryAction");
    assert.equal(await launches(), 1);
    // Two seconds after the launch answered, Play starts a game again.
    await page.clock.runFor(2100);
    await page.click("#primaryAction");
    assert.equal(await launches(), 2);
    await context.close();
  });

  test("a launch shows the reply's message or the default", async () => {
    for (const [reply, shown] of [
      [{ ok: true, message: "Brackwen started from versions/0.4.77-alpha", gamePath: "/g" }, "Brackwen started from versions/0.4.77-alpha"],
      [{ ok: true, gamePath: "/g" }, "Brackwen started"],
    ]) {
      const { page, context } = await openPage({ rules: { launch_game: { reply } } });
      await page.click("#primaryAction");
      await waitForLabel(page, shown);
      await context.close();
    }
  });

  test("scan shows its progress, then the outcome; a failed scan keeps the status", async () => {
    const { page, context } = await openPage({ rules: { launcher_status: { reply: INSTALLED } } });
    await setRule(page, "launcher_status", { manual: true });
    await page.click("#scanButton");
    assert.deepEqual(await progress(page), { label: "Checking for updates", value: "15%", width: "15%" });
    await settle(page, "launcher_status", { reply: { ...INSTALLED, updateAvailable: true, latestVersion: "0.5.0" } });
    assert.deepEqual(await progress(page), { label: "Update available: 0.5.0", value: "0%", width: "0%" });
    assert.equal(await textOf(page, "primaryActionText"), "Update");

    await page.click("#scanButton");
    await settle(page, "launcher_status", { reject: "" });
    assert.equal((await progress(page)).label, "Scan failed");
    assert.equal(await textOf(page, "primaryActionText"), "Update");
    await context.close();
  });

  test("the launcher update button text, with and without a version", async () => {
    const cases = [
      [{ launcherUpdateAvailable: true, latestLauncherVersion: "0.4.0" }, false, "Update Launcher 0.4.0"],
      [{ launcherUpdateAvailable: true, latestLauncherVersion: "" }, false, "Update Launcher"],
      [{ launcherUpdateAvailable: true }, false, "Update Launcher"],
      [{ launcherUpdateAvailable: false, latestLauncherVersion: "0.4.0" }, true, "Update Launcher"],
    ];
    for (const [fields, hidden, text] of cases) {
      const { page, context } = await openPage({ rules: { launcher_status: { reply: { ...INSTALLED, ...fields } } } });
      const shown = await page.$eval("#launcherUpdateButton", (button) => ({
        hidden: button.hidden,
        display: getComputedStyle(button).display,
        text: button.textContent,
      }));
      assert.deepEqual(shown, { hidden, display: hidden ? "none" : shown.display, text }, JSON.stringify(fields));
      assert.notEqual(shown.display === "none", !hidden);
      await context.close();
    }
  });

  test("a launcher update stays busy after success and recovers from failure", async () => {
    const status = { ...INSTALLED, launcherUpdateAvailable: true, latestLauncherVersion: "0.4.0" };
    const { page, context } = await openPage({
      rules: { launcher_status: { reply: status }, install_launcher_update: { manual: true } },
    });
    await page.click("#launcherUpdateButton");
    assert.deepEqual(await progress(page), { label: "Downloading launcher update", value: "8%", width: "8%" });
    await settle(page, "install_launcher_update", { reject: "Could not download launcher update: 404" });
    assert.deepEqual(await progress(page), { label: "Could not download launcher update: 404", value: "0%", width: "0%" });
    assert.equal(await page.$eval("#launcherUpdateButton", (button) => button.disabled), false);

    await page.click("#launcherUpdateButton");
    await settle(page, "install_launcher_update", { reply: { ok: true, message: "Launcher installer started" } });
    assert.deepEqual(await progress(page), { label: "Starting launcher installer", value: "100%", width: "100%" });
    assert.equal(await textOf(page, "primaryActionText"), "Working");
    assert.equal(await page.$eval("#primaryAction", (button) => button.disabled), true);
    await context.close();
  });
});

describe("rendering", () => {
  test("note texts are shown as text, never as markup; tags get the kind's colour", async () => {
    const markup = '<img src="x" onerror="window.__injected = true"><b>bold</b>';
    const manifest = structuredClone(manifestFixture);
    manifest.releases[0].notes = [
      { kind: "fix", label: markup, title: markup, body: markup },
      { kind: "watch", label: "Watch", title: "t", body: "b" },
      { kind: "ui", label: "UI", title: "t", body: "b" },
      { kind: "other", label: "Other", title: "t", body: "b" },
    ];
    const { page, context } = await openPage({ rules: { launcher_manifest: { reply: manifest } } });
    const first = await page.$eval(".note-item", (item) => ({
      elements: item.querySelectorAll("img, b").length,
      texts: [...item.querySelectorAll(".note-tag, strong, p")].map((node) => node.textContent),
    }));
    assert.deepEqual(first, { elements: 0, texts: [markup, markup, markup] });
    assert.equal(await page.evaluate(() => window.__injected === true), false);
    const colours = await page.$$eval(".note-tag", (tags) => tags.map((tag) => getComputedStyle(tag).color));
    assert.deepEqual(colours, ["rgb(166, 230, 152)", "rgb(241, 161, 143)", "rgb(255, 213, 111)", "rgb(255, 213, 111)"]);
    await context.close();
  });

  test("missing texts fall back: product name, installed version, latest version and game path", async () => {
    const manifest = { ...structuredClone(manifestFixture), productName: "" };
    const status = { ok: true, gameExists: false };
    const { page, context } = await openPage({
      rules: { launcher_manifest: { reply: manifest }, launcher_status: { reply: status } },
    });
    assert.equal(await textOf(page, "productName"), "Brackwen");
    assert.equal(await textOf(page, "installedVersion"), "Not installed");
    assert.equal(await textOf(page, "latestVersion"), manifestFixture.releases[0].version);
    assert.equal(await textOf(page, "gamePath"), "Not installed");
    assert.equal(await page.getAttribute("#gamePath", "title"), "");

    await setRule(page, "launcher_status", { reply: { ok: true, installRoot: INSTALL_ROOT } });
    await page.click("#scanButton");
    await waitForLabel(page, "Not installed");
    assert.equal(await textOf(page, "gamePath"), INSTALL_ROOT);
    assert.equal(await page.getAttribute("#gamePath", "title"), INSTALL_ROOT);
    await context.close();
  });
});

describe("window controls", () => {
  test("with a bridge: shown, and the top bar drives the window commands", async () => {
    const { page, context } = await openPage({
      rules: {
        start_window_drag: { reply: null },
        minimize_launcher: { reject: "Could not minimize launcher: no window manager" },
        close_launcher: { reply: null },
      },
    });
    assert.equal(await page.isVisible("#windowControls"), true);

    const name = await page.locator("#productName").boundingBox();
    await page.mouse.move(name.x + 5, name.y + 5);
    await page.mouse.down({ button: "right" });
    await page.mouse.up({ button: "right" });
    assert.ok(!(await bridgeCalls(page)).includes("start_window_drag"));
    // The product name lets the press through to the drag region.
    await page.mouse.down();
    await page.mouse.up();
    assert.equal((await bridgeCalls(page)).filter((c) => c === "start_window_drag").length, 1);

    await page.click("#minimizeButton");
    await waitForLabel(page, "Could not minimize launcher: no window manager");
    await page.click("#closeButton");
    await waitFor(page, () => window.__bridge.calls.some((call) => call.command === "close_launcher"));
    // Window commands leave the job state alone.
    assert.equal(await page.$eval("#primaryAction", (button) => button.disabled), false);
    await context.close();
  });

  test("the older and internal bridge objects are found too", async () => {
    for (const shape of ["ipc", "internals"]) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
      await routePageFiles(context);
      const page = await context.newPage();
      await page.addInitScript((which) => {
        const invoke = (command) =>
          command === "launcher_manifest"
            ? Promise.resolve({ productName: `Via ${which}`, releases: [] })
            : Promise.resolve({ ok: true, gameExists: true });
        if (which === "ipc") window.__SHELL__ = { ipc: { invoke } };
        else window.__SHELL_INTERNALS__ = { invoke };
      }, shape);
      await page.goto(PAGE_URL);
      await waitForLabel(page, "Ready");
      assert.equal(await textOf(page, "productName"), `Via ${shape}`);
      assert.equal(await page.isVisible("#windowControls"), true);
      await context.close();
    }
  });

  test("without a bridge: hidden, and a press on the drag region sends nothing", async () => {
    const requests = [];
    const { page, context } = await openPage({
      bridge: false,
      routes: {
        "/manifest.local.json": { status: 200, contentType: "application/json", body: JSON.stringify(manifestFixture) },
        "/__launcher_api/status": (route) => {
          requests.push(route.request().url());
          return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(INSTALLED) });
        },
      },
    });
    await waitForLabel(page, "Ready");
    assert.equal(await page.isVisible("#windowControls"), false);
    assert.equal(await page.$eval("#windowControls", (node) => getComputedStyle(node).display), "none");
    const before = requests.length;
    const region = await page.locator("#titleDragRegion").boundingBox();
    await page.mouse.click(region.x + 300, region.y + 20);
    assert.equal(requests.length, before);
    await context.close();
  });
});

describe("closing during a job", () => {
  const question = (page) =>
    page.evaluate(() => {
      const dialog = document.getElementById("closeQuestion");
      return {
        open: dialog.open,
        text: dialog.open ? dialog.innerText.replace(/\s+/g, " ").trim() : "",
        focused: document.activeElement.id,
      };
    });
  const closeCalls = async (page) => (await bridgeCalls(page)).filter((name) => name === "close_launcher").length;
  // The two ways a player closes the window: the page's close button, and the window manager's
  // close, which the shell holds back and hands to the page while a job runs.
  const closers = {
    button: (page) => page.click("#closeButton"),
    "window manager": (page) => page.evaluate(() => window.dispatchEvent(new Event("brackwen:close-requested"))),
  };

  for (const [how, close] of Object.entries(closers)) {
    test(`${how}: asks during an install; Keep installing keeps the window and the job`, async () => {
      const { page, context } = await openPage({
        rules: { launcher_status: { reply: NOT_INSTALLED }, install_game: { manual: true }, close_launcher: { reply: null } },
      });
      await page.click("#primaryAction");
      await close(page);
      assert.deepEqual(await question(page), {
        open: true,
        text: "Stop the installation and close? Keep installing Stop and close",
        focused: "keepInstallingButton",
      });
      await page.click("#keepInstallingButton");
      assert.equal((await question(page)).open, false);
      assert.equal(await closeCalls(page), 0);
      await page.clock.runFor(2200);
      assert.equal((await progress(page)).label, "Checking files");

      // With the job over, closing needs no question.
      await settle(page, "install_game", { reply: INSTALLED });
      await close(page);
      await waitFor(page, () => window.__bridge.calls.some((call) => call.command === "close_launcher"));
      assert.equal((await question(page)).open, false);
      await context.close();
    });
  }

  test("Stop and close cancels the repair and closes once its reply is in", async () => {
    const { page, context } = await openPage({
      rules: { repair_game: { manual: true }, cancel_job: { reply: null }, close_launcher: { reply: null } },
    });
    await page.click("#repairButton");
    await page.click("#closeButton");
    assert.deepEqual(await question(page), {
      open: true,
      text: "Stop the repair and close? Keep repairing Stop and close",
      focused: "keepInstallingButton",
    });
    await page.click("#stopAndCloseButton");
    await waitFor(page, () => window.__bridge.calls.some((call) => call.command === "cancel_job"));
    assert.deepEqual(await page.$$eval("#keepInstallingButton, #stopAndCloseButton", (buttons) => buttons.map((b) => b.disabled)), [true, true]);
    assert.equal(await closeCalls(page), 0, "closed before the job had stopped");
    // Escape no longer takes the question back once the job is being stopped.
    await page.keyboard.press("Escape");
    assert.equal((await question(page)).open, true);

    await settle(page, "repair_game", { reject: "Repair cancelled." });
    await waitFor(page, () => window.__bridge.calls.some((call) => call.command === "close_launcher"));
    assert.equal(await closeCalls(page), 1);
    await context.close();
  });

  test("when the job cannot be stopped the question stays and says why", async () => {
    const { page, context } = await openPage({
      rules: { launcher_status: { reply: NOT_INSTALLED }, install_game: { manual: true }, cancel_job: { reject: "Command cancel_job not found" } },
    });
    await page.click("#primaryAction");
    await page.click("#closeButton");
    await page.click("#stopAndCloseButton");
    await waitFor(page, () => !document.getElementById("closeQuestionFailure").hidden);
    const shown = await question(page);
    assert.equal(shown.open, true);
    assert.match(shown.text, /Command cancel_job not found/);
    assert.equal(await page.$eval("#stopAndCloseButton", (button) => button.disabled), false);
    assert.equal(await closeCalls(page), 0);

    // A job that ends on its own takes the question with it.
    await settle(page, "install_game", { reply: INSTALLED });
    await waitFor(page, () => !document.getElementById("closeQuestion").open);
    await context.close();
  });
});

describe("development fallback", () => {
  test("requests, reply forms and failure texts", async () => {
    const seen = [];
    const answers = {
      "/__launcher_api/install": { status: 500, body: JSON.stringify({ ok: false, message: "Command install_game not found" }) },
      "/__launcher_api/repair": { status: 200, body: JSON.stringify({ ok: false }) },
      "/__launcher_api/launch": { status: 200, body: "" },
    };
    const api = (route) => {
      const request = route.request();
      const pathname = new URL(request.url()).pathname;
      seen.push({ method: request.method(), pathname, type: request.headers()["content-type"], body: request.postData() });
      const answer = pathname === "/__launcher_api/status"
        ? { status: 200, body: JSON.stringify(NOT_INSTALLED) }
        : answers[pathname];
      return route.fulfill({ ...answer, contentType: "application/json" });
    };
    const routes = {
      "/manifest.local.json": { status: 200, contentType: "application/json", body: JSON.stringify(manifestFixture) },
      "/__launcher_api/status": api,
      "/__launcher_api/install": api,
      "/__launcher_api/repair": api,
      "/__launcher_api/launch": api,
    };
    const { page, context } = await openPage({ bridge: false, routes });
    assert.deepEqual(seen[0], { method: "GET", pathname: "/__launcher_api/status", type: "application/json", body: null });

    await page.click("#primaryAction");
    await waitForLabel(page, "Command install_game not found");
    assert.deepEqual(seen.find((r) => r.pathname === "/__launcher_api/install"), {
      method: "POST",
      pathname: "/__launcher_api/install",
      type: "application/json",
      body: "{}",
    });
    await waitFor(page, () => !document.getElementById("repairButton").disabled);
    await page.click("#repairButton");
    await waitForLabel(page, "Launcher command failed: repair_game");
    await context.close();
  });

  test("a manifest that cannot be fetched names its address", async () => {
    const { page, context } = await openPage({
      bridge: false,
      routes: {
        "/manifest.local.json": { status: 404, body: "" },
        "/__launcher_api/status": (route) => route.fulfill({ status: 200, contentType: "application/json", body: "{}" }),
      },
    });
    assert.equal(await textOf(page, "releaseSummary"), "Could not fetch ./manifest.local.json");
    await context.close();
  });
});
