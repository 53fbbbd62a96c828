// The document as loaded: element tree, texts, initial states, tokens and the rules that matter.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { startServer, launchBrowser, openPage, SRC_DIR, call, ENV_CPU } from "./harness.mjs";

let server;
let browser;
let page;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  // The environment never arrives, so this is the page exactly as loaded.
  page = await openPage(browser, server.url, { replies: { detect_env: { defer: true }, check_update: { defer: true } } });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const computed = (sel, prop, pseudo) =>
  page.$eval(sel, (e, [p, ps]) => getComputedStyle(e, ps || null).getPropertyValue(p).trim(), [prop, pseudo]);

test("the head loads the style sheet and the module (deferred as every module is), and nothing from outside", async () => {
  const html = await fs.readFile(path.join(SRC_DIR, "index.html"), "utf8");
  const css = await fs.readFile(path.join(SRC_DIR, "styles.css"), "utf8");
  assert.match(html, /<script type="module" src="\/main.js"><\/script>/);
  assert.match(html, /<link rel="stylesheet" href="styles.css">/);
  for (const source of [html, css]) {
    assert.doesNotMatch(source, /https?:\/\/|@import|@font-face/);
  }
  const head = await call(page, () => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name="viewport"]').content,
    title: document.title,
  }));
  assert.deepEqual(head, { lang: "en", charset: "UTF-8", viewport: "width=device-width, initial-scale=1.0", title: "Voxtrell" });
});

test("elements carry their ids, classes, texts and initial state", async (t) => {
  const cases = [
    ["header.topbar", "topbar", null],
    ["#win-close", "tl-btn tl-close", ""],
    ["#engine-badge", "badge badge-muted", "detecting…"],
    ["#update-bar", "update-bar hidden", null],
    ["#update-text", "", "A new version of Voxtrell is available."],
    ["#update-btn", "btn-update", "Update & restart"],
    ["main.layout > section.panel.settings:first-child > .settings-scroll > #model-banner", "model-banner hidden", null],
    ["#model-banner .mb-title", "mb-title", "Speech model needed"],
    ["#mb-text", "mb-text", "The large-v3-turbo model (~1.5 GB) isn't installed yet. Download it once to start transcribing."],
    ["#download-model-btn", "btn btn-primary", "Download model (1.5 GB)"],
    ["#model-progress-wrap", "progress-wrap hidden", null],
    ["#model-progress-wrap > .progress-bar > #model-progress-fill", "progress-fill", ""],
    ["#model-progress-label", "progress-label", ""],
    ["#dropzone > .dz-icon", "dz-icon", "⬇"],
    ["#dropzone > .dz-main", "dz-main", "Drag & drop audio or video"],
    ["#dropzone > .dz-sub", "dz-sub", "or"],
    ["#pick-btn", "btn btn-primary", "Choose files…"],
    ["#dropzone > .dz-formats", "dz-formats", "mp3 · m4a · wav · ogg · mp4 · mkv · and more"],
    [".field > label > #file-count", "count", "(0)"],
    ["#file-list", "file-list", ""],
    ["section.panel.settings > .action-row > #run-btn", "btn btn-run", "Transcribe"],
    ["section.panel.settings > .action-row > #cancel-btn", "btn btn-cancel hidden", "Cancel"],
    ["section.panel.results > .results-head > h2", "", "Output"],
    ["#status-line", "status", ""],
    ["#progress-wrap", "progress-wrap hidden", null],
    ["#progress-wrap > .progress-bar > #progress-fill", "progress-fill", ""],
    ["#progress-label", "progress-label", ""],
    ["#progress-time", "progress-time", ""],
    ["#results", "results-body", "Transcripts will appear here."],
    ["#results > .empty", "empty", "Transcripts will appear here."],
    [".brand .title", "title", "Voxtrell"],
    [".brand .subtitle", "subtitle", "Local, offline transcription"],
  ];
  for (const [sel, cls, txt] of cases) {
    await t.test(sel, async () => {
      const got = await page.$eval(sel, (e) => [e.getAttribute("class") || "", e.textContent.trim()]);
      assert.equal(got[0], cls);
      if (txt !== null) assert.equal(got[1], txt);
    });
  }
  assert.equal(await page.$eval("#run-btn", (b) => b.disabled), true);
  assert.equal(await page.$$eval("#model option", (o) => o.length), 0);
});

test("frame buttons in order, labelled, with stroked glyphs on a 10-unit box", async () => {
  const buttons = await page.$$eval(".traffic > button", (bs) =>
    bs.map((b) => [b.id, b.getAttribute("aria-label"), b.title, b.querySelector("svg").getAttribute("viewBox"), b.querySelector("path").getAttribute("d")])
  );
  assert.deepEqual(buttons, [
    ["win-close", "Close", "Close", "0 0 10 10", "M2 2L8 8M8 2L2 8"],
    ["win-min", "Minimise", "Minimise", "0 0 10 10", "M2 5L8 5"],
    ["win-max", "Maximise", "Maximise", "0 0 10 10", "M5 2L5 8M2 5L8 5"],
  ]);
  assert.deepEqual(
    await page.$eval(".tl-btn svg", (s) => { const c = getComputedStyle(s); return [c.stroke, c.strokeWidth, c.strokeLinecap]; }),
    ["rgba(0, 0, 0, 0.55)", "1.3px", "round"]
  );
});

test("glyphs show together only while the pointer is over the group", async () => {
  const opacities = () => page.$$eval(".tl-btn svg", (s) => { document.getAnimations().forEach((a) => a.finish()); return s.map((e) => getComputedStyle(e).opacity); });
  assert.deepEqual(await opacities(), ["0", "0", "0"]);
  await page.hover("#win-min");
  assert.deepEqual(await opacities(), ["1", "1", "1"]);
  await page.mouse.move(600, 400);
  assert.deepEqual(await opacities(), ["0", "0", "0"]);
});

test("the logo is an accent square with one white emblem inside the box", async () => {
  const logo = await page.$eval("svg.logo", (s) => {
    const p = s.querySelectorAll("path");
    const box = p[0].getBBox();
    const scale = 0.0563;
    return {
      size: [s.getAttribute("width"), s.getAttribute("height"), s.getAttribute("viewBox"), s.getAttribute("aria-hidden")],
      rect: [s.querySelector("rect").getAttribute("rx"), s.querySelector("rect").getAttribute("fill")],
      paths: p.length,
      fill: p[0].getAttribute("fill"),
      transform: p[0].getAttribute("transform"),
      inside: 12 + box.x * scale >= 0 && 12 + (box.x + box.width) * scale <= 48 && 9 + box.y * scale >= 0 && 9 + (box.y + box.height) * scale <= 48,
    };
  });
  assert.deepEqual(logo, {
    size: ["32", "32", "0 0 48 48", "true"],
    rect: ["13", "#5A4BE6"],
    paths: 1,
    fill: "#FFFFFF",
    transform: "translate(12,9) scale(0.0563)",
    inside: true,
  });
});

test("drag regions are the top bar, the brand, its titles and the badge", async () => {
  const regions = await page.$$eval("[data-drag-region]", (els) =>
    els.map((e) => e.id || e.className || e.parentElement.className + ">div")
  );
  assert.deepEqual(regions, ["topbar", "brand", "brand>div", "engine-badge"]);
});

test("languages and check boxes in order with their defaults", async () => {
  assert.deepEqual(await page.$$eval("#lang option", (o) => o.map((e) => [e.value, e.textContent])), [
    ["es", "Spanish"], ["en", "English"], ["auto", "Auto-detect"], ["pt", "Portuguese"],
    ["fr", "French"], ["de", "German"], ["it", "Italian"],
  ]);
  assert.equal(await page.$eval("#lang", (s) => s.value), "es");
  assert.deepEqual(
    await page.$$eval("input[type=checkbox]", (cs) => cs.map((c) => [c.id, c.closest("label").textContent.trim(), c.checked])),
    [
      ["fmt-txt", "Text (.txt)", true],
      ["fmt-srt", "Subtitles (.srt)", false],
      ["fmt-vtt", "Web VTT (.vtt)", false],
      ["fmt-json", "Full JSON (.json)", false],
      ["fmt-lrc", "Lyrics (.lrc)", false],
      ["fmt-csv", "Table (.csv)", false],
      ["translate", "Translate to English", false],
      ["vad", "Skip silence", false],
      ["loop-guard", "Run again when text repeats", true],
      ["use-gpu", "Use GPU acceleration when available", true],
      ["find-case", "Match case", false],
      ["find-word", "Whole word", false],
      ["export-timestamps", "Start times", true],
      ["export-speakers", "Speaker names", true],
    ]
  );
  assert.deepEqual(await page.$$eval(".checks > label", (ls) => ls.map((l) => l.className)), Array(6).fill("chk"));
  assert.deepEqual(await page.$$eval("#output-mode option", (o) => o.map((e) => [e.value, e.textContent, e.selected])), [
    ["beside", "Beside each file", true],
    ["folder", "In a folder…", false],
  ]);
  assert.equal(await page.$eval("#output-dir", (b) => b.classList.contains("hidden")), true);
  assert.equal(await page.$eval("#pick-folder-btn", (b) => b.textContent), "Choose folder…");
  assert.equal(await page.$eval("#use-gpu", (c) => c.closest("label").className), "chk chk-row");
  assert.deepEqual(await page.$$eval("label[for=lang], label[for=model]", (ls) => ls.map((l) => [l.textContent, l.htmlFor])), [["Language", "lang"], ["Model", "model"]]);
});

test("design tokens are declared on the root", async (t) => {
  const tokens = {
    "--accent": "#5A4BE6", "--accent-strong": "#4636C9", "--accent-tint": "#ECEAFB", "--accent-tint-2": "#F5F4FD",
    "--ink": "#15161C", "--ink-2": "#565C6E", "--ink-3": "#8B90A1", "--border": "#E7E8F0", "--border-2": "#EEF0F6",
    "--canvas": "#F6F7FB", "--surface": "#FFFFFF", "--surface-2": "#FBFBFE", "--good": "#0E9F84", "--good-tint": "#E4F5F1",
    "--bad": "#C6394A", "--bad-tint": "#FCEBEC", "--r-sm": "8px", "--r-md": "12px", "--r-lg": "16px", "--pill": "999px",
    "--shadow-sm": "0 1px 2px rgba(20,22,40,.06), 0 1px 1px rgba(20,22,40,.04)",
  };
  for (const [name, value] of Object.entries(tokens)) {
    await t.test(name, async () => assert.equal(await computed("html", name), value));
  }
  assert.match(await computed("html", "--sans"), /^"Segoe UI Variable Text", .*sans-serif$/);
  assert.match(await computed("html", "--mono"), /^"Cascadia Code", .*monospace$/);
});

test("style rules that shape the page", async (t) => {
  const cases = [
    ["body", "background-color", "rgb(246, 247, 251)"],
    ["body", "font-size", "14px"],
    ["body", "user-select", "auto"],
    [".topbar", "height", "46px"],
    [".traffic", "gap", "8px"],
    [".tl-close", "background-color", "rgb(255, 95, 87)"],
    [".tl-btn", "width", "12px"],
    [".tl-btn", "border-radius", "50%"],
    [".layout", "grid-template-columns", "372px 580px"],
    [".layout", "height", "694px"],
    [".panel", "border-radius", "16px"],
    [".panel.results", "overflow-y", "auto"],
    [".settings-scroll", "overflow-y", "auto"],
    [".panel.settings", "overflow-y", "hidden"],
    ["#update-bar", "display", "none"],
    ["#run-btn", "background-color", "rgb(238, 240, 246)"],
    ["#run-btn", "cursor", "not-allowed"],
    [".dropzone", "border-top-style", "dashed"],
    [".file-list", "max-height", "148px"],
    ["select", "border-radius", "8px"],
    ["#fmt-txt", "accent-color", "rgb(90, 75, 230)"],
    ["#use-gpu", "width", "16px"],
    [".chk-row", "display", "flex"],
    [".progress-label", "font-variant-numeric", "tabular-nums"],
    [".progress-fill", "background-image", "linear-gradient(90deg, rgb(90, 75, 230), rgb(122, 107, 240))"],
    [".results-body", "flex-grow", "1"],
  ];
  for (const [sel, prop, want] of cases) {
    await t.test(`${sel} ${prop}`, async () => assert.equal(await computed(sel, prop), want));
  }
});

test("the columns end at the window's bottom edge, with and without the update bar", async (t) => {
  for (const bar of [false, true]) {
    await t.test(bar ? "update bar shown" : "update bar hidden", async () => {
      const fit = await call(page, (shown) => {
        const el = document.getElementById("update-bar");
        const was = el.classList.contains("hidden");
        el.classList.toggle("hidden", !shown);
        const layout = document.querySelector(".layout").getBoundingClientRect();
        const result = [Math.round(layout.bottom), innerHeight, document.documentElement.scrollHeight];
        el.classList.toggle("hidden", was);
        return result;
      }, bar);
      assert.deepEqual(fit, [740, 740, 740]);
    });
  }
});

test("long names end in an ellipsis; text can be selected, the chrome cannot", async (t) => {
  const long = "/m/" + "a-very-long-recording-name-".repeat(6) + ".mp3";
  await call(page, (p) => {
    window.__voxtrell_page.files.addFiles([p]);
    window.__voxtrell_page.results.renderResults([{ input: p, ok: true, text: "line\n  two", outputs: [], engine: "CPU", seconds: 2, error: null }]);
  }, long);
  const fname = await page.$eval(".file-list .fname", (e) => [e.clientWidth <= 270, e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow]);
  assert.deepEqual(fname, [true, true, "ellipsis"]);
  const name = await page.$eval(".result-name", (e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow]);
  assert.deepEqual(name, [true, "ellipsis"]);
  assert.equal(await computed(".result-text", "white-space"), "pre-wrap");
  await call(page, () => {
    document.getElementById("progress-label").textContent = "Transcribing: a.mp3 — file 1/1 (50%)";
    document.getElementById("results").insertAdjacentHTML("beforeend", '<div class="err-text">Error: no engine</div>');
  });
  // What a user may want to copy, and what must stay a click or a window move.
  const cases = [
    [".result-text", true], [".result-name", true], [".file-list .fname", true], [".err-text", true],
    ["#progress-label", true], [".mb-text", true], ["#status-line", true],
    [".topbar", false], [".brand .title", false], ["#engine-badge", false], ["#run-btn", false], [".file-list .rm", false],
    [".mini", false], ["#lang", false], [".chk", false], ["#win-close", false],
  ];
  // user-select is not inherited, but "auto" under "none" behaves as "none".
  const effective = (sel) => page.$eval(sel, (e) => {
    for (let n = e; n instanceof Element; n = n.parentElement) {
      const v = getComputedStyle(n).userSelect;
      if (v !== "auto") return v;
    }
    return "auto";
  });
  for (const [sel, selectable] of cases) {
    await t.test(sel, async () => assert.equal((await effective(sel)) !== "none", selectable));
  }
});

// At 200 % the default window shows 500 x 370 CSS pixels.
test("the chosen model's whole name and size fit its list, at the default size and at 200 %", async (t) => {
  const models = [
    { file: "ggml-tiny.bin", label: "tiny", size_mb: 75 },
    { file: "ggml-medium.en.bin", label: "medium.en", size_mb: 1536 },
    { file: "ggml-large-v3-turbo.bin", label: "large-v3-turbo", size_mb: 1536 },
    { file: "ggml-large-v3-turbo-q5_0.bin", label: "large-v3-turbo-q5_0", size_mb: 547 },
  ];
  const zoomed = await openPage(browser, server.url, {
    replies: { detect_env: { result: { ...ENV_CPU, models } }, check_update: { defer: true } },
  });
  for (const [w, h] of [[1000, 740], [500, 370]]) {
    await zoomed.setViewportSize({ width: w, height: h });
    for (const m of models) {
      await t.test(`${w} x ${h}, ${m.label}`, async () => {
        const fit = await call(zoomed, (file) => {
          const select = document.getElementById("model");
          select.value = file;
          const style = getComputedStyle(select);
          const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          const probe = document.createElement("span");
          probe.style.cssText = "position: absolute; visibility: hidden; white-space: pre";
          probe.style.font = style.font;
          probe.style.letterSpacing = style.letterSpacing;
          probe.textContent = select.selectedOptions[0].textContent;
          document.body.appendChild(probe);
          const need = probe.getBoundingClientRect().width;
          probe.remove();
          return { text: probe.textContent, fits: need <= room, need: Math.ceil(need), room: Math.floor(room) };
        }, m.file);
        assert.ok(fit.fits, `"${fit.text}" needs ${fit.need}px, the list shows ${fit.room}px`);
      });
    }
  }
  await zoomed.done();
});
