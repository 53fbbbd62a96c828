// @ts-check
// Models: the first-use banner's download of the default model, and the Models… panel where the
// published models are downloaded, cancelled or deleted. One download runs at a time.
import { announce } from "./announce.js";
import { $, button, clear, el, select, setBarValue } from "./dom.js";
import { kDefaultModel, kRecommendedCpuModel } from "./contract.js";
import { DEFAULT_MODEL_NAME, isGpuReady, loadEnv } from "./env.js";
import { invoke } from "./shell.js";
import { clampPct, downloadFailedText, errorText, sizeText } from "./text.js";

/**
 * @typedef {object} CatalogueEntry
 * @property {string} [name]
 * @property {string} [file]
 * @property {number} [size_mb]
 * @property {boolean} [english_only]
 * @property {boolean} [quantized]
 * @property {boolean} [installed]
 * @property {boolean} [downloaded]
 * @property {"resources" | "user" | "whisper.cpp" | null} [found_in]
 * @property {"speech" | "vad"} [kind]
 */

let downloading = false;

const catalogue = {
  /** @type {CatalogueEntry[]} */
  entries: [],
  /** @type {string | null} name of the model this panel is downloading */
  active: null,
  pct: 0,
  /** @type {Record<string, string>} name -> the last outcome shown on its row */
  notes: {},
  /** @type {string | null} name whose Delete waits for a second press */
  confirming: null,
};

export function isDownloading() {
  return downloading;
}

// ---- the banner: the default model on first use ----

/** @param {number} pct */
export function setModelProgress(pct) {
  $("model-progress-fill").style.width = clampPct(pct) + "%";
  setBarValue($("model-progress-fill"), pct);
  $("model-progress-label").textContent =
    pct >= 100 ? "Finishing…" : "Downloading model… " + Math.round(Number(pct) || 0) + "%";
}

export async function downloadModel() {
  if (downloading) return;
  downloading = true;
  const btn = button("download-model-btn");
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
    const label = $("model-progress-label");
    label.textContent = downloadFailedText(errorText(err));
    announce(label.textContent);
    btn.disabled = false;
    btn.textContent = "Retry download (1.5 GB)";
  } finally {
    downloading = false;
  }
}

// ---- the panel: the published models ----

// The model that suits this machine: the quantized turbo model runs well without a GPU.
export function recommendedModel() {
  return isGpuReady() ? kDefaultModel : kRecommendedCpuModel;
}

/**
 * @param {string} text
 * @param {string} label
 * @param {() => void} onClick
 */
function catalogueButton(text, label, onClick) {
  const b = el("button", "mini", text);
  b.type = "button";
  b.setAttribute("aria-label", label);
  b.addEventListener("click", onClick);
  return b;
}

/** @param {CatalogueEntry} m */
function catalogueRow(m) {
  const name = String(m.name ?? "");
  const tags = [el("span", "cat-size", sizeText(m.size_mb))];
  if (m.english_only) tags.push(el("span", "tag", "English only"));
  if (m.quantized) tags.push(el("span", "tag", "Quantized"));
  if (name === recommendedModel()) tags.push(el("span", "tag tag-rec", "Recommended"));
  const stateText = !m.installed
    ? "Not installed"
    : m.downloaded
      ? "Downloaded"
      : m.found_in === "whisper.cpp"
        ? "In your whisper.cpp folder"
        : "Installed with Voxtrell";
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
    const get = catalogueButton("Download", `Download ${name} (${sizeText(m.size_mb)})`, () =>
      downloadFromCatalogue(name)
    );
    get.disabled = downloading;
    actions.appendChild(get);
  }
  if (catalogue.notes[name]) row.appendChild(el("div", "cat-note", catalogue.notes[name]));
  return row;
}

/**
 * Redraws the list; `focusName` gets the focus on its row's button, since the row is new.
 * @param {string} [focusName]
 */
export function renderCatalogue(focusName) {
  const list = $("catalogue-list");
  const detectors = $("vad-list");
  clear(list);
  clear(detectors);
  for (const m of catalogue.entries) (m && m.kind === "vad" ? detectors : list).appendChild(catalogueRow(m || {}));
  if (focusName != null) {
    const row = catalogueRows().find((r) => r.dataset.name === focusName);
    const target = row && /** @type {HTMLElement | null} */ (row.querySelector("button:not(:disabled)"));
    if (target) target.focus();
    else if (/** @type {HTMLDialogElement} */ ($("models-panel")).open) $("models-close").focus();
  }
}

/** @param {string} [focusName] */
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

/** Every row of the panel: the speech models, then the voice detectors. */
function catalogueRows() {
  return /** @type {HTMLElement[]} */ ([...$("catalogue-list").children, ...$("vad-list").children]);
}

/** @param {number} pct */
export function setCatalogueProgress(pct) {
  catalogue.pct = Number(pct) || 0;
  const row = catalogueRows().find((r) => r.dataset.name === catalogue.active);
  const bar = row && row.querySelector(".progress-bar");
  if (!bar) return;
  /** @type {HTMLElement} */ (bar.firstChild).style.width = clampPct(pct) + "%";
  bar.setAttribute("aria-valuenow", String(Math.round(clampPct(pct))));
}

/** @param {number} pct a "model-progress" payload, for the panel's download or the banner's */
export function onModelProgress(pct) {
  if (catalogue.active) setCatalogueProgress(pct);
  else setModelProgress(pct);
}

/**
 * After a change: the panel and the model list, keeping the user's choice when it is still there.
 * @param {string} [focusName]
 */
async function refreshModels(focusName) {
  await loadCatalogue(focusName);
  try {
    await loadEnv(select("model").value);
  } catch {
    // The list keeps what it showed.
  }
}

/** @param {string} name */
export async function downloadFromCatalogue(name) {
  if (downloading) return;
  downloading = true;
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
        : downloadFailedText(msg);
  } finally {
    downloading = false;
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

/**
 * The first press asks for a second one; the second deletes.
 * @param {string} name
 * @param {string} file
 */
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

/** A model file of the user's own: chosen, checked and copied in by the backend, then listed. */
export async function addModelFile() {
  const note = $("models-add-note");
  /** @type {unknown} */
  let chosen = [];
  try {
    chosen = await invoke("pick_files", { kind: "model" });
  } catch (err) {
    note.textContent = "Could not choose a file: " + errorText(err);
    return;
  }
  if (!Array.isArray(chosen) || typeof chosen[0] !== "string") return;
  note.textContent = "Adding…";
  try {
    /** @type {any} */
    const added = await invoke("add_model", { path: chosen[0] });
    note.textContent = "Added " + String(added?.file ?? "") + ".";
  } catch (err) {
    note.textContent = "Could not add it: " + errorText(err);
  }
  announce(note.textContent);
  await refreshModels();
}

export function openModels() {
  const panel = /** @type {HTMLDialogElement} */ ($("models-panel"));
  if (!panel.open) panel.showModal();
  catalogue.confirming = null;
  $("models-close").focus();
  return loadCatalogue();
}

export function wire() {
  const panel = /** @type {HTMLDialogElement} */ ($("models-panel"));
  $("download-model-btn").addEventListener("click", () => downloadModel());
  $("models-btn").addEventListener("click", () => openModels());
  $("models-close").addEventListener("click", () => panel.close());
  $("models-add").addEventListener("click", () => addModelFile());
  // Escape closes it too; the download, if any, goes on and is shown again on reopening.
  panel.addEventListener("close", () => {
    catalogue.confirming = null;
    $("models-btn").focus();
  });
}
