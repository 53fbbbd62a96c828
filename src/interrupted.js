// @ts-check
// A batch that a crash, a kill or a power cut interrupted, offered once when the page starts:
// Resume takes up the files it had left, Discard forgets it.
import { announce } from "./announce.js";
import { kCommandDiscardInterrupted, kCommandInterruptedBatch } from "./contract.js";
import { $, button } from "./dom.js";
import * as run from "./run.js";
import { invoke } from "./shell.js";

/**
 * @typedef {object} Interrupted
 * @property {number} total
 * @property {string[]} left
 */

function hide() {
  const bar = $("interrupted-bar");
  // A keyboard user on a button that goes away is put where the run is.
  const hadFocus = bar.contains(document.activeElement);
  bar.classList.add("hidden");
  if (hadFocus) $("pick-btn").focus();
}

/** Asks the core once; shows the bar when a batch was interrupted. */
export async function check() {
  /** @type {Interrupted | null} */
  let batch = null;
  try {
    batch = /** @type {Interrupted | null} */ (await invoke(kCommandInterruptedBatch));
  } catch {
    return;  // nothing to offer
  }
  if (!batch || !Array.isArray(batch.left) || batch.left.length === 0) return;
  const n = batch.left.length;
  const line = `A transcription was interrupted: ${n} of ${batch.total} ${batch.total === 1 ? "file" : "files"} left`;
  $("interrupted-text").textContent = line;
  $("interrupted-bar").classList.remove("hidden");
  announce(line + ".");
}

export function wire() {
  button("interrupted-resume").addEventListener("click", () => {
    hide();
    run.resumeInterrupted();
  });
  button("interrupted-discard").addEventListener("click", async () => {
    hide();
    try {
      await invoke(kCommandDiscardInterrupted);
    } catch {
      // Offered again at the next start; nothing else depends on it.
    }
  });
}
