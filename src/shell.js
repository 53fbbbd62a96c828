// @ts-check
// The page reaches the backend and the window only through the shell's global object
// `window.voxtrell`, which the shell's bridge script publishes before the page runs.

/**
 * @typedef {object} ShellWindow
 * @property {() => Promise<unknown>} minimize
 * @property {() => Promise<unknown>} toggleMaximize
 * @property {() => Promise<unknown>} close
 * @property {() => Promise<boolean>} isMaximized
 * @property {(level: number) => Promise<unknown>} [setZoom]
 * @property {(handler: () => void) => unknown} [onResized]
 */

/**
 * @typedef {object} Bridge
 * @property {(command: string, args: object) => Promise<any>} invoke
 * @property {(event: string, handler: (payload: any) => void) => () => void} listen
 * @property {Partial<ShellWindow>} [window]
 * @property {boolean} [automation]
 */

/** @returns {Bridge} */
function bridge() {
  return /** @type {{voxtrell: Bridge}} */ (/** @type {unknown} */ (globalThis)).voxtrell;
}

/**
 * @param {string} command
 * @param {object} [args]
 * @returns {Promise<any>}
 */
export function invoke(command, args) {
  return bridge().invoke(command, args || {});
}

/**
 * @param {string} event
 * @param {(payload: any) => void} handler
 */
export function listen(event, handler) {
  return bridge().listen(event, handler);
}

/** The current window's operations, or undefined when the shell grants none. */
export function shellWindow() {
  const b = bridge();
  return b && b.window;
}

/** True only in a program started for automation: then the page offers its test hooks. */
export function automation() {
  return Boolean(bridge().automation);
}
