// The models panel: the published models, one download at a time with progress and Cancel,
// deleting downloaded ones, the recommended mark, and the model list kept after a change.
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserSuite, fire, ENV_CPU, call } from "./harness.mjs";

const open = browserSuite();
const settle = (page, cmd, outcome) => call(page, ([c, o]) => window.__stub.settle(c, o), [cmd, outcome]);
const calls = (page, cmd) => call(page, (c) => window.__stub.calls.filter((x) => x.cmd === c), cmd);
const reply = (page, cmd, outcome) => call(page, ([c, o]) => window.__stub.reply(c, o), [cmd, outcome]);

const entry = (name, size_mb, over = {}) => ({
  name,
  file: `ggml-${name}.bin`,
  size_mb,
  sha1: "0".repeat(40),
  english_only: name.includes(".en"),
  quantized: name.includes("-q5_0"),
  installed: false,
  path: null,
  downloaded: false,
  found_in: null,
  ...over,
});
const CATALOGUE = [
  entry("base.en", 142),
  entry("small", 466, { installed: true, downloaded: true, path: "/u/models/ggml-small.bin", found_in: "user" }),
  entry("medium", 1536, { installed: true, path: "/app/resources/models/ggml-medium.bin", found_in: "resources" }),
  entry("large-v3", 2970, { installed: true, path: "/h/Voxtrell/whisper.cpp/models/ggml-large-v3.bin", found_in: "whisper.cpp" }),
  entry("large-v3-turbo", 1536),
  entry("large-v3-turbo-q5_0", 547),
];
const model = (file, label, size_mb = 100) => ({ file, label, size_mb });
const ENV_TWO = { ...ENV_CPU, models: [model("ggml-small.bin", "small", 466), model("ggml-large-v3-turbo.bin", "large-v3-turbo", 1536)] };

// What each row shows: name, tags, state, and its buttons with their accessible names.
const rows = (page) =>
  page.$$eval("#catalogue-list > li", (items) =>
    items.map((li) => ({
      name: li.querySelector(".cat-name")?.textContent,
      tags: [...li.querySelectorAll(".cat-tags > *")].map((t) => t.textContent).join(" | "),
      state: li.querySelector(".cat-state")?.textContent,
      buttons: [...li.querySelectorAll("button")].map((b) => `${b.textContent}${b.disabled ? " (disabled)" : ""} = ${b.getAttribute("aria-label")}`),
      note: li.querySelector(".cat-note")?.textContent ?? null,
    }))
  );
const row = async (page, name) => (await rows(page)).find((r) => r.name === name);

async function openPanel(replies = {}) {
  const page = await open({ replies: { detect_env: { result: ENV_TWO }, list_catalogue: { result: CATALOGUE }, ...replies } });
  await page.click("#models-btn");
  await page.waitForSelector("#catalogue-list > li");
  return page;
}

test("the panel lists every published model with its size, tags, state and one action", async () => {
  const page = await openPanel();
  assert.equal(await page.$eval("#models-panel", (d) => d.open), true);
  assert.deepEqual(await rows(page), [
    { name: "base.en", tags: "142 MB | English only", state: "Not installed", buttons: ["Download = Download base.en (142 MB)"], note: null },
    { name: "small", tags: "466 MB", state: "Downloaded", buttons: ["Delete = Delete small"], note: null },
    { name: "medium", tags: "1.5 GB", state: "Installed with Voxtrell", buttons: [], note: null },
    { name: "large-v3", tags: "2.9 GB", state: "In your whisper.cpp folder", buttons: [], note: null },
    { name: "large-v3-turbo", tags: "1.5 GB", state: "Not installed", buttons: ["Download = Download large-v3-turbo (1.5 GB)"], note: null },
    {
      name: "large-v3-turbo-q5_0",
      tags: "547 MB | Quantized | Recommended",
      state: "Not installed",
      buttons: ["Download = Download large-v3-turbo-q5_0 (547 MB)"],
      note: null,
    },
  ]);
  await page.done();
});

test("the recommended model follows whether a GPU can be used", async (t) => {
  const cases = [
    { name: "no GPU", env: ENV_CPU, recommended: "large-v3-turbo-q5_0" },
    { name: "GPU without its engine build", env: { ...ENV_CPU, gpu: true, gpu_name: "L4", gpu_engine: false }, recommended: "large-v3-turbo-q5_0" },
    { name: "GPU and its engine build", env: { ...ENV_CPU, gpu: true, gpu_name: "L4", gpu_engine: true }, recommended: "large-v3-turbo" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPanel({ detect_env: { result: c.env } });
      const marked = (await rows(page)).filter((r) => r.tags.includes("Recommended")).map((r) => r.name);
      assert.deepEqual(marked, [c.recommended]);
      await page.done();
    });
  }
});

test("a download shows its progress and Cancel, blocks other downloads, then refreshes keeping the choice", async () => {
  const page = await openPanel({ download_model: { defer: true } });
  await page.selectOption("#model", "ggml-small.bin");
  await page.click('button[aria-label="Download base.en (142 MB)"]');
  assert.deepEqual((await calls(page, "download_model")).map((c) => c.args), [{ name: "base.en" }]);
  assert.deepEqual((await row(page, "base.en")).buttons, ["Cancel = Cancel the download of base.en"]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel", "focus stays on the row");
  assert.deepEqual((await row(page, "large-v3-turbo")).buttons, ["Download (disabled) = Download large-v3-turbo (1.5 GB)"]);

  await fire(page, "model-progress", 42.6);
  const bar = () => page.$eval(".cat-progress .progress-bar", (b) => [b.getAttribute("aria-valuenow"), b.firstChild.style.width, b.getAttribute("aria-label")]);
  assert.deepEqual(await bar(), ["43", "42.6%", "Downloading base.en"]);
  assert.equal(await page.$eval("#model-progress-label", (l) => l.textContent), "", "the first-run banner is not touched");

  // A second download while one runs starts nothing.
  await call(page, () => window.__voxtrell_page.models.downloadFromCatalogue("large-v3-turbo"));
  assert.equal((await calls(page, "download_model")).length, 1);

  const installed = CATALOGUE.map((e) => (e.name === "base.en" ? { ...e, installed: true, downloaded: true, path: "/u/models/ggml-base.en.bin", found_in: "user" } : e));
  await reply(page, "list_catalogue", { result: installed });
  await reply(page, "detect_env", { result: { ...ENV_TWO, models: [model("ggml-base.en.bin", "base.en", 142), ...ENV_TWO.models] } });
  await settle(page, "download_model", { result: "/u/models/ggml-base.en.bin" });
  await page.waitForFunction(() => document.querySelector('#catalogue-list li[data-name="base.en"] .cat-state').textContent === "Downloaded");
  assert.deepEqual(await row(page, "base.en"), {
    name: "base.en",
    tags: "142 MB | English only",
    state: "Downloaded",
    buttons: ["Delete = Delete base.en"],
    note: "Downloaded and verified.",
  });
  assert.equal(await page.$eval("#model", (s) => s.options.length), 3);
  assert.equal(await page.$eval("#model", (s) => s.value), "ggml-small.bin", "the user's choice is kept");
  await page.done();
});

test("download outcomes are shown on the row", async (t) => {
  const cases = [
    { name: "cancelled", error: "Download cancelled", note: "Cancelled. Download it again to go on from where it stopped." },
    { name: "checksum", error: "Checksum mismatch for ggml-base.en.bin", note: "Download failed: Checksum mismatch for ggml-base.en.bin" },
    { name: "request failed: prefix shown once", error: "Download failed: HTTP 404", note: "Download failed: HTTP 404" },
    { name: "stalled", error: "Download stalled: no data for 60 seconds", note: "Download failed: Download stalled: no data for 60 seconds" },
    { name: "markup stays text", error: "<img src=x onerror=alert(1)>", note: "Download failed: <img src=x onerror=alert(1)>" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPanel({ download_model: { defer: true }, cancel_download: { result: true } });
      await page.click('button[aria-label="Download base.en (142 MB)"]');
      if (c.name === "cancelled") {
        await page.click('button[aria-label="Cancel the download of base.en"]');
        assert.equal((await calls(page, "cancel_download")).length, 1);
      }
      await settle(page, "download_model", { error: c.error });
      await page.waitForFunction(() => document.querySelector('#catalogue-list li[data-name="base.en"] .cat-note'));
      const r = await row(page, "base.en");
      assert.equal(r.note, c.note);
      assert.deepEqual(r.buttons, ["Download = Download base.en (142 MB)"], "it can be started again");
      assert.equal(await page.$$eval("#catalogue-list img", (i) => i.length), 0);
      await page.done();
    });
  }
});

test("delete asks for a second press, then deletes and refreshes", async () => {
  const page = await openPanel({ delete_model: { result: null } });
  await page.selectOption("#model", "ggml-large-v3-turbo.bin");
  await page.click('button[aria-label="Delete small"]');
  assert.equal((await calls(page, "delete_model")).length, 0);
  assert.deepEqual((await row(page, "small")).buttons, ["Confirm delete = Confirm: delete small"]);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Confirm: delete small");

  await reply(page, "list_catalogue", { result: CATALOGUE.map((e) => (e.name === "small" ? { ...e, installed: false, downloaded: false, path: null, found_in: null } : e)) });
  await reply(page, "detect_env", { result: { ...ENV_TWO, models: [model("ggml-large-v3-turbo.bin", "large-v3-turbo", 1536)] } });
  await page.click('button[aria-label="Confirm: delete small"]');
  await page.waitForFunction(() => document.querySelector('#catalogue-list li[data-name="small"] .cat-state').textContent === "Not installed");
  assert.deepEqual((await calls(page, "delete_model")).map((c) => c.args), [{ file: "ggml-small.bin" }]);
  assert.equal((await row(page, "small")).note, "Deleted.");
  assert.equal(await page.$eval("#model", (s) => s.value), "ggml-large-v3-turbo.bin");
  await page.done();
});

test("a refused delete says why", async () => {
  const page = await openPanel({ delete_model: { error: "Only downloaded models can be deleted." } });
  await page.click('button[aria-label="Delete small"]');
  await page.click('button[aria-label="Confirm: delete small"]');
  await page.waitForFunction(() => document.querySelector('#catalogue-list li[data-name="small"] .cat-note'));
  assert.equal((await row(page, "small")).note, "Could not delete: Only downloaded models can be deleted.");
  await page.done();
});

test("the panel is used from the keyboard and gives the focus back", async () => {
  const page = await open({ replies: { detect_env: { result: ENV_TWO }, list_catalogue: { result: CATALOGUE } } });
  await page.focus("#models-btn");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#catalogue-list > li");
  assert.equal(await page.evaluate(() => document.activeElement.id), "models-close");
  assert.equal(await page.$eval("#models-panel", (d) => d.getAttribute("aria-labelledby")), "models-title");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Download base.en (142 MB)");
  await page.keyboard.press("Escape");
  assert.equal(await page.$eval("#models-panel", (d) => d.open), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "models-btn");
  await page.done();
});

test("a catalogue that cannot be listed says so", async () => {
  const page = await open({ replies: { list_catalogue: { error: "boom" } } });
  await page.click("#models-btn");
  await page.waitForSelector("#catalogue-list .err-text");
  assert.equal(await page.$eval("#catalogue-list", (l) => l.textContent), "Could not list the models: boom");
  await page.done();
});

test("Add model file… picks a model file, has the backend add it and lists it", async (t) => {
  const cases = [
    { name: "added", replies: { pick_files: { result: ["/home/u/my.bin"] }, add_model: { result: { file: "ggml-my.bin", path: "/u/models/ggml-my.bin", size_mb: 1 } } }, note: "Added ggml-my.bin.", added: [{ path: "/home/u/my.bin" }] },
    { name: "refused", replies: { pick_files: { result: ["/home/u/notes.bin"] }, add_model: { error: "notes.bin is not a ggml model file" } }, note: "Could not add it: notes.bin is not a ggml model file", added: [{ path: "/home/u/notes.bin" }] },
    { name: "cancelled", replies: { pick_files: { result: [] } }, note: "", added: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPanel(c.replies);
      const envCalls = (await calls(page, "detect_env")).length;
      await page.click("#models-add");
      await page.waitForFunction(() => window.__stub.calls.some((x) => x.cmd === "pick_files"));
      assert.deepEqual((await calls(page, "pick_files")).map((x) => x.args), [{ kind: "model" }]);
      if (c.added.length) await page.waitForFunction((n) => window.__stub.calls.filter((x) => x.cmd === "detect_env").length > n, envCalls);
      assert.deepEqual((await calls(page, "add_model")).map((x) => x.args), c.added);
      assert.equal(await page.$eval("#models-add-note", (n) => n.textContent), c.note);
      await page.done();
    });
  }
});
