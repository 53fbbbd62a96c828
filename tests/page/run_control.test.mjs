// A run in flight: Cancel and Escape, the live transcript of the running file, the clock and
// the estimate of the time left, the engine's threads.
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserSuite, fire, text, isHidden, call } from "./harness.mjs";

const open = browserSuite();
const settle = (page, cmd, outcome) => call(page, ([c, o]) => window.__stub.settle(c, o), [cmd, outcome]);
const calls = (page, cmd) => call(page, (c) => window.__stub.calls.filter((x) => x.cmd === c), cmd);
const addFiles = (page, paths) => call(page, (p) => window.__voxtrell_page.files.addFiles(p), paths);
const cancelState = (page) =>
  page.$eval("#cancel-btn", (b) => ({ hidden: b.classList.contains("hidden"), disabled: b.disabled, text: b.textContent }));
const progress = (index, total, input, percent, stage) => ({ index, total, input, percent, stage });
const CANCELLED = [
  { input: "/m/a.mp3", ok: true, status: "done", text: "First.", outputs: ["/m/a.txt"], engine: "CPU", seconds: 3, error: null },
  { input: "/m/b.mp3", ok: false, status: "cancelled", text: "", outputs: [], engine: "CPU", seconds: 0, error: "Cancelled" },
];
const heard = (page) => page.$$eval("#announcer > *", (ns) => ns.map((n) => n.textContent));

test("a run in flight can be cancelled once, by the button or by Escape", async (t) => {
  for (const how of ["button", "Escape"]) {
    await t.test(how, async () => {
      const page = await open({ replies: { transcribe: { defer: true }, cancel_transcribe: { result: true } } });
      assert.deepEqual(await cancelState(page), { hidden: true, disabled: false, text: "Cancel" });
      await addFiles(page, ["/m/a.mp3", "/m/b.mp3"]);
      await page.click("#run-btn");
      assert.deepEqual(await cancelState(page), { hidden: false, disabled: false, text: "Cancel" });
      if (how === "button") await page.click("#cancel-btn");
      else await page.keyboard.press("Escape");
      assert.deepEqual(await cancelState(page), { hidden: false, disabled: true, text: "Cancelling…" });
      await page.keyboard.press("Escape");  // a second ask changes nothing
      assert.equal((await calls(page, "cancel_transcribe")).length, 1);

      await fire(page, "vx-progress", progress(1, 2, "/m/b.mp3", 33, "cancelled"));
      await settle(page, "transcribe", { result: CANCELLED });
      assert.deepEqual(await cancelState(page), { hidden: true, disabled: false, text: "Cancel" });
      assert.deepEqual(await page.$$eval("#results .result .err-text", (e) => e.map((x) => x.textContent)), ["Cancelled"]);
      // The cancelled file is no failure of its own.
      assert.equal((await heard(page)).filter((h) => h.includes("failed")).length, 0);
      assert.ok((await heard(page)).includes("Run finished: 1 of 2 done."));
      assert.equal(await page.$eval("#run-btn", (b) => b.disabled), false);
      // Escape without a run asks for nothing.
      await page.keyboard.press("Escape");
      assert.equal((await calls(page, "cancel_transcribe")).length, 1);
      await page.done();
    });
  }
});

test("a refused cancel still waits for the run", async () => {
  const page = await open({ replies: { transcribe: { defer: true }, cancel_transcribe: { error: "gone" } } });
  await addFiles(page, ["/m/a.mp3"]);
  await page.click("#run-btn");
  await page.click("#cancel-btn");
  assert.deepEqual(await cancelState(page), { hidden: false, disabled: true, text: "Cancelling…" });
  await settle(page, "transcribe", { result: [] });
  assert.equal((await cancelState(page)).hidden, true);
  await page.done();
});

test("the running file's card grows with its segments, as text", async () => {
  const page = await open({ replies: { transcribe: { defer: true } } });
  await addFiles(page, ["/m/a.mp3", "/m/b.mp3"]);
  await page.click("#run-btn");
  const cards = () =>
    page.$$eval("#results .result", (cs) =>
      cs.map((c) => ({
        name: c.querySelector(".result-name").textContent,
        badge: c.querySelector(".pill").textContent,
        text: c.querySelector(".result-text").textContent,
        markup: c.querySelector(".result-text").children.length,
      }))
    );
  await fire(page, "vx-progress", progress(0, 2, "/m/a.mp3", 0, "preparing"));
  assert.deepEqual(await cards(), [{ name: "a.mp3", badge: "Running", text: "", markup: 0 }]);
  await fire(page, "vx-segment", [0, "[00:00:00.000 --> 00:00:02.000]   Hello <b>there</b>  "]);
  await fire(page, "vx-segment", [0, "[00:00:02.000 --> 00:00:04.000]  [Music]"]);
  await fire(page, "vx-segment", [0, "[00:00:04.000 --> 00:00:05.000]   "]);
  await fire(page, "vx-segment", [1, "[00:00:00.000 --> 00:00:01.000]  not reached yet"]);
  assert.deepEqual(await cards(), [{ name: "a.mp3", badge: "Running", text: "Hello <b>there</b>\n[Music]", markup: 0 }]);

  await fire(page, "vx-progress", progress(0, 2, "/m/a.mp3", 100, "done"));
  await fire(page, "vx-progress", progress(1, 2, "/m/b.mp3", 10, "transcribing"));
  assert.deepEqual(
    (await cards()).map((c) => [c.name, c.badge]),
    [["a.mp3", "Done"], ["b.mp3", "Running"]]
  );
  await settle(page, "transcribe", { result: CANCELLED });
  assert.deepEqual(await page.$$eval("#results .result .pill", (p) => p.map((x) => x.textContent)), ["CPU", "ERROR"]);
  await page.done();
});

test("a reader who scrolled up keeps the place; otherwise the card follows the end", async () => {
  const page = await open({ replies: { transcribe: { defer: true } } });
  await addFiles(page, ["/m/a.mp3"]);
  await page.click("#run-btn");
  await fire(page, "vx-progress", progress(0, 1, "/m/a.mp3", 10, "transcribing"));
  for (let i = 0; i < 60; i++) await fire(page, "vx-segment", [0, `[00:00:${i}.000 --> 00:00:${i}.500]  line ${i}`]);
  const pos = () => page.$eval("#results .live-text", (b) => ({ top: b.scrollTop, end: b.scrollHeight - b.clientHeight }));
  let p = await pos();
  assert.ok(p.end > 0 && p.top === p.end, JSON.stringify(p));
  await page.$eval("#results .live-text", (b) => { b.scrollTop = 0; });
  await fire(page, "vx-segment", [0, "[00:01:00.000 --> 00:01:01.000]  one more"]);
  p = await pos();
  assert.equal(p.top, 0);
  await page.done();
});

test("the label never shows more than 100 %", async () => {
  const page = await open({ replies: { transcribe: { defer: true } } });
  await addFiles(page, ["/m/a.mp3"]);
  await page.click("#run-btn");
  await fire(page, "vx-progress", progress(0, 4, "/m/weekly meeting.mp3", 305, "transcribing"));
  assert.equal(await text(page, "#progress-label"), "Transcribing: weekly meeting.mp3 — file 1/4 (100%)");
  assert.equal(await page.$eval("#progress-fill", (e) => e.style.width), "25%");
  await page.done();
});

test("elapsed time, and the time left the core estimates, counted down between its reports", async () => {
  const page = await open({ replies: { transcribe: { defer: true } } }, { clock: true });
  await addFiles(page, ["/m/a.mp3", "/m/b.mp3", "/m/c.mp3"]);
  await page.click("#run-btn");
  assert.equal(await text(page, "#progress-time"), "0:00 elapsed");
  const at = (percent, eta_seconds) => ({ ...progress(0, 3, "/m/a.mp3", percent, "transcribing"), eta_seconds });
  await fire(page, "vx-progress", at(10, null));
  await page.clock.runFor(20000);
  // No estimate from the core yet.
  await fire(page, "vx-progress", at(14.45, null));
  assert.equal(await text(page, "#progress-time"), "0:20 elapsed");
  await page.clock.runFor(20000);
  await fire(page, "vx-progress", at(54.5, 180));
  assert.equal(await text(page, "#progress-time"), "0:40 elapsed · about 3 min left");
  // A minute without a report: the clock counts the estimate down.
  await page.clock.runFor(60000);
  assert.equal(await text(page, "#progress-time"), "1:40 elapsed · about 2 min left");
  await fire(page, "vx-progress", at(90, 30));
  assert.equal(await text(page, "#progress-time"), "1:40 elapsed · less than a minute left");
  await settle(page, "transcribe", { result: [] });
  await page.done();
});

test("CPU threads go to the engine only when set", async (t) => {
  const cases = [
    { name: "empty is the engine's choice", value: "", threads: undefined },
    { name: "a whole number is sent", value: "6", threads: 6 },
    { name: "out of range is ignored", value: "0", threads: undefined },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ replies: { transcribe: { result: [] } } });
      await addFiles(page, ["/m/a.mp3"]);
      await page.fill("#threads", c.value);
      await page.click("#run-btn");
      const [sent] = await calls(page, "transcribe");
      assert.equal(sent.args.args.threads, c.threads);
      await page.done();
    });
  }
});

test("the action row stays visible at the default size with files listed", async () => {
  const page = await open({ replies: { transcribe: { defer: true } } });
  await addFiles(page, ["/m/one.mp3", "/m/two.mp3", "/m/three.mp3", "/m/four.mp3", "/m/five.mp3"]);
  await page.click("#run-btn");
  const inView = (sel) =>
    page.$eval(sel, (e) => {
      const r = e.getBoundingClientRect();
      const panel = e.closest(".panel").getBoundingClientRect();
      return r.height > 0 && r.top >= panel.top && r.bottom <= panel.bottom && r.bottom <= window.innerHeight;
    });
  assert.equal(await inView("#run-btn"), true);
  assert.equal(await inView("#cancel-btn"), true);
  assert.equal(await isHidden(page, "#cancel-btn"), false);
  await page.done();
});

test("a batch that was interrupted is offered once at start: Resume runs it, Discard forgets it", async (t) => {
  const left = { id: "20270103-010000-0000abcd", total: 4, left: ["/m/c.mp3", "/m/d.mp3"], args: {} };
  for (const [choice, command] of [["#interrupted-resume", "resume_interrupted"], ["#interrupted-discard", "discard_interrupted"]]) {
    await t.test(command, async () => {
      const page = await open({
        replies: { interrupted_batch: { result: left }, resume_interrupted: { defer: true }, discard_interrupted: { result: true } },
      });
      assert.equal(await isHidden(page, "#interrupted-bar"), false);
      assert.equal(await text(page, "#interrupted-text"), "A transcription was interrupted: 2 of 4 files left");
      await page.click(choice);
      assert.equal(await isHidden(page, "#interrupted-bar"), true);
      assert.equal((await calls(page, command)).length, 1);
      // Resuming shows the run as any run: its cancel is there until it ends.
      assert.equal((await cancelState(page)).hidden, command !== "resume_interrupted");
      if (command === "resume_interrupted") {
        await settle(page, command, { result: CANCELLED });
        assert.ok((await heard(page)).includes("Run finished: 1 of 2 done."));
      }
      await page.done();
    });
  }
  await t.test("nothing interrupted", async () => {
    const page = await open({ replies: { interrupted_batch: { result: null } } });
    assert.equal(await isHidden(page, "#interrupted-bar"), true);
    await page.done();
  });
});

test("Watch a folder… watches the chosen folder with the options chosen now, says so, and Stop forgets it", async () => {
  const page = await open({
    replies: {
      pick_folder: { result: ["/m/in"] },
      watch_folder: { result: { dir: "/m/in", args: {} } },
      stop_watching: { result: true },
    },
  });
  assert.equal(await isHidden(page, "#watch-line"), true);
  await page.click("#watch-btn");
  await page.waitForFunction(() => !document.getElementById("watch-line").classList.contains("hidden"));
  const [asked] = await calls(page, "watch_folder");
  assert.equal(asked.args.dir, "/m/in");
  assert.deepEqual(asked.args.args.files, []);
  assert.ok(Array.isArray(asked.args.args.formats) && asked.args.args.formats.length > 0);
  assert.equal(await text(page, "#watch-text"), "Watching /m/in");
  // The folder goes: said so, and there is nothing left to stop.
  await fire(page, "vx-watch", { dir: "/m/in", state: "gone", error: "/m/in is gone; watching stopped" });
  assert.equal(await text(page, "#watch-text"), "/m/in is gone; watching stopped");
  assert.equal(await isHidden(page, "#watch-stop"), true);
  await fire(page, "vx-watch", { dir: "/m/in", state: "watching", error: null });
  await page.click("#watch-stop");
  assert.equal(await isHidden(page, "#watch-line"), true);
  assert.equal((await calls(page, "stop_watching")).length, 1);
  await page.done();
});

test("a folder watched before is shown at start", async () => {
  const page = await open({ replies: { watch_status: { result: { dir: "/m/in", args: {} } } } });
  await page.waitForFunction(() => !document.getElementById("watch-line").classList.contains("hidden"));
  assert.equal(await text(page, "#watch-text"), "Watching /m/in");
  await page.done();
});
