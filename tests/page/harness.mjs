// Shared set-up of the page tests: the page files served over loopback, headless
// Debian Chromium, and a stand-in for the shell's global object `window.voxtrell`.
import { before, after } from "node:test";
import http from "node:http";
import fs from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (err) {
  throw new Error(
    `page tests need playwright-core: run "npm ci" in tests/page first (${err.code || err.message})`
  );
}

export const SRC_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../src");

const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

// Module scripts do not load from file://, so the page is served like the app scheme does.
export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const urlPath = new URL(req.url, "http://127.0.0.1").pathname;
    const file = path.join(SRC_DIR, urlPath === "/" ? "index.html" : path.normalize(urlPath));
    if (!file.startsWith(SRC_DIR + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// launch() gives every browser a fresh temporary profile of its own.
export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export const ENV_CPU = {
  gpu: false,
  gpu_name: null,
  gpu_engine: false,
  cpu_engine: true,
  ffmpeg: true,
  models: [{ file: "ggml-large-v3-turbo.bin", label: "large-v3-turbo", size_mb: 1549 }],
};

// Runs inside the page before any of its scripts. Each reply is {result}, {error}
// or {defer: true} (settled later by the test); a list of replies is used in turn.
function installStandIn(cfg) {
  const replies = cfg.replies || {};
  const stub = {
    calls: [],
    winCalls: [],
    listeners: {},
    pending: [],
    clipboard: [],
    clipboardFails: Boolean(cfg.clipboardFails),
    maximized: Boolean(cfg.maximized),
    isMaximizedFails: Boolean(cfg.isMaximizedFails),
  };
  const nextReply = (cmd) => {
    const r = replies[cmd];
    if (Array.isArray(r)) return r.length > 1 ? r.shift() : r[0];
    return r;
  };
  stub.fire = (event, payload) => {
    for (const h of (stub.listeners[event] || []).slice()) h(payload, event);
  };
  stub.settle = (cmd, outcome) => {
    const i = stub.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error("nothing pending for " + cmd);
    const [p] = stub.pending.splice(i, 1);
    if ("error" in outcome) p.reject(outcome.error);
    else p.resolve(outcome.result);
  };
  stub.reply = (cmd, outcome) => {
    replies[cmd] = outcome;
  };
  stub.commands = () => stub.calls.map((c) => c.cmd);

  const windowOp = (name, fn) => () => {
    stub.winCalls.push(name);
    return fn ? fn() : Promise.resolve();
  };
  const win = {
    label: "main",
    minimize: windowOp("minimize"),
    close: windowOp("close"),
    startDragging: windowOp("startDragging"),
    setTitle: windowOp("setTitle", () => Promise.reject("not allowed")),
    setZoom: (level) => {
      stub.winCalls.push("setZoom " + level);
      return Promise.resolve();
    },
    toggleMaximize: windowOp("toggleMaximize", () => {
      stub.maximized = !stub.maximized;
      return Promise.resolve();
    }),
    isMaximized: windowOp("isMaximized", () =>
      stub.isMaximizedFails ? Promise.reject("window gone") : Promise.resolve(stub.maximized)
    ),
    onResized(handler) {
      return window.voxtrell.listen("voxtrell://resize", handler);
    },
  };

  window.voxtrell = {
    invoke(cmd, args = {}) {
      stub.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      let r = nextReply(cmd);
      // Unless a test says otherwise, paths come back as given, as files (not folders) do.
      if (!r && cmd === "expand_inputs") r = { result: args.paths };
      if (!r) return Promise.reject(`Command ${cmd} not found`);
      if (r.defer) return new Promise((resolve, reject) => stub.pending.push({ cmd, resolve, reject }));
      return "error" in r ? Promise.reject(r.error) : Promise.resolve(JSON.parse(JSON.stringify(r.result)));
    },
    listen(event, handler) {
      (stub.listeners[event] ||= []).push(handler);
      return () => {
        stub.listeners[event] = stub.listeners[event].filter((h) => h !== handler);
      };
    },
    emit(event, payload) {
      stub.fire(event, payload);
      return Promise.resolve();
    },
    emitTo(target, event, payload) {
      if (target === "main") stub.fire(event, payload);
      return Promise.resolve();
    },
    window: cfg.noWindow ? undefined : win,
  };

  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText(text) {
        if (stub.clipboardFails) return Promise.reject(new Error("clipboard refused"));
        stub.clipboard.push(text);
        return Promise.resolve();
      },
    },
  });
  window.__stub = stub;
}

// Opens the page with the stand-in answering as `cfg` says. With `clock`, timers
// are under the test's control (page.clock.runFor) so nothing depends on real time.
// Pages share one context per browser, which is much cheaper than a context each;
// a page under a controlled clock gets its own, since the clock is per context.
const sharedContexts = new WeakMap();
const VIEWPORT = { width: 1000, height: 740 };

export async function openPage(browser, url, cfg = {}, { clock = false } = {}) {
  let context = clock ? null : sharedContexts.get(browser);
  if (!context) {
    context = await browser.newContext({ viewport: VIEWPORT });
    if (!clock) sharedContexts.set(browser, context);
  }
  const page = await context.newPage();
  page.done = () => (clock ? context.close() : page.close());
  page.consoleMessages = [];
  page.on("console", (msg) => page.consoleMessages.push({ type: msg.type(), text: msg.text() }));
  page.pageErrors = [];
  page.on("pageerror", (err) => page.pageErrors.push(err.message));
  if (clock) await page.clock.install();
  const replies = {
    detect_env: { result: ENV_CPU },
    check_update: { result: null },
    load_settings: { result: {} },
    save_settings: { result: null },
    ...(cfg.replies || {}),
  };
  await page.addInitScript(installStandIn, { ...cfg, replies });
  await page.goto(url);
  await page.waitForFunction(() => window.__voxtrell_page !== undefined);
  // Stand-in replies settle in microtasks, so by now start-up has drawn its state.
  return page;
}

// Small readers used by every test file.
export const text = (page, sel) => page.locator(sel).first().textContent();
export const classes = (page, sel) => page.$eval(sel, (e) => [...e.classList].sort().join(" "));
export const isHidden = (page, sel) => page.$eval(sel, (e) => e.classList.contains("hidden"));
export const call = (page, fn, arg) => page.evaluate(fn, arg);
export const fire = (page, event, payload) => call(page, ([e, p]) => window.__stub.fire(e, p), [event, payload]);

// One server and one browser per test file; returns the page opener bound to them.
export function browserSuite() {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (cfg, opts) => openPage(browser, server.url, cfg, opts);
}
