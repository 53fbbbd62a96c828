// @ts-check
// The editor's document logic: words kept in step with edited text, split, merge, speakers, find
// and replace, and the undo history. No document or shell here, so node --test imports it.
// Segments are never changed in place: every edit makes new segment objects and a new list, so
// that an undo step is only the list as it was.

/**
 * @typedef {object} Word
 * @property {string} text with the space before it, as the engine spells it
 * @property {number} start milliseconds
 * @property {number} end
 * @property {number} probability
 */

/**
 * @typedef {object} Segment
 * @property {number} start
 * @property {number} end
 * @property {string} text
 * @property {string | null} speaker
 * @property {Word[]} words
 */

/**
 * @typedef {object} TranscriptDocument
 * @property {number} version
 * @property {string | null} [language]
 * @property {Segment[]} segments
 * @property {unknown} [engine]
 */

// Words the engine was less sure of than this are marked, unless the user chose otherwise.
export const UNSURE_BELOW = 0.5;

/**
 * The words of a text, each with the blanks before it; blanks at the end go with the last word.
 * @param {string} text
 * @returns {{text: string, from: number, to: number}[]} `from`..`to` is the word without blanks
 */
export function tokens(text) {
  const out = [];
  const re = /(\s*)(\S+)/gu;
  let m;
  let last = 0;
  while ((m = re.exec(text))) {
    out.push({ text: m[0], from: m.index + m[1].length, to: m.index + m[0].length });
    last = m.index + m[0].length;
  }
  if (out.length && last < text.length) out[out.length - 1].text += text.slice(last);
  return out;
}

/** @param {string} s */
const key = (s) => s.trim();

/**
 * Words that spell `text`: those still there keep their timing and probability; new ones share
 * the time between their kept neighbours and count as sure (a person typed them).
 * @param {string} text
 * @param {Word[]} words the segment's words before the edit
 * @param {number} segStart
 * @param {number} segEnd
 * @returns {Word[]}
 */
export function alignWords(text, words, segStart, segEnd) {
  if (words.map((w) => w.text).join("") === text) return words;
  const toks = tokens(text);
  const n = toks.length;
  const m = words.length;
  /** @type {(number | null)[]} index of the old word each token keeps */
  const match = new Array(n).fill(null);
  // An edit usually touches a few words: match the common ends, then the middle by LCS.
  let pre = 0;
  while (pre < n && pre < m && key(toks[pre].text) === key(words[pre].text)) match[pre] = pre++;
  let suf = 0;
  while (suf < n - pre && suf < m - pre && key(toks[n - 1 - suf].text) === key(words[m - 1 - suf].text)) {
    match[n - 1 - suf] = m - 1 - suf;
    suf++;
  }
  const a = toks.slice(pre, n - suf);
  const b = words.slice(pre, m - suf);
  // A pasted page against a long segment would make the table huge; then only the ends are kept.
  if (a.length && b.length && a.length * b.length <= 250000) {
    const w = b.length + 1;
    const table = new Uint32Array((a.length + 1) * w);
    for (let i = a.length - 1; i >= 0; i--)
      for (let j = b.length - 1; j >= 0; j--)
        table[i * w + j] =
          key(a[i].text) === key(b[j].text)
            ? table[(i + 1) * w + j + 1] + 1
            : Math.max(table[(i + 1) * w + j], table[i * w + j + 1]);
    let i = 0;
    let j = 0;
    while (i < a.length && j < b.length) {
      if (key(a[i].text) === key(b[j].text)) match[pre + i++] = pre + j++;
      else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) i++;
      else j++;
    }
  }
  /** @type {Word[]} */
  const out = [];
  let k = 0;
  while (k < n) {
    const old = match[k];
    if (old !== null) {
      const w = words[old];
      out.push({ text: toks[k].text, start: w.start, end: w.end, probability: w.probability });
      k++;
      continue;
    }
    // A run of new words fills the time between the kept words around it.
    let e = k;
    while (e < n && match[e] === null) e++;
    const from = out.length ? out[out.length - 1].end : segStart;
    const nextOld = e < n ? match[e] : null;
    const to = nextOld !== null ? words[nextOld].start : segEnd;
    const span = Math.max(0, to - from);
    for (let t = k; t < e; t++) {
      const s = from + Math.round((span * (t - k)) / (e - k));
      const en = from + Math.round((span * (t - k + 1)) / (e - k));
      out.push({ text: toks[t].text, start: s, end: en, probability: 1 });
    }
    k = e;
  }
  return out;
}

/**
 * Segments as the editor keeps them: words that spell the text (matched again where they do not),
 * a speaker or null. Segments already so stay the same objects.
 * @param {Segment[]} segments
 * @returns {Segment[]}
 */
export function normalize(segments) {
  return segments.map((s) => {
    const words = Array.isArray(s.words) ? s.words : [];
    const speaker = typeof s.speaker === "string" && s.speaker !== "" ? s.speaker : null;
    const text = typeof s.text === "string" ? s.text : "";
    if (words === s.words && speaker === s.speaker && text === s.text && words.map((w) => w.text).join("") === text) return s;
    return { ...s, text, speaker, words: alignWords(text, words, s.start, s.end) };
  });
}

/**
 * Where each word stands in its segment's text (without the blanks before it).
 * @param {Segment} seg
 * @returns {{from: number, to: number}[]}
 */
export function wordSpans(seg) {
  const spans = [];
  let at = 0;
  for (const w of seg.words) {
    const lead = w.text.length - w.text.trimStart().length;
    const body = w.text.trim().length;
    spans.push({ from: at + lead, to: at + lead + body });
    at += w.text.length;
  }
  return spans;
}

/**
 * A segment with a new text and the words that spell it.
 * @param {Segment} seg
 * @param {string} text
 * @returns {Segment}
 */
export function withText(seg, text) {
  return { ...seg, text, words: alignWords(text, seg.words, seg.start, seg.end) };
}

/**
 * The two segments a split at `caret` (an offset in the text) makes, or null when one side would
 * hold no word. A caret inside a word keeps that word on the left.
 * @param {Segment} seg
 * @param {number} caret
 * @returns {[Segment, Segment] | null}
 */
export function splitSegment(seg, caret) {
  const spans = wordSpans(seg);
  let cut = spans.findIndex((s) => s.from >= caret);
  if (cut < 0) cut = spans.length;
  if (cut === 0 || cut === spans.length) return null;
  const left = seg.words.slice(0, cut).map((w) => ({ ...w }));
  const right = seg.words.slice(cut).map((w) => ({ ...w }));
  left[left.length - 1].text = left[left.length - 1].text.trimEnd();
  // Like the engine's own segments, the second one starts with a blank.
  right[0].text = " " + right[0].text.trimStart();
  const lastLeft = left[left.length - 1];
  return [
    { start: seg.start, end: Math.max(seg.start, lastLeft.end), text: left.map((w) => w.text).join(""), speaker: seg.speaker, words: left },
    { start: Math.min(right[0].start, seg.end), end: seg.end, text: right.map((w) => w.text).join(""), speaker: seg.speaker, words: right },
  ];
}

/**
 * One segment from two neighbours; the first one's speaker wins when it has one.
 * @param {Segment} a
 * @param {Segment} b
 * @returns {Segment}
 */
export function mergeSegments(a, b) {
  const words = [...a.words, ...b.words.map((w) => ({ ...w }))];
  let text = a.text;
  let second = b.text;
  if (second !== "" && text !== "" && !/^\s/u.test(second) && !/\s$/u.test(text)) {
    second = " " + second;
    const first = a.words.length;
    if (words.length > first) words[first] = { ...words[first], text: " " + words[first].text };
  }
  text += second;
  return {
    start: Math.min(a.start, b.start),
    end: Math.max(a.end, b.end),
    text,
    speaker: a.speaker ?? b.speaker,
    words: words.map((w) => w.text).join("") === text ? words : alignWords(text, words, a.start, b.end),
  };
}

/**
 * The speakers named in the document, in the order they first speak.
 * @param {Segment[]} segments
 */
export function speakers(segments) {
  const seen = new Set();
  for (const s of segments) if (s.speaker) seen.add(s.speaker);
  return [...seen];
}

/**
 * @param {Segment[]} segments
 * @param {string} from
 * @param {string | null} to
 * @returns {Segment[]}
 */
export function renameSpeaker(segments, from, to) {
  return segments.map((s) => (s.speaker === from ? { ...s, speaker: to } : s));
}

/** @param {string} s */
const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/**
 * @typedef {object} FindOptions
 * @property {boolean} [matchCase]
 * @property {boolean} [wholeWord]
 */

/**
 * @param {string} query
 * @param {FindOptions} opts
 */
export function findPattern(query, { matchCase = false, wholeWord = false } = {}) {
  if (query === "") return null;
  const body = escapeRe(query);
  // Letters of every script count as word characters, not only ASCII ones.
  const src = wholeWord ? `(?<![\\p{L}\\p{N}_])${body}(?![\\p{L}\\p{N}_])` : body;
  return new RegExp(src, matchCase ? "gu" : "giu");
}

/**
 * Every match in document order.
 * @param {Segment[]} segments
 * @param {string} query
 * @param {FindOptions} [opts]
 * @returns {{seg: number, from: number, to: number}[]}
 */
export function findAll(segments, query, opts = {}) {
  const re = findPattern(query, opts);
  if (!re) return [];
  const out = [];
  for (let i = 0; i < segments.length; i++) {
    re.lastIndex = 0;
    let m;
    while ((m = re.exec(segments[i].text))) {
      if (m[0] === "") break;
      out.push({ seg: i, from: m.index, to: m.index + m[0].length });
    }
  }
  return out;
}

/**
 * Every match replaced; the segments without a match stay the same objects.
 * @param {Segment[]} segments
 * @param {string} query
 * @param {string} replacement taken as it is, never as a pattern
 * @param {FindOptions} [opts]
 * @returns {{segments: Segment[], count: number}}
 */
export function replaceAll(segments, query, replacement, opts = {}) {
  const re = findPattern(query, opts);
  if (!re) return { segments, count: 0 };
  let count = 0;
  const out = segments.map((s) => {
    re.lastIndex = 0;
    const text = s.text.replace(re, () => {
      count++;
      return replacement;
    });
    return text === s.text ? s : withText(s, text);
  });
  return { segments: out, count };
}

/**
 * The index of the segment playing at `ms`: the last one starting at or before it, or -1.
 * @param {Segment[]} segments sorted by start
 * @param {number} ms
 */
export function segmentAt(segments, ms) {
  let lo = 0;
  let hi = segments.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (segments[mid].start <= ms) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

/**
 * The word of `seg` being spoken at `ms`, or -1 between words.
 * @param {Segment} seg
 * @param {number} ms
 */
export function wordAt(seg, ms) {
  return seg.words.findIndex((w) => w.start <= ms && ms < w.end && w.text.trim() !== "");
}

/**
 * The next unsure word after the word `word` of segment `seg` (-1: from the segment's start),
 * wrapping round to the document's start; null when there is none.
 * @param {Segment[]} segments
 * @param {number} seg
 * @param {number} word
 * @param {number} below
 * @returns {{seg: number, word: number} | null}
 */
export function nextUnsure(segments, seg, word, below) {
  const n = segments.length;
  for (let step = 0; step <= n; step++) {
    const i = (Math.max(0, seg) + step) % n;
    const words = segments[i].words;
    const from = step === 0 ? word + 1 : 0;
    for (let j = from; j < words.length; j++) {
      if (words[j].probability < below && words[j].text.trim() !== "") return { seg: i, word: j };
    }
  }
  return null;
}

/**
 * Undo and redo over lists of segments. Typing into one segment is one step until something
 * else happens, so that Ctrl+Z takes back a word's worth of typing, not a letter.
 */
export class History {
  /** @param {Segment[]} segments */
  constructor(segments) {
    this.segments = segments;
    /** @type {{segments: Segment[], focus: number}[]} */
    this.undoStack = [];
    /** @type {{segments: Segment[], focus: number}[]} */
    this.redoStack = [];
    /** @type {string | null} */
    this.group = null;
    // The list as last saved: undoing back to it leaves nothing unsaved.
    this.saved = segments;
  }

  /**
   * @param {Segment[]} next
   * @param {number} focus the segment to show when this step is undone or redone
   * @param {string | null} [group] consecutive changes of one group are one step
   */
  apply(next, focus, group = null) {
    if (next === this.segments) return;
    if (group === null || group !== this.group) this.undoStack.push({ segments: this.segments, focus });
    this.group = group;
    this.redoStack = [];
    this.segments = next;
  }

  /** Ends a group: the next change is a step of its own. */
  seal() {
    this.group = null;
  }

  /** @returns {number | null} the segment the step was about, or null with nothing to undo */
  undo() {
    return this.step(this.undoStack, this.redoStack);
  }

  /** @returns {number | null} */
  redo() {
    return this.step(this.redoStack, this.undoStack);
  }

  /**
   * @param {{segments: Segment[], focus: number}[]} from
   * @param {{segments: Segment[], focus: number}[]} to
   */
  step(from, to) {
    const step = from.pop();
    if (!step) return null;
    to.push({ segments: this.segments, focus: step.focus });
    this.segments = step.segments;
    this.group = null;
    return step.focus;
  }

  /** @param {Segment[]} [segments] what was written, when edits went on during the save */
  markSaved(segments = this.segments) {
    this.saved = segments;
    this.group = null;
  }

  get dirty() {
    return this.segments !== this.saved;
  }
}
