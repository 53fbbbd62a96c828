// The page's own window frame, files dropped on the window, and the update bar.
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserSuite, fire, text, isHidden, call } from "./harness.mjs";

const open = browserSuite();
const settle = (page, cmd, outcome) => call(page, ([c, o]) => window.__stub.settle(c, o), [cmd, outcome]);
const winCalls = (page) => call(page, () => window.__stub.winCalls.filter((c) => c !== "isMaximized"));
const bodyMaximized = (page) => page.$eval("body", (b) => b.classList.contains("maximized"));
const setWindowMaximized = (page, on) => call(page, (v) => { window.__stub.maximized = v; }, on);
const files = (page) => call(page, () => window.__voxtrell_page.files.list());

test("frame buttons call the window operations", async (t) => {
  const cases = [
    { button: "#win-min", op: "minimize" },
    { button: "#win-max", op: "toggleMaximize" },
    { button: "#win-close", op: "close" },
  ];
  for (const c of cases) {
    await t.test(c.op, async () => {
      const page = await open();
      await page.click(c.button);
      assert.deepEqual(await winCalls(page), [c.op]);
      await page.done();
    });
  }
});

test("the maximized class follows the window", async (t) => {
  await t.test("learned at start-up", async () => {
    const page = await open({ maximized: true });
    assert.equal(await bodyMaximized(page), true);
    await page.done();
  });
  await t.test("toggled by the maximise button and by resizes", async () => {
    const page = await open();
    const steps = [
      { name: "maximise button", act: () => page.click("#win-max"), want: true },
      { name: "restore button", act: () => page.click("#win-max"), want: false },
      { name: "maximised by the system", act: async () => { await setWindowMaximized(page, true); await fire(page, "voxtrell://resize", { width: 1920, height: 1080 }); }, want: true },
      { name: "restored by the system", act: async () => { await setWindowMaximized(page, false); await fire(page, "voxtrell://resize", { width: 1000, height: 740 }); }, want: false },
    ];
    for (const s of steps) {
      await s.act();
      assert.equal(await bodyMaximized(page), s.want, s.name);
    }
    await page.done();
  });
  await t.test("a failing question leaves the class as it was", async () => {
    const page = await open({ maximized: true });
    await call(page, () => { window.__stub.isMaximizedFails = true; window.__stub.maximized = false; });
    await fire(page, "voxtrell://resize", { width: 900, height: 700 });
    assert.equal(await bodyMaximized(page), true);
    assert.deepEqual(page.pageErrors, []);
    await page.done();
  });
  await t.test("without window operations the buttons do nothing", async () => {
    const page = await open({ noWindow: true });
    await page.click("#win-close");
    assert.deepEqual(page.pageErrors, []);
    assert.equal(await text(page, "#engine-badge"), "CPU · 8 threads");
    await page.done();
  });
});

test("dragging files over the window highlights the dropzone and a drop adds them", async (t) => {
  const cases = [
    { name: "enter then leave", events: [["voxtrell://drag-enter", { paths: ["/a.mp3"], position: { x: 1, y: 2 } }], ["voxtrell://drag-leave", null]], drag: false, files: [] },
    { name: "enter and over", events: [["voxtrell://drag-enter", { paths: ["/a.mp3"], position: { x: 1, y: 2 } }], ["voxtrell://drag-over", { position: { x: 5, y: 5 } }], ["voxtrell://drag-over", { position: { x: 6, y: 5 } }]], drag: true, files: [] },
    { name: "drop adds in payload order without duplicates", events: [["voxtrell://drag-enter", { paths: [], position: { x: 0, y: 0 } }], ["voxtrell://drag-drop", { paths: ["/m/b.mp3", "/m/a.mp3", "/m/b.mp3", "/m/folder"], position: { x: 9, y: 9 } }], ["voxtrell://drag-drop", { paths: ["/m/a.mp3"], position: { x: 9, y: 9 } }]], drag: false, files: ["/m/b.mp3", "/m/a.mp3", "/m/folder"] },
    { name: "drop without paths adds nothing", events: [["voxtrell://drag-over", { position: { x: 0, y: 0 } }], ["voxtrell://drag-drop", {}], ["voxtrell://drag-drop", null]], drag: false, files: [] },
  ];
  const page = await open();
  for (const c of cases) {
    await t.test(c.name, async () => {
      await call(page, () => document.querySelectorAll("#file-list .rm").forEach((b) => b.click()));
      for (const [event, payload] of c.events) await fire(page, event, payload);
      assert.equal(await page.$eval("#dropzone", (d) => d.classList.contains("drag")), c.drag);
      assert.deepEqual(await files(page), c.files);
    });
  }
  assert.deepEqual(page.pageErrors, []);
  await page.done();
});

test("a drop during a run joins the list but not the batch", async () => {
  const page = await open({ replies: { transcribe: { defer: true } } });
  await call(page, () => window.__voxtrell_page.files.addFiles(["/a.mp3"]));
  await page.click("#run-btn");
  await fire(page, "voxtrell://drag-drop", { paths: ["/b.mp3"], position: { x: 0, y: 0 } });
  assert.deepEqual(await files(page), ["/a.mp3", "/b.mp3"]);
  const sent = await call(page, () => window.__stub.calls.find((c) => c.cmd === "transcribe").args.args.files);
  assert.deepEqual(sent, ["/a.mp3"]);
  await settle(page, "transcribe", { result: [] });
  await page.done();
});

test("the update check offers a newer release or stays quiet", async (t) => {
  const cases = [
    { name: "newer release offered", reply: { result: { version: "1.2.0", notes: "Faster." } }, shown: true, text: "Voxtrell 1.2.0 is available.", warnings: [] },
    { name: "no newer release", reply: { result: null }, shown: false, text: "A new version of Voxtrell is available.", warnings: [] },
    { name: "empty version", reply: { result: { version: "", notes: null } }, shown: false, text: "A new version of Voxtrell is available.", warnings: [] },
    { name: "check fails: console warning only", reply: { error: "endpoint unreachable" }, shown: false, text: "A new version of Voxtrell is available.", warnings: ["update check skipped: endpoint unreachable"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ replies: { check_update: c.reply } });
      assert.equal(await isHidden(page, "#update-bar"), !c.shown);
      assert.equal(await text(page, "#update-text"), c.text);
      assert.deepEqual(page.consoleMessages.filter((m) => m.type === "warning").map((m) => m.text), c.warnings);
      await page.done();
    });
  }
});

test("start-up asks for the environment first, then for an update and the history, without waiting", async () => {
  const page = await open({ replies: { detect_env: { defer: true } } });
  assert.deepEqual(await call(page, () => window.__stub.commands()), ["detect_env", "check_update", "list_history", "interrupted_batch", "watch_status"]);
  await page.done();
});

test("update progress rewrites the bar text", async (t) => {
  const cases = [
    { payload: 42, want: "Downloading update… 42%" },
    { payload: 41.5, want: "Downloading update… 42%" },
    { payload: 0, want: "Downloading update… 0%" },
    { payload: null, want: "Downloading update… 0%" },
    { payload: undefined, want: "Downloading update… 0%" },
  ];
  const page = await open();
  for (const c of cases) {
    await t.test(String(c.payload), async () => {
      await fire(page, "update-progress", c.payload);
      assert.equal(await text(page, "#update-text"), c.want);
    });
  }
  await page.done();
});

test("the update button installs, and offers a retry after a failure", async () => {
  const page = await open({ replies: { check_update: { result: { version: "1.2.0", notes: null } }, install_update: { defer: true } } });
  const button = () => page.$eval("#update-btn", (b) => [b.disabled, b.textContent]);
  assert.deepEqual(await button(), [false, "Update & restart"]);
  await page.click("#update-btn");
  assert.deepEqual(await button(), [true, "Updating…"]);
  // A second click while installing starts nothing.
  await page.$eval("#update-btn", (b) => b.click());
  assert.equal((await call(page, () => window.__stub.commands())).filter((c) => c === "install_update").length, 1);
  await fire(page, "update-progress", 42);
  assert.equal(await text(page, "#update-text"), "Downloading update… 42%");
  await settle(page, "install_update", { error: "signature not valid" });
  assert.equal(await text(page, "#update-text"), "Update failed: signature not valid");
  assert.deepEqual(await button(), [false, "Retry"]);
  assert.equal(await call(page, () => window.__voxtrell_page.updates.isUpdateInstalling()), false);
  await page.click("#update-btn");
  assert.deepEqual(await button(), [true, "Updating…"]);
  assert.equal((await call(page, () => window.__stub.commands())).filter((c) => c === "install_update").length, 2);
  await page.done();
});

test("the test hooks exist only in a program started for automation", async (t) => {
  const cases = [
    { name: "started for automation", automation: true, hooks: true },
    { name: "started by a user", automation: false, hooks: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ automation: c.automation });
      const seen = await call(page, async () => {
        const module = await import("/main.js");
        return [window.__voxtrell_page !== undefined, Object.keys(module), window.voxtrell.automation];
      });
      // The entry module exports nothing: the hooks are the only way in.
      assert.deepEqual(seen, [c.hooks, [], c.automation]);
      // Either way the page has started: the machine was asked for and shown.
      assert.equal(await text(page, "#engine-badge"), "CPU · 8 threads");
      assert.deepEqual(page.pageErrors, []);
      await page.done();
    });
  }
});

test("listening twice with one handler hears twice, and each unlisten stops only its own", async () => {
  const page = await open();
  const heard = await call(page, async () => {
    const got = [];
    const handler = (p) => got.push(p);
    const stopFirst = window.voxtrell.listen("twice", handler);
    const stopSecond = window.voxtrell.listen("twice", handler);
    await window.voxtrell.emit("twice", 1);
    stopFirst();
    stopFirst();  // a second call changes nothing
    await window.voxtrell.emit("twice", 2);
    stopSecond();
    await window.voxtrell.emit("twice", 3);
    return got;
  });
  assert.deepEqual(heard, [1, 1, 2]);
  await page.done();
});
