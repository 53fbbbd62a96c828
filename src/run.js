// @ts-check
// A run: the run button's rule, the batch in flight with its bar, clock, live cards and cancel,
// and what it ends with.
import { announce } from "./announce.js";
import { formatClock, formatLeft, leftNow } from "./clock.js";
import {
  kCommandCancelTranscribe,
  kCommandResumeInterrupted,
  kCommandTranscribe,
  kEventProgress,
  kEventSegment,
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
 */

/**
 * The run in flight: when it began, the core's last estimate of the time left, the live cards.
 * @typedef {object} Live
 * @property {number} start
 * @property {{seconds: number, at: number} | null} eta
 * @property {Map<number, LiveCard>} cards
 */

let running = false;
let cancelling = false;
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
  const now = Date.now();
  let text = formatClock((now - live.start) / 1000) + " elapsed";
  const left = leftNow(live.eta, now);
  if (left != null) text += " · " + formatLeft(left);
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
  const node = el("article", "result running", null, null, [
    el("div", "result-head", null, null, [
      el("div", "result-name", basename(name), name),
      el("div", "result-meta", null, null, [badge]),
    ]),
    body,
  ]);
  node.dataset.index = String(index);
  node.setAttribute("aria-label", basename(name));
  const box = $("results");
  if (live.cards.size === 0) clear(box);
  box.appendChild(node);
  card = { node, badge, body };
  live.cards.set(index, card);
  return card;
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
  announceFileProgress(index, total, input, stage);
  const pct = clampPct(percent);
  const view = runProgressView({ index, total, input, percent: pct, stage });
  setProgress(view.overall, view.label);
  if (!live) return;
  // The core estimates the whole batch; between its reports the clock counts that down.
  live.eta = typeof eta_seconds === "number" ? { seconds: eta_seconds, at: Date.now() } : null;
  const card = liveCard(index, input);
  if (card && Object.hasOwn(BADGES, stage)) {
    card.badge.textContent = BADGES[stage][0];
    card.badge.className = BADGES[stage][1];
  }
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
  $("progress-wrap").classList.remove("hidden");
  clear($("results"));
  setProgress(0, "Starting…");
  live = { start: Date.now(), eta: null, cards: new Map() };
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
    const hadFocus = document.activeElement === cancel || document.activeElement === runBar();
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
  $("run-btn").addEventListener("click", () => run());
  $("cancel-btn").addEventListener("click", () => cancelRun());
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
