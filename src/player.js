// @ts-check
// The editor's player: the input's audio or video, reached through the shell's media address,
// with play/pause, a seek bar, ±5 s and the speed. It knows nothing of segments; the editor
// follows it through onTime.
import { $, button, input, select } from "./dom.js";
import { formatClock } from "./clock.js";

const VIDEO = /\.(mp4|m4v|mov|mkv|webm|avi|ogv)$/i;
export const JUMP_SECONDS = 5;
// MP3 has no index: the media backend learns where a time lies only by reading the frames up to it,
// so the first exact seek far past what it has read reads on frame by frame from there (near the
// end of a two-hour file, the whole file). A silent seek to the end as soon as the duration is
// known has it read the file once while the person reads the transcript; every later seek then
// goes straight to its place. Short files read so fast that they need none.
const UNINDEXED = /\.(mp3|mp2|mpga)$/i;
const PREREAD_MIN_SECONDS = 300;
const HELD_WHOLE = /\.(ogg|oga|opus)$/i;

/** @type {HTMLMediaElement | null} */
let media = null;
let frame = 0;
/** @type {(ms: number) => void} */
let onTime = () => {};
// While the seek bar is held, playback does not move it under the pointer.
let dragging = false;
// While the silent seek runs: where the person left the media, which is where it shows and returns.
/** @type {{ back: number, returning: boolean } | null} */
let preread = null;
// What the person asked while the media could not take it: before the duration is known (a seek
// then, with play, leaves the backend playing nothing) or during the silent seek (a seek on top of
// one can do the same). It is done as soon as the media can take it.
/** @type {{ at: number, play: boolean } | null} */
let asked = null;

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

function now() {
  if (!media) return 0;
  if (asked) return asked.at;
  return preread ? preread.back : media.currentTime;
}

function busy() {
  return media !== null && (media.readyState < HTMLMediaElement.HAVE_METADATA || preread !== null);
}

function doAsked() {
  const a = asked;
  asked = null;
  if (!media || !a) return;
  const end = duration();
  media.currentTime = end > 0 ? Math.min(end, a.at) : a.at;
  if (a.play) media.play().catch(() => {});
}

/** @returns {number} the position in milliseconds */
export function position() {
  return Math.round(now() * 1000);
}

function duration() {
  return media && Number.isFinite(media.duration) ? media.duration : 0;
}

// Runs every frame while playing: it writes only what changed, since each write costs the page a
// layout and the accessibility bus a message, and a busy page is late with the media's own events.
function drawTime() {
  const at = now();
  const clock = formatClock(at);
  const shown = `${clock} / ${formatClock(duration())}`;
  const time = $("play-time");
  if (time.textContent !== shown) time.textContent = shown;
  const seek = input("seek");
  const max = String(duration());
  if (seek.max !== max) seek.max = max;
  const value = (Math.round(at * 10) / 10).toString();
  if (!dragging && seek.value !== value) seek.value = value;
  if (seek.getAttribute("aria-valuetext") !== clock) seek.setAttribute("aria-valuetext", clock);
}

/** @param {string} inputPath */
function startPreread(inputPath) {
  const m = media;
  // Already playing (the person was quicker): the first seek far in pays for the reading instead.
  const wanted = m && m.paused && !preread && !m.dataset.preread && UNINDEXED.test(inputPath);
  if (!m || !wanted || duration() < PREREAD_MIN_SECONDS) {
    markPreread();
    return;
  }
  preread = { back: m.currentTime, returning: false };
  m.currentTime = duration() - 1;
}

// The silent seek is over (or was never needed); tests read this mark.
function markPreread() {
  if (media) media.dataset.preread = "done";
}

function prereadSeeked() {
  if (!media || !preread) return;
  if (!preread.returning && !asked) {
    preread.returning = true;
    media.currentTime = preread.back;
    return;
  }
  preread = null;
  markPreread();
  doAsked();
}

function drawPlaying() {
  const playing = asked ? asked.play : Boolean(media && !media.paused);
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
  // Ogg is kept whole by the media backend: fetched piece by piece, its seeks land minutes off their
  // mark. Everything else streams, a video may be gigabytes.
  media.preload = HELD_WHOLE.test(inputPath) ? "auto" : "metadata";
  media.src = /** @type {string} */ (url);
  box.insertBefore(media, box.firstChild);
  box.classList.toggle("video", isVideo());
  const m = media;
  m.addEventListener("loadedmetadata", () => {
    if (m !== media) return;
    if (asked) {
      markPreread();
      doAsked();
    } else startPreread(inputPath);
    drawTime();
  });
  m.addEventListener("seeked", prereadSeeked);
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
  preread = null;
  asked = null;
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
  if (busy()) {
    asked = { at: now(), play: !(asked ? asked.play : false) };
    drawPlaying();
    return;
  }
  if (media.paused) media.play().catch(() => {});
  else media.pause();
}

/** @param {number} ms */
export function playFrom(ms) {
  if (!media) return;
  seekTo(ms);
  if (asked) asked.play = true;
  else media.play().catch(() => {});
}

/** @param {number} ms */
export function seekTo(ms) {
  if (!media) return;
  const end = duration();
  const s = Math.max(0, ms / 1000);
  if (busy()) asked = { at: end > 0 ? Math.min(end, s) : s, play: asked ? asked.play : false };
  else media.currentTime = end > 0 ? Math.min(end, s) : s;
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
