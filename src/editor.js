// @ts-check
// The review editor in the output panel: one row per segment under the player, marks for unsure
// and playing words, find and replace, split, merge, speakers, undo, saving every transcript of
// the file, recovery copies and export.
import { announce } from "./announce.js";
import { $, button, clear, el, input, select } from "./dom.js";
import * as player from "./player.js";
import * as settings from "./settings.js";
import { kCommandChooseSavePath, kSavedButRecoveryLeft } from "./contract.js";
import { invoke } from "./shell.js";
import { basename, errorText } from "./text.js";
import { formatClock } from "./clock.js";
import {
  History,
  findAll,
  mergeSegments,
  nextUnsure,
  normalize,
  renameSpeaker,
  replaceAll,
  segmentAt,
  speakers,
  splitSegment,
  withText,
  wordAt,
  wordSpans,
} from "./transcript.js";

/** @typedef {import("./transcript.js").Segment} Segment */
/** @typedef {import("./transcript.js").TranscriptDocument} TranscriptDocument */

/**
 * What open_transcript answers, as far as the editor reads it.
 * @typedef {object} OpenedTranscript
 * @property {string} id
 * @property {string} input
 * @property {{path: string, format: string}[]} outputs
 * @property {TranscriptDocument} document
 * @property {TranscriptDocument | null} [recovery]
 * @property {string} [media_url]
 */

// Recovery copies of unsaved work are written at most this often.
export const RECOVERY_EVERY_MS = 10000;
// F8 starts playing this long before the unsure word, so that it is heard in its sentence.
const LEAD_IN_MS = 1000;
// Rows drawn at once when a transcript opens; the rest follow in slices short enough (about 30 ms)
// that typing meanwhile is not held up.
const FIRST_ROWS = 60;
const ROWS_PER_SLICE = 120;
export const EXPORT_FORMATS = ["docx", "html", "txt", "srt", "vtt", "json", "lrc", "csv"];
const CONFLICT = / was changed outside Voxtrell$/;

/** @type {OpenedTranscript | null} */
let opened = null;
/** @type {History} */
let history = new History([]);
/** @type {HTMLElement[]} */
let rows = [];
let drawn = 0;
/** @type {ReturnType<typeof setTimeout> | null} */
let drawTimer = null;
let playing = -1;
let playingWord = -1;
let saving = false;
let lastRecovery = 0;
/** @type {ReturnType<typeof setTimeout> | null} */
let recoveryTimer = null;
/** @type {{seg: number, from: number, to: number}[]} */
let matches = [];
let matchAt = -1;
let exportPathEdited = false;

export function isOpen() {
  return opened !== null;
}

export function isDirty() {
  return opened !== null && history.dirty;
}

/** The document as it stands, for saving, recovery and export. */
export function currentDocument() {
  if (!opened) return null;
  return { ...opened.document, segments: history.segments };
}

function segments() {
  return history.segments;
}

/* ---- Rows ---- */

/** @param {number} i */
function rowText(i) {
  return /** @type {HTMLTextAreaElement} */ (rows[i].querySelector("textarea"));
}

/**
 * The text again with its marks: unsure words underlined, the playing word highlighted, matches of
 * the find bar shaded. The marks sit under the transparent text area, letter for letter.
 * @param {number} i
 */
function drawMarks(i) {
  const row = rows[i];
  if (!row) return;
  const seg = segments()[i];
  const marks = /** @type {HTMLElement} */ (row.querySelector(".seg-marks"));
  clear(marks);
  const below = settings.chosenUnsureBelow();
  /** @type {{from: number, to: number, cls: string}[]} */
  const spans = [];
  wordSpans(seg).forEach((s, j) => {
    const cls = [];
    if (seg.words[j].probability < below) cls.push("unsure");
    if (i === playing && j === playingWord) cls.push("word-now");
    if (cls.length) spans.push({ ...s, cls: cls.join(" ") });
  });
  for (const m of matches) if (m.seg === i) spans.push({ from: m.from, to: m.to, cls: m === matches[matchAt] ? "match current" : "match" });
  spans.sort((a, b) => a.from - b.from);
  let at = 0;
  for (const s of spans) {
    if (s.from < at) continue;
    if (s.from > at) marks.appendChild(document.createTextNode(seg.text.slice(at, s.from)));
    marks.appendChild(el("span", s.cls, seg.text.slice(s.from, s.to)));
    at = s.to;
  }
  // The extra character keeps a last empty line as tall as the text area's.
  marks.appendChild(document.createTextNode(seg.text.slice(at) + "\u200b"));
}

/** @param {Segment} seg */
function speakerLabel(seg) {
  return seg.speaker || "Speaker";
}

/** @param {number} i */
function makeRow(i) {
  const seg = segments()[i];
  const when = formatClock(seg.start / 1000);
  const time = el("button", "seg-time", when);
  time.type = "button";
  time.setAttribute("aria-label", "Play from " + when);
  const who = el("button", seg.speaker ? "seg-speaker" : "seg-speaker none", speakerLabel(seg));
  who.type = "button";
  who.setAttribute("aria-label", "Speaker: " + (seg.speaker || "none") + ", change");
  who.setAttribute("aria-haspopup", "dialog");
  const area = document.createElement("textarea");
  area.className = "seg-text";
  area.value = seg.text;
  area.spellcheck = false;
  area.rows = 1;
  area.setAttribute("aria-label", "Text at " + when);
  const wrap = el("div", "seg-text-wrap", null, null, [el("div", "seg-marks"), area]);
  wrap.firstElementChild?.setAttribute("aria-hidden", "true");
  const row = el("div", "seg-row", null, null, [time, who, wrap]);
  row.setAttribute("role", "listitem");
  return row;
}

/** @param {number} i */
function refreshRow(i) {
  const seg = segments()[i];
  const row = rows[i];
  if (!row) return;
  const when = formatClock(seg.start / 1000);
  const time = /** @type {HTMLElement} */ (row.querySelector(".seg-time"));
  time.textContent = when;
  time.setAttribute("aria-label", "Play from " + when);
  const who = /** @type {HTMLElement} */ (row.querySelector(".seg-speaker"));
  who.textContent = speakerLabel(seg);
  who.className = seg.speaker ? "seg-speaker" : "seg-speaker none";
  who.setAttribute("aria-label", "Speaker: " + (seg.speaker || "none") + ", change");
  const area = rowText(i);
  if (area.value !== seg.text) area.value = seg.text;
  area.setAttribute("aria-label", "Text at " + when);
  drawMarks(i);
}

/** @param {number} upTo draws the rows before it now: the ones the user is about to reach */
function drawRowsTo(upTo) {
  const list = $("segments");
  const end = Math.min(upTo, segments().length);
  if (drawn >= end) return;
  const frag = document.createDocumentFragment();
  for (let i = drawn; i < end; i++) {
    const row = makeRow(i);
    row.dataset.i = String(i);
    rows[i] = row;
    frag.appendChild(row);
  }
  list.appendChild(frag);
  for (let i = drawn; i < end; i++) drawMarks(i);
  drawn = end;
}

function drawRest() {
  drawTimer = null;
  drawRowsTo(drawn + ROWS_PER_SLICE);
  if (drawn < segments().length) drawTimer = setTimeout(drawRest, 0);
}

function redrawAll() {
  if (drawTimer !== null) clearTimeout(drawTimer);
  drawTimer = null;
  // The rows are new: the playing one is marked again at the next position.
  playing = -1;
  playingWord = -1;
  clear($("segments"));
  rows = [];
  drawn = 0;
  drawRowsTo(FIRST_ROWS);
  if (drawn < segments().length) drawTimer = setTimeout(drawRest, 0);
}

/**
 * After an edit or an undo: the rows whose segment changed, or all when segments came or went.
 * @param {Segment[]} before
 */
function redrawChanged(before) {
  const now = segments();
  if (now.length !== before.length) {
    const keepDrawn = drawn;
    redrawAll();
    drawRowsTo(keepDrawn);
  } else {
    for (let i = 0; i < Math.min(drawn, now.length); i++) if (now[i] !== before[i]) refreshRow(i);
  }
  refindMatches();
  changed();
}

/** @param {number} i */
function showRow(i) {
  drawRowsTo(i + 1);
  rows[i]?.scrollIntoView({ block: "nearest" });
}

/**
 * @param {number} i
 * @param {number} [from]
 * @param {number} [to]
 */
function focusText(i, from, to) {
  if (i < 0 || i >= segments().length) return;
  showRow(i);
  const area = rowText(i);
  area.focus({ preventScroll: true });
  if (from != null) area.setSelectionRange(from, to ?? from);
}

/** @param {Element | null} node */
function rowIndexOf(node) {
  const row = node instanceof Element ? node.closest(".seg-row") : null;
  return row instanceof HTMLElement && row.dataset.i != null ? Number(row.dataset.i) : -1;
}

// Where the caret was when a text area last lost the focus: the tool buttons act there.
/** @type {{i: number, caret: number} | null} */
let lastCaret = null;

/** The row and caret the tools act on: the focused text, or the last one left. */
function caretPlace() {
  const i = rowIndexOf(document.activeElement);
  if (i >= 0) return { i, caret: rowText(i).selectionStart };
  if (lastCaret && lastCaret.i < segments().length) return lastCaret;
  return null;
}

/* ---- Changes ---- */

/**
 * @param {Segment[]} next
 * @param {number} focus
 * @param {string | null} [group]
 */
function apply(next, focus, group = null) {
  const before = segments();
  history.apply(next, focus, group);
  if (group === null) redrawChanged(before);
  else changed();
}

function changed() {
  drawState();
  if (history.dirty) scheduleRecovery();
}

function drawState() {
  const state = $("editor-state");
  state.textContent = saving ? "Saving…" : history.dirty ? "Unsaved changes" : "Saved";
  button("undo-btn").disabled = history.undoStack.length === 0;
  button("redo-btn").disabled = history.redoStack.length === 0;
}

/** @param {boolean} redo */
function undoRedo(redo) {
  const before = segments();
  const focus = redo ? history.redo() : history.undo();
  if (focus === null) return;
  redrawChanged(before);
  focusText(Math.min(focus, segments().length - 1));
}

/** @param {number} i */
function onTyped(i) {
  const area = rowText(i);
  const next = segments().slice();
  next[i] = withText(next[i], area.value);
  history.apply(next, i, "text:" + i);
  drawMarks(i);
  refindMatches();
  changed();
}

function splitAtCaret() {
  const place = caretPlace();
  if (!place) {
    announce("Put the cursor in a segment's text to split it.");
    return;
  }
  const i = place.i;
  const parts = splitSegment(segments()[i], place.caret);
  if (!parts) {
    announce("Nothing to split there: the cursor is at the segment's start or end.");
    return;
  }
  const next = segments().slice();
  next.splice(i, 1, ...parts);
  apply(next, i);
  focusText(i + 1, 0);
}

function mergeWithNext() {
  const i = caretPlace()?.i ?? -1;
  if (i < 0 || i + 1 >= segments().length) {
    announce(i < 0 ? "Put the cursor in a segment's text to merge it." : "The last segment has nothing after it to merge.");
    return;
  }
  const caret = segments()[i].text.length;
  const next = segments().slice();
  next.splice(i, 2, mergeSegments(next[i], next[i + 1]));
  apply(next, i);
  focusText(i, caret);
}

/* ---- Speakers ---- */

/** @type {number} */
let speakerRow = -1;

/** @param {number} i */
function openSpeakerDialog(i) {
  speakerRow = i;
  const seg = segments()[i];
  const dialog = /** @type {HTMLDialogElement} */ ($("speaker-dialog"));
  const names = $("speaker-names");
  clear(names);
  for (const name of speakers(segments())) names.appendChild(el("option", null, null, null)).setAttribute("value", name);
  input("speaker-name").value = seg.speaker || "";
  $("speaker-from").textContent = seg.speaker ? `Now: ${seg.speaker}` : "No speaker yet.";
  button("speaker-rename").disabled = !seg.speaker;
  button("speaker-clear").disabled = !seg.speaker;
  dialog.showModal();
  input("speaker-name").select();
}

/** @param {"set" | "rename" | "clear"} how */
function applySpeaker(how) {
  const dialog = /** @type {HTMLDialogElement} */ ($("speaker-dialog"));
  const i = speakerRow;
  dialog.close();
  if (i < 0 || i >= segments().length) return;
  const seg = segments()[i];
  const name = input("speaker-name").value.trim() || null;
  if (how === "rename" && seg.speaker) {
    apply(renameSpeaker(segments(), seg.speaker, name), i);
  } else {
    const next = segments().slice();
    next[i] = { ...seg, speaker: how === "clear" ? null : name };
    apply(next, i);
  }
  /** @type {HTMLElement | null} */ (rows[i]?.querySelector(".seg-speaker"))?.focus();
}

/* ---- Find and replace ---- */

function findOptions() {
  return { matchCase: input("find-case").checked, wholeWord: input("find-word").checked };
}

function drawFindCount() {
  const query = input("find-input").value;
  $("find-count").textContent =
    query === "" ? "" : matches.length === 0 ? "No matches" : `${matchAt + 1} of ${matches.length}`;
}

function refindMatches() {
  if ($("find-bar").classList.contains("hidden")) {
    if (matches.length) {
      const had = new Set(matches.map((m) => m.seg));
      matches = [];
      for (const i of had) drawMarks(i);
    }
    return;
  }
  const old = new Set(matches.map((m) => m.seg));
  const current = matches[matchAt];
  matches = findAll(segments(), input("find-input").value, findOptions());
  matchAt = matches.length === 0 ? -1 : Math.max(0, current ? matches.findIndex((m) => m.seg >= current.seg) : 0);
  if (matchAt < 0 && matches.length) matchAt = 0;
  for (const m of matches) old.add(m.seg);
  for (const i of old) if (i < drawn) drawMarks(i);
  drawFindCount();
}

/** @param {number} step */
function gotoMatch(step) {
  if (matches.length === 0) return;
  const before = matches[matchAt];
  matchAt = (matchAt + step + matches.length) % matches.length;
  const m = matches[matchAt];
  if (before && before.seg !== m.seg) drawMarks(before.seg);
  showRow(m.seg);
  drawMarks(m.seg);
  drawFindCount();
  if (step !== 0) announce($("find-count").textContent || "");
}

/** @param {boolean} replace */
function openFind(replace) {
  $("find-bar").classList.remove("hidden");
  $("replace-row").classList.toggle("hidden", !replace && $("replace-row").classList.contains("hidden"));
  if (replace) $("replace-row").classList.remove("hidden");
  const field = replace ? input("replace-input") : input("find-input");
  // The selected text is what a person usually wants to find.
  const i = rowIndexOf(document.activeElement);
  if (i >= 0) {
    const area = rowText(i);
    const sel = area.value.slice(area.selectionStart, area.selectionEnd);
    if (sel && !sel.includes("\n")) input("find-input").value = sel;
  }
  refindMatches();
  field.focus();
  field.select();
}

function closeFind() {
  const m = matches[matchAt];
  $("find-bar").classList.add("hidden");
  refindMatches();
  if (m) focusText(m.seg, m.from, m.to);
}

function replaceOne() {
  const m = matches[matchAt];
  if (!m) return;
  const seg = segments()[m.seg];
  const next = segments().slice();
  next[m.seg] = withText(seg, seg.text.slice(0, m.from) + input("replace-input").value + seg.text.slice(m.to));
  apply(next, m.seg);
  gotoMatch(0);
}

function replaceEverywhere() {
  const { segments: next, count } = replaceAll(segments(), input("find-input").value, input("replace-input").value, findOptions());
  if (count === 0) return;
  const first = next.findIndex((s, i) => s !== segments()[i]);
  apply(next, first);
  announce(`Replaced ${count} ${count === 1 ? "match" : "matches"}.`);
}

/* ---- Playback follows ---- */

/** @param {number} ms */
function follow(ms) {
  const segs = segments();
  let i = segmentAt(segs, ms);
  if (i >= 0 && ms >= segs[i].end) i = -1;
  const word = i >= 0 ? wordAt(segs[i], ms) : -1;
  if (i === playing && word === playingWord) return;
  const was = playing;
  playing = i;
  playingWord = word;
  if (was !== i && rows[was]) {
    rows[was].classList.remove("playing");
    drawMarks(was);
  }
  player.setSubtitle(i >= 0 ? segs[i].text.trim() : "");
  if (i < 0) return;
  drawRowsTo(i + 1);
  rows[i].classList.add("playing");
  drawMarks(i);
  // Playback keeps its row in view, unless the user is typing in another one.
  const typing = rowIndexOf(document.activeElement);
  if (was !== i && (typing < 0 || typing === i)) rows[i].scrollIntoView({ block: "nearest" });
}

function gotoNextUnsure() {
  const segs = segments();
  if (segs.length === 0) return;
  const place = caretPlace();
  let seg = place ? place.i : -1;
  let word = -1;
  if (place) {
    const caret = place.caret;
    const spans = wordSpans(segs[seg]);
    word = spans.findIndex((s) => s.to >= caret);
    if (word < 0) word = spans.length - 1;
  } else if (playing >= 0) {
    seg = playing;
    word = playingWord;
  } else seg = 0;
  const next = nextUnsure(segs, seg, word, settings.chosenUnsureBelow());
  if (!next) {
    announce("No unsure words.");
    return;
  }
  const span = wordSpans(segs[next.seg])[next.word];
  focusText(next.seg, span.from, span.to);
  player.playFrom(Math.max(0, segs[next.seg].words[next.word].start - LEAD_IN_MS));
}

/* ---- Saving and recovery ---- */

function scheduleRecovery() {
  if (recoveryTimer !== null || !opened) return;
  const wait = Math.max(1000, lastRecovery + RECOVERY_EVERY_MS - Date.now());
  recoveryTimer = setTimeout(writeRecovery, wait);
}

async function writeRecovery() {
  recoveryTimer = null;
  if (!opened || !history.dirty) return;
  lastRecovery = Date.now();
  try {
    await invoke("save_recovery", { id: opened.id, document: currentDocument() });
  } catch {
    // The next change tries again.
  }
}

function stopRecovery() {
  if (recoveryTimer !== null) clearTimeout(recoveryTimer);
  recoveryTimer = null;
}

/**
 * Asks with the buttons given; resolves with the chosen value, or null for Escape.
 * @param {string} message
 * @param {[string, string][]} choices [value, label]
 * @param {number} [focus] the choice Enter takes: the one that loses nothing
 * @returns {Promise<string | null>}
 */
export function ask(message, choices, focus = 0) {
  const dialog = /** @type {HTMLDialogElement} */ ($("ask-dialog"));
  $("ask-text").textContent = message;
  const box = $("ask-buttons");
  clear(box);
  return new Promise((resolve) => {
    for (const [value, label] of choices) {
      const b = el("button", "btn btn-primary", label);
      b.type = "button";
      b.addEventListener("click", () => dialog.close(value));
      box.appendChild(b);
    }
    dialog.returnValue = "";
    dialog.addEventListener("close", () => resolve(dialog.returnValue || null), { once: true });
    dialog.showModal();
    /** @type {HTMLElement | undefined} */ (box.children[focus])?.focus();
  });
}

/** @returns {Promise<boolean>} whether everything was written */
export async function save() {
  if (!opened || saving) return false;
  const entry = opened;
  saving = true;
  drawState();
  const doc = currentDocument();
  const snapshot = history.segments;
  /** @type {string[]} */
  const overwrite = [];
  /** @type {string[]} */
  const keep = [];
  let ok = false;
  /** @type {string | null} */
  let failure = null;
  try {
    for (;;) {
      try {
        await invoke("save_transcript", { id: entry.id, document: doc, overwrite, keep });
        ok = true;
        break;
      } catch (err) {
        const msg = errorText(err);
        if (msg.startsWith(kSavedButRecoveryLeft)) {
          // Everything was written; only the copy stayed, and the person should know it may be offered.
          ok = true;
          failure = msg;
          break;
        }
        const name = CONFLICT.test(msg) ? msg.replace(CONFLICT, "") : null;
        const out = name !== null ? entry.outputs.find((o) => basename(o.path) === name && !overwrite.includes(o.path) && !keep.includes(o.path)) : null;
        if (!out) {
          failure = "Not saved: " + msg;
          announce(failure);
          return false;
        }
        const choice = await ask(msg, [["overwrite", "Overwrite"], ["keep", "Keep theirs"]], 1);
        if (choice === null) {
          announce("Not saved.");
          return false;
        }
        (choice === "overwrite" ? overwrite : keep).push(out.path);
      }
    }
  } finally {
    saving = false;
    if (ok && opened === entry) {
      history.markSaved(snapshot);
      stopRecovery();
      lastRecovery = 0;
      if (history.dirty) scheduleRecovery();
    }
    if (opened === entry) drawState();
    if (failure && opened === entry) $("editor-state").textContent = failure;
  }
  announce(failure ?? `Saved ${basename(entry.input)}'s transcripts.`);
  return true;
}

/**
 * Whether the editor may be left: asks Save / Discard / Cancel when there are changes.
 * @returns {Promise<boolean>}
 */
export async function confirmLeave() {
  if (!isDirty() || !opened) return true;
  const entry = opened;
  const choice = await ask(`Save your corrections of ${basename(entry.input)}?`, [
    ["save", "Save"],
    ["discard", "Discard"],
    ["cancel", "Cancel"],
  ]);
  if (choice === "save") return save();
  if (choice === "discard") {
    stopRecovery();
    await invoke("discard_recovery", { id: entry.id }).catch(() => {});
    history.markSaved();
    return true;
  }
  return false;
}

/* ---- Export ---- */

/** @param {string} format */
function defaultExportPath(format) {
  if (!opened) return "";
  const base = opened.outputs.length ? opened.outputs[0].path : opened.input;
  const dot = base.lastIndexOf(".");
  const sep = Math.max(base.lastIndexOf("/"), base.lastIndexOf("\\"));
  return (dot > sep ? base.slice(0, dot) : base) + "." + format;
}

function openExport() {
  if (!opened) return;
  exportPathEdited = false;
  input("export-path").value = defaultExportPath(select("export-format").value);
  $("export-status").textContent = "";
  drawExportOptions();
  /** @type {HTMLDialogElement} */ ($("export-dialog")).showModal();
}

function drawExportOptions() {
  const rich = ["docx", "html"].includes(select("export-format").value);
  $("export-options").classList.toggle("hidden", !rich);
}

/**
 * Asks where to write through the system's save dialog, starting from the path in the field.
 * @returns {Promise<string | null>} the chosen path, or null when cancelled or refused
 */
async function chooseExportPath() {
  const format = select("export-format").value;
  const typed = input("export-path").value.trim() || defaultExportPath(format);
  const sep = Math.max(typed.lastIndexOf("/"), typed.lastIndexOf("\\"));
  try {
    const chosen = await invoke(kCommandChooseSavePath, {
      name: typed.slice(sep + 1),
      folder: sep > 0 ? typed.slice(0, sep) : null,
      format,
    });
    if (typeof chosen !== "string") return null;
    input("export-path").value = chosen;
    exportPathEdited = true;
    return chosen;
  } catch (err) {
    $("export-status").textContent = "Cannot choose a file: " + errorText(err);
    return null;
  }
}

async function runExport() {
  if (!opened) return;
  const format = select("export-format").value;
  let path = input("export-path").value.trim();
  const status = $("export-status");
  if (path === "") {
    path = (await chooseExportPath()) ?? "";
    if (path === "") return;
  }
  status.textContent = "Exporting…";
  try {
    const written = await invoke("export_transcript", {
      id: opened.id,
      format,
      path,
      options: { timestamps: input("export-timestamps").checked, speakers: input("export-speakers").checked },
      document: history.dirty ? currentDocument() : null,
    });
    /** @type {HTMLDialogElement} */ ($("export-dialog")).close();
    announce("Exported to " + String(written || path));
    $("editor-state").textContent = "Exported to " + String(written || path);
  } catch (err) {
    status.textContent = "Not exported: " + errorText(err);
    announce(status.textContent);
  }
}

/* ---- Opening and leaving ---- */

/**
 * @param {OpenedTranscript} entry
 * @param {TranscriptDocument | null} restored unsaved work to go on with
 */
function show(entry, restored) {
  opened = entry;
  history = new History(normalize(entry.document.segments));
  // Restored work is one change on top of the saved document, so that Undo goes back to it.
  if (restored) history.apply(normalize(restored.segments), 0);
  playing = -1;
  playingWord = -1;
  lastCaret = null;
  matches = [];
  matchAt = -1;
  lastRecovery = 0;
  $("editor-title").textContent = basename(entry.input);
  $("editor-title").title = entry.input;
  $("find-bar").classList.add("hidden");
  $("output-view").classList.add("hidden");
  $("editor").classList.remove("hidden");
  player.load(entry.input, entry.media_url);
  redrawAll();
  drawState();
  $("editor-back").focus();
}

/**
 * Opens an entry of the history in the editor.
 * @param {string} id
 * @param {{restore?: boolean}} [how] restore: go on with the unsaved copy without asking
 */
export async function open(id, how = {}) {
  if (!(await confirmLeave())) return;
  /** @type {OpenedTranscript} */
  let entry;
  try {
    entry = await invoke("open_transcript", { id });
  } catch (err) {
    announce("Cannot open the transcript: " + errorText(err));
    $("status-line").textContent = "Cannot open the transcript: " + errorText(err);
    return;
  }
  if (!entry || !entry.document || !Array.isArray(entry.document.segments)) {
    announce("Cannot open the transcript: it has no document");
    return;
  }
  entry.outputs = Array.isArray(entry.outputs) ? entry.outputs : [];
  let restored = null;
  if (entry.recovery && Array.isArray(entry.recovery.segments)) {
    const choice = how.restore
      ? "restore"
      : await ask(`${basename(entry.input)} has corrections that were not saved. Go on with them?`, [
          ["restore", "Restore"],
          ["discard", "Discard"],
        ]);
    if (choice === null) return;
    if (choice === "restore") restored = entry.recovery;
    else await invoke("discard_recovery", { id }).catch(() => {});
  }
  show(entry, restored);
  if (restored) scheduleRecovery();
}

/** @type {() => void} */
let left = () => {};

/** @param {() => void} fn called after the editor closed, so the list can be read again */
export function onClose(fn) {
  left = fn;
}

export async function close() {
  if (!opened) return;
  if (!(await confirmLeave())) return;
  stopRecovery();
  if (drawTimer !== null) clearTimeout(drawTimer);
  drawTimer = null;
  player.unload();
  opened = null;
  history = new History([]);
  rows = [];
  drawn = 0;
  clear($("segments"));
  $("editor").classList.add("hidden");
  $("output-view").classList.remove("hidden");
  left();
}

/* ---- Wiring ---- */

/** @param {KeyboardEvent} e */
function onKey(e) {
  if (!opened || document.querySelector("dialog[open]")) return;
  const mod = e.ctrlKey || e.metaKey;
  const k = e.key.toLowerCase();
  const inFind = e.target instanceof Element && e.target.closest("#find-bar") !== null;
  // Other text fields keep their own undo; the editor's is for the segments.
  const field = e.target instanceof HTMLInputElement || (e.target instanceof HTMLTextAreaElement && !e.target.classList.contains("seg-text"));
  /** @type {(() => void) | null} */
  let act = null;
  if (mod && k === "s") act = () => save();
  else if (mod && !field && ((k === "z" && e.shiftKey) || k === "y")) act = () => undoRedo(true);
  else if (mod && !field && k === "z") act = () => undoRedo(false);
  else if (mod && e.code === "Space") act = player.toggle;
  else if (e.altKey && e.key === "ArrowLeft") act = () => player.jump(-player.JUMP_SECONDS);
  else if (e.altKey && e.key === "ArrowRight") act = () => player.jump(player.JUMP_SECONDS);
  else if (e.key === "F8") act = gotoNextUnsure;
  else if (mod && k === "f") act = () => openFind(false);
  else if (mod && k === "h") act = () => openFind(true);
  else if (inFind && e.key === "Escape") act = closeFind;
  else if (inFind && e.key === "Enter" && e.target === input("find-input")) act = () => gotoMatch(e.shiftKey ? -1 : 1);
  if (!act) return;
  e.preventDefault();
  e.stopPropagation();
  act();
}

export function wire() {
  player.wire();
  player.onPosition(follow);
  $("editor-back").addEventListener("click", () => close());
  $("editor-save").addEventListener("click", () => save());
  $("editor-export").addEventListener("click", openExport);
  $("undo-btn").addEventListener("click", () => undoRedo(false));
  $("redo-btn").addEventListener("click", () => undoRedo(true));
  $("next-unsure-btn").addEventListener("click", gotoNextUnsure);
  $("find-btn").addEventListener("click", () => openFind(false));
  // The tool buttons act on the row the caret was in, so they must not take the focus from it.
  for (const id of ["split-btn", "merge-btn"]) $(id).addEventListener("mousedown", (e) => e.preventDefault());
  $("split-btn").addEventListener("click", splitAtCaret);
  $("merge-btn").addEventListener("click", mergeWithNext);
  $("unsure-below").addEventListener("change", () => {
    for (let i = 0; i < drawn; i++) drawMarks(i);
  });

  const list = $("segments");
  list.addEventListener("input", (e) => {
    const i = rowIndexOf(/** @type {Element} */ (e.target));
    if (i >= 0) onTyped(i);
  });
  list.addEventListener("focusout", (e) => {
    history.seal();
    const i = rowIndexOf(/** @type {Element} */ (e.target));
    if (i >= 0 && e.target instanceof HTMLTextAreaElement) lastCaret = { i, caret: e.target.selectionStart };
  });
  list.addEventListener("click", (e) => {
    const target = /** @type {Element} */ (e.target);
    const i = rowIndexOf(target);
    if (i < 0) return;
    if (target.closest(".seg-time")) player.playFrom(segments()[i].start);
    else if (target.closest(".seg-speaker")) openSpeakerDialog(i);
  });

  $("find-input").addEventListener("input", () => {
    matchAt = 0;
    refindMatches();
  });
  for (const id of ["find-case", "find-word"]) $(id).addEventListener("change", refindMatches);
  $("find-prev").addEventListener("click", () => gotoMatch(-1));
  $("find-next").addEventListener("click", () => gotoMatch(1));
  $("replace-one").addEventListener("click", replaceOne);
  $("replace-all").addEventListener("click", replaceEverywhere);
  $("find-close").addEventListener("click", closeFind);

  $("speaker-set").addEventListener("click", () => applySpeaker("set"));
  $("speaker-rename").addEventListener("click", () => applySpeaker("rename"));
  $("speaker-clear").addEventListener("click", () => applySpeaker("clear"));
  $("speaker-cancel").addEventListener("click", () => /** @type {HTMLDialogElement} */ ($("speaker-dialog")).close());
  $("speaker-form").addEventListener("submit", (e) => {
    e.preventDefault();
    applySpeaker("set");
  });

  select("export-format").addEventListener("change", () => {
    if (!exportPathEdited) input("export-path").value = defaultExportPath(select("export-format").value);
    drawExportOptions();
  });
  input("export-path").addEventListener("input", () => {
    exportPathEdited = true;
  });
  $("export-go").addEventListener("click", runExport);
  $("export-choose").addEventListener("click", () => {
    chooseExportPath();
  });
  $("export-cancel").addEventListener("click", () => /** @type {HTMLDialogElement} */ ($("export-dialog")).close());

  document.addEventListener("keydown", onKey, true);
}
