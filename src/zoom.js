// @ts-check
// The page's zoom: Ctrl + plus, minus and 0, remembered in the settings.
import { invoke, shellWindow } from "./shell.js";

// The steps browsers use, so that Ctrl + plus and minus feel as they do there.
export const ZOOM_STEPS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3];
const MIN = ZOOM_STEPS[0];
const MAX = ZOOM_STEPS[ZOOM_STEPS.length - 1];
let zoom = 1;

export function zoomLevel() {
  return zoom;
}

/**
 * The shell scales the whole view, so that the page lays itself out for the smaller viewport.
 * @param {unknown} level
 */
export function setZoom(level) {
  const n = Number(level);
  if (!Number.isFinite(n)) return;
  zoom = Math.min(MAX, Math.max(MIN, n));
  const win = shellWindow();
  if (win && typeof win.setZoom === "function") Promise.resolve(win.setZoom(zoom)).catch(() => {});
}

/**
 * The level remembered from the last session, when it is one the keys can reach.
 * @param {unknown} level
 */
export function applyZoom(level) {
  if (typeof level !== "number" || !(level >= MIN && level <= MAX)) return;
  if (level !== zoom) setZoom(level);
}

/**
 * The next step up (direction > 0) or down from `level`; the same level at either end.
 * @param {number} level
 * @param {number} direction
 */
export function zoomStep(level, direction) {
  if (direction > 0) return ZOOM_STEPS.find((z) => z > level + 1e-9) ?? level;
  return [...ZOOM_STEPS].reverse().find((z) => z < level - 1e-9) ?? level;
}

/** @param {KeyboardEvent} e */
function onZoomKey(e) {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
  let next;
  if (e.key === "+" || e.key === "=" || e.code === "NumpadAdd") next = zoomStep(zoom, 1);
  else if (e.key === "-" || e.key === "_" || e.code === "NumpadSubtract") next = zoomStep(zoom, -1);
  else if (e.key === "0" || e.code === "Numpad0") next = 1;
  else return;
  e.preventDefault();
  if (next === zoom) return;
  setZoom(next);
  invoke("save_settings", { settings: { zoom: next } }).catch(() => {});
}

export function wire() {
  document.addEventListener("keydown", onZoomKey);
}
