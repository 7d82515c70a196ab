// Shared set-up of the page tests: Debian's Chromium through playwright-core, the page files
// from ui/ under a made-up origin, a fake shell bridge, and the launcher's development server.
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const uiRoot = path.join(repoRoot, "ui");
export const artifactsDir = path.join(repoRoot, "test-results", "ui");

// Requests to this origin never leave the browser: routes answer them from ui/.
export const PAGE_ORIGIN = "http://launcher.test";
export const PAGE_URL = `${PAGE_ORIGIN}/index.html`;

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".json": "application/json",
};

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.BRACKWEN_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: false,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-gpu",
      "--disable-quic",
    ],
  });
}

export const manifestFixture = JSON.parse(await readFile(path.join(uiRoot, "manifest.local.json"), "utf8"));

// Serves ui/ at PAGE_ORIGIN; `overrides` maps a path to a fulfil() answer or a handler.
export async function routePageFiles(context, overrides = {}) {
  await context.route(`${PAGE_ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const override = overrides[url.pathname];
    if (typeof override === "function") return override(route);
    if (override) return route.fulfill(override);
    const file = path.join(uiRoot, path.normalize(url.pathname));
    if (!file.startsWith(uiRoot + path.sep)) return route.fulfill({ status: 404, body: "" });
    try {
      const body = await readFile(file);
      return route.fulfill({ status: 200, body, contentType: CONTENT_TYPES[path.extname(file)] });
    } catch {
      return route.fulfill({ status: 404, body: "" });
    }
  });
  // Anything else would be a request to the outside world.
  await context.route((url) => !url.href.startsWith(PAGE_ORIGIN), (route) => route.abort());
}

// Installs a fake shell bridge before the page's scripts run. `rules` maps a command name to
// { reply }, { reject } or { manual: true } (answered later with settle()); a command without a
// rule is rejected the way the shell rejects unknown names.
export async function installFakeBridge(page, rules) {
  await page.addInitScript((commandRules) => {
    const calls = [];
    const pending = [];
    window.__bridge = { calls, pending, rules: commandRules };
    const invoke = (command, args) => {
      calls.push({ command, args });
      const rule = window.__bridge.rules[command];
      if (!rule) return Promise.reject(`Command ${command} not found`);
      if (rule.manual) {
        return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
      }
      if ("reject" in rule) return Promise.reject(rule.reject);
      return Promise.resolve(structuredClone(rule.reply ?? null));
    };
    window.__SHELL__ = { core: { invoke } };
  }, rules);
}

export async function bridgeCalls(page) {
  return page.evaluate(() => window.__bridge.calls.map((call) => call.command));
}

export async function setRule(page, command, rule) {
  await page.evaluate(([name, value]) => {
    window.__bridge.rules[name] = value;
  }, [command, rule]);
}

// Answers the oldest unanswered call of `command`.
export async function settle(page, command, outcome) {
  const found = await page.evaluate(([name, result]) => {
    const index = window.__bridge.pending.findIndex((call) => call.command === name);
    if (index < 0) return false;
    const [call] = window.__bridge.pending.splice(index, 1);
    if ("reject" in result) call.reject(result.reject);
    else call.resolve(result.reply);
    return true;
  }, [command, outcome]);
  if (!found) throw new Error(`no pending call of ${command}`);
  // Let the page's promise continuations run.
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}

export async function progress(page) {
  return page.evaluate(() => ({
    label: document.getElementById("progressLabel").textContent,
    value: document.getElementById("progressValue").textContent,
    width: document.getElementById("progressFill").style.width,
  }));
}

export async function textOf(page, id) {
  return page.evaluate((elementId) => document.getElementById(elementId).textContent, id);
}

export async function makeTempDir(prefix) {
  return mkdtemp(path.join(tmpdir(), prefix));
}

export async function removeDir(dir) {
  await rm(dir, { recursive: true, force: true });
}

export async function ensureArtifactsDir() {
  await mkdir(artifactsDir, { recursive: true });
  return artifactsDir;
}

export const launcherBinary = path.resolve(
  repoRoot,
  process.env.BRACKWEN_LAUNCHER_BIN ?? path.join("build", "brackwen-launcher"),
);

// Starts `brackwen-launcher serve --port 0` and resolves with its page URL once it listens.
// The caller must stop() it; it is also killed if the test process exits first.
export async function startDevServer(env = {}) {
  const child = spawn(launcherBinary, ["serve", "--port", "0"], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const killOnExit = () => child.kill("SIGKILL");
  process.once("exit", killOnExit);
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  const stop = async () => {
    process.removeListener("exit", killOnExit);
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    return exited;
  };

  const lines = createInterface({ input: child.stdout });
  const pageUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`serve did not start in time: ${stderr}`)), 10000);
    lines.on("line", (line) => {
      const match = /(http:\/\/127\.0\.0\.1:\d+\/launcher\/)/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.once("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`serve ended early (${code ?? signal}): ${stderr}`));
    });
  }).catch(async (error) => {
    await stop();
    throw error;
  });
  const origin = new URL(pageUrl).origin;
  return { pageUrl, origin, port: Number(new URL(pageUrl).port), child, exited, stop, stderr: () => stderr };
}

// Polls `predicate` in the page from the test side, so it works with the page's clock paused.
export async function waitFor(page, predicate, arg, { timeout = 5000, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(predicate, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function waitForLabel(page, label) {
  return waitFor(page, (text) => document.getElementById("progressLabel").textContent === text, label, {
    what: `progress label "${label}"`,
  });
}
