// The review editor on a three-hour transcript (2,500 segments, 30,000 words) in headless
// Chromium: how soon it is ready to type, and a key press to the next frame, each against a
// reference in the same page (the same texts as plain paragraphs; a bare text area). Figures are
// printed, never asserted. Run: node bench/editor_open.mjs (after npm ci in tests/page).
import { ENV_CPU, launchBrowser, openPage, startServer } from "../tests/page/harness.mjs";

const SEGMENTS = 2500;
const WORDS_PER_SEGMENT = 12;
const ROUNDS = 5;
const KEYS = 40;

function bigDocument() {
  const segments = [];
  let t = 0;
  for (let i = 0; i < SEGMENTS; i++) {
    const words = [];
    for (let j = 0; j < WORDS_PER_SEGMENT; j++) {
      const text = ` wort${(i * 7 + j) % 997}${j === WORDS_PER_SEGMENT - 1 ? "." : ""}`;
      words.push({ text, start: t, end: t + 360, probability: (i + j) % 9 === 0 ? 0.3 : 0.9 });
      t += 360;
    }
    segments.push({ start: words[0].start, end: t, text: words.map((w) => w.text).join(""), speaker: i % 3 ? "Ana" : null, words });
  }
  return { version: 1, language: "de", segments, engine: null };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startServer();
const browser = await launchBrowser();
try {
  const doc = bigDocument();
  const entry = { id: "bench", input: "/rec/three-hours.mp3", outputs: [{ path: "/rec/three-hours.txt", format: "txt" }], document: doc, recovery: null };
  const page = await openPage(browser, server.url, {
    replies: {
      detect_env: { result: ENV_CPU },
      list_history: { result: { entries: [], skipped: [] } },
      open_transcript: { result: entry },
      save_recovery: { result: null },
    },
  });
  const opens = [];
  const refs = [];
  const allRows = [];
  for (let r = 0; r < ROUNDS; r++) {
    const m = await page.evaluate(async () => {
      const ed = window.__voxtrell_page.editor;
      const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
      const t0 = performance.now();
      await ed.open("bench");
      const area = document.querySelector("#segments .seg-text");
      area.focus();
      await frame();
      const ready = performance.now() - t0;
      while (document.querySelectorAll("#segments .seg-row").length < 2500) await new Promise((res) => setTimeout(res, 5));
      const all = performance.now() - t0;
      // Reference: the same texts as plain paragraphs in a scrolling box of the same size.
      const texts = [...document.querySelectorAll("#segments .seg-text")].map((t) => t.value);
      await ed.close();
      const box = document.createElement("div");
      box.style.cssText = "position:fixed;inset:100px;overflow:auto";
      document.body.appendChild(box);
      const r0 = performance.now();
      for (const t of texts) box.appendChild(document.createElement("p")).textContent = t;
      box.firstChild.tabIndex = 0;
      box.firstChild.focus();
      await frame();
      const ref = performance.now() - r0;
      box.remove();
      return { ready, all, ref };
    });
    opens.push(m.ready);
    allRows.push(m.all);
    refs.push(m.ref);
  }

  await page.evaluate(() => window.__voxtrell_page.editor.open("bench"));
  await page.waitForFunction(() => document.querySelectorAll("#segments .seg-row").length === 2500);
  // A key press to the frame that shows it: in a row of the editor, and in a bare text area.
  const keyLatency = async (selector) => {
    await page.evaluate((sel) => {
      window.__lat = [];
      const el = document.querySelector(sel);
      el.addEventListener("keydown", () => {
        const t0 = performance.now();
        requestAnimationFrame(() => window.__lat.push(performance.now() - t0));
      });
    }, selector);
    await page.focus(selector);
    for (let i = 0; i < KEYS; i++) await page.keyboard.press("x");
    return page.evaluate(() => window.__lat);
  };
  const row = await keyLatency("#segments .seg-row:nth-child(1200) .seg-text");
  await page.evaluate(() => {
    const t = document.createElement("textarea");
    t.id = "bench-bare";
    t.style.cssText = "position:fixed;top:0;left:0;width:400px;height:60px;z-index:9";
    document.body.appendChild(t);
  });
  const bare = await keyLatency("#bench-bare");
  await page.done();

  const f = (x) => x.toFixed(1);
  console.log(`transcript: ${SEGMENTS} segments, ${SEGMENTS * WORDS_PER_SEGMENT} words; median of ${ROUNDS} opens`);
  console.log(`open → ready to type: ${f(median(opens))} ms; every row drawn: ${f(median(allRows))} ms`);
  console.log(`reference, the texts as plain paragraphs: ${f(median(refs))} ms; ratio ${(median(opens) / median(refs)).toFixed(2)}`);
  console.log(`key press → next frame, median of ${KEYS}: editor row ${f(median(row))} ms, bare text area ${f(median(bare))} ms; ratio ${(median(row) / median(bare)).toFixed(2)}`);
} finally {
  await browser.close();
  await server.close();
}
