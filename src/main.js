// Page controller: the only logic of the page. It reaches the backend through
// the shell's global object `window.voxtrell` and nothing else.

const bridge = window.voxtrell;

export const DEFAULT_MODEL_NAME = "large-v3-turbo";
const DOWNLOAD_FAILED = "Download failed: ";
// How long the finished run bar and "Copied!" stay before they go.
const LINGER_MS = 1200;

export const state = {
  files: [],
  running: false,
  cancelling: false,
  downloading: false,
};

// The run in flight: when it began, each file's start and finished durations, the live cards.
let live = null;
let clockTimer = null;

// Pending hide of the run bar; a new run cancels it so its own bar stays up.
let hideBarTimer = null;

// ---- small utilities ----

const $ = (id) => document.getElementById(id);

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

export function basename(path) {
  const s = String(path ?? "");
  return s.slice(Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\")) + 1);
}

// Text is always set as textContent: names, paths, transcripts and errors come
// from outside and must never become markup.
function el(tag, cls, text, title, children) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text != null) node.textContent = text;
  if (title != null) node.title = title;
  for (const child of children || []) node.appendChild(child);
  return node;
}

// The bridge rejects with a string; anything else is reduced to its message.
function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

function clampPct(pct) {
  const n = Number(pct);
  if (Number.isNaN(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

function invoke(command, args) {
  return bridge.invoke(command, args || {});
}

// The page's one live region. Each message is a node of its own, so that a message equal to the
// last one is still heard; old ones go, removals are not read.
const ANNOUNCER_KEEP = 5;
export function announce(message) {
  const region = $("announcer");
  if (!region) return;
  region.appendChild(el("div", null, message));
  while (region.childNodes.length > ANNOUNCER_KEEP) region.removeChild(region.firstChild);
}

function setBarValue(fill, pct) {
  const bar = fill.parentElement;
  if (bar) bar.setAttribute("aria-valuenow", String(Math.round(clampPct(pct))));
}

// ---- environment and models ----

// `keep`: the model file to leave selected when it is still listed (a refresh after a change).
export async function loadEnv(keep) {
  const env = await invoke("detect_env");
  const gpuReady = Boolean(env.gpu && env.gpu_engine);
  catalogue.gpuReady = gpuReady;

  const badge = $("engine-badge");
  if (gpuReady) {
    badge.textContent = "GPU · " + (env.gpu_name ?? "");
    badge.className = "badge badge-gpu";
  } else if (env.cpu_engine) {
    badge.textContent = "CPU mode";
    badge.className = "badge badge-cpu";
  } else {
    badge.textContent = "No engine found";
    badge.className = "badge badge-muted";
  }
  const noEngine = !gpuReady && !env.cpu_engine;
  $("engine-help-btn").classList.toggle("hidden", !noEngine);
  if (!noEngine) showEngineHelp(false);

  if (!gpuReady) {
    const gpu = $("use-gpu");
    gpu.checked = false;
    gpu.disabled = true;
  }

  const select = $("model");
  clear(select);
  const models = Array.isArray(env.models) ? env.models : [];
  if (models.length === 0) {
    const none = el("option", null, "No model installed");
    none.value = "";
    select.appendChild(none);
    select.selectedIndex = -1;
  } else {
    for (const m of models) {
      const opt = el("option", null, `${m.label}  (${m.size_mb} MB)`);
      opt.value = m.file;
      if (String(m.label).includes(DEFAULT_MODEL_NAME)) opt.selected = true;
      select.appendChild(opt);
    }
    if (keep && models.some((m) => m.file === keep)) select.value = keep;
  }

  $("model-banner").classList.toggle("hidden", models.length !== 0);
  updateRunBtn();
}

// The steps to build the engine, opened from the "No engine found" badge.
export function showEngineHelp(open) {
  $("engine-help").classList.toggle("hidden", !open);
  $("engine-help-btn").setAttribute("aria-expanded", String(open));
}

export function setModelProgress(pct) {
  $("model-progress-fill").style.width = clampPct(pct) + "%";
  setBarValue($("model-progress-fill"), pct);
  $("model-progress-label").textContent =
    pct >= 100 ? "Finishing…" : "Downloading model… " + Math.round(Number(pct) || 0) + "%";
}

export async function downloadModel() {
  if (state.downloading) return;
  state.downloading = true;
  const btn = $("download-model-btn");
  btn.disabled = true;
  btn.textContent = "Downloading…";
  $("model-progress-wrap").classList.remove("hidden");
  setModelProgress(0);
  announce("Downloading the " + DEFAULT_MODEL_NAME + " model.");
  try {
    await invoke("download_model", { name: DEFAULT_MODEL_NAME });
    setModelProgress(100);
    $("mb-text").textContent = "Model installed.";
    announce("Model installed.");
    await loadEnv();
  } catch (err) {
    // A failed request already carries the prefix; show it once.
    const msg = errorText(err);
    $("model-progress-label").textContent = msg.startsWith(DOWNLOAD_FAILED) ? msg : DOWNLOAD_FAILED + msg;
    announce($("model-progress-label").textContent);
    btn.disabled = false;
    btn.textContent = "Retry download (1.5 GB)";
  } finally {
    state.downloading = false;
  }
}

// ---- models panel: the published models, each downloaded, cancelled or deleted here ----

export const catalogue = {
  entries: [],
  gpuReady: false,
  active: null, // name of the model this panel is downloading
  pct: 0,
  notes: {}, // name -> the last outcome shown on its row
  confirming: null, // name whose Delete waits for a second press
};

// The model that suits this machine: the quantized turbo model runs well without a GPU.
export function recommendedModel() {
  return catalogue.gpuReady ? "large-v3-turbo" : "large-v3-turbo-q5_0";
}

function sizeText(mb) {
  const n = Number(mb) || 0;
  return n >= 1024 ? (n / 1024).toFixed(1) + " GB" : n + " MB";
}

function catalogueButton(text, label, onClick) {
  const b = el("button", "mini", text);
  b.type = "button";
  b.setAttribute("aria-label", label);
  b.addEventListener("click", onClick);
  return b;
}

function catalogueRow(m) {
  const name = String(m.name ?? "");
  const tags = [el("span", "cat-size", sizeText(m.size_mb))];
  if (m.english_only) tags.push(el("span", "tag", "English only"));
  if (m.quantized) tags.push(el("span", "tag", "Quantized"));
  if (name === recommendedModel()) tags.push(el("span", "tag tag-rec", "Recommended"));
  const stateText = m.installed ? (m.downloaded ? "Downloaded" : "Installed with Voxtrell") : "Not installed";
  const info = el("div", "cat-info", null, null, [
    el("div", "cat-name", name),
    el("div", "cat-tags", null, null, tags),
    el("div", "cat-state", stateText),
  ]);
  const actions = el("div", "cat-actions");
  const row = el("li", "cat-row", null, null, [info, actions]);
  row.dataset.name = name;

  if (catalogue.active === name) {
    actions.appendChild(catalogueButton("Cancel", "Cancel the download of " + name, cancelCatalogueDownload));
    const fill = el("div", "progress-fill");
    fill.style.width = clampPct(catalogue.pct) + "%";
    const bar = el("div", "progress-bar", null, null, [fill]);
    bar.setAttribute("role", "progressbar");
    bar.setAttribute("aria-label", "Downloading " + name);
    bar.setAttribute("aria-valuemin", "0");
    bar.setAttribute("aria-valuemax", "100");
    bar.setAttribute("aria-valuenow", String(Math.round(clampPct(catalogue.pct))));
    row.appendChild(el("div", "progress-wrap cat-progress", null, null, [bar]));
  } else if (m.installed && m.downloaded) {
    const confirming = catalogue.confirming === name;
    const del = catalogueButton(
      confirming ? "Confirm delete" : "Delete",
      (confirming ? "Confirm: delete " : "Delete ") + name,
      () => deleteFromCatalogue(name, String(m.file ?? ""))
    );
    if (confirming) del.classList.add("mini-danger");
    actions.appendChild(del);
  } else if (!m.installed) {
    const get = catalogueButton("Download", `Download ${name} (${sizeText(m.size_mb)})`, () => downloadFromCatalogue(name));
    get.disabled = state.downloading;
    actions.appendChild(get);
  }
  if (catalogue.notes[name]) row.appendChild(el("div", "cat-note", catalogue.notes[name]));
  return row;
}

// Redraws the list; `focusName` gets the focus on its row's button, since the row is new.
export function renderCatalogue(focusName) {
  const list = $("catalogue-list");
  clear(list);
  for (const m of catalogue.entries) list.appendChild(catalogueRow(m || {}));
  if (focusName != null) {
    const row = [...list.children].find((r) => r.dataset.name === focusName);
    const target = row && row.querySelector("button:not(:disabled)");
    if (target) target.focus();
    else if ($("models-panel").open) $("models-close").focus();
  }
}

export async function loadCatalogue(focusName) {
  try {
    const list = await invoke("list_catalogue");
    catalogue.entries = Array.isArray(list) ? list : [];
    renderCatalogue(focusName);
  } catch (err) {
    const box = $("catalogue-list");
    clear(box);
    box.appendChild(el("li", "err-text", "Could not list the models: " + errorText(err)));
  }
}

export function setCatalogueProgress(pct) {
  catalogue.pct = Number(pct) || 0;
  const row = [...$("catalogue-list").children].find((r) => r.dataset.name === catalogue.active);
  const bar = row && row.querySelector(".progress-bar");
  if (!bar) return;
  bar.firstChild.style.width = clampPct(pct) + "%";
  bar.setAttribute("aria-valuenow", String(Math.round(clampPct(pct))));
}

// After a change: the panel and the model list, keeping the user's choice when it is still there.
async function refreshModels(focusName) {
  await loadCatalogue(focusName);
  try {
    await loadEnv($("model").value);
  } catch {
    // The list keeps what it showed.
  }
}

export async function downloadFromCatalogue(name) {
  if (state.downloading) return;
  state.downloading = true;
  catalogue.active = name;
  catalogue.pct = 0;
  catalogue.confirming = null;
  delete catalogue.notes[name];
  renderCatalogue(name);
  try {
    await invoke("download_model", { name });
    catalogue.notes[name] = "Downloaded and verified.";
  } catch (err) {
    const msg = errorText(err);
    catalogue.notes[name] =
      msg === "Download cancelled"
        ? "Cancelled. Download it again to go on from where it stopped."
        : msg.startsWith(DOWNLOAD_FAILED) ? msg : DOWNLOAD_FAILED + msg;
  } finally {
    state.downloading = false;
    catalogue.active = null;
  }
  announce(name + ": " + catalogue.notes[name]);
  await refreshModels(name);
}

export async function cancelCatalogueDownload() {
  try {
    await invoke("cancel_download");
  } catch {
    // The download ends on its own; its outcome is shown then.
  }
}

export async function deleteFromCatalogue(name, file) {
  if (catalogue.confirming !== name) {
    catalogue.confirming = name;
    renderCatalogue(name);
    return;
  }
  catalogue.confirming = null;
  try {
    await invoke("delete_model", { file });
    catalogue.notes[name] = "Deleted.";
  } catch (err) {
    catalogue.notes[name] = "Could not delete: " + errorText(err);
  }
  announce(name + ": " + catalogue.notes[name]);
  await refreshModels(name);
}

export function openModels() {
  const panel = $("models-panel");
  if (!panel.open) panel.showModal();
  catalogue.confirming = null;
  $("models-close").focus();
  return loadCatalogue();
}

function wireModelsPanel() {
  const panel = $("models-panel");
  $("models-btn").addEventListener("click", () => openModels());
  $("models-close").addEventListener("click", () => panel.close());
  // Escape closes it too; the download, if any, goes on and is shown again on reopening.
  panel.addEventListener("close", () => {
    catalogue.confirming = null;
    $("models-btn").focus();
  });
}

// ---- files ----

export function addFiles(paths) {
  for (const p of paths || []) {
    if (typeof p !== "string" || p === "" || state.files.includes(p)) continue;
    state.files.push(p);
  }
  renderFiles();
}

export function renderFiles() {
  const list = $("file-list");
  clear(list);
  state.files.forEach((path, i) => {
    const name = "Remove " + basename(path);
    const rm = el("button", "rm", "✕", name);
    rm.type = "button";
    rm.setAttribute("aria-label", name);
    rm.addEventListener("click", () => {
      const byKeyboard = document.activeElement === rm;
      state.files = state.files.filter((f) => f !== path);
      renderFiles();
      // A keyboard user stays in the list: on the row that moved up, else the one above.
      if (byKeyboard) {
        const left = list.querySelectorAll(".rm");
        (left[Math.min(i, left.length - 1)] || $("pick-btn")).focus();
      }
    });
    list.appendChild(el("li", null, null, null, [el("span", "fname", basename(path), path), rm]));
  });
  $("file-count").textContent = "(" + state.files.length + ")";
  updateRunBtn();
}

// Every format the page offers, in the order the boxes stand and the formats are sent.
export const FORMATS = ["txt", "srt", "vtt", "json", "lrc", "csv"];

export function chosenFormats() {
  return FORMATS.filter((f) => $("fmt-" + f).checked);
}

export function updateRunBtn() {
  $("run-btn").disabled = !(
    !state.running &&
    state.files.length > 0 &&
    chosenFormats().length > 0 &&
    $("model").value !== ""
  );
}

async function pickFiles() {
  let paths;
  try {
    paths = await invoke("pick_files");
  } catch {
    return;
  }
  await addPaths(Array.isArray(paths) ? paths : []);
}

// ---- zoom ----

// The steps browsers use, so that Ctrl + plus and minus feel as they do there.
export const ZOOM_STEPS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3];
let zoom = 1;

export function zoomLevel() {
  return zoom;
}

// The shell scales the whole view, so that the page lays itself out for the smaller viewport.
export function setZoom(level) {
  const n = Number(level);
  if (!Number.isFinite(n)) return;
  zoom = Math.min(ZOOM_STEPS[ZOOM_STEPS.length - 1], Math.max(ZOOM_STEPS[0], n));
  const win = bridge && bridge.window;
  if (win && typeof win.setZoom === "function") Promise.resolve(win.setZoom(zoom)).catch(() => {});
}

// The level remembered from the last session, when it is one the keys can reach.
export function applyZoom(level) {
  if (typeof level !== "number" || !(level >= ZOOM_STEPS[0] && level <= ZOOM_STEPS[ZOOM_STEPS.length - 1])) return;
  if (level !== zoom) setZoom(level);
}

function zoomStep(direction) {
  if (direction > 0) return ZOOM_STEPS.find((z) => z > zoom + 1e-9) ?? zoom;
  return [...ZOOM_STEPS].reverse().find((z) => z < zoom - 1e-9) ?? zoom;
}

function onZoomKey(e) {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
  let next;
  if (e.key === "+" || e.key === "=" || e.code === "NumpadAdd") next = zoomStep(1);
  else if (e.key === "-" || e.key === "_" || e.code === "NumpadSubtract") next = zoomStep(-1);
  else if (e.key === "0" || e.code === "Numpad0") next = 1;
  else return;
  e.preventDefault();
  if (next === zoom) return;
  setZoom(next);
  invoke("save_settings", { settings: { zoom: next } }).catch(() => {});
}

// ---- transcription ----

export function setProgress(pct, label) {
  $("progress-fill").style.width = clampPct(pct) + "%";
  setBarValue($("progress-fill"), pct);
  if (label != null) $("progress-label").textContent = label;
}

const STAGE_WORDS = {
  converting: "Converting audio",
  transcribing: "Transcribing",
  preparing: "Preparing",
  done: "Finishing",
  cancelled: "Cancelled",
};

// Where the engine's own share of a file's percentage begins and how wide it is.
const ENGINE_START = 10;
const ENGINE_SHARE = 0.89;
// The time left is estimated only once the engine has done this much of the current file.
const ESTIMATE_AFTER_ENGINE_PCT = 10;

export function formatClock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

export function formatLeft(seconds) {
  if (seconds < 60) return "less than a minute left";
  return `about ${Math.round(seconds / 60)} min left`;
}

// Seconds left for the batch from the finished files' durations and the current file's rate;
// null while the current file's engine progress is below the threshold.
export function estimateLeft({ index, total, percent, fileElapsed, finished }) {
  const engine = (clampPct(percent) - ENGINE_START) / ENGINE_SHARE;
  if (!(engine >= ESTIMATE_AFTER_ENGINE_PCT)) return null;
  const share = clampPct(percent) / 100;
  const currentTotal = fileElapsed / share;
  const currentLeft = currentTotal - fileElapsed;
  const perFile = finished.length ? finished.reduce((a, b) => a + b, 0) / finished.length : currentTotal;
  return Math.max(0, currentLeft + Math.max(0, total - index - 1) * perFile);
}

function updateClock() {
  if (!live) return;
  const now = Date.now();
  let text = formatClock((now - live.start) / 1000) + " elapsed";
  const p = live.last;
  if (p && p.stage === "transcribing") {
    const left = estimateLeft({
      index: p.index,
      total: p.total,
      percent: p.percent,
      fileElapsed: (now - live.fileStart[p.index]) / 1000,
      finished: live.finished,
    });
    if (left != null) text += " · " + formatLeft(left);
  }
  $("progress-time").textContent = text;
}

// The text of a segment line: what follows the timestamp bracket, trimmed.
export function segmentText(line) {
  const s = String(line ?? "");
  const close = s.indexOf("]");
  return (s.startsWith("[") && close >= 0 ? s.slice(close + 1) : s).trim();
}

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

const BADGES = { done: ["Done", "pill pill-cpu"], cancelled: ["Cancelled", "pill pill-err"] };

// Which file was last announced as started, so that each start is heard once, not every percent.
let announcedStart = null;

function announceFileProgress(index, total, input, stage) {
  const key = index + "/" + total + ":" + input;
  if (stage === "done") {
    announce(`Finished ${basename(input)} (file ${index + 1} of ${total}).`);
    return;
  }
  if (announcedStart === key) return;
  announcedStart = key;
  announce(`Started ${basename(input)} (file ${index + 1} of ${total}).`);
}

function onRunProgress(p) {
  const { index = 0, total = 0, input = "", percent = 0, stage = "" } = p || {};
  announceFileProgress(index, total, input, stage);
  const pct = clampPct(percent);
  const overall = total > 0 ? ((index + pct / 100) / total) * 100 : 0;
  const word = Object.hasOwn(STAGE_WORDS, stage) ? STAGE_WORDS[stage] : stage;
  setProgress(overall, `${word}: ${basename(input)} — file ${index + 1}/${total} (${Math.round(pct)}%)`);
  if (!live) return;
  const now = Date.now();
  if (!(index in live.fileStart)) {
    // The file before it is over: its time joins the estimate.
    if (live.last && live.last.index !== index && live.last.index in live.fileStart)
      live.finished.push((now - live.fileStart[live.last.index]) / 1000);
    live.fileStart[index] = now;
  }
  live.last = { index, total, percent: pct, stage };
  const card = liveCard(index, input);
  if (card && Object.hasOwn(BADGES, stage)) {
    card.badge.textContent = BADGES[stage][0];
    card.badge.className = BADGES[stage][1];
  }
  updateClock();
}

const runBar = () => $("progress-wrap").querySelector(".progress-bar");

export async function cancelRun() {
  if (!state.running || state.cancelling) return;
  state.cancelling = true;
  const btn = $("cancel-btn");
  // A disabled button drops the focus; a keyboard user goes on from the progress bar instead.
  const hadFocus = document.activeElement === btn;
  btn.disabled = true;
  btn.textContent = "Cancelling…";
  if (hadFocus) runBar().focus();
  announce("Cancelling the run.");
  try {
    await invoke("cancel_transcribe");
  } catch {
    // The run ends on its own either way; the button waits for it.
  }
}

// An empty field means the engine's own choice.
export function chosenThreads() {
  const raw = $("threads").value.trim();
  if (raw === "") return null;
  const n = Number(raw);
  return Number.isInteger(n) && n >= 1 && n <= 256 ? n : null;
}

export async function run() {
  if (state.running) return;
  const formats = chosenFormats();
  if (state.files.length === 0 || formats.length === 0) return;

  if (hideBarTimer !== null) {
    clearTimeout(hideBarTimer);
    hideBarTimer = null;
  }
  state.running = true;
  state.cancelling = false;
  updateRunBtn();
  const btn = $("run-btn");
  btn.textContent = "Transcribing…";
  const cancel = $("cancel-btn");
  cancel.classList.remove("hidden");
  $("progress-wrap").classList.remove("hidden");
  clear($("results"));
  setProgress(0, "Starting…");
  live = { start: Date.now(), fileStart: {}, finished: [], last: null, cards: new Map() };
  $("progress-time").textContent = formatClock(0) + " elapsed";
  clockTimer = setInterval(updateClock, 1000);
  announcedStart = null;

  const args = {
    files: state.files.slice(),
    language: $("lang").value,
    model: $("model").value,
    formats,
    prefer_gpu: $("use-gpu").checked,
    output_dir: chosenOutputDir(),
    task: $("translate").checked ? "translate" : "transcribe",
  };
  const threads = chosenThreads();
  if (threads != null) args.threads = threads;
  try {
    const results = await invoke("transcribe", { args });
    renderResults(results);
    const list = Array.isArray(results) ? results : [];
    $("status-line").textContent = `${list.filter((r) => r && r.ok).length}/${list.length} done`;
    setProgress(100, "Finished");
    for (const r of list) {
      // A cancelled file is the run's cancel, already heard; only a file's own failure is news.
      if (r && !r.ok && r.status !== "cancelled") announce(`${basename(r.input)} failed: ${r.error || "Unknown error"}`);
    }
    announce(`Run finished: ${list.filter((r) => r && r.ok).length} of ${list.length} done.`);
  } catch (err) {
    const box = $("results");
    clear(box);
    box.appendChild(el("div", "err-text", "Error: " + errorText(err)));
    $("status-line").textContent = "Failed";
    announce("Error: " + errorText(err));
  } finally {
    clearInterval(clockTimer);
    clockTimer = null;
    updateClock();
    live = null;
    state.running = false;
    state.cancelling = false;
    // A keyboard user on Cancel is not left on a button that goes away.
    const hadFocus = document.activeElement === cancel || document.activeElement === runBar();
    cancel.classList.add("hidden");
    cancel.disabled = false;
    cancel.textContent = "Cancel";
    btn.textContent = "Transcribe";
    updateRunBtn();
    if (hadFocus) (btn.disabled ? $("pick-btn") : btn).focus();
    hideBarTimer = setTimeout(() => {
      hideBarTimer = null;
      $("progress-wrap").classList.add("hidden");
    }, LINGER_MS);
  }
}

function extensionLabel(path) {
  const dot = path.lastIndexOf(".");
  return (dot < 0 ? path : path.slice(dot + 1)).toUpperCase();
}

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

// ---- folders in, transcripts out, remembered settings ----

// Expansions run one after another so that files join the list in the order they were given.
let inputsQueue = Promise.resolve();

// Dropped or chosen paths: folders become their media files (the backend walks them).
export function addPaths(paths) {
  const given = (paths || []).filter((p) => typeof p === "string" && p !== "");
  inputsQueue = inputsQueue.then(async () => {
    if (given.length === 0) return;
    const note = $("input-error");
    try {
      const files = await invoke("expand_inputs", { paths: given });
      note.classList.add("hidden");
      addFiles(Array.isArray(files) ? files : []);
    } catch (err) {
      note.textContent = errorText(err);
      note.classList.remove("hidden");
      announce(note.textContent);
    }
  });
  return inputsQueue;
}

async function pickFolderInputs() {
  let chosen;
  try {
    chosen = await invoke("pick_folder");
  } catch {
    return;
  }
  await addPaths(Array.isArray(chosen) ? chosen : []);
}

// The folder transcripts go to, or null for beside each input.
let outputDir = null;

export function chosenOutputDir() {
  return outputDir;
}

export function setOutputDir(dir) {
  outputDir = typeof dir === "string" && dir !== "" ? dir : null;
  $("output-mode").value = outputDir ? "folder" : "beside";
  const shown = $("output-dir");
  shown.textContent = outputDir || "";
  shown.title = outputDir ? "Change folder: " + outputDir : "";
  shown.classList.toggle("hidden", !outputDir);
}

async function chooseOutputFolder() {
  let chosen = [];
  try {
    chosen = await invoke("pick_folder");
  } catch {
    // Treated as a cancel.
  }
  // Cancelling keeps what was there before, a folder or beside the inputs.
  if (Array.isArray(chosen) && typeof chosen[0] === "string" && chosen[0] !== "") setOutputDir(chosen[0]);
  else setOutputDir(outputDir);
  saveSettings();
}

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

// The members this page owns in the settings file; other members are kept by the backend.
export function currentSettings() {
  return {
    language: $("lang").value,
    model: $("model").value,
    formats: chosenFormats(),
    prefer_gpu: $("use-gpu").checked,
    output_dir: chosenOutputDir(),
    task: $("translate").checked ? "translate" : "transcribe",
  };
}

export function applySettings(s) {
  if (!s || typeof s !== "object" || Array.isArray(s)) return;
  const lang = $("lang");
  if ([...lang.options].some((o) => o.value === s.language)) lang.value = s.language;
  // A model that is no longer installed leaves the default choice standing.
  const model = $("model");
  if (typeof s.model === "string" && s.model !== "" && [...model.options].some((o) => o.value === s.model)) {
    model.value = s.model;
  }
  if (Array.isArray(s.formats)) {
    for (const f of FORMATS) $("fmt-" + f).checked = s.formats.includes(f);
  }
  // The box stays off while there is no GPU to use.
  const gpu = $("use-gpu");
  if (typeof s.prefer_gpu === "boolean" && !gpu.disabled) gpu.checked = s.prefer_gpu;
  if ("output_dir" in s) setOutputDir(s.output_dir);
  if (typeof s.task === "string") $("translate").checked = s.task === "translate";
  applyZoom(s.zoom);
  updateRunBtn();
}

// Nothing is saved before the stored settings were read: the defaults would overwrite them.
let settingsLoaded = false;

export async function loadSettings() {
  try {
    applySettings(await invoke("load_settings"));
  } catch {
    // Unreadable settings leave the defaults; the backend has moved a broken file aside.
  }
  settingsLoaded = true;
}

export function saveSettings() {
  if (!settingsLoaded) return Promise.resolve();
  return invoke("save_settings", { settings: currentSettings() }).catch(() => {});
}

function wireInputsAndSettings() {
  $("pick-folder-btn").addEventListener("click", () => pickFolderInputs());
  $("output-mode").addEventListener("change", () => {
    if ($("output-mode").value === "folder") {
      chooseOutputFolder();
    } else {
      setOutputDir(null);
      saveSettings();
    }
  });
  $("output-dir").addEventListener("click", () => chooseOutputFolder());
  for (const id of ["lang", "model", "use-gpu", "translate", ...FORMATS.map((f) => "fmt-" + f)]) {
    $(id).addEventListener("change", () => saveSettings());
  }
}

// ---- window frame, file drop, updates ----

export function initWindowControls() {
  const win = bridge && bridge.window;
  // A shell that grants no window operations leaves the frame buttons inert.
  if (!win || typeof win.close !== "function") return;
  const ignore = () => {};

  async function syncMaxState() {
    let maximized;
    try {
      maximized = await win.isMaximized();
    } catch {
      return;
    }
    document.body.classList.toggle("maximized", Boolean(maximized));
    const name = maximized ? "Restore" : "Maximise";
    $("win-max").setAttribute("aria-label", name);
    $("win-max").title = name;
  }

  $("win-min").addEventListener("click", () => {
    Promise.resolve(win.minimize()).catch(ignore);
  });
  $("win-max").addEventListener("click", async () => {
    try {
      await win.toggleMaximize();
    } catch {
      // A refused toggle still leaves the class to match the window.
    }
    await syncMaxState();
  });
  $("win-close").addEventListener("click", () => {
    Promise.resolve(win.close()).catch(ignore);
  });
  if (typeof win.onResized === "function") win.onResized(() => syncMaxState());
  else bridge.listen("voxtrell://resize", () => syncMaxState());
  syncMaxState();
}

function wireFileDrop() {
  const zone = $("dropzone");
  const highlight = () => zone.classList.add("drag");
  bridge.listen("voxtrell://drag-enter", highlight);
  bridge.listen("voxtrell://drag-over", highlight);
  bridge.listen("voxtrell://drag-leave", () => zone.classList.remove("drag"));
  bridge.listen("voxtrell://drag-drop", (payload) => {
    zone.classList.remove("drag");
    const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
    addPaths(paths);
  });
}

export async function checkForUpdate() {
  let info;
  try {
    info = await invoke("check_update");
  } catch (err) {
    console.warn("update check skipped:", errorText(err));
    return;
  }
  if (info && typeof info.version === "string" && info.version !== "") {
    $("update-text").textContent = "Voxtrell " + info.version + " is available.";
    $("update-bar").classList.remove("hidden");
  }
}

let updateInstalling = false;

function isUpdateInstalling() {
  return updateInstalling;
}

async function installUpdate() {
  if (updateInstalling) return;
  updateInstalling = true;
  const btn = $("update-btn");
  btn.disabled = true;
  btn.textContent = "Updating…";
  try {
    await invoke("install_update");
    // Success ends this process; nothing is left to do here.
  } catch (err) {
    $("update-text").textContent = "Update failed: " + errorText(err);
    announce($("update-text").textContent);
    btn.disabled = false;
    btn.textContent = "Retry";
    updateInstalling = false;
  }
}

// ---- start-up ----

export function startApp() {
  loadEnv()
    .catch(() => {
      // Without an environment the page stays as loaded.
    })
    // The remembered model can only be chosen once the list holds the installed ones.
    .then(() => loadSettings());
  checkForUpdate();
}

function wire() {
  bridge.listen("model-progress", (pct) => (catalogue.active ? setCatalogueProgress(pct) : setModelProgress(pct)));
  bridge.listen("vx-progress", onRunProgress);
  bridge.listen("vx-segment", onRunSegment);
  bridge.listen("update-progress", (pct) => {
    $("update-text").textContent = "Downloading update… " + (Math.round(Number(pct)) || 0) + "%";
  });

  $("pick-btn").addEventListener("click", () => pickFiles());
  // The drop zone itself takes Enter and Space like the button inside it.
  $("dropzone").addEventListener("keydown", (e) => {
    if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    pickFiles();
  });
  document.addEventListener("keydown", onZoomKey);
  $("run-btn").addEventListener("click", () => run());
  $("cancel-btn").addEventListener("click", () => cancelRun());
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && state.running) {
      e.preventDefault();
      cancelRun();
    }
  });
  $("download-model-btn").addEventListener("click", () => downloadModel());
  for (const id of [...FORMATS.map((f) => "fmt-" + f), "model"]) {
    $(id).addEventListener("change", updateRunBtn);
  }
  wireInputsAndSettings();
  $("update-btn").addEventListener("click", () => installUpdate());
  $("engine-help-btn").addEventListener("click", () =>
    showEngineHelp($("engine-help").classList.contains("hidden"))
  );
  $("engine-recheck-btn").addEventListener("click", () => loadEnv().catch(() => {}));

  initWindowControls();
  wireFileDrop();
  wireModelsPanel();

  // A module script runs after the document is parsed: the elements are all there.
  startApp();
}

// Tests drive the same functions the page uses; only a program started for automation offers them.
if (bridge.automation) {
  window.__voxtrell_page = {
    state, DEFAULT_MODEL_NAME, basename, loadEnv, downloadModel, setModelProgress, addFiles, renderFiles,
    chosenFormats, updateRunBtn, run, setProgress, renderResults, startApp, initWindowControls, showEngineHelp,
    checkForUpdate, isUpdateInstalling, cancelRun, chosenThreads, segmentText, estimateLeft, formatClock, formatLeft,
    announce, zoomLevel, setZoom, addPaths, chosenOutputDir, setOutputDir, currentSettings, applySettings,
    loadSettings, saveSettings,
    catalogue, recommendedModel, loadCatalogue, renderCatalogue, openModels, downloadFromCatalogue,
    cancelCatalogueDownload, deleteFromCatalogue,
  };
}

wire();
