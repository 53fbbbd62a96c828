// @ts-check
// The user's choices for a run (language, model, formats, GPU, output folder, task, threads) and
// the settings file that remembers them.
import { $, input, select } from "./dom.js";
import { applyOptionSettings, optionSettings } from "./options.js";
import { invoke } from "./shell.js";
import { parseThreads } from "./text.js";
import { UNSURE_BELOW } from "./transcript.js";
import { applyZoom } from "./zoom.js";

// Every format the page offers, in the order the boxes stand and the formats are sent.
export const FORMATS = ["txt", "srt", "vtt", "json", "lrc", "csv"];

/** @type {string | null} the folder transcripts go to, or null for beside each input */
let outputDir = null;
// Nothing is saved before the stored settings were read: the defaults would overwrite them.
let settingsLoaded = false;
/** @type {() => void} */
let changed = () => {};

/** @param {() => void} fn called after stored settings were applied */
export function onChange(fn) {
  changed = fn;
}

export function chosenFormats() {
  return FORMATS.filter((f) => input("fmt-" + f).checked);
}

/** An empty field means the engine's own choice (null). */
export function chosenThreads() {
  return parseThreads(input("threads").value);
}

export function chosenOutputDir() {
  return outputDir;
}

/** How sure the engine must have been of a word for the editor to leave it unmarked (0 to 1). */
export function chosenUnsureBelow() {
  const v = Number(select("unsure-below").value);
  return Number.isFinite(v) ? v : UNSURE_BELOW;
}

export function chosenTask() {
  return input("translate").checked ? "translate" : "transcribe";
}

/** @param {unknown} dir */
export function setOutputDir(dir) {
  outputDir = typeof dir === "string" && dir !== "" ? dir : null;
  select("output-mode").value = outputDir ? "folder" : "beside";
  const shown = $("output-dir");
  shown.textContent = outputDir || "";
  shown.title = outputDir ? "Change folder: " + outputDir : "";
  shown.classList.toggle("hidden", !outputDir);
}

async function chooseOutputFolder() {
  /** @type {unknown} */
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

/** The members this page owns in the settings file; other members are kept by the backend. */
export function currentSettings() {
  return {
    language: select("lang").value,
    model: select("model").value,
    formats: chosenFormats(),
    prefer_gpu: input("use-gpu").checked,
    output_dir: chosenOutputDir(),
    task: chosenTask(),
    unsure_below: chosenUnsureBelow(),
    ...optionSettings(),
  };
}

/** @param {any} s the stored settings, as read; anything unusable in them is left out */
export function applySettings(s) {
  if (!s || typeof s !== "object" || Array.isArray(s)) return;
  const lang = select("lang");
  if ([...lang.options].some((o) => o.value === s.language)) lang.value = s.language;
  // A model that is no longer installed leaves the default choice standing.
  const model = select("model");
  if (typeof s.model === "string" && s.model !== "" && [...model.options].some((o) => o.value === s.model)) {
    model.value = s.model;
  }
  if (Array.isArray(s.formats)) {
    for (const f of FORMATS) input("fmt-" + f).checked = s.formats.includes(f);
  }
  // The box stays off while there is no GPU to use.
  const gpu = input("use-gpu");
  if (typeof s.prefer_gpu === "boolean" && !gpu.disabled) gpu.checked = s.prefer_gpu;
  if ("output_dir" in s) setOutputDir(s.output_dir);
  if (typeof s.task === "string") input("translate").checked = s.task === "translate";
  const unsure = select("unsure-below");
  if ([...unsure.options].some((o) => Number(o.value) === s.unsure_below)) unsure.value = String(s.unsure_below);
  applyZoom(s.zoom);
  applyOptionSettings(s);
  changed();
}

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

export function wire() {
  $("output-mode").addEventListener("change", () => {
    if (select("output-mode").value === "folder") {
      chooseOutputFolder();
    } else {
      setOutputDir(null);
      saveSettings();
    }
  });
  $("output-dir").addEventListener("click", () => chooseOutputFolder());
  const options = ["vad", "prompt", "max-line", "loop-guard", "speakers"];
  for (const id of ["lang", "model", "use-gpu", "translate", "unsure-below", ...options, ...FORMATS.map((f) => "fmt-" + f)]) {
    $(id).addEventListener("change", () => saveSettings());
  }
}
