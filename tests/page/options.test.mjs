// The transcript options: what each model allows (with the note that says why), skipping silence
// and the window's offer of the voice detector, the options reaching the run, and what a result
// says of the language found and of a second run.
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserSuite, ENV_CPU, call, isHidden, text } from "./harness.mjs";

const open = browserSuite();
const calls = (page, cmd) => call(page, (c) => window.__stub.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const model = (file, label) => ({ file, label, size_mb: 100 });
const MODELS = [
  model("ggml-large-v3-turbo.bin", "large-v3-turbo"),
  model("ggml-large-v3.bin", "large-v3"),
  model("ggml-base.en.bin", "base.en"),
  model("ggml-small.en-tdrz.bin", "small.en-tdrz"),
];
const ENV = { ...ENV_CPU, models: MODELS };

// What the page offers with the model chosen: enabled languages, the translate box, the notes, turns.
const offered = (page) =>
  page.evaluate(() => ({
    languages: [...document.querySelectorAll("#lang option")].filter((o) => !o.disabled).map((o) => o.value),
    language: document.getElementById("lang").value,
    translate: document.getElementById("translate").disabled ? "off" : "offered",
    note: document.getElementById("model-note").classList.contains("hidden") ? "" : document.getElementById("model-note").textContent,
    turns: !document.querySelector('#speakers option[value="turns"]').disabled,
  }));

test("each model offers what it can do and says why the rest is off", async (t) => {
  const all = ["es", "en", "auto", "pt", "fr", "de", "it"];
  const cases = [
    { file: "ggml-large-v3.bin", languages: all, language: "es", translate: "offered", note: "", turns: false },
    {
      file: "ggml-large-v3-turbo.bin", languages: all, language: "es", translate: "off",
      note: "This model does not translate; choose large-v3, medium or small", turns: false,
    },
    {
      file: "ggml-base.en.bin", languages: ["en"], language: "en", translate: "off",
      note: "This model knows English only: the language is English and translation is off.", turns: false,
    },
    {
      file: "ggml-small.en-tdrz.bin", languages: ["en"], language: "en", translate: "off",
      note: "This model knows English only: the language is English and translation is off.", turns: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.file, async () => {
      const page = await open({ replies: { detect_env: { result: ENV } } });
      await page.selectOption("#model", c.file);
      const { file, ...expected } = c;
      assert.deepEqual(await offered(page), expected);
      await page.done();
    });
  }
});

test("speaker changes need their model: another one takes them back with a note", async () => {
  const page = await open({ replies: { detect_env: { result: ENV } } });
  await page.selectOption("#model", "ggml-small.en-tdrz.bin");
  await page.selectOption("#speakers", "turns");
  assert.equal(await isHidden(page, "#speakers-note"), true);
  await page.selectOption("#model", "ggml-large-v3.bin");
  assert.equal(await page.$eval("#speakers", (s) => s.value), "none");
  assert.equal(await text(page, "#speakers-note"), "Speaker changes need the small.en-tdrz model");
  await page.done();
});

test("skip silence: offered once the detector is installed, and the window offers the detector", async (t) => {
  await t.test("missing: the box is off and the note offers the download in the Models… panel", async () => {
    const page = await open({ replies: { detect_env: { result: ENV }, list_catalogue: { result: [] }, download_model: { defer: true } } });
    assert.equal(await page.$eval("#vad", (b) => [b.disabled, b.checked].join()), "true,false");
    assert.equal(await isHidden(page, "#vad-note"), false);
    await page.click("#vad-get");
    await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === "download_model"));
    assert.deepEqual(await calls(page, "download_model"), [{ name: "silero-v6.2.0" }]);
    assert.equal(await page.$eval("#models-panel", (d) => d.open), true);
    await page.done();
  });
  await t.test("installed: on by default, and off when the user says so", async () => {
    const page = await open({ replies: { detect_env: { result: { ...ENV, vad: true } }, transcribe: { result: [] } } });
    assert.equal(await page.$eval("#vad", (b) => [b.disabled, b.checked].join()), "false,true");
    assert.equal(await isHidden(page, "#vad-note"), true);
    await call(page, () => window.__voxtrell_page.files.addFiles(["/m/a.mp3"]));
    await page.click("#run-btn");
    await page.click("#vad");
    await page.waitForFunction(() => !document.getElementById("run-btn").disabled);
    await page.click("#run-btn");
    const sent = (await calls(page, "transcribe")).map((c) => c.args.vad);
    assert.deepEqual(sent, [true, false]);
    await page.done();
  });
});

test("the options reach the run as the page's controls set them", async () => {
  const page = await open({ replies: { detect_env: { result: ENV }, transcribe: { result: [] } } });
  await page.fill("#prompt", '  Zoë "Q", O\'Brien  ');
  await page.fill("#max-line", "500");
  await page.click("#loop-guard");
  await page.selectOption("#speakers", "stereo");
  assert.equal(await text(page, "#speakers-note"), "For a recording with one person on each channel; a mono file fails.");
  await call(page, () => window.__voxtrell_page.files.addFiles(["/m/a.mp3"]));
  await page.click("#run-btn");
  const [sent] = await calls(page, "transcribe");
  const { vad, prompt, max_line, loop_guard, speakers } = sent.args;
  // Past the longest line the engine is asked for the longest.
  assert.deepEqual({ vad, prompt, max_line, loop_guard, speakers }, { vad: false, prompt: 'Zoë "Q", O\'Brien', max_line: 200, loop_guard: false, speakers: "stereo" });
  assert.equal(await page.$eval("#prompt", (i) => i.maxLength), 1000);
  await page.done();
});

test("stored options come back, and what does not fit is left out", async () => {
  const stored = { vad: false, prompt: "Voxtrell", max_line: 32, loop_guard: false, speakers: "turns" };
  const page = await open({ replies: { detect_env: { result: { ...ENV, vad: true } }, load_settings: { result: stored } } });
  await page.waitForFunction(() => document.getElementById("prompt").value === "Voxtrell");
  assert.deepEqual(
    await page.evaluate(() => [
      document.getElementById("vad").checked,
      document.getElementById("max-line").value,
      document.getElementById("loop-guard").checked,
      document.getElementById("speakers").value,
    ]),
    // Turns with the turbo model chosen: back to none.
    [false, "32", false, "none"]
  );
  await page.done();
});

test("a result says the language found and why its file ran twice", async () => {
  const results = [
    {
      input: "/m/a.mp3", ok: true, status: "done", text: "Hallo.", outputs: [], engine: "CPU", seconds: 2, error: null,
      history_id: null, detected_language: "de", notes: ["Repeated text found; transcribed again without context"],
    },
    { input: "/m/b.mp3", ok: true, status: "done", text: "Hi.", outputs: [], engine: "CPU", seconds: 1, error: null, history_id: null, detected_language: null, notes: [] },
  ];
  const page = await open({ replies: { transcribe: { result: results } } });
  await call(page, () => window.__voxtrell_page.files.addFiles(["/m/a.mp3", "/m/b.mp3"]));
  await page.click("#run-btn");
  await page.waitForSelector("#results .result");
  const notes = await page.$$eval("#results .result", (cs) => cs.map((c) => [...c.querySelectorAll(".result-note")].map((n) => n.textContent)));
  assert.deepEqual(notes, [["Detected language: German", "Repeated text found; transcribed again without context"], []]);
  await page.done();
});

test("the Models… panel keeps the voice detector in a section of its own", async () => {
  const entry = (name, kind) => ({ name, file: `ggml-${name}.bin`, size_mb: 1, sha1: "0".repeat(40), installed: false, downloaded: false, found_in: null, kind });
  const page = await open({ replies: { list_catalogue: { result: [entry("base", "speech"), entry("silero-v6.2.0", "vad")] } } });
  await page.click("#models-btn");
  await page.waitForSelector("#vad-list > li");
  const names = (sel) => page.$$eval(sel, (li) => li.map((l) => l.dataset.name));
  assert.deepEqual([await names("#catalogue-list > li"), await names("#vad-list > li")], [["base"], ["silero-v6.2.0"]]);
  assert.equal(await text(page, "#vad-title"), "Voice detection");
  await page.done();
});
