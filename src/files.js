// @ts-check
// The files of the next run: chosen, dropped or found in folders, each once, in the order given.
import { announce } from "./announce.js";
import { $, clear, el } from "./dom.js";
import { invoke, listen } from "./shell.js";
import { basename, errorText, expandedInputs, unreadableText } from "./text.js";

/** @type {string[]} */
let files = [];
/** @type {() => void} */
let changed = () => {};

/** The list as it stands; a run takes a copy. */
export function list() {
  return files.slice();
}

/** @param {() => void} fn called after every change of the list */
export function onChange(fn) {
  changed = fn;
}

/** @type {((paths: string[]) => boolean) | null} */
let diverted = null;

/** @param {(paths: string[]) => boolean} fn offered every addition first; true: it took them */
export function divert(fn) {
  diverted = fn;
}

/** @param {unknown[]} [paths] */
export function addFiles(paths) {
  const given = (paths || []).filter((p) => typeof p === "string" && p !== "");
  if (given.length > 0 && diverted && diverted(/** @type {string[]} */ (given))) return;
  keepFiles(given);
}

/** Adds to the list itself, whatever is running. @param {unknown[]} [paths] */
export function keepFiles(paths) {
  for (const p of paths || []) {
    if (typeof p !== "string" || p === "" || files.includes(p)) continue;
    files.push(p);
  }
  renderFiles();
}

export function renderFiles() {
  const box = $("file-list");
  clear(box);
  files.forEach((path, i) => {
    const name = "Remove " + basename(path);
    const rm = el("button", "rm", "✕", name);
    rm.type = "button";
    rm.setAttribute("aria-label", name);
    rm.addEventListener("click", () => {
      const byKeyboard = document.activeElement === rm;
      files = files.filter((f) => f !== path);
      renderFiles();
      // A keyboard user stays in the list: on the row that moved up, else the one above.
      if (byKeyboard) {
        const left = /** @type {NodeListOf<HTMLElement>} */ (box.querySelectorAll(".rm"));
        (left[Math.min(i, left.length - 1)] || $("pick-btn")).focus();
      }
    });
    box.appendChild(el("li", null, null, null, [el("span", "fname", basename(path), path), rm]));
  });
  $("file-count").textContent = "(" + files.length + ")";
  changed();
}

// Expansions run one after another so that files join the list in the order they were given.
/** @type {Promise<void>} */
let inputsQueue = Promise.resolve();

/**
 * Dropped or chosen paths: folders become their media files (the backend walks them).
 * @param {unknown[]} [paths]
 */
export function addPaths(paths) {
  const given = (paths || []).filter((p) => typeof p === "string" && p !== "");
  inputsQueue = inputsQueue.then(async () => {
    if (given.length === 0) return;
    const note = $("input-error");
    try {
      const { files: found, unreadable } = expandedInputs(await invoke("expand_inputs", { paths: given }));
      addFiles(found);
      if (unreadable.length === 0) {
        note.classList.add("hidden");
      } else {
        // What a folder held and could not give is named; the rest was taken.
        note.textContent = unreadableText(unreadable);
        note.classList.remove("hidden");
        announce(note.textContent);
      }
    } catch (err) {
      note.textContent = errorText(err);
      note.classList.remove("hidden");
      announce(note.textContent);
    }
  });
  return inputsQueue;
}

/** @param {string} command "pick_files" or "pick_folder" */
async function pick(command) {
  let paths;
  try {
    paths = await invoke(command);
  } catch {
    return;
  }
  await addPaths(Array.isArray(paths) ? paths : []);
}

// The whole window takes drops; the shell sends their real paths, the dropzone only lights up.
function wireFileDrop() {
  const zone = $("dropzone");
  const highlight = () => zone.classList.add("drag");
  listen("voxtrell://drag-enter", highlight);
  listen("voxtrell://drag-over", highlight);
  listen("voxtrell://drag-leave", () => zone.classList.remove("drag"));
  listen("voxtrell://drag-drop", (payload) => {
    zone.classList.remove("drag");
    const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
    addPaths(paths);
  });
}

export function wire() {
  $("pick-btn").addEventListener("click", () => pick("pick_files"));
  // The drop zone itself takes Enter and Space like the button inside it.
  $("dropzone").addEventListener("keydown", (e) => {
    if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    pick("pick_files");
  });
  $("pick-folder-btn").addEventListener("click", () => pick("pick_folder"));
  wireFileDrop();
}
