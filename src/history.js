// @ts-check
// "Earlier": the transcripts of past runs, newest first, each with Review and Remove, and the
// offer to restore corrections that were not saved when the program last ended.
import { announce } from "./announce.js";
import { formatClock } from "./clock.js";
import { $, clear, el } from "./dom.js";
import { invoke } from "./shell.js";
import { basename, errorText } from "./text.js";

/**
 * @typedef {object} HistoryEntry
 * @property {string} id
 * @property {string} input
 * @property {string[]} [outputs]
 * @property {string} [model]
 * @property {string} [date]
 * @property {number} [duration]
 * @property {string} [preview]
 * @property {boolean} [recovery]
 */

/** @type {(id: string, how?: {restore?: boolean}) => void} */
let review = () => {};

/** @param {(id: string, how?: {restore?: boolean}) => void} fn opens the editor on an entry */
export function onReview(fn) {
  review = fn;
}

/**
 * A review button for a history entry, used by the result cards too.
 * @param {string} id
 * @param {string} name
 */
export function reviewButton(id, name) {
  const btn = el("button", "mini mini-accent", "Review");
  btn.type = "button";
  btn.setAttribute("aria-label", "Review " + name);
  btn.addEventListener("click", () => review(id));
  return btn;
}

/** @param {unknown} iso */
function dateText(iso) {
  const d = new Date(String(iso ?? ""));
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

/** @param {HistoryEntry} e */
function entryRow(e) {
  const name = basename(e.input);
  const meta = [dateText(e.date), e.duration ? formatClock(e.duration) : "", e.model || ""].filter((s) => s !== "");
  const remove = el("button", "mini", "Remove");
  remove.type = "button";
  remove.setAttribute("aria-label", `Remove ${name} from the list (its transcripts stay)`);
  remove.title = "Removes the entry only; the transcript files stay";
  remove.addEventListener("click", () => removeEntry(e.id, name));
  const actions = el("div", "earlier-actions", null, null, [reviewButton(e.id, name), remove]);
  const row = el("li", "earlier-row", null, null, [
    el("div", "earlier-main", null, null, [
      el("div", "result-name", name, e.input),
      el("div", "earlier-meta", meta.join(" · ")),
      el("div", "earlier-preview", e.preview || ""),
    ]),
    actions,
  ]);
  if (e.recovery) {
    const restore = el("button", "mini mini-accent", "Restore");
    restore.type = "button";
    restore.setAttribute("aria-label", "Restore unsaved corrections of " + name);
    restore.addEventListener("click", () => review(e.id, { restore: true }));
    const discard = el("button", "mini", "Discard");
    discard.type = "button";
    discard.setAttribute("aria-label", "Discard unsaved corrections of " + name);
    discard.addEventListener("click", async () => {
      await invoke("discard_recovery", { id: e.id }).catch(() => {});
      await load();
    });
    row.appendChild(
      el("div", "recovery-offer", null, null, [el("span", null, "Unsaved corrections from last time are waiting."), restore, discard])
    );
  }
  return row;
}

/**
 * @param {string} id
 * @param {string} name
 */
async function removeEntry(id, name) {
  const rows = [...$("earlier-list").children];
  const at = rows.findIndex((r) => r.contains(document.activeElement));
  try {
    await invoke("remove_history", { id });
    announce(`${name} removed from the list; its transcripts stay.`);
  } catch (err) {
    announce("Error: " + errorText(err));
  }
  await load();
  // The keyboard goes on from the entry that took the removed one's place.
  if (at < 0) return;
  const left = $("earlier-list").children;
  const next = left[Math.min(at, left.length - 1)];
  const target = /** @type {HTMLElement | null} */ (next ? next.querySelector("button") : $("output-heading"));
  if (target) target.focus();
}

/** Reads the history again and redraws the list. */
export async function load() {
  /** @type {any} */
  let listing = null;
  try {
    listing = await invoke("list_history");
  } catch {
    // No history to show: the list stays hidden.
  }
  const entries = /** @type {HistoryEntry[]} */ (
    listing && Array.isArray(listing.entries) ? listing.entries.filter((/** @type {any} */ e) => e && typeof e.id === "string") : []
  );
  const list = $("earlier-list");
  clear(list);
  for (const e of entries) list.appendChild(entryRow(e));
  $("earlier").classList.toggle("hidden", entries.length === 0);
  return entries;
}
