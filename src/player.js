// @ts-check
// The editor's player: the input's audio or video, reached through the shell's media address,
// with play/pause, a seek bar, ±5 s and the speed. It knows nothing of segments; the editor
// follows it through onTime.
import { $, button, input, select } from "./dom.js";
import { formatClock } from "./clock.js";

const VIDEO = /\.(mp4|m4v|mov|mkv|webm|avi|ogv)$/i;
export const JUMP_SECONDS = 5;

/** @type {HTMLMediaElement | null} */
let media = null;
let frame = 0;
/** @type {(ms: number) => void} */
let onTime = () => {};
// While the seek bar is held, playback does not move it under the pointer.
let dragging = false;

/** @param {(ms: number) => void} fn called with the position whenever it moves */
export function onPosition(fn) {
  onTime = fn;
}

export function available() {
  return media !== null;
}

export function isVideo() {
  return media instanceof HTMLVideoElement;
}

/** @returns {number} the position in milliseconds */
export function position() {
  return media ? Math.round(media.currentTime * 1000) : 0;
}

function duration() {
  return media && Number.isFinite(media.duration) ? media.duration : 0;
}

function drawTime() {
  const now = media ? media.currentTime : 0;
  $("play-time").textContent = `${formatClock(now)} / ${formatClock(duration())}`;
  const seek = input("seek");
  seek.max = String(duration());
  if (!dragging) seek.value = String(now);
  seek.setAttribute("aria-valuetext", formatClock(now));
}

function drawPlaying() {
  const playing = Boolean(media && !media.paused);
  const btn = button("play-btn");
  btn.textContent = playing ? "❚❚" : "▶";
  btn.setAttribute("aria-label", playing ? "Pause" : "Play");
  btn.title = (playing ? "Pause" : "Play") + " (Ctrl+Space)";
}

// The playing word changes several times a second; timeupdate alone comes too seldom for it.
function tick() {
  frame = 0;
  if (!media) return;
  drawTime();
  onTime(position());
  if (!media.paused) frame = requestAnimationFrame(tick);
}

/**
 * @param {string} inputPath decides audio or video
 * @param {unknown} url the shell's address for the media; anything but a text means none
 */
export function load(inputPath, url) {
  unload();
  const box = $("media-box");
  const missing = $("media-missing");
  const usable = typeof url === "string" && url !== "";
  missing.classList.toggle("hidden", usable);
  $("player-controls").classList.toggle("hidden", !usable);
  if (!usable) {
    missing.textContent = "Media not available";
    return;
  }
  media = document.createElement(VIDEO.test(inputPath) ? "video" : "audio");
  media.preload = "metadata";
  media.src = /** @type {string} */ (url);
  box.insertBefore(media, box.firstChild);
  box.classList.toggle("video", isVideo());
  media.addEventListener("loadedmetadata", drawTime);
  media.addEventListener("timeupdate", () => {
    drawTime();
    onTime(position());
  });
  media.addEventListener("play", () => {
    drawPlaying();
    if (!frame) frame = requestAnimationFrame(tick);
  });
  media.addEventListener("pause", drawPlaying);
  media.addEventListener("error", () => {
    missing.textContent = "Media not available: the file cannot be played";
    missing.classList.remove("hidden");
    $("player-controls").classList.add("hidden");
  });
  media.playbackRate = Number(select("speed").value) || 1;
  drawTime();
  drawPlaying();
}

export function unload() {
  if (frame) cancelAnimationFrame(frame);
  frame = 0;
  if (media) {
    media.pause();
    media.removeAttribute("src");
    media.load();
    media.remove();
  }
  media = null;
  $("media-box").classList.remove("video");
  $("subtitle").textContent = "";
}

export function toggle() {
  if (!media) return;
  if (media.paused) media.play().catch(() => {});
  else media.pause();
}

/** @param {number} ms */
export function playFrom(ms) {
  if (!media) return;
  seekTo(ms);
  media.play().catch(() => {});
}

/** @param {number} ms */
export function seekTo(ms) {
  if (!media) return;
  const end = duration();
  const s = Math.max(0, ms / 1000);
  media.currentTime = end > 0 ? Math.min(end, s) : s;
  drawTime();
  onTime(position());
}

/** @param {number} seconds */
export function jump(seconds) {
  if (media) seekTo(position() + seconds * 1000);
}

/** @param {string} text the current segment, shown over a video */
export function setSubtitle(text) {
  const sub = $("subtitle");
  if (sub.textContent !== text) sub.textContent = text;
}

export function wire() {
  $("play-btn").addEventListener("click", toggle);
  $("back5-btn").addEventListener("click", () => jump(-JUMP_SECONDS));
  $("fwd5-btn").addEventListener("click", () => jump(JUMP_SECONDS));
  const seek = input("seek");
  seek.addEventListener("pointerdown", () => {
    dragging = true;
  });
  seek.addEventListener("pointerup", () => {
    dragging = false;
  });
  seek.addEventListener("input", () => seekTo(Number(seek.value) * 1000));
  select("speed").addEventListener("change", () => {
    if (media) media.playbackRate = Number(select("speed").value) || 1;
  });
}
