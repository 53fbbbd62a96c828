// The editor's document logic, imported straight from src/ without a browser: a table of edits,
// each from a small document to the exact segments expected.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  History,
  alignWords,
  findAll,
  mergeSegments,
  nextUnsure,
  normalize,
  renameSpeaker,
  replaceAll,
  segmentAt,
  speakers,
  splitSegment,
  withText,
  wordAt,
} from "../../src/transcript.js";

const w = (text, start, end, probability = 0.9) => ({ text, start, end, probability });
const seg = (start, end, words, speaker = null) => ({ start, end, text: words.map((x) => x.text).join(""), speaker, words });

const GREETING = seg(1000, 4000, [w(" Grüße", 1000, 1800), w(" aus", 1800, 2200, 0.3), w(" München.", 2200, 4000)]);
const SECOND = seg(4000, 6000, [w(" Bis", 4000, 4500), w(" bald.", 4500, 6000)], "Ana");

// Each row: [name, edit, expected segments].
const EDITS = [
  [
    "a corrected word keeps its neighbours' timing and counts as sure",
    () => [withText(GREETING, " Grüße aus Münster.")],
    [seg(1000, 4000, [w(" Grüße", 1000, 1800), w(" aus", 1800, 2200, 0.3), w(" Münster.", 2200, 4000, 1)])],
  ],
  [
    "words typed in between share the gap",
    () => [withText(GREETING, " Grüße ganz herzlich aus München.")],
    [seg(1000, 4000, [w(" Grüße", 1000, 1800), w(" ganz", 1800, 1800, 1), w(" herzlich", 1800, 1800, 1), w(" aus", 1800, 2200, 0.3), w(" München.", 2200, 4000)])],
  ],
  [
    "a deleted word leaves the others as they were",
    () => [withText(GREETING, " Grüße München.")],
    [seg(1000, 4000, [w(" Grüße", 1000, 1800), w(" München.", 2200, 4000)])],
  ],
  [
    "a replaced word at the end takes the time up to the segment's end",
    () => [withText(SECOND, " Bis morgen!")],
    [seg(4000, 6000, [w(" Bis", 4000, 4500), w(" morgen!", 4500, 6000, 1)], "Ana")],
  ],
  [
    "an emptied segment has no words",
    () => [withText(GREETING, "")],
    [{ ...GREETING, text: "", words: [] }],
  ],
  [
    "a split at a word's start gives each side its words and times",
    () => splitSegment(GREETING, " Grüße aus".length + 1),
    [
      seg(1000, 2200, [w(" Grüße", 1000, 1800), w(" aus", 1800, 2200, 0.3)]),
      seg(2200, 4000, [w(" München.", 2200, 4000)]),
    ],
  ],
  [
    "a caret inside a word keeps the word on the left",
    () => splitSegment(GREETING, 3),
    [seg(1000, 1800, [w(" Grüße", 1000, 1800)]), seg(1800, 4000, [w(" aus", 1800, 2200, 0.3), w(" München.", 2200, 4000)])],
  ],
  [
    "a split with nothing on one side is no split",
    () => [splitSegment(GREETING, 0), splitSegment(GREETING, GREETING.text.length)],
    [null, null],
  ],
  [
    "merging keeps both texts, words and the first speaker found",
    () => [mergeSegments(GREETING, SECOND)],
    [seg(1000, 6000, [...GREETING.words, ...SECOND.words], "Ana")],
  ],
  [
    "merging texts without blanks puts one between them",
    () => [mergeSegments(seg(0, 1000, [w("Hallo", 0, 1000)]), seg(1000, 2000, [w("Welt", 1000, 2000)]))],
    [seg(0, 2000, [w("Hallo", 0, 1000), w(" Welt", 1000, 2000)])],
  ],
  [
    "renaming a speaker changes every segment of that speaker only",
    () => renameSpeaker([GREETING, SECOND, { ...SECOND, speaker: "Bo" }], "Ana", "Dr. Ana Lima"),
    [GREETING, { ...SECOND, speaker: "Dr. Ana Lima" }, { ...SECOND, speaker: "Bo" }],
  ],
  [
    "replace all is literal and keeps the words in step",
    () => replaceAll([GREETING, SECOND], "$&.", "(x)", {}).segments,
    [GREETING, SECOND],
  ],
  [
    "replace all, whole words in any script",
    () => replaceAll([seg(0, 900, [w(" aus", 0, 300), w(" Haus", 300, 600), w(" AUS", 600, 900)])], "aus", "in", { wholeWord: true }).segments,
    [seg(0, 900, [w(" in", 0, 300, 1), w(" Haus", 300, 600), w(" in", 600, 900, 1)])],
  ],
];

test("edits give exactly the segments expected", async (t) => {
  for (const [name, edit, expected] of EDITS) await t.test(name, () => assert.deepEqual(edit(), expected));
});

test("segments are taken as they come, and mended where words and text disagree", () => {
  const segs = [GREETING, { ...SECOND, text: " Bis morgen.", speaker: "" }, { start: 0, end: 10, text: " Hm." }];
  const out = normalize(segs);
  assert.equal(out[0], GREETING);
  assert.deepEqual(out[1], seg(4000, 6000, [w(" Bis", 4000, 4500), w(" morgen.", 4500, 6000, 1)]));
  assert.deepEqual(out[2], seg(0, 10, [w(" Hm.", 0, 10, 1)]));
});

test("words always spell their segment's text", async (t) => {
  const texts = ["", "   ", " ein", "ein  zwei ", " Grüße\naus München.", " 日本語 テキスト", " aus aus aus"];
  for (const text of texts) {
    await t.test(JSON.stringify(text), () => {
      const words = alignWords(text, GREETING.words, 1000, 4000);
      assert.equal(words.map((x) => x.text).join(""), text.trim() === "" ? "" : text);
      for (const x of words) assert.ok(x.start <= x.end && x.start >= 1000 && x.end <= 4000, JSON.stringify(x));
    });
  }
});

test("find counts matches by case and whole word", async (t) => {
  const segs = [seg(0, 1, [w(" Aus", 0, 1), w(" Haus", 0, 1)]), seg(1, 2, [w(" aus.", 1, 2)])];
  const rows = [
    ["aus", {}, [[0, 1, 4], [0, 6, 9], [1, 1, 4]]],
    ["aus", { matchCase: true }, [[0, 6, 9], [1, 1, 4]]],
    ["aus", { wholeWord: true }, [[0, 1, 4], [1, 1, 4]]],
    ["aus", { matchCase: true, wholeWord: true }, [[1, 1, 4]]],
    ["", {}, []],
    [".", {}, [[1, 4, 5]]],
  ];
  for (const [query, opts, expected] of rows) {
    await t.test(`${query} ${JSON.stringify(opts)}`, () =>
      assert.deepEqual(findAll(segs, query, opts).map((m) => [m.seg, m.from, m.to]), expected)
    );
  }
});

test("the playing segment and word, and the next unsure word", () => {
  const segs = [GREETING, SECOND];
  assert.deepEqual([0, 999, 1000, 3999, 4000, 99999].map((ms) => segmentAt(segs, ms)), [-1, -1, 0, 0, 1, 1]);
  assert.deepEqual([1000, 1900, 3999, 4000].map((ms) => wordAt(GREETING, ms)), [0, 1, 2, -1]);
  const unsure = [GREETING, { ...SECOND, words: [w(" Bis", 4000, 4500, 0.1), w(" bald.", 4500, 6000)] }];
  assert.deepEqual(nextUnsure(unsure, 0, -1, 0.5), { seg: 0, word: 1 });
  assert.deepEqual(nextUnsure(unsure, 0, 1, 0.5), { seg: 1, word: 0 });
  assert.deepEqual(nextUnsure(unsure, 1, 0, 0.5), { seg: 0, word: 1 });
  assert.equal(nextUnsure(unsure, 0, -1, 0.05), null);
  assert.deepEqual(speakers([GREETING, SECOND, { ...GREETING, speaker: "Bo" }, SECOND]), ["Ana", "Bo"]);
});

test("undo and redo step through changes; typing in one segment is one step", () => {
  const a = [GREETING];
  const h = new History(a);
  const b = [withText(GREETING, " G")];
  const c = [withText(GREETING, " Gr")];
  h.apply(b, 0, "text:0");
  h.apply(c, 0, "text:0");
  assert.equal(h.dirty, true);
  const d = renameSpeaker(c, "x", "y").map((s) => ({ ...s, speaker: "Ana" }));
  h.apply(d, 0);
  assert.equal(h.undo(), 0);
  assert.equal(h.segments, c);
  assert.equal(h.undo(), 0);
  assert.equal(h.segments, a);
  assert.equal(h.dirty, false);
  assert.equal(h.undo(), null);
  h.redo();
  assert.equal(h.segments, c);
  h.markSaved();
  h.undo();
  assert.equal(h.dirty, true);
  // A new change after undoing past the save: the saved state cannot come back.
  h.apply(b, 0);
  h.undo();
  assert.equal(h.segments, a);
  assert.equal(h.dirty, true);
  assert.equal(h.redo(), 0);
  assert.equal(h.redo(), null);
});
