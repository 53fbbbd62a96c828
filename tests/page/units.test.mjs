// The page's pure functions, imported straight from src/ without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { leftNow, formatClock, formatLeft } from "../../src/clock.js";
import {
  basename,
  deviceBadge,
  downloadFailedText,
  errorText,
  expandedInputs,
  extensionLabel,
  parseThreads,
  runProgressView,
  segmentText,
  sizeText,
  unreadableText,
} from "../../src/text.js";
import { zoomStep } from "../../src/zoom.js";

// Each row: [input, expected].
const table = (name, fn, rows) =>
  test(name, async (t) => {
    for (const [input, expected] of rows) {
      await t.test(JSON.stringify(input), () => assert.deepEqual(fn(input), expected));
    }
  });

table("the clock shows minutes and seconds, and hours once there are any", formatClock, [
  [0, "0:00"],
  [59.9, "0:59"],
  [61, "1:01"],
  [3599, "59:59"],
  [3600, "1:00:00"],
  [36125, "10:02:05"],
  [-5, "0:00"],
]);

table("the time left reads in whole minutes, or less than one", formatLeft, [
  [0, "less than a minute left"],
  [59, "less than a minute left"],
  [60, "about 1 min left"],
  [149, "about 2 min left"],
  [151, "about 3 min left"],
]);

table("the time left counts down from the core's estimate", ([eta, now]) => leftNow(eta, now), [
  // No estimate from the core yet.
  [[null, 5000], null],
  // Two seconds after an estimate of 30 s.
  [[{ seconds: 30, at: 1000 }, 3000], 28],
  // Never below zero, and a clock that went back counts as no time passed.
  [[{ seconds: 3, at: 0 }, 10000], 0],
  [[{ seconds: 30, at: 5000 }, 1000], 30],
]);

table("a segment's text is what follows its timestamps", segmentText, [
  ["[00:00:00.000 --> 00:00:02.000]   Hello there. ", "Hello there."],
  ["[00:00:02.000 --> 00:00:04.000]", ""],
  ["no brackets at all ", "no brackets at all"],
  ["a [bracket] inside", "a [bracket] inside"],
  [null, ""],
]);

table("a base name is the part after the last slash of either kind", basename, [
  ["/m/talk.mp3", "talk.mp3"],
  ["C:\\rec\\b.wav", "b.wav"],
  ["C:\\rec/mixed\\c.ogg", "c.ogg"],
  ["plain.mp3", "plain.mp3"],
  ["/dir/", ""],
  [undefined, ""],
]);

table(
  "one bar for the batch, labelled with the stage, the file and its own percentage",
  runProgressView,
  [
    [{ index: 1, total: 4, input: "/m/talk.mp3", percent: 50, stage: "transcribing" }, { overall: 37.5, label: "Transcribing: talk.mp3 — file 2/4 (50%)" }],
    [{ index: 0, total: 2, input: "C:\\m\\a.wav", percent: 5, stage: "converting" }, { overall: 2.5, label: "Converting audio: a.wav — file 1/2 (5%)" }],
    [{ index: 0, total: 1, input: "/c.mp3", percent: 100, stage: "done" }, { overall: 100, label: "Finishing: c.mp3 — file 1/1 (100%)" }],
    [{ index: 0, total: 1, input: "/c.mp3", percent: 140, stage: "cancelled" }, { overall: 100, label: "Cancelled: c.mp3 — file 1/1 (100%)" }],
    [{ index: 0, total: 1, input: "/x.mp3", percent: 20, stage: "warming up" }, { overall: 20, label: "warming up: x.mp3 — file 1/1 (20%)" }],
    [{ index: 0, total: 0, input: "/x.mp3", percent: 20, stage: "preparing" }, { overall: 0, label: "Preparing: x.mp3 — file 1/0 (20%)" }],
  ]
);

table("the threads field gives a whole number in range, or the engine's own choice", parseThreads, [
  ["", null],
  ["   ", null],
  [" 4 ", 4],
  ["1", 1],
  ["256", 256],
  ["0", null],
  ["257", null],
  ["2.5", null],
  ["four", null],
]);

test("the pill names the device a run would use", async (t) => {
  const radeon = { gpu: true, gpu_name: "Radeon 780M", gpu_engine: true, cpu_engine: true, cpu_threads: 8 };
  const working = { working: true, text: "Radeon 780M — working" };
  const crashed = { working: false, text: "Radeon 780M — not used: the engine crashed" };
  const gpu = { text: "GPU · Radeon 780M", cls: "badge badge-gpu", title: "" };
  const cpu8 = { text: "CPU · 8 threads", cls: "badge badge-cpu", title: "" };
  const rows = [
    ["a GPU with a build for it", radeon, { useGpu: true, threads: null }, gpu],
    ["checked and working", { ...radeon, gpu_check: working }, { useGpu: true, threads: null },
      { ...gpu, title: "GPU checked: Radeon 780M — working" }],
    ["checked and failing: the CPU takes it", { ...radeon, gpu_check: crashed }, { useGpu: true, threads: null },
      { ...cpu8, title: "GPU checked: Radeon 780M — not used: the engine crashed" }],
    ["failing, but no CPU build to take it", { ...radeon, cpu_engine: false, gpu_check: crashed }, { useGpu: true, threads: null },
      { ...gpu, title: "GPU checked: Radeon 780M — not used: the engine crashed" }],
    ["the GPU turned off", radeon, { useGpu: false, threads: null }, cpu8],
    ["threads chosen", { ...radeon, gpu: false }, { useGpu: true, threads: 1 }, { ...cpu8, text: "CPU · 1 thread" }],
    ["an older backend without a thread count", { cpu_engine: true }, { useGpu: false, threads: null }, { ...cpu8, text: "CPU" }],
    ["a GPU build without a GPU", { gpu: false, gpu_engine: true }, { useGpu: true, threads: null }, { ...cpu8, text: "CPU" }],
    ["no engine", { gpu: true, gpu_name: "x", cpu_engine: false, cpu_threads: 8 }, { useGpu: true, threads: null },
      { text: "No engine found", cls: "badge badge-muted", title: "" }],
  ];
  for (const [name, env, choice, expected] of rows) {
    await t.test(name, () => assert.deepEqual(deviceBadge(env, choice), expected));
  }
});

table("an output's button names its extension", extensionLabel, [
  ["/m/talk.srt", "SRT"],
  ["/m/talk.tar.vtt", "VTT"],
  ["/m/noext", "/M/NOEXT"],
]);

table("model sizes read in MB, and in GB from 1024 MB on", sizeText, [
  [75, "75 MB"],
  [1023, "1023 MB"],
  [1549, "1.5 GB"],
  [undefined, "0 MB"],
]);

table("a failed download's text carries its prefix once", downloadFailedText, [
  ["disk full", "Download failed: disk full"],
  ["Download failed: HTTP 404", "Download failed: HTTP 404"],
]);

table("a rejection becomes its text", errorText, [
  ["plain text", "plain text"],
  [new Error("thrown"), "thrown"],
  [{ message: 7 }, "[object Object]"],
  [undefined, "undefined"],
]);

table("zoom steps as browsers do and stops at either end", ([level, direction]) => zoomStep(level, direction), [
  [[1, 1], 1.1],
  [[1, -1], 0.9],
  [[1.05, 1], 1.1],
  [[1.05, -1], 1],
  [[3, 1], 3],
  [[0.5, -1], 0.5],
]);

table("expand_inputs answers its files and what could not be read, or a plain list", expandedInputs, [
  [["/a.mp3"], { files: ["/a.mp3"], unreadable: [] }],
  [
    { files: ["/a.mp3", 7], unreadable: [{ path: "/m/locked", reason: "Permission denied" }, { nope: 1 }] },
    { files: ["/a.mp3"], unreadable: [{ path: "/m/locked", reason: "Permission denied" }] },
  ],
  [null, { files: [], unreadable: [] }],
]);

table("what could not be read is counted and the first few are named", unreadableText, [
  [[{ path: "/m/locked", reason: "Permission denied" }], "1 item could not be read: /m/locked (Permission denied)"],
  [
    ["/1", "/2", "/3", "/4", "/5"].map((path) => ({ path, reason: "" })),
    "5 items could not be read: /1, /2, /3, and 2 more",
  ],
]);
