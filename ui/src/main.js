// Launcher page controller: loads the manifest and the install status, renders them, and runs
// the native commands behind the buttons. It reaches the native side only through the shell's
// invoke operation, or, in a plain browser during development, through the development server.

const MANIFEST_URL = "./manifest.local.json";

const PROGRESS_TICK_MS = 220;
const RESET_DELAY_MS = 650;
const PROGRESS_HOLD = 92;
const PROGRESS_TARGET = 94;
const PROGRESS_FACTOR = 0.075;
const PROGRESS_MIN_STEP = 1.5;
const STEP_THRESHOLD_BASE = 18;
const STEP_THRESHOLD_SPAN = 18;

const INSTALL_STEPS = ["Checking release", "Unpacking client", "Checking files", "Saving install"];

// A primary button that turned into Cancel under the pointer would cancel the job that the
// same double click started; a Play press right after a launch would start a second game.
const CANCEL_READY_MS = 700;
const PLAY_REST_MS = 2000;

const INSTALL_QUESTION = { text: "Stop the installation and close?", keep: "Keep installing" };

const JOBS = {
  install: {
    command: "install_game",
    startLabel: "Installing Brackwen",
    steps: INSTALL_STEPS,
    doneText: "Install complete",
    closeQuestion: INSTALL_QUESTION,
  },
  update: {
    command: "install_game",
    startLabel: "Updating Brackwen",
    steps: INSTALL_STEPS,
    doneText: "Update installed",
    closeQuestion: INSTALL_QUESTION,
  },
  repair: {
    command: "repair_game",
    startLabel: "Repairing install",
    steps: ["Checking installed files", "Restoring missing files", "Repair complete"],
    doneText: "Repair complete",
    closeQuestion: { text: "Stop the repair and close?", keep: "Keep repairing" },
  },
};

const PRIMARY_ACTIONS = {
  install: "Install",
  update: "Update",
  play: "Play",
};

// Requests the development server answers in place of the native bridge.
const DEV_ROUTES = {
  launcher_status: { method: "GET", path: "/__launcher_api/status" },
  install_game: { method: "POST", path: "/__launcher_api/install" },
  repair_game: { method: "POST", path: "/__launcher_api/repair" },
  launch_game: { method: "POST", path: "/__launcher_api/launch" },
  install_launcher_update: { method: "POST", path: "/__launcher_api/launcher-update" },
  cancel_job: { method: "POST", path: "/__launcher_api/cancel_job" },
};

// The shell announces a running job's progress with this window event; the development server
// streams the same event objects from PROGRESS_STREAM_URL.
const PROGRESS_EVENT = "brackwen:progress";
const PROGRESS_STREAM_URL = "/__launcher_api/events";

const PHASE_LABELS = {
  download: "Downloading",
  check: "Checking package",
  unpack: "Unpacking",
  verify: "Verifying files",
  install: "Installing",
};
// Phases whose figures mean most as amounts; the others read better as a share of the phase.
const PHASES_COUNTED_IN_BYTES = new Set(["download", "unpack"]);
const BYTE_UNITS = ["B", "kB", "MB", "GB", "TB"];

const state = {
  manifest: null,
  nativeStatus: null,
  busy: false,
  progress: 0,
};

// True while the manifest and status of the start are being fetched.
let loading = false;

// Set while an install or repair runs: settles once its command has answered.
let jobEnded = null;
// True once the running job's primary button has become its Cancel button.
let cancelReady = false;
// True once the player asked the running job to stop: its ending is no failure.
let cancelChosen = false;
// Until this time (performance.now()) Play does nothing.
let playRestsUntil = 0;
// True once the page has said that the release server could not be verified; said once only.
let unverifiedServerTold = false;
// True once the player chose to stop the job and close the window.
let closingAfterJob = false;

const elements = Object.fromEntries(
  [
    "productName",
    "windowControls",
    "minimizeButton",
    "closeButton",
    "releaseKicker",
    "releaseTitle",
    "releaseSummary",
    "installedVersion",
    "latestVersion",
    "gamePath",
    "patchDate",
    "notesList",
    "progressLabel",
    "progressValue",
    "progressFill",
    "primaryAction",
    "primaryActionText",
    "launcherUpdateButton",
    "repairButton",
    "scanButton",
    "titleDragRegion",
    "closeQuestion",
    "closeQuestionText",
    "keepInstallingButton",
    "stopAndCloseButton",
    "closeQuestionFailure",
  ].map((id) => [id, document.getElementById(id)]),
);

function getShellInvoke() {
  const shell = window.__SHELL__;
  if (typeof shell?.core?.invoke === "function") return shell.core.invoke.bind(shell.core);
  if (typeof shell?.ipc?.invoke === "function") return shell.ipc.invoke.bind(shell.ipc);
  const internals = window.__SHELL_INTERNALS__;
  if (typeof internals?.invoke === "function") return internals.invoke.bind(internals);
  return null;
}

function isNonBlankText(value) {
  return typeof value === "string" && value.trim() !== "";
}

function textOf(value) {
  return value === undefined || value === null ? "" : String(value);
}

function getErrorMessage(error, fallback) {
  if (error instanceof Error && error.message) return error.message;
  if (isNonBlankText(error)) return error;
  if (error !== null && typeof error === "object") {
    if (isNonBlankText(error.message)) return error.message;
    if (isNonBlankText(error.error)) return error.error;
  }
  return fallback;
}

// A byte count in decimal units, one decimal place under 10 of the unit: "850 B", "3.2 MB", "1.6 GB".
function formatBytes(bytes) {
  let value = bytes;
  let unit = 0;
  while (value >= 999.5 && unit < BYTE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit > 0 && value < 9.95 ? 1 : 0;
  return `${value.toFixed(digits)} ${BYTE_UNITS[unit]}`;
}

// "Downloading 412 MB of 1.6 GB · 38 MB/s · 31 s left", "Unpacking 1.1 GB of 2.3 GB",
// "Verifying files", "Connection lost · retrying in 4 s (attempt 2 of 5)". The share of the
// whole stands beside the label already, so the label names none.
function progressEventLabel(event) {
  if (Number.isFinite(event.retryIn) && Number.isFinite(event.attempt) && Number.isFinite(event.attempts)) {
    return `Connection lost · retrying in ${event.retryIn} s (attempt ${event.attempt} of ${event.attempts})`;
  }
  const done = Number.isFinite(event.done) ? event.done : 0;
  const total = Number.isFinite(event.total) ? event.total : 0;
  let label = PHASE_LABELS[event.phase] ?? PHASE_LABELS.install;
  if (PHASES_COUNTED_IN_BYTES.has(event.phase)) {
    if (total > 0) label += ` ${formatBytes(done)} of ${formatBytes(total)}`;
    else if (done > 0) label += ` ${formatBytes(done)}`;
  }
  if (Number.isFinite(event.bytesPerSecond)) label += ` · ${formatBytes(event.bytesPerSecond)}/s`;
  if (Number.isFinite(event.secondsLeft)) label += ` · ${Math.round(event.secondsLeft)} s left`;
  return label;
}

// Calls `onEvent` with each progress event of the running job until the returned function is
// called. Under the shell they come as window events; in a plain browser the development server
// streams them.
function followJobProgress(onEvent) {
  const fromWindow = (event) => onEvent(event.detail);
  window.addEventListener(PROGRESS_EVENT, fromWindow);
  let stream = null;
  if (!getShellInvoke() && typeof EventSource === "function") {
    stream = new EventSource(PROGRESS_STREAM_URL);
    stream.addEventListener("message", (message) => {
      let event;
      try {
        event = JSON.parse(message.data);
      } catch (error) {
        console.error(error);
        return;
      }
      onEvent(event);
    });
  }
  return () => {
    window.removeEventListener(PROGRESS_EVENT, fromWindow);
    stream?.close();
  };
}

function setProgress(label, value) {
  state.progress = value;
  elements.progressLabel.textContent = label;
  elements.progressLabel.toggleAttribute("data-failed", false);
  elements.progressLabel.removeAttribute("title");
  elements.progressValue.textContent = `${Math.round(value)}%`;
  elements.progressFill.style.width = `${Math.min(100, Math.max(0, value))}%`;
}

// A failure line: in the error colour, up to two lines, the whole text in its tooltip, bar at 0.
function showFailure(text) {
  setProgress(text, 0);
  elements.progressLabel.toggleAttribute("data-failed", true);
  elements.progressLabel.title = text;
}

async function callNative(command, args = {}) {
  const invoke = getShellInvoke();
  if (invoke) return invoke(command, args);

  if (command === "launcher_manifest") {
    const response = await fetch(MANIFEST_URL);
    if (!response.ok) throw new Error(`Could not fetch ${MANIFEST_URL}`);
    return response.json();
  }

  const route = DEV_ROUTES[command];
  // Window commands have nothing to act on in a plain browser.
  if (!route) return null;

  const response = await fetch(route.path, {
    method: route.method,
    headers: { "Content-Type": "application/json" },
    body: route.method === "POST" ? JSON.stringify(args) : undefined,
  });
  const body = await response.text();
  const reply = body === "" ? {} : JSON.parse(body);
  if (!response.ok || reply?.ok === false) {
    const message = typeof reply?.message === "string" && reply.message !== "" ? reply.message : "";
    throw new Error(message || `Launcher command failed: ${command}`);
  }
  return reply;
}

function createNoteItem(note) {
  const item = document.createElement("article");
  item.className = "note-item";

  const tag = document.createElement("span");
  tag.className = ["note-tag", textOf(note?.kind)].filter(Boolean).join(" ");
  tag.textContent = textOf(note?.label);

  const body = document.createElement("div");
  body.className = "note-body";
  const title = document.createElement("strong");
  title.textContent = textOf(note?.title);
  const text = document.createElement("p");
  text.textContent = textOf(note?.body);
  body.append(title, text);

  item.append(tag, body);
  return item;
}

// Marks the notes list while more notes lie below its bottom edge; the style sheet fades that edge.
function markNotesBelowFold() {
  const list = elements.notesList;
  list.toggleAttribute("data-more-below", list.scrollTop + list.clientHeight < list.scrollHeight - 1);
}

function render() {
  const status = state.nativeStatus ?? {};
  const manifest = state.manifest;

  if (manifest) {
    const release = (Array.isArray(manifest.releases) && manifest.releases[0]) || {};
    elements.productName.textContent = isNonBlankText(manifest.productName) ? manifest.productName : "Brackwen";
    elements.releaseKicker.textContent = `${textOf(manifest.channelLabel)} ${textOf(release.version)}`;
    elements.releaseTitle.textContent = textOf(release.title);
    elements.releaseSummary.textContent = textOf(release.summary);
    elements.patchDate.textContent = textOf(release.dateLabel);
    const notes = Array.isArray(release.notes) ? release.notes : [];
    elements.notesList.replaceChildren(...notes.map(createNoteItem));
    markNotesBelowFold();
    elements.latestVersion.textContent = textOf(status.latestVersion) || textOf(release.version);
  } else {
    elements.latestVersion.textContent = textOf(status.latestVersion);
  }

  elements.installedVersion.textContent = textOf(status.installedVersion) || "Not installed";
  const location = textOf(status.gamePath) || textOf(status.installRoot);
  elements.gamePath.textContent = location || "Not installed";
  elements.gamePath.title = location;

  const updateButton = elements.launcherUpdateButton;
  if (status.launcherUpdateAvailable === true) {
    updateButton.textContent = `Update Launcher ${textOf(status.latestLauncherVersion)}`.trim();
    updateButton.hidden = false;
  } else {
    updateButton.textContent = "Update Launcher";
    updateButton.hidden = true;
  }

  updatePrimaryAction();
}

function getPrimaryAction() {
  const status = state.nativeStatus ?? {};
  if (status.gameExists !== true) return "install";
  if (status.updateAvailable === true) return "update";
  return "play";
}

function updatePrimaryAction() {
  // A running install or repair can be stopped from the primary button; nothing else can.
  const cancellable = jobEnded !== null && cancelReady;
  elements.primaryAction.disabled = state.busy && !cancellable;
  elements.launcherUpdateButton.disabled = state.busy;
  // Repairing and scanning need the release that only the manifest names.
  elements.repairButton.disabled = state.busy || !state.manifest;
  elements.scanButton.disabled = state.busy || !state.manifest;
  let text;
  if (cancellable) text = "Cancel";
  else if (state.busy) text = "Working";
  else if (!state.manifest) text = loading ? "Checking" : "Retry";
  else text = PRIMARY_ACTIONS[getPrimaryAction()];
  elements.primaryActionText.textContent = text;
}

async function runWindowCommand(command, quiet = false) {
  if (!getShellInvoke()) return;
  try {
    await callNative(command);
  } catch (error) {
    console.error(error);
    if (!quiet) showFailure(getErrorMessage(error, "Window command failed"));
  }
}

function replyMessage(reply) {
  return typeof reply?.message === "string" ? reply.message : "";
}

// After every job, launch or scan the status is read again without touching the progress line,
// unless that read fails; the buttons are brought up to date before waiting for it.
async function finishJob() {
  state.busy = false;
  const refresh = scanInstall(false);
  updatePrimaryAction();
  await refresh;
}

async function runBackendJob(job) {
  const { command, startLabel, steps, doneText } = job;
  let settleJob;
  jobEnded = new Promise((resolve) => {
    settleJob = resolve;
  });
  cancelReady = false;
  cancelChosen = false;
  elements.closeQuestionText.textContent = job.closeQuestion.text;
  elements.keepInstallingButton.textContent = job.closeQuestion.keep;
  state.busy = true;
  updatePrimaryAction();
  const cancelTimer = window.setTimeout(() => {
    cancelReady = true;
    updatePrimaryAction();
  }, CANCEL_READY_MS);
  setProgress(startLabel, 3);

  // Until the command reports progress (and for commands that never do), the bar creeps towards
  // a hold value on its own and the step labels follow the clock alone.
  let stepIndex = 0;
  const timer = window.setInterval(() => {
    const current = state.progress;
    const next =
      current >= PROGRESS_HOLD
        ? PROGRESS_HOLD
        : current + Math.max(PROGRESS_MIN_STEP, (PROGRESS_TARGET - current) * PROGRESS_FACTOR);
    setProgress(steps[stepIndex], next);
    if (next > STEP_THRESHOLD_BASE + STEP_THRESHOLD_SPAN * stepIndex && stepIndex < steps.length - 1) {
      stepIndex += 1;
    }
  }, PROGRESS_TICK_MS);
  const stopFollowing = followJobProgress((event) => {
    if (!Number.isFinite(event?.overall)) return;
    window.clearInterval(timer);
    // The job's figure never goes back, and neither does a bar that the clock moved further.
    setProgress(progressEventLabel(event), Math.max(state.progress, Math.min(100, event.overall * 100)));
  });

  try {
    const status = await callNative(command);
    stopFollowing();
    window.clearInterval(timer);
    state.nativeStatus = status;
    setProgress(replyMessage(status) || doneText, 100);
    render();
    window.setTimeout(() => setProgress("Ready", 0), RESET_DELAY_MS);
  } catch (error) {
    stopFollowing();
    window.clearInterval(timer);
    console.error(error);
    const message = getErrorMessage(error, "Launcher command failed");
    // The stop the player asked for is an outcome, not a fault.
    if (cancelChosen) setProgress(message, 0);
    else showFailure(message);
  }
  window.clearTimeout(cancelTimer);
  cancelReady = false;
  jobEnded = null;
  settleJob();
  // Nothing is left to ask about once the job has ended by itself.
  if (!closingAfterJob) elements.closeQuestion.close();
  await finishJob();
}

// The close button, and the window manager's close while a job runs (the shell holds that one
// back and passes it on): with no install or repair running the window closes at once,
// otherwise the player is asked first.
function requestClose() {
  if (!jobEnded) {
    runWindowCommand("close_launcher");
    return;
  }
  if (elements.closeQuestion.open) return;
  enableCloseQuestion(true);
  elements.closeQuestionFailure.hidden = true;
  elements.closeQuestion.showModal();
  elements.keepInstallingButton.focus();
}

function enableCloseQuestion(enabled) {
  elements.keepInstallingButton.disabled = !enabled;
  elements.stopAndCloseButton.disabled = !enabled;
}

async function stopAndClose() {
  const ended = jobEnded;
  closingAfterJob = true;
  cancelChosen = true;
  enableCloseQuestion(false);
  try {
    await callNative("cancel_job");
  } catch (error) {
    // The job goes on; the question stays, saying why the window did not close.
    console.error(error);
    closingAfterJob = false;
    cancelChosen = false;
    enableCloseQuestion(true);
    elements.closeQuestionFailure.textContent = getErrorMessage(error, "Could not stop the installation");
    elements.closeQuestionFailure.hidden = false;
    return;
  }
  // The job answers once it has stopped and left the previous install as it was.
  await ended;
  await runWindowCommand("close_launcher");
}

async function launchGame() {
  state.busy = true;
  updatePrimaryAction();
  setProgress("Starting Brackwen", 0);
  try {
    const reply = await callNative("launch_game");
    setProgress(replyMessage(reply) || "Brackwen started", 0);
  } catch (error) {
    // The native text goes to the console only; the page keeps its own wording.
    console.error(error);
    showFailure(replyMessage(error) || "Could not start game");
  }
  playRestsUntil = performance.now() + PLAY_REST_MS;
  await finishJob();
}

async function updateLauncher() {
  if (state.busy) return;
  state.busy = true;
  updatePrimaryAction();
  setProgress("Downloading launcher update", 8);
  try {
    await callNative("install_launcher_update");
    // The native side ends the program once the installer has started; stay busy until then.
    setProgress("Starting launcher installer", 100);
  } catch (error) {
    console.error(error);
    showFailure(getErrorMessage(error, "Could not update launcher"));
    state.busy = false;
    updatePrimaryAction();
  }
}

// The status holds back a release that only the shipped manifest names: the player is told
// why once, instead of silently seeing no update. Answers whether it told.
function tellUnverifiedServer(status) {
  if (status?.releaseServerUnverified !== true || unverifiedServerTold) return false;
  unverifiedServerTold = true;
  setProgress("Could not verify the release server; showing the installed version.", 0);
  return true;
}

// What the status read says about updates. It does not look at the installed files: Repair does.
function updateCheckOutcome(status) {
  if (status?.gameExists !== true) return "Not installed";
  if (status.updateAvailable === true) return `Update available: ${textOf(status.latestVersion)}`.trim();
  return "Up to date";
}

// Reads the manifest and the install status again: the button offering it reads "Check for
// updates", since that is all it finds out.
async function scanInstall(shown = true) {
  if (shown) {
    state.busy = true;
    updatePrimaryAction();
    setProgress("Checking for updates", 15);
  }
  try {
    state.nativeStatus = await callNative("launcher_status");
    render();
    if (!tellUnverifiedServer(state.nativeStatus) && shown) setProgress(updateCheckOutcome(state.nativeStatus), 0);
  } catch (error) {
    console.error(error);
    showFailure(getErrorMessage(error, "Scan failed"));
  }
  if (shown) {
    state.busy = false;
    updatePrimaryAction();
  }
}

async function loadLauncher() {
  loading = true;
  updatePrimaryAction();
  setProgress("Scanning installation", 0);
  try {
    const [manifest, status] = await Promise.all([
      callNative("launcher_manifest"),
      callNative("launcher_status"),
    ]);
    loading = false;
    state.manifest = manifest;
    state.nativeStatus = status;
    render();
    if (!tellUnverifiedServer(status)) setProgress("Ready", 0);
  } catch (error) {
    loading = false;
    console.error(error);
    elements.releaseTitle.textContent = "Could not read launcher manifest";
    elements.releaseSummary.textContent = getErrorMessage(error, "The launcher backend is not available.");
    // The start's placeholders would claim a scan is still under way.
    elements.installedVersion.textContent = "Unknown";
    elements.latestVersion.textContent = "Unknown";
    updatePrimaryAction();
    showFailure("Manifest error");
  }
}

// The job answers with its failure ("Installation cancelled.") once it has stopped.
async function cancelJob() {
  cancelChosen = true;
  try {
    await callNative("cancel_job");
  } catch (error) {
    cancelChosen = false;
    console.error(error);
  }
}

function onPrimaryAction() {
  if (jobEnded) {
    if (cancelReady) cancelJob();
    return;
  }
  if (state.busy) return;
  // Without a manifest there is nothing to install or play: the button retries the start.
  if (!state.manifest) {
    if (!loading) loadLauncher();
    return;
  }
  const action = getPrimaryAction();
  if (action === "play") {
    if (performance.now() >= playRestsUntil) launchGame();
    return;
  }
  runBackendJob(JOBS[action]);
}

function boot() {
  if (getShellInvoke()) {
    elements.windowControls.hidden = false;
    elements.minimizeButton.addEventListener("click", () => runWindowCommand("minimize_launcher"));
    elements.closeButton.addEventListener("click", requestClose);
    window.addEventListener("brackwen:close-requested", requestClose);
    elements.keepInstallingButton.addEventListener("click", () => elements.closeQuestion.close());
    // Escape means "Keep installing", except once the player has chosen to stop.
    elements.closeQuestion.addEventListener("cancel", (event) => {
      if (closingAfterJob) event.preventDefault();
    });
    elements.stopAndCloseButton.addEventListener("click", stopAndClose);
  }

  elements.titleDragRegion.addEventListener("pointerdown", (event) => {
    if (event.button !== 0 || !getShellInvoke()) return;
    event.preventDefault();
    runWindowCommand("start_window_drag", true);
  });
  elements.primaryAction.addEventListener("click", onPrimaryAction);
  elements.repairButton.addEventListener("click", () => {
    if (!state.busy) runBackendJob(JOBS.repair);
  });
  elements.scanButton.addEventListener("click", () => scanInstall());
  elements.launcherUpdateButton.addEventListener("click", () => updateLauncher());
  elements.notesList.addEventListener("scroll", markNotesBelowFold, { passive: true });
  new ResizeObserver(markNotesBelowFold).observe(elements.notesList);

  return loadLauncher();
}

boot();
