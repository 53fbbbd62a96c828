// @ts-check
// The page's one live region. Each message is a node of its own, so that a message equal to the
// last one is still heard; old ones go, removals are not read.
import { $, el } from "./dom.js";

const ANNOUNCER_KEEP = 5;

/** @param {string} message */
export function announce(message) {
  const region = $("announcer");
  if (!region) return;
  region.appendChild(el("div", null, message));
  while (region.childNodes.length > ANNOUNCER_KEEP) region.removeChild(/** @type {Node} */ (region.firstChild));
}
