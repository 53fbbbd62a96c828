// Folders in, transcripts out and remembered settings: expansion of drops and choices, the output
// folder, the added formats and translation, settings at start-up and on every change.
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserSuite, fire, ENV_CPU, text, isHidden, call } from "./harness.mjs";

const open = browserSuite();
const calls = (page, cmd) => call(page, (c) => window.__stub.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const files = (page) => call(page, () => window.__voxtrell_page.files.list());
const settle = (page, cmd, outcome) => call(page, ([c, o]) => window.__stub.settle(c, o), [cmd, outcome]);
const drop = (page, paths) => fire(page, "voxtrell://drag-drop", { paths, position: { x: 1, y: 1 } });
// Waits for expansions already queued by the page.
const settled = (page) => call(page, () => window.__voxtrell_page.files.addPaths([]));

test("drops, chosen files and chosen folders go through the expansion", async (t) => {
  const cases = [
    {
      name: "a dropped folder becomes its files after those already listed",
      replies: { expand_inputs: { result: ["/m/f/track 2.mp3", "/m/f/track 10.mp3", "/m/a.mp3"] } },
      before: ["/m/a.mp3"],
      act: (page) => drop(page, ["/m/f"]),
      sent: [{ paths: ["/m/f"] }],
      files: ["/m/a.mp3", "/m/f/track 2.mp3", "/m/f/track 10.mp3"],
    },
    {
      name: "chosen files are expanded too",
      replies: { pick_files: { result: ["/x/one.mp3", "/x/dir"] }, expand_inputs: { result: ["/x/one.mp3", "/x/dir/two.ogg"] } },
      act: (page) => page.click("#pick-btn"),
      sent: [{ paths: ["/x/one.mp3", "/x/dir"] }],
      files: ["/x/one.mp3", "/x/dir/two.ogg"],
    },
    {
      name: "Choose folder… expands the chosen folder",
      replies: { pick_folder: { result: ["/rec"] }, expand_inputs: { result: ["/rec/a.wav"] } },
      act: (page) => page.click("#pick-folder-btn"),
      sent: [{ paths: ["/rec"] }],
      files: ["/rec/a.wav"],
    },
    {
      name: "a cancelled folder choice asks for nothing",
      replies: { pick_folder: { result: [] } },
      act: (page) => page.click("#pick-folder-btn"),
      sent: [],
      files: [],
    },
    {
      name: "an empty drop asks for nothing",
      act: (page) => drop(page, []),
      sent: [],
      files: [],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ replies: c.replies || {} });
      if (c.before) await call(page, (p) => window.__voxtrell_page.files.addFiles(p), c.before);
      await c.act(page);
      await settled(page);
      assert.deepEqual(await calls(page, "expand_inputs"), c.sent);
      assert.deepEqual(await files(page), c.files);
      assert.equal(await isHidden(page, "#input-error"), true);
      assert.deepEqual(page.pageErrors, []);
      await page.done();
    });
  }
});

test("a folder too large shows why and adds nothing; the next drop clears it", async () => {
  const tooMany = "This folder holds more than 10,000 media files.";
  const page = await open({ replies: { expand_inputs: [{ error: tooMany }, { result: ["/b.mp3"] }] } });
  await drop(page, ["/huge"]);
  await settled(page);
  assert.deepEqual(await files(page), []);
  assert.equal(await isHidden(page, "#input-error"), false);
  assert.equal(await text(page, "#input-error"), tooMany);
  await drop(page, ["/b.mp3"]);
  await settled(page);
  assert.deepEqual(await files(page), ["/b.mp3"]);
  assert.equal(await isHidden(page, "#input-error"), true);
  await page.done();
});

test("two drops keep their order even when the first expansion answers last", async () => {
  const page = await open({ replies: { expand_inputs: { defer: true } } });
  await drop(page, ["/first"]);
  await drop(page, ["/second.mp3"]);
  // The second waits for the first: only one question is out.
  assert.deepEqual(await calls(page, "expand_inputs"), [{ paths: ["/first"] }]);
  await settle(page, "expand_inputs", { result: ["/first/a.mp3"] });
  await call(page, () => new Promise((r) => setTimeout(r, 0)));
  await settle(page, "expand_inputs", { result: ["/second.mp3"] });
  await settled(page);
  assert.deepEqual(await files(page), ["/first/a.mp3", "/second.mp3"]);
  await page.done();
});

test("the output location: beside each file or a chosen folder", async (t) => {
  const runArgs = async (page) => {
    await call(page, () => window.__voxtrell_page.files.addFiles(["/m/a.mp3"]));
    await page.click("#run-btn");
    const [sent] = await calls(page, "transcribe");
    return sent.args;
  };
  await t.test("by default beside each file", async () => {
    const page = await open({ replies: { transcribe: { result: [] } } });
    const args = await runArgs(page);
    assert.equal(args.output_dir, null);
    assert.equal(args.task, "transcribe");
    await page.done();
  });
  await t.test("a chosen folder is shown and sent", async () => {
    const page = await open({ replies: { pick_folder: { result: ["/srv/Transcripts"] }, transcribe: { result: [] } } });
    await page.selectOption("#output-mode", "folder");
    await page.waitForFunction(() => !document.getElementById("output-dir").classList.contains("hidden"));
    assert.equal(await text(page, "#output-dir"), "/srv/Transcripts");
    assert.equal((await runArgs(page)).output_dir, "/srv/Transcripts");
    await page.done();
  });
  await t.test("cancelling the first choice goes back to beside", async () => {
    const page = await open({ replies: { pick_folder: { result: [] } } });
    await page.selectOption("#output-mode", "folder");
    await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === "save_settings"));
    assert.equal(await page.$eval("#output-mode", (s) => s.value), "beside");
    assert.equal(await isHidden(page, "#output-dir"), true);
    assert.equal(await call(page, () => window.__voxtrell_page.settings.chosenOutputDir()), null);
    await page.done();
  });
  await t.test("the shown folder can be changed, a cancel keeps it, beside drops it", async () => {
    const page = await open({ replies: { pick_folder: [{ result: ["/one"] }, { result: ["/two"] }, { result: [] }] } });
    await page.selectOption("#output-mode", "folder");
    await page.waitForFunction(() => document.getElementById("output-dir").textContent === "/one");
    await page.click("#output-dir");
    await page.waitForFunction(() => document.getElementById("output-dir").textContent === "/two");
    await page.click("#output-dir");
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "pick_folder").length === 3);
    await settled(page);
    assert.equal(await call(page, () => window.__voxtrell_page.settings.chosenOutputDir()), "/two");
    await page.selectOption("#output-mode", "beside");
    assert.equal(await call(page, () => window.__voxtrell_page.settings.chosenOutputDir()), null);
    assert.equal(await isHidden(page, "#output-dir"), true);
    await page.done();
  });
});

// A model that translates: the turbo models cannot.
const ENV_LARGE = { ...ENV_CPU, models: [{ file: "ggml-large-v3.bin", label: "large-v3", size_mb: 2950 }] };

test("the added formats and translation reach the run", async () => {
  const page = await open({ replies: { detect_env: { result: ENV_LARGE }, transcribe: { result: [] } } });
  for (const id of ["#fmt-txt", "#fmt-csv", "#fmt-json", "#fmt-lrc", "#translate"]) await page.click(id);
  assert.deepEqual(await call(page, () => window.__voxtrell_page.settings.chosenFormats()), ["json", "lrc", "csv"]);
  await call(page, () => window.__voxtrell_page.files.addFiles(["/m/a.mp3"]));
  assert.equal(await page.$eval("#run-btn", (b) => b.disabled), false);
  await page.click("#run-btn");
  const [sent] = await calls(page, "transcribe");
  assert.deepEqual([sent.args.formats, sent.args.task], [["json", "lrc", "csv"], "translate"]);
  await page.done();
});

test("each card opens the folder of its first transcript", async () => {
  const results = [
    { input: "/m/a.mp3", ok: true, text: "x", outputs: ["/out/a.json", "/out/a.txt"], engine: "CPU", seconds: 1, error: null },
    { input: "/m/b.mp3", ok: true, text: "", outputs: [], engine: "CPU", seconds: 1, error: null },
  ];
  const page = await open({ replies: { transcribe: { result: results }, reveal: { result: null } } });
  await call(page, () => window.__voxtrell_page.files.addFiles(["/m/a.mp3", "/m/b.mp3"]));
  await page.click("#run-btn");
  const buttons = await page.$$eval("#results .result", (cs) =>
    cs.map((c) => [...c.querySelectorAll(".result-actions .mini")].map((b) => b.textContent))
  );
  assert.deepEqual(buttons, [["Copy text", "Show JSON", "Show TXT", "Open folder"], ["Copy text"]]);
  await page.click("text=Open folder");
  assert.deepEqual(await calls(page, "reveal"), [{ path: "/out/a.json" }]);
  await page.done();
});

const GPU_ENV = { ...ENV_CPU, gpu: true, gpu_engine: true, gpu_name: "RTX", models: [
  { file: "ggml-base.bin", label: "base", size_mb: 141 },
  { file: "ggml-large-v3-turbo.bin", label: "large-v3-turbo", size_mb: 1549 },
] };
const shownChoices = (page) =>
  call(page, () => {
    const $ = (id) => document.getElementById(id);
    return {
      lang: $("lang").value,
      model: $("model").value,
      formats: window.__voxtrell_page.settings.chosenFormats(),
      gpu: $("use-gpu").checked,
      output: [$("output-mode").value, $("output-dir").textContent],
      translate: $("translate").checked,
    };
  });

test("stored settings are applied once the environment is known", async (t) => {
  const cases = [
    {
      name: "every remembered choice",
      env: GPU_ENV,
      stored: { language: "de", model: "ggml-base.bin", formats: ["srt", "csv"], prefer_gpu: false, output_dir: "/out", task: "translate", zoom: 1.2 },
      want: { lang: "de", model: "ggml-base.bin", formats: ["srt", "csv"], gpu: false, output: ["folder", "/out"], translate: true },
    },
    {
      name: "a model no longer installed leaves the default choice",
      env: GPU_ENV,
      stored: { model: "ggml-medium.bin", language: "fr" },
      want: { lang: "fr", model: "ggml-large-v3-turbo.bin", formats: ["txt"], gpu: true, output: ["beside", ""], translate: false },
    },
    {
      name: "no GPU keeps the box off whatever was stored",
      env: ENV_CPU,
      stored: { prefer_gpu: true, output_dir: null },
      want: { lang: "es", model: "ggml-large-v3-turbo.bin", formats: ["txt"], gpu: false, output: ["beside", ""], translate: false },
    },
    {
      name: "values of the wrong kind are ignored",
      env: ENV_CPU,
      stored: { language: "xx", model: 7, formats: "txt", prefer_gpu: "yes", task: 3 },
      want: { lang: "es", model: "ggml-large-v3-turbo.bin", formats: ["txt"], gpu: false, output: ["beside", ""], translate: false },
    },
    {
      name: "nothing stored keeps the defaults",
      env: ENV_CPU,
      stored: {},
      want: { lang: "es", model: "ggml-large-v3-turbo.bin", formats: ["txt"], gpu: false, output: ["beside", ""], translate: false },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ replies: { detect_env: { result: c.env }, load_settings: { result: c.stored } } });
      await page.waitForFunction(() => window.__stub.calls.some((x) => x.cmd === "load_settings"));
      assert.deepEqual(await shownChoices(page), c.want);
      // Reading them writes nothing back.
      assert.deepEqual(await calls(page, "save_settings"), []);
      await page.done();
    });
  }
});

test("settings are read after the environment and before any save", async () => {
  const page = await open({ replies: { detect_env: { defer: true }, load_settings: { defer: true } } });
  assert.deepEqual(await call(page, () => window.__stub.commands()), ["detect_env", "check_update", "list_history", "interrupted_batch", "watch_status"]);
  await settle(page, "detect_env", { result: ENV_CPU });
  await page.waitForFunction(() => window.__stub.calls.some((x) => x.cmd === "load_settings"));
  // A change before the stored settings arrived must not overwrite them with the defaults.
  await page.selectOption("#lang", "en");
  assert.deepEqual(await calls(page, "save_settings"), []);
  await settle(page, "load_settings", { result: { language: "it" } });
  await page.waitForFunction(() => document.getElementById("lang").value === "it");
  await page.done();
});

test("every change is saved with all of the page's choices", async (t) => {
  const page = await open({ replies: { detect_env: { result: { ...ENV_LARGE, vad: true } }, pick_folder: { result: ["/out"] } } });
  await page.waitForFunction(() => window.__stub.calls.some((x) => x.cmd === "load_settings"));
  const steps = [
    ["language", (p) => p.selectOption("#lang", "pt"), { language: "pt" }],
    ["a format", (p) => p.click("#fmt-lrc"), { formats: ["txt", "lrc"] }],
    ["translation", (p) => p.click("#translate"), { task: "translate" }],
    ["the output folder", (p) => p.selectOption("#output-mode", "folder"), { output_dir: "/out" }],
    ["back beside", (p) => p.selectOption("#output-mode", "beside"), { output_dir: null }],
    ["skip silence", (p) => p.click("#vad"), { vad: false }],
    ["words to expect", (p) => p.fill("#prompt", "Zoë, O'Brien").then(() => p.press("#prompt", "Tab")), { prompt: "Zoë, O'Brien" }],
    ["line length", (p) => p.fill("#max-line", "42").then(() => p.press("#max-line", "Tab")), { max_line: 42 }],
    ["the loop guard", (p) => p.click("#loop-guard"), { loop_guard: false }],
    ["speakers", (p) => p.selectOption("#speakers", "stereo"), { speakers: "stereo" }],
  ];
  let expected = {
    language: "es", model: "ggml-large-v3.bin", formats: ["txt"], prefer_gpu: false, output_dir: null, task: "transcribe", unsure_below: 0.5,
    vad: true, prompt: "", max_line: 0, loop_guard: true, speakers: "none",
  };
  let count = 0;
  for (const [name, act, change] of steps) {
    await t.test(name, async () => {
      await act(page);
      count += 1;
      await page.waitForFunction((n) => window.__stub.calls.filter((x) => x.cmd === "save_settings").length === n, count);
      expected = { ...expected, ...change };
      const saved = await calls(page, "save_settings");
      assert.deepEqual(saved[saved.length - 1], { settings: expected });
    });
  }
  await page.done();
});
