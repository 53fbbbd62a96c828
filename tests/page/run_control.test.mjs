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
  // The engine starts the file again (the CPU after the GPU, or against a loop): its text starts
  // afresh; a reset for a file with no card, or of no file, changes nothing.
  await fire(page, "vx-segments-reset", 0);
  await fire(page, "vx-segments-reset", 5);
  await fire(page, "vx-segments-reset", "0");
  assert.equal((await cards())[0].text, "");
  await fire(page, "vx-segment", [0, "[00:00:00.000 --> 00:00:02.000]   Hello again"]);
  assert.equal((await cards())[0].text, "Hello again");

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
  // What the watcher takes and how it went, and its transcripts join the history.
  await fire(page, "vx-watch", { dir: "/m/in", state: "transcribing", error: null, files: 2 });
  assert.equal(await text(page, "#watch-text"), "Watching /m/in — transcribing 2 files…");
  const listed = (await calls(page, "list_history")).length;
  await fire(page, "vx-watch", { dir: "/m/in", state: "transcribed", error: null, text: "1 file transcribed, 1 failed" });
  assert.match(await text(page, "#watch-text"), /^Watching \/m\/in — 1 file transcribed, 1 failed at \d/);
  await page.waitForFunction((n) => window.__stub.calls.filter((c) => c.cmd === "list_history").length > n, listed);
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

const pendingNames = (page) => page.$$eval("#pending-list .fname", (ns) => ns.map((n) => n.textContent));
const cardNames = (page) => page.$$eval("#results .result .result-name", (ns) => ns.map((n) => n.textContent));
const fileNames = (page) => page.$$eval("#file-list .fname", (ns) => ns.map((n) => n.textContent));

test("files added while a batch runs wait in it below the running card, each removable until it starts", async () => {
  const page = await open({
    replies: { transcribe: { defer: true }, enqueue: [{ result: [2] }, { result: [3] }], cancel_file: { result: true } },
  });
  await addFiles(page, ["/m/a.mp3", "/m/b.mp3"]);
  await page.click("#run-btn");
  await fire(page, "vx-progress", progress(0, 2, "/m/a.mp3", 0, "preparing"));
  assert.equal(await isHidden(page, "#pending"), true);
  await addFiles(page, ["/m/c.mp3"]);
  await addFiles(page, ["/m/d.mp3"]);
  assert.deepEqual((await calls(page, "enqueue")).map((c) => c.args.files), [["/m/c.mp3"], ["/m/d.mp3"]]);
  assert.deepEqual(await pendingNames(page), ["c.mp3", "d.mp3"]);
  assert.equal(await isHidden(page, "#pending"), false);
  assert.deepEqual(await fileNames(page), ["a.mp3", "b.mp3"]);  // the next run's list is not theirs

  await page.click("#pending-list li:nth-child(2) .rm");
  assert.deepEqual((await calls(page, "cancel_file")).map((c) => c.args.index), [3]);
  assert.deepEqual(await pendingNames(page), ["c.mp3"]);
  assert.ok((await heard(page)).includes("Removed d.mp3 from the queue."));

  // c starts: its card takes its place; the removed d never gets one.
  await fire(page, "vx-progress", progress(2, 4, "/m/c.mp3", 0, "preparing"));
  await fire(page, "vx-progress", progress(3, 4, "/m/d.mp3", 0, "cancelled"));
  assert.deepEqual(await pendingNames(page), []);
  assert.equal(await isHidden(page, "#pending"), true);
  assert.deepEqual(await cardNames(page), ["a.mp3", "c.mp3"]);
  await settle(page, "transcribe", { result: [] });

  // With no batch running, files are for the next run again.
  await addFiles(page, ["/m/e.mp3"]);
  assert.equal((await calls(page, "enqueue")).length, 2);
  assert.deepEqual(await fileNames(page), ["a.mp3", "b.mp3", "e.mp3"]);
  await page.done();
});

test("a file that could not join the batch waits for the next run", async () => {
  const page = await open({ replies: { transcribe: { defer: true }, enqueue: { error: "No transcription is running." } } });
  await addFiles(page, ["/m/a.mp3"]);
  await page.click("#run-btn");
  await addFiles(page, ["/m/b.mp3"]);
  assert.deepEqual(await fileNames(page), ["a.mp3", "b.mp3"]);
  assert.deepEqual(await pendingNames(page), []);
  await settle(page, "transcribe", { result: [] });
  await page.done();
});

test("Cancel this file asks for the running file alone", async (t) => {
  for (const c of [
    { name: "accepted, then heard", answer: true, badge: "Cancelled" },
    { name: "the file had ended", answer: false, badge: "Running" },
  ]) {
    await t.test(c.name, async () => {
      const page = await open({ replies: { transcribe: { defer: true }, cancel_file: { result: c.answer } } });
      await addFiles(page, ["/m/a.mp3", "/m/b.mp3"]);
      await page.click("#run-btn");
      await fire(page, "vx-progress", progress(1, 2, "/m/b.mp3", 40, "transcribing"));
      const stop = "#results .result button.mini";
      assert.equal(await text(page, stop), "Cancel this file");
      await page.click(stop);
      assert.deepEqual((await calls(page, "cancel_file")).map((x) => x.args.index), [1]);
      assert.equal((await calls(page, "cancel_transcribe")).length, 0);
      if (c.answer) {
        assert.deepEqual(await page.$eval(stop, (b) => [b.textContent, b.disabled]), ["Cancelling…", true]);
        await fire(page, "vx-progress", progress(1, 2, "/m/b.mp3", 40, "cancelled"));
      }
      assert.equal(await page.$(stop), null);
      assert.equal(await text(page, "#results .result .pill"), c.badge);
      // Cancel (all) is still there.
      assert.equal((await cancelState(page)).hidden, false);
      await settle(page, "transcribe", { result: [] });
      await page.done();
    });
  }
});

test("Pause holds the batch and its clock, Resume (or Space on the button) lets it go on", async () => {
  const page = await open(
    {
      replies: {
        transcribe: { defer: true },
        pause_transcribe: { result: true },
        resume_transcribe: { result: true },
        cancel_transcribe: { result: true },
      },
    },
    { clock: true }
  );
  const pauseState = () =>
    page.$eval("#pause-btn", (b) => ({ hidden: b.classList.contains("hidden"), text: b.textContent, pressed: b.getAttribute("aria-pressed") }));
  assert.equal((await pauseState()).hidden, true);
  await addFiles(page, ["/m/a.mp3", "/m/b.mp3"]);
  await page.click("#run-btn");
  assert.deepEqual(await pauseState(), { hidden: false, text: "Pause", pressed: "false" });
  await fire(page, "vx-progress", { ...progress(0, 2, "/m/a.mp3", 50, "transcribing"), eta_seconds: 150 });
  await page.clock.runFor(10000);
  assert.equal(await text(page, "#progress-time"), "0:10 elapsed · about 2 min left");

  await page.click("#pause-btn");
  assert.equal((await calls(page, "pause_transcribe")).length, 1);
  assert.deepEqual(await pauseState(), { hidden: false, text: "Resume", pressed: "true" });
  assert.ok((await heard(page)).includes("Paused."));
  await page.clock.runFor(600000);
  assert.equal(await text(page, "#progress-time"), "0:10 elapsed · about 2 min left · Paused");

  await page.focus("#pause-btn");
  await page.keyboard.press(" ");
  assert.equal((await calls(page, "resume_transcribe")).length, 1);
  assert.deepEqual(await pauseState(), { hidden: false, text: "Pause", pressed: "false" });
  // A second more than a minute: the clock's own steps may fall a few milliseconds short.
  await page.clock.runFor(61000);
  assert.equal(await text(page, "#progress-time"), "1:10 elapsed · about 1 min left");

  // Cancel still works while paused.
  await page.click("#pause-btn");
  await page.click("#cancel-btn");
  assert.equal((await calls(page, "cancel_transcribe")).length, 1);
  await settle(page, "transcribe", { result: [] });
  assert.deepEqual(await pauseState(), { hidden: true, text: "Pause", pressed: "false" });
  await page.done();
});
