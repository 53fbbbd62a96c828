// @ts-check
// What a run asks beyond its files, model and formats (skipping silence, words to expect,
// subtitle lines, the loop guard, speakers), and what the chosen model cannot do, said beside
// the choice it takes away.
import { $, input, select } from "./dom.js";
import {
  kMaxLineChars,
  kMaxPromptChars,
  kModelDoesNotTranslate,
  kTurnsModel,
  kTurnsNeedTdrz,
  kVadModel,
} from "./contract.js";
import { isVadInstalled } from "./env.js";

/** @param {string} file "ggml-<name>.bin" */
const modelName = (file) => file.replace(/^ggml-/, "").replace(/\.bin$/, "");
/** @param {string} file */
export const isEnglishOnly = (file) => /\.en($|[-.])/.test(modelName(file));
/** @param {string} file the turbo models were trained without translation */
export const canTranslate = (file) => !isEnglishOnly(file) && !modelName(file).includes("turbo");

// What the user chose for skipping silence; the box can only show it while the detector is there.
let vadWanted = true;
/** @type {(name: string) => void} */
let getDetector = () => {};

/** @param {(name: string) => void} fn downloads a catalogue entry where its progress is shown */
export function onGetDetector(fn) {
  getDetector = fn;
}

/** @param {string} id @param {string} text empty hides it */
function note(id, text) {
  const p = $(id);
  p.textContent = text;
  p.classList.toggle("hidden", text === "");
}

/** Draws the choices the model and the installed detector allow. */
export function refresh() {
  const file = select("model").value || "";
  const englishOnly = isEnglishOnly(file);
  const lang = select("lang");
  for (const o of lang.options) o.disabled = englishOnly && o.value !== "en";
  if (englishOnly && lang.value !== "en") lang.value = "en";
  const translate = input("translate");
  const translates = file === "" || canTranslate(file);
  translate.disabled = !translates;
  if (!translates) translate.checked = false;
  note(
    "model-note",
    englishOnly ? "This model knows English only: the language is English and translation is off." : translates ? "" : kModelDoesNotTranslate
  );

  const speakers = select("speakers");
  const turns = modelName(file) === kTurnsModel;
  const turnsOption = [...speakers.options].find((o) => o.value === "turns");
  if (turnsOption) turnsOption.disabled = !turns;
  if (speakers.value === "turns" && !turns) {
    speakers.value = "none";
    note("speakers-note", kTurnsNeedTdrz);
  } else if (speakers.value === "stereo") {
    note("speakers-note", "For a recording with one person on each channel; a mono file fails.");
  } else {
    note("speakers-note", "");
  }

  const vad = input("vad");
  const installed = isVadInstalled();
  vad.disabled = !installed;
  vad.checked = installed && vadWanted;
  $("vad-note").classList.toggle("hidden", installed);
}

/** The whole number of characters per line asked for; 0 (the engine's segments) when none. */
export function chosenMaxLine() {
  const v = Number(input("max-line").value);
  return Number.isInteger(v) && v > 0 ? Math.min(v, kMaxLineChars) : 0;
}

/** The `transcribe` arguments these choices make. */
export function chosenOptions() {
  return {
    vad: isVadInstalled() && input("vad").checked,
    prompt: input("prompt").value.trim(),
    max_line: chosenMaxLine(),
    loop_guard: input("loop-guard").checked,
    speakers: select("speakers").value,
  };
}

/** The members of the settings file these choices own. */
export function optionSettings() {
  const vad = input("vad");
  if (!vad.disabled) vadWanted = vad.checked;
  return {
    vad: vadWanted,
    prompt: input("prompt").value,
    max_line: chosenMaxLine(),
    loop_guard: input("loop-guard").checked,
    speakers: select("speakers").value,
  };
}

/** @param {any} s the stored settings; what does not fit is left out */
export function applyOptionSettings(s) {
  if (typeof s.vad === "boolean") vadWanted = s.vad;
  if (typeof s.prompt === "string") input("prompt").value = s.prompt.slice(0, kMaxPromptChars);
  if (Number.isInteger(s.max_line) && s.max_line >= 0 && s.max_line <= kMaxLineChars)
    input("max-line").value = s.max_line ? String(s.max_line) : "";
  if (typeof s.loop_guard === "boolean") input("loop-guard").checked = s.loop_guard;
  const speakers = select("speakers");
  if ([...speakers.options].some((o) => o.value === s.speakers)) speakers.value = s.speakers;
  refresh();
}

export function wire() {
  input("prompt").maxLength = kMaxPromptChars;
  input("max-line").max = String(kMaxLineChars);
  for (const id of ["model", "speakers"]) $(id).addEventListener("change", () => refresh());
  input("vad").addEventListener("change", () => {
    vadWanted = input("vad").checked;
  });
  $("vad-get").addEventListener("click", () => getDetector(kVadModel));
}
