// @ts-check
// The run's clock and the estimate of the time left; no document here, so node --test imports it.
import { clampPct } from "./text.js";

// Where the engine's own share of a file's percentage begins and how wide it is.
const ENGINE_START = 10;
const ENGINE_SHARE = 0.89;
// The time left is estimated only once the engine has done this much of the current file.
const ESTIMATE_AFTER_ENGINE_PCT = 10;

/** @param {number} seconds */
export function formatClock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

/** @param {number} seconds */
export function formatLeft(seconds) {
  if (seconds < 60) return "less than a minute left";
  return `about ${Math.round(seconds / 60)} min left`;
}

/**
 * Seconds left for the batch from the finished files' durations and the current file's rate;
 * null while the current file's engine progress is below the threshold.
 * @param {{index: number, total: number, percent: number, fileElapsed: number, finished: number[]}} p
 * @returns {number | null}
 */
export function estimateLeft({ index, total, percent, fileElapsed, finished }) {
  const engine = (clampPct(percent) - ENGINE_START) / ENGINE_SHARE;
  if (!(engine >= ESTIMATE_AFTER_ENGINE_PCT)) return null;
  const share = clampPct(percent) / 100;
  const currentTotal = fileElapsed / share;
  const currentLeft = currentTotal - fileElapsed;
  const perFile = finished.length ? finished.reduce((a, b) => a + b, 0) / finished.length : currentTotal;
  return Math.max(0, currentLeft + Math.max(0, total - index - 1) * perFile);
}
