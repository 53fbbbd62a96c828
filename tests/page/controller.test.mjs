// The page controller: environment, files, the run, results and the model download.
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserSuite, fire, ENV_CPU, text, classes, isHidden, call } from "./harness.mjs";

const open = browserSuite();
const model = (file, label, size_mb = 100) => ({ file, label, size_mb });
const env = (over) => ({ ...ENV_CPU, ...over });
const settle = (page, cmd, outcome) => call(page, ([c, o]) => window.__stub.settle(c, o), [cmd, outcome]);
const calls = (page, cmd) => call(page, (c) => window.__stub.calls.filter((x) => x.cmd === c), cmd);
const addFiles = (page, paths) => call(page, (p) => window.__voxtrell_page.files.addFiles(p), paths);
const fillWidth = (page, id) => page.$eval(id, (e) => e.style.width);
const runDisabled = (page) => page.$eval("#run-btn", (b) => b.disabled);

test("run button is enabled exactly with files, a format, a model and no run in flight", async (t) => {
  const cases = [
    { name: "everything present", files: ["/a.mp3"], formats: ["txt"], models: true, running: false, enabled: true },
    { name: "no files", files: [], formats: ["txt"], models: true, running: false, enabled: false },
    { name: "no format", files: ["/a.mp3"], formats: [], models: true, running: false, enabled: false },
    { name: "subtitles only", files: ["/a.mp3"], formats: ["vtt"], models: true, running: false, enabled: true },
    { name: "no model installed", files: ["/a.mp3"], formats: ["txt", "srt"], models: false, running: false, enabled: false },
    { name: "run in flight", files: ["/a.mp3"], formats: ["txt"], models: true, running: true, enabled: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({
        replies: {
          detect_env: { result: env({ models: c.models ? [model("ggml-base.bin", "base")] : [] }) },
          transcribe: { defer: true },
        },
      });
      const enabled = await call(
        page,
        (c) => {
          const p = window.__voxtrell_page;
          for (const f of ["txt", "srt", "vtt"]) document.getElementById("fmt-" + f).checked = c.formats.includes(f);
          p.files.addFiles(c.files);
          // A run that has not answered yet.
          if (c.running) p.run.run();
          p.files.addFiles(c.files);
          return !document.getElementById("run-btn").disabled;
        },
        c
      );
      assert.equal(enabled, c.enabled);
      await page.done();
    });
  }
});

test("format check boxes re-apply the rule as soon as they change", async () => {
  const page = await open();
  await addFiles(page, ["/a.mp3"]);
  assert.equal(await runDisabled(page), false);
  await page.uncheck("#fmt-txt");
  assert.equal(await runDisabled(page), true);
  await page.check("#fmt-srt");
  assert.equal(await runDisabled(page), false);
  await page.done();
});

test("addFiles keeps order, drops empty paths and exact duplicates only", async () => {
  const page = await open();
  await addFiles(page, ["/m/Talk.mp3", "", "/m/b.wav"]);
  await addFiles(page, ["/m/b.wav", "/m/talk.mp3", "C:\\rec\\c.ogg"]);
  const rows = await page.$$eval("#file-list li .fname", (els) => els.map((e) => [e.textContent, e.title]));
  assert.deepEqual(rows, [
    ["Talk.mp3", "/m/Talk.mp3"],
    ["b.wav", "/m/b.wav"],
    ["talk.mp3", "/m/talk.mp3"],
    ["c.ogg", "C:\\rec\\c.ogg"],
  ]);
  assert.equal(await text(page, "#file-count"), "(4)");
  await page.done();
});

test("chosen files from the dialog join the list", async () => {
  const page = await open({ replies: { pick_files: [{ result: ["/x/one.mp3", "/x/two.mkv"] }, { result: [] }] } });
  await page.click("#pick-btn");
  await page.click("#pick-btn");
  assert.deepEqual(await call(page, () => window.__voxtrell_page.files.list()), ["/x/one.mp3", "/x/two.mkv"]);
  await page.done();
});

test("removing a row during a run leaves the batch alone and the button disabled", async () => {
  const page = await open({ replies: { transcribe: { defer: true } } });
  await addFiles(page, ["/a.mp3", "/b.mp3"]);
  await page.click("#run-btn");
  await page.click("#file-list li:first-child .rm");
  assert.deepEqual(await call(page, () => window.__voxtrell_page.files.list()), ["/b.mp3"]);
  assert.equal(await runDisabled(page), true);
  assert.equal(await text(page, "#run-btn"), "Transcribing…");
  const [sent] = await calls(page, "transcribe");
  assert.deepEqual(sent.args, {
    args: {
      files: ["/a.mp3", "/b.mp3"], language: "es", model: "ggml-large-v3-turbo.bin", formats: ["txt"], prefer_gpu: false,
      output_dir: null, task: "transcribe", vad: false, prompt: "", max_line: 0, loop_guard: true, speakers: "none",
    },
  });
  await settle(page, "transcribe", { result: [] });
  assert.equal(await runDisabled(page), false);
  assert.equal(await text(page, "#run-btn"), "Transcribe");
  await page.done();
});

test("a run on the GPU shows the check it made in the pill, and one on the CPU asks nothing", async () => {
  const radeon = env({ gpu: true, gpu_name: "Radeon 780M", gpu_engine: true });
  const crashed = { working: false, text: "Radeon 780M — not used: the engine crashed" };
  const page = await open({
    replies: { detect_env: [{ result: radeon }, { result: { ...radeon, gpu_check: crashed } }], transcribe: { defer: true } },
  });
  assert.equal(await text(page, "#engine-badge"), "GPU · Radeon 780M");
  await addFiles(page, ["/a.mp3"]);
  await page.click("#run-btn");
  await settle(page, "transcribe", { result: [] });
  await page.waitForFunction(() => document.getElementById("engine-badge").textContent === "CPU · 8 threads");
  assert.equal(await page.$eval("#engine-badge", (b) => b.title), "GPU checked: Radeon 780M — not used: the engine crashed");
  assert.equal(await page.$eval("#model", (m) => m.value), "ggml-large-v3-turbo.bin");
  // The GPU turned off: the next run is the CPU's, and the machine is not scanned again for it.
  await page.click("#use-gpu");
  const scans = (await calls(page, "detect_env")).length;
  await page.click("#run-btn");
  await settle(page, "transcribe", { result: [] });
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "list_history").length >= 3);
  assert.equal((await calls(page, "detect_env")).length, scans);
  await page.done();
});

test("loadEnv draws the badge and the GPU box from the environment", async (t) => {
  const cases = [
    { name: "GPU and GPU build", env: { gpu: true, gpu_name: "RTX 4070", gpu_engine: true, cpu_engine: true }, badge: "GPU · RTX 4070", cls: "badge badge-gpu", gpuBox: [true, false] },
    { name: "GPU without GPU build", env: { gpu: true, gpu_name: "RTX 4070", gpu_engine: false, cpu_engine: true }, badge: "CPU · 8 threads", cls: "badge badge-cpu", gpuBox: [false, true] },
    { name: "CPU build only", env: { gpu: false, gpu_engine: true, cpu_engine: true }, badge: "CPU · 8 threads", cls: "badge badge-cpu", gpuBox: [false, true] },
    { name: "no engine", env: { gpu: false, gpu_engine: false, cpu_engine: false }, badge: "No engine found", cls: "badge badge-muted", gpuBox: [false, true] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ replies: { detect_env: { result: env(c.env) } } });
      assert.equal(await text(page, "#engine-badge"), c.badge);
      assert.equal(await classes(page, "#engine-badge"), c.cls);
      assert.deepEqual(await page.$eval("#use-gpu", (e) => [e.checked, e.disabled]), c.gpuBox);
      await page.done();
    });
  }
});

test("no engine: the badge offers the build steps, which re-check the environment", async () => {
  const none = env({ gpu: false, gpu_engine: false, cpu_engine: false });
  const page = await open({ replies: { detect_env: [{ result: none }, { result: none }, { result: env({}) }] } });
  // One sentence, in view at once, names the command that builds the engine.
  assert.equal(await isHidden(page, "#engine-note"), false);
  assert.equal(
    await text(page, "#engine-note"),
    "No engine found — run ./scripts/run.sh in the Voxtrell source folder to fetch and build whisper.cpp, or see “How to get the engine” to build a whisper.cpp folder you have."
  );
  assert.equal(await isHidden(page, "#engine-help-btn"), false);
  assert.equal(await isHidden(page, "#engine-help"), true);
  await page.click("#engine-help-btn");
  assert.equal(await isHidden(page, "#engine-help"), false);
  assert.equal(await page.$eval("#engine-help-btn", (b) => b.getAttribute("aria-expanded")), "true");
  assert.match(await text(page, "#engine-help .engine-steps"), /build-engine\.sh/);
  // Still nothing: the steps stay up.
  await page.click("#engine-recheck-btn");
  await page.waitForFunction(() => window.__stub.calls.filter((x) => x.cmd === "detect_env").length === 2);
  assert.equal(await isHidden(page, "#engine-help"), false);
  // Built: the badge changes and the steps and their button go.
  await page.click("#engine-recheck-btn");
  await page.waitForFunction(() => document.getElementById("engine-badge").textContent === "CPU · 8 threads");
  assert.equal(await isHidden(page, "#engine-help"), true);
  assert.equal(await isHidden(page, "#engine-help-btn"), true);
  assert.equal(await isHidden(page, "#engine-note"), true);
  await page.done();
});

test("loadEnv fills the model list and the banner", async (t) => {
  const cases = [
    { name: "no model: placeholder with empty value, banner shown", models: [], options: ["No model installed"], value: "", banner: true },
    {
      name: "last entry naming large-v3-turbo is selected",
      models: [model("ggml-base.bin", "base", 142), model("ggml-large-v3-turbo.bin", "large-v3-turbo", 1549), model("ggml-large-v3-turbo-q5.bin", "large-v3-turbo-q5", 547), model("ggml-tiny.bin", "tiny", 75)],
      options: ["base  (142 MB)", "large-v3-turbo  (1549 MB)", "large-v3-turbo-q5  (547 MB)", "tiny  (75 MB)"],
      value: "ggml-large-v3-turbo-q5.bin",
      banner: false,
    },
    { name: "no turbo entry: the first is chosen", models: [model("ggml-small.bin", "small", 466), model("ggml-tiny.bin", "tiny", 75)], options: ["small  (466 MB)", "tiny  (75 MB)"], value: "ggml-small.bin", banner: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ replies: { detect_env: { result: env({ models: c.models }) } } });
      assert.deepEqual(await page.$$eval("#model option", (o) => o.map((e) => e.textContent)), c.options);
      assert.equal(await page.$eval("#model", (s) => s.value), c.value);
      assert.equal(await isHidden(page, "#model-banner"), !c.banner);
      await page.done();
    });
  }
});

test("a failing environment scan at start-up leaves the page as loaded", async () => {
  const page = await open({ replies: { detect_env: { error: "boom" } } });
  assert.equal(await text(page, "#engine-badge"), "detecting…");
  assert.equal(await page.$$eval("#model option", (o) => o.length), 0);
  assert.equal(await runDisabled(page), true);
  assert.deepEqual(page.pageErrors, []);
  await page.done();
});

test("run progress moves one overall bar with a stage label", async (t) => {
  const cases = [
    { name: "middle of the second of four", p: { index: 1, total: 4, input: "/m/talk.mp3", percent: 50, stage: "transcribing" }, width: "37.5%", label: "Transcribing: talk.mp3 — file 2/4 (50%)" },
    { name: "converting, Windows path", p: { index: 0, total: 2, input: "C:\\m\\a.wav", percent: 5, stage: "converting" }, width: "2.5%", label: "Converting audio: a.wav — file 1/2 (5%)" },
    { name: "preparing", p: { index: 0, total: 1, input: "/a.mp3", percent: 0, stage: "preparing" }, width: "0%", label: "Preparing: a.mp3 — file 1/1 (0%)" },
    { name: "done", p: { index: 2, total: 3, input: "/c.mp3", percent: 100, stage: "done" }, width: "100%", label: "Finishing: c.mp3 — file 3/3 (100%)" },
    { name: "above 100 clamps to full", p: { index: 3, total: 2, input: "/x.mp3", percent: 33.4, stage: "transcribing" }, width: "100%", label: "Transcribing: x.mp3 — file 4/2 (33%)" },
    { name: "below 0 clamps to empty", p: { index: -2, total: 2, input: "/x.mp3", percent: 10.6, stage: "transcribing" }, width: "0%", label: "Transcribing: x.mp3 — file -1/2 (11%)" },
    { name: "unknown stage shown as is", p: { index: 0, total: 1, input: "/x.mp3", percent: 20, stage: "warming up" }, width: "20%", label: "warming up: x.mp3 — file 1/1 (20%)" },
  ];
  const page = await open();
  for (const c of cases) {
    await t.test(c.name, async () => {
      await fire(page, "vx-progress", c.p);
      assert.equal(await fillWidth(page, "#progress-fill"), c.width);
      assert.equal(await text(page, "#progress-label"), c.label);
    });
  }
  await page.done();
});

const RESULTS = [
  { input: "/m/talk.mp3", ok: true, text: "Hola a todos.", outputs: ["/m/talk.txt", "/m/talk.srt", "/m/talk.vtt"], engine: "GPU", seconds: 12.345, error: null },
  { input: "C:\\m\\quiet.wav", ok: true, text: "", outputs: ["/m/noext"], engine: "CPU", seconds: 0, error: null },
  { input: "/m/broken.ogg", ok: false, text: "", outputs: [], engine: "CPU", seconds: 1.25, error: "ffmpeg failed: bad data" },
  { input: "/m/odd.ogg", ok: false, text: "", outputs: [], engine: "GPU", seconds: 0, error: null },
];

test("a finished run draws one card per file and the status line", async () => {
  const page = await open({ replies: { transcribe: { result: RESULTS } } });
  await addFiles(page, RESULTS.map((r) => r.input));
  await page.click("#run-btn");
  const cards = await page.$$eval("#results .result", (cards) =>
    cards.map((c) => ({
      name: c.querySelector(".result-name").textContent,
      title: c.querySelector(".result-name").title,
      pill: c.querySelector(".pill").className + " " + c.querySelector(".pill").textContent,
      duration: c.querySelector(".result-meta span:not(.pill)").textContent,
      body: (c.querySelector(".result-text") || c.querySelector(".err-text")).textContent,
      buttons: [...c.querySelectorAll(".result-actions .mini")].map((b) => b.textContent),
    }))
  );
  assert.deepEqual(cards, [
    { name: "talk.mp3", title: "/m/talk.mp3", pill: "pill pill-gpu GPU", duration: "12.3s", body: "Hola a todos.", buttons: ["Copy text", "Show TXT", "Show SRT", "Show VTT", "Open folder"] },
    { name: "quiet.wav", title: "C:\\m\\quiet.wav", pill: "pill pill-cpu CPU", duration: "", body: "(no text output — only subtitle files were written)", buttons: ["Copy text", "Show /M/NOEXT", "Open folder"] },
    { name: "broken.ogg", title: "/m/broken.ogg", pill: "pill pill-err ERROR", duration: "1.3s", body: "ffmpeg failed: bad data", buttons: [] },
    { name: "odd.ogg", title: "/m/odd.ogg", pill: "pill pill-err ERROR", duration: "", body: "Unknown error", buttons: [] },
  ]);
  assert.equal(await text(page, "#status-line"), "2/4 done");
  assert.equal(await text(page, "#progress-label"), "Finished");
  assert.equal(await fillWidth(page, "#progress-fill"), "100%");
  await page.done();
});

test("copy and show buttons use the clipboard and reveal", async (t) => {
  await t.test("Copy text copies, says Copied! and returns", async () => {
    const page = await open({ replies: { transcribe: { result: RESULTS } } }, { clock: true });
    await addFiles(page, ["/m/talk.mp3"]);
    await page.click("#run-btn");
    const copy = page.locator(".result").nth(0).locator("text=Copy text");
    await copy.click();
    assert.equal(await page.locator(".result").nth(0).locator(".mini").first().textContent(), "Copied!");
    await page.clock.runFor(1300);
    assert.equal(await page.locator(".result").nth(0).locator(".mini").first().textContent(), "Copy text");
    await page.locator(".result").nth(1).locator("text=Copy text").click();
    assert.deepEqual(await call(page, () => window.__stub.clipboard), ["Hola a todos.", ""]);
    await page.done();
  });
  await t.test("a refused clipboard changes nothing", async () => {
    const page = await open({ replies: { transcribe: { result: RESULTS } }, clipboardFails: true });
    await addFiles(page, ["/m/talk.mp3"]);
    await page.click("#run-btn");
    await page.locator(".result").nth(0).locator(".mini").first().click();
    assert.equal(await page.locator(".result").nth(0).locator(".mini").first().textContent(), "Copy text");
    await page.done();
  });
  await t.test("Show SRT and Show VTT reveal their paths, failures ignored", async () => {
    const page = await open({ replies: { transcribe: { result: RESULTS }, reveal: [{ error: "no file manager" }, { result: null }] } });
    await addFiles(page, ["/m/talk.mp3"]);
    await page.click("#run-btn");
    await page.click("text=Show SRT");
    await page.click("text=Show VTT");
    assert.deepEqual((await calls(page, "reveal")).map((c) => c.args), [{ path: "/m/talk.srt" }, { path: "/m/talk.vtt" }]);
    assert.deepEqual(page.pageErrors, []);
    await page.done();
  });
});

test("an empty result list and a failed call", async (t) => {
  await t.test("no results", async () => {
    const page = await open({ replies: { transcribe: { result: [] } } });
    await addFiles(page, ["/a.mp3"]);
    await page.click("#run-btn");
    assert.equal(await text(page, "#results"), "No results.");
    assert.equal(await text(page, "#status-line"), "0/0 done");
    await page.done();
  });
  await t.test("whole call fails", async () => {
    const page = await open({ replies: { transcribe: [{ result: RESULTS }, { defer: true }] } });
    await addFiles(page, ["/a.mp3"]);
    await page.click("#run-btn");
    await page.click("#run-btn");
    // The previous status stays while the next run is going.
    assert.equal(await text(page, "#status-line"), "2/4 done");
    assert.equal(await text(page, "#progress-label"), "Starting…");
    await fire(page, "vx-progress", { index: 0, total: 1, input: "/a.mp3", percent: 40, stage: "transcribing" });
    await settle(page, "transcribe", { error: "No speech model found" });
    assert.deepEqual(await page.$$eval("#results > *", (els) => els.map((e) => [e.className, e.textContent])), [
      ["err-text", "Error: No speech model found"],
    ]);
    assert.equal(await text(page, "#status-line"), "Failed");
    assert.equal(await fillWidth(page, "#progress-fill"), "40%");
    await page.done();
  });
});

test("the run bar hides after the run, but never during the next one", async (t) => {
  await t.test("hidden once the run is over", async () => {
    const page = await open({ replies: { transcribe: { result: [] } } }, { clock: true });
    await addFiles(page, ["/a.mp3"]);
    await page.click("#run-btn");
    assert.equal(await isHidden(page, "#progress-wrap"), false);
    await page.clock.runFor(1300);
    assert.equal(await isHidden(page, "#progress-wrap"), true);
    await page.done();
  });
  await t.test("a run started before the timer keeps its bar", async () => {
    const page = await open({ replies: { transcribe: [{ result: [] }, { defer: true }] } }, { clock: true });
    await addFiles(page, ["/a.mp3"]);
    await page.click("#run-btn");
    await page.clock.runFor(500);
    await page.click("#run-btn");
    await page.clock.runFor(2000);
    assert.equal(await isHidden(page, "#progress-wrap"), false);
    await settle(page, "transcribe", { result: [] });
    await page.clock.runFor(1300);
    assert.equal(await isHidden(page, "#progress-wrap"), true);
    await page.done();
  });
});

test("model download shows progress and re-scans", async (t) => {
  const noModel = { result: env({ models: [] }) };
  const withModel = { result: ENV_CPU };

  await t.test("progress labels", async () => {
    const page = await open({ replies: { detect_env: noModel, download_model: { defer: true } } });
    await page.click("#download-model-btn");
    assert.equal(await isHidden(page, "#model-progress-wrap"), false);
    assert.deepEqual(await page.$eval("#download-model-btn", (b) => [b.disabled, b.textContent]), [true, "Downloading…"]);
    assert.deepEqual((await calls(page, "download_model")).map((c) => c.args), [{ name: "large-v3-turbo" }]);
    for (const [pct, width, label] of [
      [0, "0%", "Downloading model… 0%"],
      [42.6, "42.6%", "Downloading model… 43%"],
      [100, "100%", "Finishing…"],
      [130, "100%", "Finishing…"],
    ]) {
      await fire(page, "model-progress", pct);
      assert.equal(await fillWidth(page, "#model-progress-fill"), width);
      assert.equal(await text(page, "#model-progress-label"), label);
    }
    // A second click while downloading starts nothing.
    await call(page, () => window.__voxtrell_page.models.downloadModel());
    assert.equal((await calls(page, "download_model")).length, 1);
    await page.done();
  });

  await t.test("success re-scans and hides the banner", async () => {
    const page = await open({ replies: { detect_env: [noModel, withModel], download_model: { result: "/d/ggml-large-v3-turbo.bin" } } });
    assert.equal(await isHidden(page, "#model-banner"), false);
    await page.click("#download-model-btn");
    assert.equal(await isHidden(page, "#model-banner"), true);
    assert.equal(await text(page, "#mb-text"), "Model installed.");
    assert.equal(await text(page, "#model-progress-label"), "Finishing…");
    assert.equal(await page.$eval("#model", (s) => s.value), "ggml-large-v3-turbo.bin");
    assert.deepEqual(await page.$eval("#download-model-btn", (b) => [b.disabled, b.textContent]), [true, "Downloading…"]);
    await page.done();
  });

  const failures = [
    { name: "request failed: prefix shown once", detect: [noModel], error: "Download failed: HTTP 404", label: "Download failed: HTTP 404" },
    { name: "write failed: prefix added", detect: [noModel], error: "No space left on device", label: "Download failed: No space left on device" },
    { name: "re-scan failed", detect: [noModel, { error: "scan broke" }], error: null, label: "Download failed: scan broke" },
  ];
  for (const c of failures) {
    await t.test(c.name, async () => {
      const download = c.error === null ? { result: "/d/m.bin" } : { error: c.error };
      const page = await open({ replies: { detect_env: c.detect, download_model: download } });
      await fire(page, "model-progress", 30);
      await page.click("#download-model-btn");
      assert.equal(await text(page, "#model-progress-label"), c.label);
      assert.deepEqual(await page.$eval("#download-model-btn", (b) => [b.disabled, b.textContent]), [false, "Retry download (1.5 GB)"]);
      assert.equal(await call(page, () => window.__voxtrell_page.models.isDownloading()), false);
      await page.done();
    });
  }
});

test("text from outside is shown literally, never as markup", async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  const page = await open({
    replies: {
      transcribe: { result: [
        { input: "/m/" + evil + ".mp3", ok: true, text: evil, outputs: ["/m/" + evil + ".txt"], engine: "CPU", seconds: 1, error: null },
        { input: "/m/x.mp3", ok: false, text: "", outputs: [], engine: "CPU", seconds: 0, error: evil },
      ] },
      download_model: { error: evil },
      detect_env: { result: env({ gpu: true, gpu_engine: true, gpu_name: evil, models: [] }) },
    },
  });
  await addFiles(page, ["/m/" + evil + ".mp3"]);
  await page.click("#download-model-btn");
  await call(page, () => {
    const m = document.getElementById("model");
    m.appendChild(new Option("m", "m.bin"));
    m.value = "m.bin";
    window.__voxtrell_page.run.updateRunBtn();
  });
  await page.click("#run-btn");
  assert.equal(await page.$$eval("img, b", (e) => e.length), 0);
  assert.equal(await call(page, () => window.__pwned), undefined);
  assert.equal(await text(page, ".result-text"), evil);
  assert.equal(await text(page, ".err-text"), evil);
  assert.equal(await text(page, "#engine-badge"), "GPU · " + evil);
  assert.equal(await text(page, "#model-progress-label"), "Download failed: " + evil);
  await page.done();
});
