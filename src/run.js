// @ts-check
// A run: the run button's rule, the batch in flight with its bar, clock, live cards, the files
// waiting in it, pause and cancel, and what it ends with.
import { announce } from "./announce.js";
import { formatClock, formatLeft, leftNow } from "./clock.js";
import {
  kCommandCancelFile,
  kCommandCancelTranscribe,
  kCommandEnqueue,
  kCommandPauseTranscribe,
  kCommandResumeInterrupted,
  kCommandResumeTranscribe,
  kCommandTranscribe,
  kEventProgress,
  kEventSegment,
  kEventSegmentsReset,
  kStageCancelled,
  kStageDone,
  kStatusCancelled,
} from "./contract.js";
import { $, LINGER_MS, button, clear, el, input, select, setBarValue } from "./dom.js";
import * as files from "./files.js";
import { renderResults } from "./results.js";
import * as settings from "./settings.js";
import { invoke, listen } from "./shell.js";
import { basename, clampPct, errorText, runProgressView, segmentText } from "./text.js";
import { chosenOptions } from "./options.js";

/**
 * @typedef {object} LiveCard
 * @property {HTMLElement} node
 * @property {HTMLElement} badge
 * @property {HTMLElement} body
 * @property {HTMLButtonElement} stop "Cancel this file"
 */

/**
 * The run in flight: when it began (moved on by the time paused), since when it is paused, the
 * core's last estimate of the time left, the live cards, the files waiting in it by their index in
 * the batch, and those taken out before they started.
 * @typedef {object} Live
 * @property {number} start
 * @property {number | null} paused
 * @property {{seconds: number, at: number} | null} eta
 * @property {Map<number, LiveCard>} cards
 * @property {Map<number, HTMLElement>} pending
 * @property {Set<number>} removed
 */

let running = false;
let cancelling = false;
let pausing = false;
/** @type {Live | null} */
let live = null;
/** @type {ReturnType<typeof setInterval> | null} */
let clockTimer = null;
// Pending hide of the run bar; a new run cancels it so its own bar stays up.
/** @type {ReturnType<typeof setTimeout> | null} */
let hideBarTimer = null;
// Which file was last announced as started, so that each start is heard once, not every percent.
/** @type {string | null} */
let announcedStart = null;

/** @type {() => void} */
let ended = () => {};

/** @param {() => void} fn called when a run has ended, however it ended */
export function onFinished(fn) {
  ended = fn;
}

export function isRunning() {
  return running;
}

export function updateRunBtn() {
  button("run-btn").disabled = !(
    !running &&
    files.list().length > 0 &&
    settings.chosenFormats().length > 0 &&
    select("model").value !== ""
  );
}

/**
 * @param {number} pct
 * @param {string} [label] replaces the label only when given
 */
export function setProgress(pct, label) {
  $("progress-fill").style.width = clampPct(pct) + "%";
  setBarValue($("progress-fill"), pct);
  if (label != null) $("progress-label").textContent = label;
}

function updateClock() {
  if (!live) return;
  // Both stand still while paused.
  const now = live.paused ?? Date.now();
  let text = formatClock((now - live.start) / 1000) + " elapsed";
  const left = leftNow(live.eta, now);
  if (left != null) text += " · " + formatLeft(left);
  if (live.paused != null) text += " · Paused";
  $("progress-time").textContent = text;
}

/**
 * @param {number} index
 * @param {unknown} input
 */
function liveCard(index, input) {
  if (!live) return null;
  let card = live.cards.get(index);
  if (card) return card;
  const name = String(input ?? "");
  const badge = el("span", "pill pill-run", "Running");
  const body = el("div", "result-text live-text");
  body.tabIndex = 0;
  const stop = /** @type {HTMLButtonElement} */ (el("button", "mini", "Cancel this file"));
  stop.type = "button";
  stop.addEventListener("click", () => cancelFile(index, stop));
  const node = el("article", "result running", null, null, [
    el("div", "result-head", null, null, [
      el("div", "result-name", basename(name), name),
      el("div", "result-meta", null, null, [badge, stop]),
    ]),
    body,
  ]);
  node.dataset.index = String(index);
  node.setAttribute("aria-label", basename(name));
  const box = $("results");
  if (live.cards.size === 0) clear(box);
  box.appendChild(node);
  card = { node, badge, body, stop };
  live.cards.set(index, card);
  return card;
}

/**
 * @param {number} index
 * @param {HTMLButtonElement} btn
 */
async function cancelFile(index, btn) {
  if (!running || btn.disabled) return;
  btn.disabled = true;
  btn.textContent = "Cancelling…";
  let ok = false;
  try {
    ok = (await invoke(kCommandCancelFile, { index })) === true;
  } catch {
    // As when it had ended already.
  }
  // An ended file has nothing left to cancel.
  if (!ok) btn.remove();
}

function renderPending() {
  if (!live) return;
  $("pending").classList.toggle("hidden", live.pending.size === 0);
}

/**
 * @param {number} index the file's index in the batch
 * @param {string} path
 */
function addPending(index, path) {
  if (!live) return;
  const name = basename(path);
  const rm = el("button", "rm", "✕", "Remove " + name);
  rm.type = "button";
  rm.setAttribute("aria-label", "Remove " + name + " from the queue");
  const row = el("li", null, null, null, [el("span", "fname", name, path), rm]);
  rm.addEventListener("click", async () => {
    const byKeyboard = document.activeElement === rm;
    let ok = false;
    try {
      ok = (await invoke(kCommandCancelFile, { index })) === true;
    } catch {
      return;
    }
    // Refused: it has started meanwhile, and its card says so.
    if (!ok || !live) return;
    live.removed.add(index);
    dropPending(index);
    announce(`Removed ${name} from the queue.`);
    if (byKeyboard) {
      const left = /** @type {HTMLElement | null} */ ($("pending-list").querySelector(".rm"));
      (left || button("cancel-btn")).focus();
    }
  });
  live.pending.set(index, row);
  $("pending-list").appendChild(row);
  renderPending();
}

/** @param {number} index */
function dropPending(index) {
  if (!live) return;
  live.pending.get(index)?.remove();
  live.pending.delete(index);
  renderPending();
}

/**
 * Files dropped or chosen while a batch runs join it; taken is true when they did.
 * @param {string[]} paths
 */
function enqueue(paths) {
  if (!running || cancelling) return false;
  invoke(kCommandEnqueue, { files: paths }).then(
    (indices) => {
      if (!Array.isArray(indices)) return;
      indices.forEach((index, k) => addPending(index, paths[k]));
      announce(`${paths.length === 1 ? basename(paths[0]) : paths.length + " files"} added to the running batch.`);
    },
    // The batch ended meanwhile: they are for the next run.
    () => files.keepFiles(paths)
  );
  return true;
}

export async function togglePause() {
  if (!running || cancelling || pausing || !live) return;
  const resume = live.paused != null;
  pausing = true;
  let ok = false;
  try {
    ok = (await invoke(resume ? kCommandResumeTranscribe : kCommandPauseTranscribe)) === true;
  } catch {
    // Refused: as it was.
  }
  pausing = false;
  if (!ok || !live) return;
  if (resume && live.paused != null) {
    const held = Date.now() - live.paused;
    live.start += held;
    if (live.eta) live.eta.at += held;
    live.paused = null;
  } else if (!resume) {
    live.paused = Date.now();
  }
  showPaused();
  announce(resume ? "Resumed." : "Paused.");
}

function showPaused() {
  const btn = button("pause-btn");
  const paused = live != null && live.paused != null;
  btn.textContent = paused ? "Resume" : "Pause";
  btn.setAttribute("aria-pressed", String(paused));
  updateClock();
}

/** @param {unknown} payload a "vx-segment" payload: [file index, segment line] */
function onRunSegment(payload) {
  if (!live || !Array.isArray(payload)) return;
  const [index, line] = payload;
  const card = live.cards.get(index);
  if (!card) return;
  const text = segmentText(line);
  if (text === "") return;
  const body = card.body;
  // Follow the end unless the reader has scrolled up.
  const atEnd = body.scrollTop + body.clientHeight >= body.scrollHeight - 4;
  body.appendChild(document.createTextNode((body.firstChild ? "\n" : "") + text));
  if (atEnd) body.scrollTop = body.scrollHeight;
}

/** @param {unknown} index the file the engine starts again: its text so far goes */
function onSegmentsReset(index) {
  if (!live || typeof index !== "number") return;
  const card = live.cards.get(index);
  if (card) clear(card.body);
}

/** @type {Record<string, [string, string]>} */
const BADGES = { done: ["Done", "pill pill-cpu"], cancelled: ["Cancelled", "pill pill-err"] };

/**
 * @param {number} index
 * @param {number} total
 * @param {string} input
 * @param {string} stage
 */
function announceFileProgress(index, total, input, stage) {
  const key = index + "/" + total + ":" + input;
  if (stage === kStageDone) {
    announce(`Finished ${basename(input)} (file ${index + 1} of ${total}).`);
    return;
  }
  if (announcedStart === key) return;
  announcedStart = key;
  announce(`Started ${basename(input)} (file ${index + 1} of ${total}).`);
}

/** @param {any} p a "vx-progress" payload */
function onRunProgress(p) {
  const { index = 0, total = 0, input = "", percent = 0, stage = "", eta_seconds = null } = p || {};
  // A file taken out of the queue before it started has nothing more to show.
  if (live && live.removed.has(index)) return;
  if (live) dropPending(index);
  announceFileProgress(index, total, input, stage);
  const pct = clampPct(percent);
  const view = runProgressView({ index, total, input, percent: pct, stage });
  setProgress(view.overall, view.label);
  if (!live) return;
  // The core estimates the whole batch; between its reports the clock counts that down.
  live.eta = typeof eta_seconds === "number" ? { seconds: eta_seconds, at: live.paused ?? Date.now() } : null;
  const card = liveCard(index, input);
  if (card && Object.hasOwn(BADGES, stage)) {
    card.badge.textContent = BADGES[stage][0];
    card.badge.className = BADGES[stage][1];
  }
  if (card && (stage === kStageDone || stage === kStageCancelled)) card.stop.remove();
  updateClock();
}

const runBar = () => /** @type {HTMLElement} */ ($("progress-wrap").querySelector(".progress-bar"));

export async function cancelRun() {
  if (!running || cancelling) return;
  cancelling = true;
  const btn = button("cancel-btn");
  // A disabled button drops the focus; a keyboard user goes on from the progress bar instead.
  const hadFocus = document.activeElement === btn;
  btn.disabled = true;
  btn.textContent = "Cancelling…";
  button("pause-btn").disabled = true;
  if (hadFocus) runBar().focus();
  announce("Cancelling the run.");
  try {
    await invoke(kCommandCancelTranscribe);
  } catch {
    // The run ends on its own either way; the button waits for it.
  }
}

/**
 * The batch's options as chosen now, for `files`.
 * @param {string[]} chosen
 */
export function chosenArgs(chosen) {
  /** @type {Record<string, unknown>} */
  const args = {
    files: chosen,
    language: select("lang").value,
    model: select("model").value,
    formats: settings.chosenFormats(),
    prefer_gpu: input("use-gpu").checked,
    output_dir: settings.chosenOutputDir(),
    task: settings.chosenTask(),
    ...chosenOptions(),
  };
  const threads = settings.chosenThreads();
  if (threads != null) args.threads = threads;
  return args;
}

export async function run() {
  if (running) return;
  const formats = settings.chosenFormats();
  const chosen = files.list();
  if (chosen.length === 0 || formats.length === 0) return;
  const args = chosenArgs(chosen);
  await runBatch(() => invoke(kCommandTranscribe, { args }));
}

/** Takes up the batch that a crash or a kill interrupted, shown as any run is. */
export async function resumeInterrupted() {
  if (running) return;
  await runBatch(() => invoke(kCommandResumeInterrupted));
}

/** @param {() => Promise<unknown>} start the call that runs the batch and answers its results */
async function runBatch(start) {
  if (hideBarTimer !== null) {
    clearTimeout(hideBarTimer);
    hideBarTimer = null;
  }
  running = true;
  cancelling = false;
  updateRunBtn();
  const btn = button("run-btn");
  btn.textContent = "Transcribing…";
  const cancel = button("cancel-btn");
  cancel.classList.remove("hidden");
  const pause = button("pause-btn");
  pause.classList.remove("hidden");
  $("progress-wrap").classList.remove("hidden");
  clear($("results"));
  clear($("pending-list"));
  setProgress(0, "Starting…");
  live = { start: Date.now(), paused: null, eta: null, cards: new Map(), pending: new Map(), removed: new Set() };
  showPaused();
  $("progress-time").textContent = formatClock(0) + " elapsed";
  clockTimer = setInterval(updateClock, 1000);
  announcedStart = null;

  try {
    const results = await start();
    renderResults(results);
    /** @type {import("./results.js").FileResult[]} */
    const list = Array.isArray(results) ? results : [];
    $("status-line").textContent = `${list.filter((r) => r && r.ok).length}/${list.length} done`;
    setProgress(100, "Finished");
    for (const r of list) {
      // A cancelled file is the run's cancel, already heard; only a file's own failure is news.
      if (r && !r.ok && r.status !== kStatusCancelled) announce(`${basename(r.input)} failed: ${r.error || "Unknown error"}`);
    }
    announce(`Run finished: ${list.filter((r) => r && r.ok).length} of ${list.length} done.`);
  } catch (err) {
    const box = $("results");
    clear(box);
    box.appendChild(el("div", "err-text", "Error: " + errorText(err)));
    $("status-line").textContent = "Failed";
    announce("Error: " + errorText(err));
  } finally {
    if (clockTimer !== null) clearInterval(clockTimer);
    clockTimer = null;
    updateClock();
    live = null;
    running = false;
    cancelling = false;
    // A keyboard user on Cancel is not left on a button that goes away.
    const hadFocus =
      document.activeElement === cancel || document.activeElement === pause || document.activeElement === runBar();
    clear($("pending-list"));
    $("pending").classList.add("hidden");
    pausing = false;
    pause.classList.add("hidden");
    pause.disabled = false;
    pause.textContent = "Pause";
    pause.setAttribute("aria-pressed", "false");
    cancel.classList.add("hidden");
    cancel.disabled = false;
    cancel.textContent = "Cancel";
    btn.textContent = "Transcribe";
    updateRunBtn();
    if (hadFocus) (btn.disabled ? $("pick-btn") : btn).focus();
    ended();
    hideBarTimer = setTimeout(() => {
      hideBarTimer = null;
      $("progress-wrap").classList.add("hidden");
    }, LINGER_MS);
  }
}

export function wire() {
  listen(kEventProgress, onRunProgress);
  listen(kEventSegment, onRunSegment);
  listen(kEventSegmentsReset, onSegmentsReset);
  $("run-btn").addEventListener("click", () => run());
  $("cancel-btn").addEventListener("click", () => cancelRun());
  // A button: Space and Enter on it press it.
  $("pause-btn").addEventListener("click", () => togglePause());
  files.divert(enqueue);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && running) {
      e.preventDefault();
      cancelRun();
    }
  });
  for (const id of [...settings.FORMATS.map((f) => "fmt-" + f), "model"]) {
    $(id).addEventListener("change", updateRunBtn);
  }
}
