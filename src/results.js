// @ts-check
// The cards of a finished run: one per file, with its transcript, or its error.
import { $, LINGER_MS, clear, el } from "./dom.js";
import { reviewButton } from "./history.js";
import { invoke } from "./shell.js";
import { basename, extensionLabel } from "./text.js";

/**
 * @typedef {object} FileResult
 * @property {string} [input]
 * @property {boolean} [ok]
 * @property {"done" | "failed" | "cancelled"} [status]
 * @property {string} [text]
 * @property {string[]} [outputs]
 * @property {string} [engine]
 * @property {number} [seconds]
 * @property {string | null} [error]
 * @property {string | null} [history_id] the transcript's entry in the history, for Review
 * @property {string | null} [detected_language] what the engine heard, when it was to find out
 * @property {string[]} [notes] how the file was done, for the user to know
 */

/** @param {string} code */
function languageName(code) {
  try {
    return new Intl.DisplayNames(["en"], { type: "language" }).of(code) || code;
  } catch {
    return code;
  }
}

/** @param {unknown} outputs */
function openFolderButton(outputs) {
  const first = Array.isArray(outputs) && outputs.length > 0 ? String(outputs[0]) : null;
  if (!first) return null;
  const btn = el("button", "mini", "Open folder", first);
  btn.type = "button";
  btn.addEventListener("click", () => {
    invoke("reveal", { path: first }).catch(() => {});
  });
  return btn;
}

/** @param {FileResult} r */
function resultCard(r) {
  const input = String(r.input ?? "");
  const pill = r.ok
    ? el("span", r.engine === "GPU" ? "pill pill-gpu" : "pill pill-cpu", String(r.engine ?? ""))
    : el("span", "pill pill-err", "ERROR");
  const seconds = Number(r.seconds) || 0;
  const duration = el("span", null, seconds ? seconds.toFixed(1) + "s" : "");
  const head = el("div", "result-head", null, null, [
    el("div", "result-name", basename(input), input),
    el("div", "result-meta", null, null, [pill, duration]),
  ]);
  const card = el("article", "result", null, null, [head]);
  card.setAttribute("aria-label", basename(input));

  if (!r.ok) {
    card.appendChild(el("div", "err-text", r.error || "Unknown error"));
    return card;
  }

  if (typeof r.detected_language === "string" && r.detected_language !== "")
    card.appendChild(el("div", "result-note", "Detected language: " + languageName(r.detected_language)));
  for (const n of Array.isArray(r.notes) ? r.notes : []) card.appendChild(el("div", "result-note", String(n)));
  const text = r.text || "";
  const body = el("div", "result-text", text || "(no text output — only subtitle files were written)");
  // A long transcript scrolls inside its card; the keyboard has to reach it to scroll it.
  body.tabIndex = 0;
  card.appendChild(body);
  const copy = el("button", "mini", "Copy text");
  copy.type = "button";
  copy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    copy.textContent = "Copied!";
    setTimeout(() => {
      copy.textContent = "Copy text";
    }, LINGER_MS);
  });
  const actions = el("div", "result-actions", null, null, [copy]);
  if (typeof r.history_id === "string" && r.history_id !== "") actions.prepend(reviewButton(r.history_id, basename(input)));
  for (const out of Array.isArray(r.outputs) ? r.outputs : []) {
    const path = String(out);
    const show = el("button", "mini", "Show " + extensionLabel(path));
    show.type = "button";
    show.addEventListener("click", () => {
      invoke("reveal", { path }).catch(() => {});
    });
    actions.appendChild(show);
  }
  const folderBtn = openFolderButton(r.outputs);
  if (folderBtn) actions.appendChild(folderBtn);
  card.appendChild(actions);
  return card;
}

/** @param {unknown} results */
export function renderResults(results) {
  const box = $("results");
  clear(box);
  const list = Array.isArray(results) ? results : [];
  if (list.length === 0) {
    box.appendChild(el("div", "empty", "No results."));
    return;
  }
  for (const r of list) box.appendChild(resultCard(r || {}));
}
