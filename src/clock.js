// @ts-check
// The run's clock and the time left the core estimates; no document here, so node --test imports it.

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
 * Seconds left now, counted down from the core's last estimate (`eta_seconds` of "vx-progress",
 * taken at `at` ms); null while the core has none.
 * @param {{seconds: number, at: number} | null} eta
 * @param {number} now ms
 * @returns {number | null}
 */
export function leftNow(eta, now) {
  if (!eta || !Number.isFinite(eta.seconds)) return null;
  return Math.max(0, eta.seconds - Math.max(0, now - eta.at) / 1000);
}
