// The page for keyboard and screen-reader users, in both colour schemes and when zoomed: axe-core
// in every state, roles and names, the live region, focus, zoom keys and reflow.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { browserSuite, fire, call, ENV_CPU } from "./harness.mjs";

const open = browserSuite();
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const addFiles = (page, paths) => call(page, (p) => window.__voxtrell_page.files.addFiles(p), paths);
const settle = (page, cmd, outcome) => call(page, ([c, o]) => window.__stub.settle(c, o), [cmd, outcome]);

const RESULTS = [
  { input: "/rec/meeting.mp3", ok: true, text: "Good morning.\n".repeat(40), outputs: ["/rec/meeting.txt", "/rec/meeting.srt"], engine: "GPU", seconds: 4.2, error: null },
  { input: "/rec/interview.m4a", ok: true, text: "", outputs: ["/rec/interview.vtt"], engine: "CPU", seconds: 2, error: null },
  { input: "/rec/broken.mkv", ok: false, text: null, outputs: [], engine: "CPU", seconds: 0, error: "ffmpeg failed: Invalid data found when processing input" },
];

const HISTORY_ENTRY = {
  id: "a", input: "/rec/meeting.mp3", outputs: ["/rec/meeting.txt"], formats: ["txt"], model: "ggml-base.bin", language: "en",
  detected_language: "en", date: "2026-12-15T08:00:00Z", duration: 95, preview: "Good morning.", recovery: false,
};
const REVIEW_DOC = {
  version: 1, language: "en", engine: null,
  segments: [
    { start: 0, end: 2000, text: " Good morning.", speaker: "Ana", words: [{ text: " Good", start: 0, end: 900, probability: 0.3 }, { text: " morning.", start: 900, end: 2000, probability: 0.9 }] },
    { start: 2000, end: 4000, text: " Welcome all.", speaker: null, words: [{ text: " Welcome", start: 2000, end: 3000, probability: 0.9 }, { text: " all.", start: 3000, end: 4000, probability: 0.9 }] },
  ],
};

// The page in each state a user meets; `setup` runs once the page has started.
const STATES = {
  idle: { cfg: {} },
  "first use with an update offered": {
    cfg: { replies: { detect_env: { result: { ...ENV_CPU, models: [] } }, check_update: { result: { version: "1.1.0" } } } },
  },
  "with files": {
    cfg: {},
    setup: (page) => addFiles(page, ["/rec/meeting.mp3", "/rec/interview.m4a", "/rec/" + "long-name-".repeat(8) + ".mkv"]),
  },
  running: {
    cfg: { replies: { transcribe: { defer: true } } },
    setup: async (page) => {
      await addFiles(page, ["/rec/meeting.mp3", "/rec/interview.m4a"]);
      await page.click("#run-btn");
      await fire(page, "vx-progress", { index: 0, total: 2, input: "/rec/meeting.mp3", percent: 40, stage: "transcribing" });
    },
  },
  "with results": {
    cfg: { replies: { transcribe: { result: RESULTS } } },
    setup: async (page) => {
      await addFiles(page, RESULTS.map((r) => r.input));
      await page.click("#run-btn");
      await page.waitForFunction(() => document.querySelectorAll("#results .result").length === 3);
    },
  },
  "with the history": {
    cfg: { replies: { list_history: { result: { entries: [HISTORY_ENTRY, { ...HISTORY_ENTRY, id: "b", recovery: true }], skipped: [] } } } },
    setup: (page) => page.waitForSelector("#earlier-list .recovery-offer"),
  },
  "reviewing, with find and replace open": {
    cfg: {
      replies: {
        list_history: { result: { entries: [HISTORY_ENTRY], skipped: [] } },
        open_transcript: { result: { ...HISTORY_ENTRY, outputs: [{ path: "/rec/meeting.txt", format: "txt" }], document: REVIEW_DOC, recovery: null } },
      },
    },
    setup: async (page) => {
      await page.click("#earlier-list button:has-text('Review')");
      await page.waitForSelector("#segments .seg-row");
      await page.focus("#segments .seg-text");
      await page.keyboard.press("Control+h");
      await page.fill("#find-input", "morning");
      await page.dispatchEvent("#find-input", "input");
    },
  },
};

// Colour-contrast findings on the light theme's fixed tokens, by selector: muted text (--ink-3) on
// white and near-white surfaces, and the GPU and error pills' text on their tints. Anything else,
// and any finding in the dark theme, fails.
const LIGHT_CONTRAST_ALLOWED = new Set([
  ".subtitle",
  ".dz-sub",
  ".dz-formats",
  "#file-count",
  ".empty",
  "#progress-label",
  "#progress-time",
  "#status-line",
  ".result-meta > span",
  ".pill.pill-gpu",
  ".pill.pill-err",
]);

async function openIn(state, scheme) {
  const { cfg, setup } = STATES[state];
  const page = await open(cfg);
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
  if (setup) await setup(page);
  // Transitions finished, so that colours are read as they end up.
  await call(page, () => document.getAnimations().forEach((a) => a.finish()));
  return page;
}

async function axeViolations(page) {
  await page.addScriptTag({ path: AXE });
  return call(page, async () => {
    // The same name for an element in every state, unlike axe's own paths.
    const key = (e) =>
      !e ? "?" : e.id ? "#" + e.id : e.classList.length ? "." + [...e.classList].join(".") : key(e.parentElement) + " > " + e.localName;
    const { violations } = await window.axe.run(document, { resultTypes: ["violations"] });
    return violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((n) => ({ rule: v.id, target: key(document.querySelector(n.target[0])), summary: n.failureSummary })));
  });
}

test("axe-core finds no serious or critical violation in any state or colour scheme", async (t) => {
  const allowedSeen = new Set();
  for (const scheme of ["light", "dark"]) {
    for (const state of Object.keys(STATES)) {
      await t.test(`${state}, ${scheme}`, async () => {
        const page = await openIn(state, scheme);
        const found = await axeViolations(page);
        const left = found.filter((v) => {
          const allowed = scheme === "light" && v.rule === "color-contrast" && LIGHT_CONTRAST_ALLOWED.has(v.target);
          if (allowed) allowedSeen.add(v.target);
          return !allowed;
        });
        assert.deepEqual(left, []);
        await page.done();
      });
    }
  }
  // The list names only what is still there.
  assert.deepEqual([...LIGHT_CONTRAST_ALLOWED].filter((s) => !allowedSeen.has(s)), []);
});

// WCAG's contrast ratio of two CSS colours as the page computes them (opaque ones only).
function ratio(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/[\d.]+/g).slice(0, 3).map(Number);
    return [r, g, bl]
      .map((c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4))
      .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test("dark theme: control outlines, marks and the focus ring stand out at 3:1", async (t) => {
  const page = await openIn("running", "dark");
  const style = (sel, prop) => page.$eval(sel, (e, p) => getComputedStyle(e).getPropertyValue(p), prop);
  const tokens = await call(page, () => {
    const s = getComputedStyle(document.documentElement);
    return Object.fromEntries(["--surface", "--surface-2", "--canvas", "--fill-start"].map((n) => [n, s.getPropertyValue(n).trim()]));
  });
  const hex = (h) => `rgb(${parseInt(h.slice(1, 3), 16)}, ${parseInt(h.slice(3, 5), 16)}, ${parseInt(h.slice(5, 7), 16)})`;
  const panel = await style(".panel", "background-color");
  const cases = [
    ["select outline on the panel", await style("#lang", "border-top-color"), panel],
    ["file button outline on the panel", await style("#pick-btn", "border-top-color"), await style("#dropzone", "background-color")],
    ["drop zone outline on the panel", await style("#dropzone", "border-top-color"), panel],
    ["check box mark on the panel", await style("#fmt-txt", "accent-color"), panel],
    ["progress fill on its track", hex(tokens["--fill-start"]), await style(".progress-bar", "background-color")],
    ["focus ring on the panel", await style("#lang", "outline-color"), panel],
    ["focus ring on the canvas", await style("#win-close", "outline-color"), hex(tokens["--canvas"])],
    ["focus ring on the drop zone", await style("#pick-btn", "outline-color"), await style("#dropzone", "background-color")],
  ];
  for (const [name, fg, bg] of cases) {
    await t.test(name, () => assert.ok(ratio(fg, bg) >= 3, `${fg} on ${bg}: ${ratio(fg, bg).toFixed(2)}`));
  }
  await page.done();
});

test("the dark theme changes colours only, never the light theme's look", async () => {
  const light = await openIn("idle", "light");
  const dark = await openIn("idle", "dark");
  const look = (page) =>
    call(page, () => {
      const s = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        body: s("body").backgroundColor,
        panel: s(".panel").backgroundColor,
        ink: s("body").color,
        layout: s(".layout").gridTemplateColumns,
        scheme: s("html").colorScheme,
      };
    });
  const [l, d] = [await look(light), await look(dark)];
  assert.deepEqual(l, { body: "rgb(246, 247, 251)", panel: "rgb(255, 255, 255)", ink: "rgb(21, 22, 28)", layout: "372px 580px", scheme: "light dark" });
  assert.equal(d.layout, l.layout);
  assert.ok(ratio(d.ink, d.panel) >= 4.5 && ratio(d.ink, d.body) >= 4.5);
  assert.ok(ratio(d.body, "rgb(0, 0, 0)") < 2, `a dark canvas, not ${d.body}`);
  await light.done();
  await dark.done();
});

test("controls carry the roles and names a screen reader announces", async (t) => {
  const page = await openIn("with results", "light");
  await call(page, () => window.__stub.fire("voxtrell://drag-enter"));
  const cases = [
    ["button", "Close"],
    ["button", "Minimise"],
    ["button", "Maximise"],
    ["group", "Window"],
    ["region", "Files and settings"],
    ["region", "Output"],
    ["group", "Drag & drop audio or video"],
    ["button", "Choose files…"],
    ["list", "Files (3)"],
    ["button", "Remove meeting.mp3"],
    ["button", "Remove broken.mkv"],
    ["combobox", "Language"],
    ["combobox", "Model"],
    ["group", "Output formats"],
    ["checkbox", "Text (.txt)"],
    ["checkbox", "Use GPU acceleration when available"],
    // Hidden again once the run is over; the name is what counts here.
    ["progressbar", "Transcription", true],
    ["article", "meeting.mp3"],
    ["article", "broken.mkv"],
    ["spinbutton", "CPU threads"],
    ["status", null],
  ];
  for (const [role, name, includeHidden = false] of cases) {
    await t.test(`${role} ${name ?? ""}`, async () => {
      const found = page.getByRole(role, name === null ? { includeHidden } : { name, exact: true, includeHidden });
      assert.equal(await found.count(), 1);
    });
  }
  await page.done();
});

test("the maximise button is named for what it does next", async () => {
  const page = await openIn("idle", "light");
  const name = () => page.$eval("#win-max", (b) => [b.getAttribute("aria-label"), b.title]);
  assert.deepEqual(await name(), ["Maximise", "Maximise"]);
  await page.click("#win-max");
  await page.waitForFunction(() => document.body.classList.contains("maximized"));
  assert.deepEqual(await name(), ["Restore", "Restore"]);
  await fire(page, "voxtrell://resize", {});
  await page.click("#win-max");
  await page.waitForFunction(() => !document.body.classList.contains("maximized"));
  assert.deepEqual(await name(), ["Maximise", "Maximise"]);
  await page.done();
});

test("progress bars carry their value", async (t) => {
  const page = await openIn("running", "light");
  const now = (sel) => page.$eval(sel, (b) => b.getAttribute("aria-valuenow"));
  const cases = [
    [{ index: 0, total: 2, percent: 50, stage: "transcribing" }, "25"],
    [{ index: 1, total: 2, percent: 100, stage: "done" }, "100"],
    [{ index: 3, total: 2, percent: 50, stage: "transcribing" }, "100"],
    [{ index: 0, total: 3, percent: 1, stage: "preparing" }, "0"],
  ];
  for (const [event, want] of cases) {
    await t.test(JSON.stringify(event), async () => {
      await fire(page, "vx-progress", { input: "/a.mp3", ...event });
      assert.equal(await now("#progress-wrap .progress-bar"), want);
    });
  }
  await t.test("model download", async () => {
    await call(page, () => window.__voxtrell_page.models.setModelProgress(62.6));
    assert.equal(await now("#model-progress-wrap .progress-bar"), "63");
  });
  await page.done();
});

const heard = (page) => page.$$eval("#announcer > *", (ns) => ns.map((n) => n.textContent));

test("the live region tells each file's start and end and the errors, not every percent", async () => {
  const page = await openIn("idle", "light");
  await call(page, () => window.__stub.reply("transcribe", { defer: true }));
  await addFiles(page, ["/rec/a.mp3", "/rec/b.wav"]);
  await page.click("#run-btn");
  const events = [
    { index: 0, total: 2, input: "/rec/a.mp3", percent: 0, stage: "preparing" },
    { index: 0, total: 2, input: "/rec/a.mp3", percent: 0, stage: "converting" },
    { index: 0, total: 2, input: "/rec/a.mp3", percent: 10, stage: "transcribing" },
    { index: 0, total: 2, input: "/rec/a.mp3", percent: 55, stage: "transcribing" },
    { index: 0, total: 2, input: "/rec/a.mp3", percent: 100, stage: "done" },
    { index: 1, total: 2, input: "/rec/b.wav", percent: 0, stage: "preparing" },
    { index: 1, total: 2, input: "/rec/b.wav", percent: 40, stage: "transcribing" },
  ];
  for (const e of events) await fire(page, "vx-progress", e);
  await settle(page, "transcribe", {
    result: [
      { input: "/rec/a.mp3", ok: true, text: "x", outputs: [], engine: "CPU", seconds: 1, error: null },
      { input: "/rec/b.wav", ok: false, text: null, outputs: [], engine: "CPU", seconds: 0, error: "Engine exited with code 3" },
    ],
  });
  await page.waitForFunction(() => document.getElementById("status-line").textContent !== "");
  assert.deepEqual(await heard(page), [
    "Started a.mp3 (file 1 of 2).",
    "Finished a.mp3 (file 1 of 2).",
    "Started b.wav (file 2 of 2).",
    "b.wav failed: Engine exited with code 3",
    "Run finished: 1 of 2 done.",
  ]);
  assert.equal(await page.$$eval("[aria-live], [role=status], [role=alert], [role=log]", (ns) => ns.length), 1);
  await page.done();
});

test("failed runs, downloads and updates are heard", async (t) => {
  const cases = [
    {
      name: "run",
      cfg: { replies: { transcribe: { error: "No engine found" } } },
      act: async (page) => {
        await addFiles(page, ["/a.mp3"]);
        await page.click("#run-btn");
      },
      want: "Error: No engine found",
    },
    {
      name: "download",
      cfg: { replies: { detect_env: { result: { ...ENV_CPU, models: [] } }, download_model: { error: "disk full" } } },
      act: (page) => page.click("#download-model-btn"),
      want: "Download failed: disk full",
    },
    {
      name: "update",
      cfg: { replies: { check_update: { result: { version: "2.0.0" } }, install_update: { error: "bad signature" } } },
      act: (page) => page.click("#update-btn"),
      want: "Update failed: bad signature",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open(c.cfg);
      await c.act(page);
      await page.waitForFunction((w) => [...document.querySelectorAll("#announcer > *")].some((n) => n.textContent === w), c.want);
      await page.done();
    });
  }
});

const focused = (page) =>
  call(page, () => {
    const e = document.activeElement;
    return e.id || e.getAttribute("aria-label") || e.className;
  });

// From the first control of the page on; the id, name or class of each element that takes focus.
async function tabOrder(page, steps) {
  await page.focus("#win-close");
  const seen = [await focused(page)];
  for (let i = 1; i < steps; i++) {
    await page.keyboard.press("Tab");
    seen.push(await focused(page));
  }
  return seen;
}

test("Tab reaches every control in reading order", async () => {
  const page = await openIn("with results", "light");
  const order = await tabOrder(page, 31);
  assert.deepEqual(order, [
    "win-close", "win-min", "win-max",
    "dropzone", "pick-btn", "pick-folder-btn",
    "Remove meeting.mp3", "Remove interview.m4a", "Remove broken.mkv",
    "lang", "model", "models-btn", "fmt-txt", "fmt-srt", "fmt-vtt", "fmt-json", "fmt-lrc", "fmt-csv", "output-mode",
    // The turbo model cannot translate: its box is off and out of the way; no voice detector yet.
    "vad-get", "prompt", "max-line", "loop-guard", "speakers", "threads", "run-btn", "watch-btn",
    "result-text", "mini", "mini", "mini",
  ]);
  await page.done();
});

test("Enter and Space work every control the keyboard reaches", async (t) => {
  const cases = [
    {
      name: "Enter on the drop zone opens the file dialog",
      focus: "#dropzone",
      key: "Enter",
      check: (page) => call(page, () => window.__stub.commands().includes("pick_files")),
    },
    {
      name: "Space on the drop zone opens the file dialog",
      focus: "#dropzone",
      key: " ",
      check: (page) => call(page, () => window.__stub.commands().includes("pick_files")),
    },
    {
      name: "Enter on a button inside the drop zone is the button's alone",
      focus: "#pick-btn",
      key: "Enter",
      check: (page) => call(page, () => window.__stub.commands().filter((c) => c === "pick_files").length === 1),
    },
    {
      name: "Space toggles a format",
      focus: "#fmt-srt",
      key: " ",
      check: (page) => page.$eval("#fmt-srt", (c) => c.checked),
    },
    {
      name: "Enter on a remove button removes that file and keeps focus in the list",
      focus: "[aria-label='Remove interview.m4a']",
      key: "Enter",
      check: (page) =>
        call(page, () =>
          JSON.stringify(window.__voxtrell_page.files.list()) === JSON.stringify(["/rec/a.mp3", "/rec/c.ogg"]) &&
          document.activeElement.getAttribute("aria-label") === "Remove c.ogg"),
    },
    {
      name: "Space on the last remove button moves focus to the one above",
      focus: "[aria-label='Remove c.ogg']",
      key: " ",
      check: (page) => call(page, () => document.activeElement.getAttribute("aria-label") === "Remove interview.m4a"),
    },
    {
      name: "Enter runs",
      focus: "#run-btn",
      key: "Enter",
      check: (page) => call(page, () => window.__stub.commands().includes("transcribe")),
    },
    {
      name: "Enter on Minimise minimises",
      focus: "#win-min",
      key: "Enter",
      check: (page) => call(page, () => window.__stub.winCalls.includes("minimize")),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ replies: { pick_files: { result: [] }, transcribe: { defer: true } } });
      await addFiles(page, ["/rec/a.mp3", "/rec/interview.m4a", "/rec/c.ogg"]);
      await page.focus(c.focus);
      await page.keyboard.press(c.key);
      await page.waitForFunction(() => true);
      assert.equal(await c.check(page), true);
      await page.done();
    });
  }
});

test("keyboard focus shows a 2 px accent ring with an offset on every control", async (t) => {
  for (const scheme of ["light", "dark"]) {
    const page = await openIn("with results", scheme);
    const accent = await call(page, () => getComputedStyle(document.documentElement).getPropertyValue("--accent-ink").trim());
    const hex = `rgb(${parseInt(accent.slice(1, 3), 16)}, ${parseInt(accent.slice(3, 5), 16)}, ${parseInt(accent.slice(5, 7), 16)})`;
    // A click first, so that focus starts out as a pointer user's would.
    await page.click("#results");
    await page.focus("#win-close");
    await page.keyboard.press("Shift+Tab");
    for (let i = 0; i < 22; i++) {
      await page.keyboard.press("Tab");
      const ring = await call(page, () => {
        const e = document.activeElement;
        const s = getComputedStyle(e);
        return { who: e.id || e.getAttribute("aria-label") || e.className, visible: e.matches(":focus-visible"), style: s.outlineStyle, width: s.outlineWidth, color: s.outlineColor, offset: s.outlineOffset };
      });
      await t.test(`${scheme}: ${ring.who}`, () => {
        assert.deepEqual(
          { visible: ring.visible, style: ring.style, width: ring.width, offset: ring.offset },
          { visible: true, style: "solid", width: "2px", offset: "2px" }
        );
        assert.ok(ring.color === hex || ring.who === "update-btn", `${ring.color} is not the accent ${hex}`);
      });
    }
    await page.done();
  }
});

test("Ctrl with plus, minus and 0 zooms the window in the browsers' steps", async (t) => {
  const cases = [
    ["plus", ["Control+Equal"], ["setZoom 1.1"], 1.1],
    ["shifted plus", ["Control+Shift+Equal"], ["setZoom 1.1"], 1.1],
    ["keypad plus twice", ["Control+NumpadAdd", "Control+NumpadAdd"], ["setZoom 1.1", "setZoom 1.25"], 1.25],
    ["minus", ["Control+Minus"], ["setZoom 0.9"], 0.9],
    ["back to 100 %", ["Control+Equal", "Control+Equal", "Control+0"], ["setZoom 1.1", "setZoom 1.25", "setZoom 1"], 1],
    ["0 at 100 % does nothing", ["Control+0"], [], 1],
    ["no higher than 300 %", Array(14).fill("Control+Equal"), ["1.1", "1.25", "1.5", "1.75", "2", "2.5", "3"].map((z) => "setZoom " + z), 3],
    ["no lower than 50 %", Array(7).fill("Control+Minus"), ["0.9", "0.8", "0.75", "0.67", "0.5"].map((z) => "setZoom " + z), 0.5],
    ["without Ctrl nothing", ["Equal", "Minus", "Digit0"], [], 1],
    ["Ctrl+Alt is not zoom", ["Control+Alt+Equal"], [], 1],
  ];
  for (const [name, keys, calls, level] of cases) {
    await t.test(name, async () => {
      const page = await open();
      await page.focus("#lang");
      for (const k of keys) await page.keyboard.press(k);
      assert.deepEqual(await call(page, () => window.__stub.winCalls.filter((c) => c.startsWith("setZoom"))), calls);
      assert.equal(await call(page, () => window.__voxtrell_page.zoom.zoomLevel()), level);
      await page.done();
    });
  }
});

test("the zoom level is remembered in the settings and restored at start", async (t) => {
  const cases = [
    ["a saved level", { result: { zoom: 1.5, language: "en" } }, ["setZoom 1.5"], 1.5],
    ["the lowest", { result: { zoom: 0.5 } }, ["setZoom 0.5"], 0.5],
    ["100 % needs nothing", { result: { zoom: 1 } }, [], 1],
    ["nothing saved", { result: {} }, [], 1],
    ["beyond the keys' range", { result: { zoom: 10 } }, [], 1],
    ["below it", { result: { zoom: 0.1 } }, [], 1],
    ["not a number", { result: { zoom: "2" } }, [], 1],
    ["settings unreadable", { error: "Cannot read settings" }, [], 1],
  ];
  for (const [name, reply, calls, level] of cases) {
    await t.test(name, async () => {
      const page = await open({ replies: { load_settings: reply } });
      await page.waitForFunction(() => window.__stub.commands().includes("load_settings"));
      await call(page, () => new Promise((r) => setTimeout(r, 0)));
      assert.deepEqual(await call(page, () => window.__stub.winCalls.filter((c) => c.startsWith("setZoom"))), calls);
      assert.equal(await call(page, () => window.__voxtrell_page.zoom.zoomLevel()), level);
      await page.done();
    });
  }
  await t.test("each key press saves the new level alone", async () => {
    const page = await open({ replies: { load_settings: { result: { zoom: 2 } }, save_settings: { result: null } } });
    await page.waitForFunction(() => window.__voxtrell_page.zoom.zoomLevel() === 2);
    for (const k of ["Control+Equal", "Control+0", "Control+0"]) await page.keyboard.press(k);
    const saved = await call(page, () => window.__stub.calls.filter((c) => c.cmd === "save_settings").map((c) => c.args));
    assert.deepEqual(saved, [{ settings: { zoom: 2.5 } }, { settings: { zoom: 1 } }]);
    await page.done();
  });
});

// At 200 % a 1000 x 740 window shows 500 x 370 CSS pixels; its smallest size, 820 x 600, 410 x 300.
test("zoomed to 200 % nothing is cut off that cannot be scrolled to", async (t) => {
  for (const [w, h] of [[500, 370], [410, 300]]) {
    for (const state of ["first use with an update offered", "with results", "running"]) {
      await t.test(`${w} x ${h}, ${state}`, async () => {
        const page = await openIn(state, "light");
        await page.setViewportSize({ width: w, height: h });
        await call(page, () => window.__stub.fire("update-progress", 40));
        const cut = await call(page, () => {
          const out = [];
          const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
          for (const e of document.querySelectorAll("body *")) {
            if (!visible(e) || e.closest(".visually-hidden")) continue;
            const leaf = e.children.length === 0 || e.matches("button, select, input, li");
            if (!leaf) continue;
            const r = e.getBoundingClientRect();
            if (r.width === 0 || r.height === 0) continue;
            // Every box that clips without scrolling must hold the element whole.
            for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
              const s = getComputedStyle(a);
              const scrolls = /auto|scroll/.test(s.overflowX + s.overflowY);
              const clips = s.overflowX !== "visible" || s.overflowY !== "visible";
              if (!clips || scrolls) continue;
              const box = a.getBoundingClientRect();
              if (r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1)
                out.push(`${e.className || e.tagName} clipped by ${a.className || a.tagName}`);
            }
            // Nothing to the left of or above the page's origin, where no scroll bar reaches.
            if (r.left + scrollX < -1 || r.top + scrollY < -1) out.push(`${e.className || e.tagName} off the page`);
          }
          // The page reflows into the width: no sideways scrolling.
          if (document.documentElement.scrollWidth > innerWidth + 1) out.push(`page ${document.documentElement.scrollWidth}px wide`);
          return out;
        });
        assert.deepEqual(cut, []);
        await page.done();
      });
    }
  }
});

test("a running batch: the live card is named by its file, Cancel takes the keyboard and Escape", async () => {
  const page = await openIn("running", "light");
  assert.equal(await page.getByRole("article", { name: "meeting.mp3", exact: true }).count(), 1);
  // The run button is disabled, so Tab goes from the threads field straight to Pause, then Cancel.
  await page.focus("#threads");
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "pause-btn");
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "cancel-btn");
  await page.keyboard.press("Escape");
  assert.ok(await call(page, () => window.__stub.commands().includes("cancel_transcribe")));
  // The disabled button gives the focus to the bar it is cancelling.
  assert.equal(await call(page, () => document.activeElement.getAttribute("role")), "progressbar");
  // The run ends; the keyboard user is not left on the vanished button.
  await settle(page, "transcribe", { result: [] });
  await page.waitForFunction(() => document.getElementById("cancel-btn").classList.contains("hidden"));
  assert.equal(await focused(page), "run-btn");
  await page.done();
});
