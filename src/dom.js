// @ts-check
// Small helpers over the document. Text is always set as textContent: names, paths, transcripts
// and errors come from outside and must never become markup.
import { clampPct } from "./text.js";

// How long the finished run bar and "Copied!" stay before they go.
export const LINGER_MS = 1200;

/** @param {string} id */
export const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
/** @param {string} id */
export const input = (id) => /** @type {HTMLInputElement} */ (document.getElementById(id));
/** @param {string} id */
export const select = (id) => /** @type {HTMLSelectElement} */ (document.getElementById(id));
/** @param {string} id */
export const button = (id) => /** @type {HTMLButtonElement} */ (document.getElementById(id));

/** @param {Node} node */
export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {string | null} [cls]
 * @param {string | null} [text]
 * @param {string | null} [title]
 * @param {Node[]} [children]
 * @returns {HTMLElementTagNameMap[K]}
 */
export function el(tag, cls, text, title, children) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text != null) node.textContent = text;
  if (title != null) node.title = title;
  for (const child of children || []) node.appendChild(child);
  return node;
}

/**
 * @param {HTMLElement} fill
 * @param {unknown} pct
 */
export function setBarValue(fill, pct) {
  const bar = fill.parentElement;
  if (bar) bar.setAttribute("aria-valuenow", String(Math.round(clampPct(pct))));
}
