// @ts-check
// The machine as the backend finds it: the engine badge, the GPU box, the installed models.
import { $, clear, el, input, select } from "./dom.js";
import { kDefaultModel } from "./contract.js";
import { invoke } from "./shell.js";
import { deviceBadge, parseThreads } from "./text.js";

export const DEFAULT_MODEL_NAME = kDefaultModel;

/**
 * @typedef {object} ModelEntry
 * @property {string} file
 * @property {string} label
 * @property {number} size_mb
 */

/**
 * @typedef {object} EnvInfo
 * @property {boolean} [gpu]
 * @property {string | null} [gpu_name]
 * @property {boolean} [gpu_engine]
 * @property {boolean} [cpu_engine]
 * @property {number} [cpu_threads]
 * @property {{working?: boolean, text?: string} | null} [gpu_check]
 * @property {ModelEntry[]} [models]
 * @property {boolean} [vad] the voice detector is installed
 */

let gpuReady = false;
/** @type {EnvInfo | null} */
let lastEnv = null;
let vadInstalled = false;
/** @type {() => void} */
let changed = () => {};

/** Whether the last scan found a GPU and a GPU build of the engine. */
export function isGpuReady() {
  return gpuReady;
}

/** Whether the last scan found the voice detector, which skipping silence needs. */
export function isVadInstalled() {
  return vadInstalled;
}

/** @param {() => void} fn called after each scan has drawn the page */
export function onChange(fn) {
  changed = fn;
}

/**
 * Scans the machine and draws what it found.
 * @param {string} [keep] the model file to leave selected when it is still listed (a refresh after a change)
 */
export async function loadEnv(keep) {
  /** @type {EnvInfo} */
  const env = await invoke("detect_env");
  gpuReady = Boolean(env.gpu && env.gpu_engine);
  lastEnv = env;
  vadInstalled = env.vad === true;
  const noEngine = !gpuReady && !env.cpu_engine;
  $("engine-note").classList.toggle("hidden", !noEngine);
  $("engine-help-btn").classList.toggle("hidden", !noEngine);
  if (!noEngine) showEngineHelp(false);

  if (!gpuReady) {
    const gpu = input("use-gpu");
    gpu.checked = false;
    gpu.disabled = true;
  }
  drawBadge();

  const list = select("model");
  clear(list);
  const models = Array.isArray(env.models) ? env.models : [];
  if (models.length === 0) {
    const none = el("option", null, "No model installed");
    none.value = "";
    list.appendChild(none);
    list.selectedIndex = -1;
  } else {
    for (const m of models) {
      const opt = el("option", null, `${m.label}  (${m.size_mb} MB)`);
      opt.value = m.file;
      if (String(m.label).includes(DEFAULT_MODEL_NAME)) opt.selected = true;
      list.appendChild(opt);
    }
    if (keep && models.some((m) => m.file === keep)) list.value = keep;
  }

  $("model-banner").classList.toggle("hidden", models.length !== 0);
  changed();
}

/**
 * After a run on the GPU: a check of the card that run made shows in the pill at once, not at the
 * next scan. The rest of the page (the model list, the choices) stays as it is.
 */
export async function refreshGpuCheck() {
  if (!lastEnv || !gpuReady || !input("use-gpu").checked) return;
  /** @type {EnvInfo} */
  const env = await invoke("detect_env");
  lastEnv = { ...lastEnv, gpu_check: env.gpu_check ?? null };
  drawBadge();
}

/** Names the device a run would use in the top bar, after a scan or a change of the choices. */
export function drawBadge() {
  if (!lastEnv) return;
  const b = deviceBadge(lastEnv, { useGpu: input("use-gpu").checked, threads: parseThreads(input("threads").value) });
  const badge = $("engine-badge");
  badge.textContent = b.text;
  badge.className = b.cls;
  badge.title = b.title;
}

/**
 * The steps to build the engine, opened from the "No engine found" badge.
 * @param {boolean} open
 */
export function showEngineHelp(open) {
  $("engine-help").classList.toggle("hidden", !open);
  $("engine-help-btn").setAttribute("aria-expanded", String(open));
}

export function wire() {
  $("engine-help-btn").addEventListener("click", () => showEngineHelp($("engine-help").classList.contains("hidden")));
  $("engine-recheck-btn").addEventListener("click", () => loadEnv().catch(() => {}));
  input("use-gpu").addEventListener("change", drawBadge);
  input("threads").addEventListener("input", drawBadge);
}
