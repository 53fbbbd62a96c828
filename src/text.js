// @ts-check
// Texts the page makes from what the backend sends. Nothing here touches the document or the
// shell, so that node --test imports this module as it is.

export const DOWNLOAD_FAILED = "Download failed: ";

/** @param {unknown} path */
export function basename(path) {
  const s = String(path ?? "");
  return s.slice(Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\")) + 1);
}

/**
 * The bridge rejects with a string; anything else is reduced to its message.
 * @param {unknown} err
 */
export function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof (/** @type {{message?: unknown}} */ (err).message) === "string")
    return /** @type {{message: string}} */ (err).message;
  return String(err);
}

/**
 * A failed request already carries the prefix; it is shown once.
 * @param {string} msg
 */
export function downloadFailedText(msg) {
  return msg.startsWith(DOWNLOAD_FAILED) ? msg : DOWNLOAD_FAILED + msg;
}

/** @param {unknown} pct */
export function clampPct(pct) {
  const n = Number(pct);
  if (Number.isNaN(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

/** @param {unknown} mb */
export function sizeText(mb) {
  const n = Number(mb) || 0;
  return n >= 1024 ? (n / 1024).toFixed(1) + " GB" : n + " MB";
}

/**
 * What a "Show …" button calls an output: its extension, or the whole path without one.
 * @param {string} path
 */
export function extensionLabel(path) {
  const dot = path.lastIndexOf(".");
  return (dot < 0 ? path : path.slice(dot + 1)).toUpperCase();
}

/**
 * The text of a segment line: what follows the timestamp bracket, trimmed.
 * @param {unknown} line
 */
export function segmentText(line) {
  const s = String(line ?? "");
  const close = s.indexOf("]");
  return (s.startsWith("[") && close >= 0 ? s.slice(close + 1) : s).trim();
}

/** @type {Record<string, string>} */
const STAGE_WORDS = {
  converting: "Converting audio",
  transcribing: "Transcribing",
  preparing: "Preparing",
  done: "Finishing",
  cancelled: "Cancelled",
};

/**
 * The word shown for a stage; a stage the page does not know is shown as it is.
 * @param {string} stage
 */
export function stageWord(stage) {
  return Object.hasOwn(STAGE_WORDS, stage) ? STAGE_WORDS[stage] : stage;
}

/**
 * @typedef {object} RunProgress
 * @property {number} index
 * @property {number} total
 * @property {string} input
 * @property {number} percent
 * @property {string} stage
 */

/**
 * The one bar of a batch: the files before this one are full, this one is `percent` full.
 * @param {RunProgress} p
 * @returns {{overall: number, label: string}}
 */
export function runProgressView({ index, total, input, percent, stage }) {
  const pct = clampPct(percent);
  const overall = total > 0 ? ((index + pct / 100) / total) * 100 : 0;
  const label = `${stageWord(stage)}: ${basename(input)} — file ${index + 1}/${total} (${Math.round(pct)}%)`;
  return { overall, label };
}

/**
 * The threads field: an empty or out-of-range field means the engine's own choice (null).
 * @param {string} raw
 * @returns {number | null}
 */
export function parseThreads(raw) {
  const s = raw.trim();
  if (s === "") return null;
  const n = Number(s);
  return Number.isInteger(n) && n >= 1 && n <= 256 ? n : null;
}

/**
 * What expand_inputs answered: `{files, unreadable}`, or the plain list older builds sent.
 * @param {unknown} answer
 * @returns {{files: string[], unreadable: {path: string, reason: string}[]}}
 */
export function expandedInputs(answer) {
  const a = /** @type {any} */ (answer);
  const list = (/** @type {unknown} */ x) => (Array.isArray(x) ? x : []);
  const files = list(Array.isArray(a) ? a : a?.files).filter((f) => typeof f === "string");
  const unreadable = list(a?.unreadable)
    .filter((u) => u && typeof u.path === "string")
    .map((u) => ({ path: u.path, reason: typeof u.reason === "string" ? u.reason : "" }));
  return { files, unreadable };
}

// The first few of what a folder held that could not be read; the rest are counted.
const UNREADABLE_NAMED = 3;

/** @param {{path: string, reason: string}[]} items */
export function unreadableText(items) {
  const n = items.length;
  const head = `${n} ${n === 1 ? "item" : "items"} could not be read`;
  const named = items.slice(0, UNREADABLE_NAMED).map((u) => (u.reason ? `${u.path} (${u.reason})` : u.path));
  const more = n > UNREADABLE_NAMED ? `, and ${n - UNREADABLE_NAMED} more` : "";
  return `${head}: ${named.join(", ")}${more}`;
}

/**
 * The top bar's pill: the device a run would use. The GPU counts when one was found with a build
 * for it, the user wants it, and no check found it failing while a CPU build is there to take over.
 * @param {{gpu?: boolean, gpu_name?: string | null, gpu_engine?: boolean, cpu_engine?: boolean,
 *   cpu_threads?: number, gpu_check?: {working?: boolean, text?: string} | null}} env
 * @param {{useGpu: boolean, threads: number | null}} choice
 * @returns {{text: string, cls: string, title: string}}
 */
export function deviceBadge(env, choice) {
  const check = env.gpu_check && typeof env.gpu_check === "object" ? env.gpu_check : null;
  const title = check && typeof check.text === "string" ? "GPU checked: " + check.text : "";
  const failing = check?.working === false && Boolean(env.cpu_engine);
  if (env.gpu && env.gpu_engine && choice.useGpu && !failing) {
    return { text: "GPU · " + (env.gpu_name ?? ""), cls: "badge badge-gpu", title };
  }
  if (env.cpu_engine || env.gpu_engine) {
    const n = choice.threads ?? env.cpu_threads;
    const threads = typeof n === "number" && n >= 1 ? ` · ${n} ${n === 1 ? "thread" : "threads"}` : "";
    return { text: "CPU" + threads, cls: "badge badge-cpu", title };
  }
  return { text: "No engine found", cls: "badge badge-muted", title: "" };
}
