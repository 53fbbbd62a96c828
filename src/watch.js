// @ts-check
// A watched folder: "Watch a folder…" chooses one and watches it with the options chosen now; the
// line below says which folder is watched, or that it went away, and Stop forgets it.
import { announce } from "./announce.js";
import { kCommandPickFolder, kCommandStopWatching, kCommandWatchFolder, kCommandWatchStatus, kEventWatch } from "./contract.js";
import { $, button } from "./dom.js";
import * as run from "./run.js";
import * as settings from "./settings.js";
import { invoke, listen } from "./shell.js";
import { errorText } from "./text.js";

/**
 * @param {string} line
 * @param {boolean} watching
 */
function show(line, watching) {
  $("watch-text").textContent = line;
  $("watch-stop").classList.toggle("hidden", !watching);
  $("watch-line").classList.remove("hidden");
}

function hide() {
  const hadFocus = $("watch-line").contains(document.activeElement);
  $("watch-line").classList.add("hidden");
  if (hadFocus) button("watch-btn").focus();
}

/** Which folder the core watches now (it takes the remembered one up at start-up). */
export async function check() {
  try {
    const status = /** @type {{dir: string} | null} */ (await invoke(kCommandWatchStatus));
    if (status && status.dir) show(`Watching ${status.dir}`, true);
  } catch {
    // Nothing watched.
  }
}

async function choose() {
  if (settings.chosenFormats().length === 0) {
    show("Choose at least one output format first.", false);
    return;
  }
  /** @type {string[]} */
  let picked = [];
  try {
    picked = /** @type {string[]} */ (await invoke(kCommandPickFolder));
  } catch (err) {
    show("Error: " + errorText(err), false);
    return;
  }
  if (!Array.isArray(picked) || picked.length === 0) return;
  try {
    const status = /** @type {{dir: string}} */ (await invoke(kCommandWatchFolder, { dir: picked[0], args: run.chosenArgs([]) }));
    show(`Watching ${status.dir}`, true);
    announce(`Watching ${status.dir}.`);
  } catch (err) {
    show("Error: " + errorText(err), false);
  }
}

async function stop() {
  hide();
  try {
    await invoke(kCommandStopWatching);
  } catch {
    // Nothing was watched.
  }
}

/** @type {() => void} */
let batchEnded = () => {};

/** What to do when a batch of the watcher's has ended (its transcripts are in the history then). */
export function onBatchEnded(/** @type {() => void} */ fn) {
  batchEnded = fn;
}

/** @param {unknown} payload */
function onWatch(payload) {
  const p = /** @type {{dir?: string, state?: string, error?: string | null, files?: number, text?: string}} */ (payload || {});
  if (p.state === "gone") {
    show(p.error || `${p.dir} is gone; watching stopped`, false);
    announce(p.error || "The watched folder is gone.");
  } else if (p.state === "watching" && p.dir) {
    show(p.error ? `Watching ${p.dir} — ${p.error}` : `Watching ${p.dir}`, true);
  } else if (p.state === "transcribing" && p.dir) {
    const n = typeof p.files === "number" ? p.files : 0;
    show(`Watching ${p.dir} — transcribing ${n} ${n === 1 ? "file" : "files"}…`, true);
  } else if (p.state === "transcribed" && p.dir) {
    const when = new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    show(`Watching ${p.dir} — ${p.text || "done"} at ${when}`, true);
    announce(`From the watched folder: ${p.text || "done"}.`);
    batchEnded();
  }
}

export function wire() {
  listen(kEventWatch, onWatch);
  button("watch-btn").addEventListener("click", () => choose());
  button("watch-stop").addEventListener("click", () => stop());
}
