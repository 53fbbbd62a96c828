// The review editor: Earlier and Review, the player following the rows, editing, find and
// replace, split, merge, speakers, undo, saving with conflicts, recovery copies and export.
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserSuite, call, fire, text, isHidden } from "./harness.mjs";

const open = browserSuite();
const calls = (page, cmd) => call(page, (c) => window.__stub.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const settle = (page, cmd, outcome) => call(page, ([c, o]) => window.__stub.settle(c, o), [cmd, outcome]);
const reply = (page, cmd, outcome) => call(page, ([c, o]) => window.__stub.reply(c, o), [cmd, outcome]);

const w = (text, start, end, probability = 0.95) => ({ text, start, end, probability });
const seg = (start, end, words, speaker = null) => ({ start, end, text: words.map((x) => x.text).join(""), speaker, words });
const DOC = {
  version: 1,
  language: "de",
  segments: [
    seg(0, 2000, [w(" Guten", 0, 700), w(" Morgen.", 700, 2000)], "Ana"),
    seg(2000, 5000, [w(" Wir", 2000, 2400), w(" sprechen", 2400, 3200, 0.2), w(" über", 3200, 3600), w(" Kafka.", 3600, 5000, 0.4)]),
    seg(5000, 8000, [w(" Das", 5000, 5500), w(" ist", 5500, 6000), w(" gut.", 6000, 8000)], "Ana"),
    seg(8000, 10000, [w(" Danke", 8000, 9000), w(" Ana.", 9000, 10000)], "Bo"),
  ],
  engine: null,
};
const ENTRY = {
  id: "20261215-080000-aaaa1111",
  input: "/rec/talk.mp3",
  outputs: ["/rec/talk.txt", "/rec/talk.srt"],
  formats: ["txt", "srt"],
  model: "ggml-base.bin",
  language: "de",
  detected_language: "de",
  date: "2026-12-15T08:00:00Z",
  duration: 10,
  preview: "Guten Morgen. Wir sprechen über Kafka.",
  recovery: false,
};

// A WAV of silence, played for real by the browser's media element.
function silentWav(seconds, rate = 8000) {
  const n = seconds * rate;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(n * 2, 40);
  return "data:audio/wav;base64," + buf.toString("base64");
}
const MEDIA = silentWav(12);

const opened = (over = {}) => ({
  ...ENTRY,
  outputs: ENTRY.outputs.map((path) => ({ path, format: path.slice(-3), stamp: "1", exists: true, changed: false })),
  document: DOC,
  recovery: null,
  media_url: MEDIA,
  ...over,
});

function replies(over = {}) {
  return {
    list_history: { result: { entries: [ENTRY], skipped: [] } },
    open_transcript: { result: opened() },
    save_transcript: { result: ENTRY.outputs },
    save_recovery: { result: null },
    discard_recovery: { result: null },
    remove_history: { result: null },
    export_transcript: { result: "/rec/talk.docx" },
    answer_close: { result: null },
    ...over,
  };
}

async function openEditor(over, opts) {
  const page = await open({ replies: replies(over) }, opts);
  await page.waitForSelector("#earlier-list .earlier-row");
  await page.click("#earlier-list button:has-text('Review')");
  await page.waitForSelector("#segments .seg-row");
  return page;
}
const rowTexts = (page) => page.$$eval("#segments .seg-text", (a) => a.map((t) => t.value));
const docSent = (args) => args.document.segments.map((s) => [s.start, s.end, s.text, s.speaker]);
const typeAt = async (page, row, caret, keys) => {
  await page.focus(`#segments .seg-row:nth-child(${row + 1}) .seg-text`);
  await page.$eval(`#segments .seg-row:nth-child(${row + 1}) .seg-text`, (t, c) => t.setSelectionRange(c, c), caret);
  await page.keyboard.type(keys);
};

test("Earlier lists the history newest first; Remove takes the entry only", async () => {
  const second = { ...ENTRY, id: "20261215-090000-bbbb2222", input: "/rec/later.wav", preview: "Later." };
  const page = await open({
    replies: replies({ list_history: [{ result: { entries: [second, ENTRY], skipped: [] } }, { result: { entries: [ENTRY], skipped: [] } }] }),
  });
  await page.waitForSelector("#earlier-list .earlier-row");
  assert.equal(await isHidden(page, "#earlier"), false);
  assert.deepEqual(await page.$$eval("#earlier-list .result-name", (e) => e.map((x) => x.textContent)), ["later.wav", "talk.mp3"]);
  await page.click("#earlier-list .earlier-row:first-child button:has-text('Remove')");
  await page.waitForFunction(() => document.querySelectorAll("#earlier-list .earlier-row").length === 1);
  assert.deepEqual(await calls(page, "remove_history"), [{ id: second.id }]);
  // The keyboard goes on from the entry now in its place.
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Review talk.mp3");
  await page.done();
});

test("a result card with a history entry offers Review, which opens the editor; Back returns", async () => {
  const result = { input: "/rec/talk.mp3", ok: true, status: "done", text: "Guten Morgen.", outputs: ["/rec/talk.txt"], engine: "CPU", seconds: 2, error: null, history_id: ENTRY.id };
  const page = await open({ replies: replies({ transcribe: { result: [result, { ...result, history_id: undefined, input: "/rec/old.mp3" }] } }) });
  await call(page, () => window.__voxtrell_page.files.addFiles(["/rec/talk.mp3"]));
  await page.click("#run-btn");
  await page.waitForSelector("#results .result");
  assert.deepEqual(await page.$$eval("#results .result", (cs) => cs.map((c) => c.querySelectorAll("button[aria-label^='Review']").length)), [1, 0]);
  await page.click("#results button[aria-label='Review talk.mp3']");
  await page.waitForSelector("#segments .seg-row");
  assert.deepEqual(await calls(page, "open_transcript"), [{ id: ENTRY.id }]);
  assert.equal(await isHidden(page, "#output-view"), true);
  assert.equal(await text(page, "#editor-title"), "talk.mp3");
  assert.deepEqual(await rowTexts(page), DOC.segments.map((s) => s.text));
  assert.deepEqual(await page.$$eval("#segments .seg-speaker", (e) => e.map((x) => x.textContent)), ["Ana", "Speaker", "Ana", "Bo"]);
  await page.click("#editor-back");
  assert.equal(await isHidden(page, "#editor"), true);
  assert.equal(await isHidden(page, "#output-view"), false);
  await page.done();
});

test("unsure words are underlined by the chosen threshold; F8 goes to the next and plays from a second before", async () => {
  const page = await openEditor();
  const unsure = () => page.$$eval("#segments .seg-marks .unsure", (e) => e.map((x) => x.textContent));
  assert.deepEqual(await unsure(), ["sprechen", "Kafka."]);
  await page.selectOption("#unsure-below", "0.3");
  assert.deepEqual(await unsure(), ["sprechen"]);
  assert.deepEqual((await calls(page, "save_settings")).at(-1).settings.unsure_below, 0.3);
  await page.selectOption("#unsure-below", "0.5");
  await page.focus("#segments .seg-row:nth-child(1) .seg-text");
  await page.keyboard.press("F8");
  const where = () => page.evaluate(() => {
    const t = document.activeElement;
    return [t.closest(".seg-row").dataset.i, t.value.slice(t.selectionStart, t.selectionEnd)];
  });
  assert.deepEqual(await where(), ["1", "sprechen"]);
  const pos = await page.evaluate(() => document.querySelector("#media-box audio").currentTime);
  assert.ok(Math.abs(pos - 1.4) < 0.05, String(pos));
  await page.click("#next-unsure-btn");
  assert.deepEqual(await where(), ["1", "Kafka."]);
  await page.keyboard.press("F8");
  assert.deepEqual(await where(), ["1", "sprechen"]);
  await page.done();
});

test("playback highlights its segment and word and keeps the row in view", async () => {
  const page = await openEditor();
  await page.click("#segments .seg-row:nth-child(3) .seg-time");
  await page.waitForFunction(() => !document.querySelector("#media-box audio").paused);
  await page.waitForFunction(() => document.querySelector("#media-box audio").currentTime > 5.6);
  const state = await page.evaluate(() => ({
    playing: [...document.querySelectorAll("#segments .seg-row.playing")].map((r) => r.dataset.i),
    word: document.querySelector("#segments .word-now")?.textContent,
    button: document.getElementById("play-btn").getAttribute("aria-label"),
  }));
  assert.deepEqual(state.playing, ["2"]);
  assert.ok(["ist", "gut."].includes(state.word), state.word);
  assert.equal(state.button, "Pause");
  await page.keyboard.press("Control+Space");
  assert.equal(await page.evaluate(() => document.querySelector("#media-box audio").paused), true);
  const before = await page.evaluate(() => document.querySelector("#media-box audio").currentTime);
  await page.keyboard.press("Alt+ArrowLeft");
  const after = await page.evaluate(() => document.querySelector("#media-box audio").currentTime);
  assert.ok(Math.abs(before - 5 - after) < 0.05 || after === 0, `${before} → ${after}`);
  await page.selectOption("#speed", "1.5");
  assert.equal(await page.evaluate(() => document.querySelector("#media-box audio").playbackRate), 1.5);
  await page.done();
});

test("a video shows the current segment over the picture", async () => {
  const page = await openEditor({ open_transcript: { result: opened({ input: "/rec/talk.mp4" }) } });
  assert.equal(await page.$$eval("#media-box video", (v) => v.length), 1);
  await page.click("#segments .seg-row:nth-child(3) .seg-time");
  await page.waitForFunction(() => document.getElementById("subtitle").textContent !== "");
  assert.equal(await text(page, "#subtitle"), "Das ist gut.");
  assert.equal(await page.$eval("#subtitle", (e) => getComputedStyle(e).position), "absolute");
  await page.done();
});

test("without a media address the editor works and says the media is not available", async () => {
  const page = await openEditor({ open_transcript: { result: opened({ media_url: undefined }) } });
  assert.equal(await isHidden(page, "#media-missing"), false);
  assert.equal(await text(page, "#media-missing"), "Media not available");
  assert.equal(await isHidden(page, "#player-controls"), true);
  await typeAt(page, 0, 6, "!");
  assert.equal((await rowTexts(page))[0], " Guten! Morgen.");
  await page.done();
});

test("edits, split, merge and speakers are undone and redone step by step, then saved", async () => {
  const page = await openEditor();
  await typeAt(page, 1, " Wir sprechen über".length, " den");
  assert.equal(await text(page, "#editor-state"), "Unsaved changes");
  // Split the second row before "den".
  await page.$eval("#segments .seg-row:nth-child(2) .seg-text", (t) => t.setSelectionRange(18, 18));
  await page.click("#split-btn");
  assert.deepEqual(await rowTexts(page), [" Guten Morgen.", " Wir sprechen über", " den Kafka.", " Das ist gut.", " Danke Ana."]);
  // Merge the first row with the next.
  await page.focus("#segments .seg-row:nth-child(1) .seg-text");
  await page.click("#merge-btn");
  assert.deepEqual((await rowTexts(page)).slice(0, 2), [" Guten Morgen. Wir sprechen über", " den Kafka."]);
  // Rename Ana everywhere.
  await page.click("#segments .seg-row:nth-child(1) .seg-speaker");
  await page.fill("#speaker-name", "Dr. Ana Lima");
  await page.click("#speaker-rename");
  assert.deepEqual(await page.$$eval("#segments .seg-speaker", (e) => e.map((x) => x.textContent)), ["Dr. Ana Lima", "Speaker", "Dr. Ana Lima", "Bo"]);

  const steps = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("Control+z");
    steps.push((await rowTexts(page)).length);
  }
  // Rename, merge, split and the typing come back off one by one.
  assert.deepEqual(steps, [4, 5, 4, 4]);
  assert.deepEqual(await rowTexts(page), DOC.segments.map((s) => s.text));
  assert.equal(await text(page, "#editor-state"), "Saved");
  await page.keyboard.press("Control+Shift+z");
  await page.keyboard.press("Control+y");
  assert.deepEqual((await rowTexts(page)).length, 5);
  // A text field of its own keeps its own undo.
  await page.fill("#threads", "4");
  await page.focus("#threads");
  await page.keyboard.press("Control+z");
  assert.deepEqual((await rowTexts(page)).length, 5);

  await page.keyboard.press("Control+s");
  await page.waitForFunction(() => document.getElementById("editor-state").textContent === "Saved");
  const [saved] = await calls(page, "save_transcript");
  assert.deepEqual(docSent(saved), [
    [0, 2000, " Guten Morgen.", "Ana"],
    [2000, 3600, " Wir sprechen über", null],
    [3600, 5000, " den Kafka.", null],
    [5000, 8000, " Das ist gut.", "Ana"],
    [8000, 10000, " Danke Ana.", "Bo"],
  ]);
  assert.deepEqual(saved.document.segments[2].words.map((x) => [x.text, x.probability]), [[" den", 1], [" Kafka.", 0.4]]);
  assert.deepEqual([saved.id, saved.overwrite, saved.keep], [ENTRY.id, [], []]);
  await page.done();
});

test("find and replace: n of m, match case, whole word, Replace all as one step", async () => {
  const page = await openEditor();
  await page.focus("#segments .seg-row:nth-child(1) .seg-text");
  await page.keyboard.press("Control+f");
  assert.equal(await page.evaluate(() => document.activeElement.id), "find-input");
  await page.keyboard.type("an");
  assert.equal(await text(page, "#find-count"), "1 of 2");
  await page.check("#find-word");
  assert.equal(await text(page, "#find-count"), "No matches");
  await page.uncheck("#find-word");
  await page.check("#find-case");
  assert.equal(await text(page, "#find-count"), "1 of 1");
  await page.uncheck("#find-case");
  await page.focus("#find-input");
  await page.keyboard.press("Enter");
  assert.equal(await text(page, "#find-count"), "2 of 2");
  await page.keyboard.press("Control+h");
  assert.equal(await page.evaluate(() => document.activeElement.id), "replace-input");
  await page.fill("#find-input", "a");
  await page.dispatchEvent("#find-input", "input");
  await page.fill("#replace-input", "$&Ä");
  await page.click("#replace-all");
  assert.deepEqual(await rowTexts(page), [" Guten Morgen.", " Wir sprechen über K$&Äfk$&Ä.", " D$&Äs ist gut.", " D$&Änke $&Än$&Ä."]);
  await page.click("#undo-btn");
  assert.deepEqual(await rowTexts(page), DOC.segments.map((s) => s.text));
  await page.done();
});

test("a transcript changed outside is overwritten or kept only when the user says so", async (t) => {
  for (const [choice, key] of [["Overwrite", "overwrite"], ["Keep theirs", "keep"]]) {
    await t.test(choice, async () => {
      const page = await openEditor({
        save_transcript: [{ error: "talk.srt was changed outside Voxtrell" }, { result: ENTRY.outputs }],
      });
      await typeAt(page, 0, 0, "Na,");
      await page.click("#editor-save");
      await page.waitForSelector("#ask-dialog[open]");
      assert.equal(await text(page, "#ask-text"), "talk.srt was changed outside Voxtrell");
      // Enter alone never overwrites someone else's changes.
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Keep theirs");
      await page.click(`#ask-buttons button:has-text('${choice}')`);
      await page.waitForFunction(() => document.getElementById("editor-state").textContent === "Saved");
      const sent = await calls(page, "save_transcript");
      assert.equal(sent.length, 2);
      assert.deepEqual(sent[1][key], ["/rec/talk.srt"]);
      await page.done();
    });
  }
});

test("a save that fails says why and keeps the changes", async () => {
  const page = await openEditor({ save_transcript: { error: "Cannot write talk.txt: No space left on device" } });
  await typeAt(page, 0, 0, "A");
  await page.keyboard.press("Control+s");
  await page.waitForFunction(() => document.getElementById("editor-state").textContent.startsWith("Not saved"));
  assert.equal(await text(page, "#editor-state"), "Not saved: Cannot write talk.txt: No space left on device");
  assert.equal(await call(page, () => window.__voxtrell_page.editor.isDirty()), true);
  await page.done();
});

test("a recovery copy at most every 10 s while unsaved; leaving asks Save, Discard or Cancel", async () => {
  const page = await openEditor({}, { clock: true });
  await typeAt(page, 0, 0, "A");
  await page.clock.runFor(1500);
  assert.equal((await calls(page, "save_recovery")).length, 1);
  await typeAt(page, 0, 1, "B");
  await page.clock.runFor(5000);
  assert.equal((await calls(page, "save_recovery")).length, 1);
  await page.clock.runFor(5000);
  const copies = await calls(page, "save_recovery");
  assert.equal(copies.length, 2);
  assert.equal(copies[1].document.segments[0].text, "AB Guten Morgen.");

  await page.click("#editor-back");
  await page.waitForSelector("#ask-dialog[open]");
  await page.click("#ask-buttons button:has-text('Cancel')");
  assert.equal(await isHidden(page, "#editor"), false);
  await page.click("#editor-back");
  await page.click("#ask-buttons button:has-text('Discard')");
  await page.waitForFunction(() => document.getElementById("editor").classList.contains("hidden"));
  assert.deepEqual(await calls(page, "discard_recovery"), [{ id: ENTRY.id }]);
  assert.equal((await calls(page, "save_transcript")).length, 0);
  await page.done();
});

test("closing the window with unsaved corrections asks first", async () => {
  const page = await openEditor();
  await typeAt(page, 0, 0, "A");
  const closes = () => page.evaluate(() => window.__stub.winCalls.filter((c) => c === "close").length);
  await page.click("#win-close");
  await page.waitForSelector("#ask-dialog[open]");
  await page.click("#ask-buttons button:has-text('Cancel')");
  assert.equal(await closes(), 0);
  await page.click("#win-close");
  await page.click("#ask-buttons button:has-text('Save')");
  await page.waitForFunction(() => window.__stub.winCalls.includes("close"));
  assert.equal((await calls(page, "save_transcript")).length, 1);
  await page.done();
});

test("a close from the desktop asks first when there are corrections, and answers the shell at once", async () => {
  const page = await openEditor();
  const answers = async () => (await calls(page, "answer_close")).map((a) => a.close);
  // Nothing unsaved: the window may close.
  await fire(page, "vx-close-requested", null);
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "answer_close").length === 2);
  assert.deepEqual(await answers(), [false, true]);

  await typeAt(page, 0, 0, "A");
  await fire(page, "vx-close-requested", null);
  await page.waitForSelector("#ask-dialog[open]");
  assert.deepEqual(await answers(), [false, true, false], "the shell hears at once that the person is asked");
  // Asked again meanwhile: the shell hears it again, and one question stays.
  await fire(page, "vx-close-requested", null);
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "answer_close").length === 4);
  // The next request comes once the page has taken the answer (the dialog's close event), as a
  // person's next click would.
  const answered = page.evaluate(() => new Promise((done) => {
    document.getElementById("ask-dialog").addEventListener("close", () => setTimeout(done, 0), { once: true });
  }));
  await page.click("#ask-buttons button:has-text('Cancel')");
  await answered;
  assert.deepEqual(await answers(), [false, true, false, false]);
  assert.equal(await call(page, () => window.__voxtrell_page.editor.isDirty()), true);

  await fire(page, "vx-close-requested", null);
  await page.click("#ask-buttons button:has-text('Save')");
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "answer_close").length === 6);
  assert.deepEqual((await answers()).slice(4), [false, true]);
  assert.equal((await calls(page, "save_transcript")).length, 1);
  await page.done();
});

test("a save that leaves its recovery copy behind counts as saved and says what stayed", async () => {
  const left = "Saved, but the unsaved copy could not be removed: Permission denied";
  const page = await openEditor({ save_transcript: { error: left } });
  await typeAt(page, 0, 0, "A");
  await page.click("#editor-save");
  await page.waitForFunction((t) => document.getElementById("editor-state").textContent === t, left);
  assert.equal(await call(page, () => window.__voxtrell_page.editor.isDirty()), false);
  await page.done();
});

test("export asks the system's save dialog where to write", async () => {
  const page = await openEditor({ choose_save_path: [{ result: "/home/me/Talk final.docx" }, { result: null }, { result: "/tmp/t.srt" }] });
  await page.click("#editor-export");
  await page.click("#export-choose");
  await page.waitForFunction(() => document.getElementById("export-path").value === "/home/me/Talk final.docx");
  assert.deepEqual(await calls(page, "choose_save_path"), [{ name: "talk.docx", folder: "/rec", format: "docx" }]);
  await page.click("#export-go");
  await page.waitForFunction(() => !document.getElementById("export-dialog").open);
  assert.equal((await calls(page, "export_transcript"))[0].path, "/home/me/Talk final.docx");

  // An empty field asks too; cancelling writes nothing.
  await page.click("#editor-export");
  await page.selectOption("#export-format", "srt");
  await page.fill("#export-path", "");
  await page.click("#export-go");
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "choose_save_path").length === 2);
  assert.deepEqual((await calls(page, "choose_save_path"))[1], { name: "talk.srt", folder: "/rec", format: "srt" });
  assert.equal((await calls(page, "export_transcript")).length, 1);
  assert.equal(await page.evaluate(() => document.getElementById("export-dialog").open), true);
  await page.click("#export-go");
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === "export_transcript").length === 2);
  assert.deepEqual((await calls(page, "export_transcript"))[1].path, "/tmp/t.srt");
  await page.done();
});

test("a waiting recovery copy is offered at start and restored as an unsaved change", async () => {
  const recovered = { ...DOC, segments: [{ ...DOC.segments[0], text: " Guten Abend.", words: [w(" Guten", 0, 700), w(" Abend.", 700, 2000, 1)] }, ...DOC.segments.slice(1)] };
  const page = await open({
    replies: replies({
      list_history: { result: { entries: [{ ...ENTRY, recovery: true }], skipped: [] } },
      open_transcript: { result: opened({ recovery: recovered }) },
    }),
  });
  await page.waitForSelector("#earlier-list .recovery-offer");
  await page.click("#earlier-list button:has-text('Restore')");
  await page.waitForSelector("#segments .seg-row");
  assert.equal((await rowTexts(page))[0], " Guten Abend.");
  assert.equal(await text(page, "#editor-state"), "Unsaved changes");
  await page.click("#undo-btn");
  assert.equal((await rowTexts(page))[0], " Guten Morgen.");
  await page.done();
});

test("export writes the chosen format to the path given, with the unsaved document", async () => {
  const page = await openEditor();
  await typeAt(page, 3, 0, " Vielen");
  await page.click("#editor-export");
  assert.equal(await page.inputValue("#export-path"), "/rec/talk.docx");
  await page.selectOption("#export-format", "html");
  assert.equal(await page.inputValue("#export-path"), "/rec/talk.html");
  await page.uncheck("#export-timestamps");
  await page.click("#export-go");
  await page.waitForFunction(() => !document.getElementById("export-dialog").open);
  const [sent] = await calls(page, "export_transcript");
  assert.deepEqual([sent.id, sent.format, sent.path, sent.options], [ENTRY.id, "html", "/rec/talk.html", { timestamps: false, speakers: true }]);
  assert.equal(sent.document.segments[3].text, " Vielen Danke Ana.");
  await reply(page, "export_transcript", { error: "Cannot write /x.txt: Permission denied" });
  await page.click("#editor-export");
  await page.selectOption("#export-format", "txt");
  await page.fill("#export-path", "/x.txt");
  await page.click("#export-go");
  await page.waitForFunction(() => document.getElementById("export-status").textContent.startsWith("Not exported"));
  assert.equal(await text(page, "#export-status"), "Not exported: Cannot write /x.txt: Permission denied");
  await page.done();
});
