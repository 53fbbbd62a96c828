// @ts-check
// The window's own frame buttons in the top bar (the window has no native frame).
import { $ } from "./dom.js";
import { listen, shellWindow } from "./shell.js";

/** @type {() => Promise<boolean>} */
let mayClose = () => Promise.resolve(true);

/** @param {() => Promise<boolean>} fn asked before the window closes; false keeps it open */
export function guardClose(fn) {
  mayClose = fn;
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
