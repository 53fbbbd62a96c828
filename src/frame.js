// @ts-check
// The window's own frame buttons in the top bar (the window has no native frame).
import { kCommandAnswerClose, kEventCloseRequested } from "./contract.js";
import { $ } from "./dom.js";
import { invoke, listen, shellWindow } from "./shell.js";

/** @type {() => Promise<boolean>} */
let mayClose = () => Promise.resolve(true);

/** @param {() => Promise<boolean>} fn asked before the window closes; false keeps it open */
export function guardClose(fn) {
  mayClose = fn;
}

let askingToClose = false;

/**
 * A close from outside the page (the desktop's close button, Alt+F4): the shell waits a few
 * seconds for an answer, so the first one says at once that the person is being asked.
 */
async function answerClose() {
  const answer = (/** @type {boolean} */ close) => invoke(kCommandAnswerClose, { close }).catch(() => {});
  await answer(false);
  if (askingToClose) return;
  askingToClose = true;
  try {
    if (await mayClose().catch(() => true)) await answer(true);
  } finally {
    askingToClose = false;
  }
}

export function initCloseRequests() {
  listen(kEventCloseRequested, () => {
    answerClose();
  });
}

export function initWindowControls() {
  const win = shellWindow();
  // A shell that grants no window operations leaves the frame buttons inert.
  if (!win || typeof win.close !== "function") return;
  const ops = /** @type {import("./shell.js").ShellWindow} */ (win);
  const ignore = () => {};

  async function syncMaxState() {
    let maximized;
    try {
      maximized = await ops.isMaximized();
    } catch {
      return;
    }
    document.body.classList.toggle("maximized", Boolean(maximized));
    const name = maximized ? "Restore" : "Maximise";
    $("win-max").setAttribute("aria-label", name);
    $("win-max").title = name;
  }

  $("win-min").addEventListener("click", () => {
    Promise.resolve(ops.minimize()).catch(ignore);
  });
  $("win-max").addEventListener("click", async () => {
    try {
      await ops.toggleMaximize();
    } catch {
      // A refused toggle still leaves the class to match the window.
    }
    await syncMaxState();
  });
  $("win-close").addEventListener("click", async () => {
    if (!(await mayClose().catch(() => true))) return;
    Promise.resolve(ops.close()).catch(ignore);
  });
  if (typeof ops.onResized === "function") ops.onResized(() => syncMaxState());
  else listen("voxtrell://resize", () => syncMaxState());
  syncMaxState();
}
