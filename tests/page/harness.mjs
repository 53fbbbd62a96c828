// Shared set-up of the page tests: the page files served over loopback, headless Debian
// Chromium, the program's own bridge script, and a stand-in for the shell's end of its channel.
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
// The build generates the page's contract.js from the core's header; CTest says where, and a
// hand run finds the one of the default build folder.
export const CONTRACT_JS =
  process.env.VOXTRELL_CONTRACT_JS ||
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../build/generated/contract.js");

const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

// Module scripts do not load from file://, so the page is served like the app scheme does.
export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const urlPath = new URL(req.url, "http://127.0.0.1").pathname;
    const file =
      urlPath === "/contract.js"
        ? CONTRACT_JS
        : path.join(SRC_DIR, urlPath === "/" ? "index.html" : path.normalize(urlPath));
    if (file !== CONTRACT_JS && !file.startsWith(SRC_DIR + path.sep)) {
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
  cpu_threads: 8,
  ffmpeg: true,
  models: [{ file: "ggml-large-v3-turbo.bin", label: "large-v3-turbo", size_mb: 1549 }],
};

// The page side of the bridge, the very file the program embeds.
const BRIDGE_JS = await fs.readFile(
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../backend/shell/bridge.js"),
  "utf8"
);
// The window operations the stand-in shell answers; `noWindow` grants none.
const WINDOW_OPS = ["isMaximized", "minimize", "toggleMaximize", "close", "startDragging", "setZoom"];

// Runs inside the page before the bridge and the page's scripts: a stand-in for the shell's end
// of the message channel, answering the bridge's requests the way the shell does. Each command
// reply is {result}, {error} or {defer: true} (settled later by the test); a list of replies is
// used in turn.
function installShellStandIn(cfg) {
  const replies = cfg.replies || {};
  const stub = {
    calls: [],
    winCalls: [],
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
  const envelope = (outcome) =>
    JSON.stringify("error" in outcome ? { ok: false, error: outcome.error } : { ok: true, value: outcome.result ?? null });
  stub.fire = (event, payload) => window.__voxtrellDeliver([[event, payload]]);
  stub.settle = (cmd, outcome) => {
    const i = stub.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error("nothing pending for " + cmd);
    const [p] = stub.pending.splice(i, 1);
    p.answer(envelope(outcome));
  };
  stub.reply = (cmd, outcome) => {
    replies[cmd] = outcome;
  };
  stub.commands = () => stub.calls.map((c) => c.cmd);

  const refused = (kind, op) => ({ error: `${kind}.${op} not allowed: it is outside the page's permission set` });
  const windowOps = {
    minimize: () => ({ result: null }),
    close: () => ({ result: null }),
    startDragging: () => ({ result: null }),
    setZoom: (args) => ({ result: args[0] }),
    toggleMaximize: () => {
      stub.maximized = !stub.maximized;
      return { result: null };
    },
    isMaximized: () => (stub.isMaximizedFails ? { error: "window gone" } : { result: stub.maximized }),
  };
  const answer = (request) => {
    if (request.kind === "invoke") {
      stub.calls.push({ cmd: request.command, args: request.args });
      let r = nextReply(request.command);
      // Unless a test says otherwise, paths come back as given, as files (not folders) do.
      if (!r && request.command === "expand_inputs") r = { result: request.args.paths };
      if (!r) return { error: `Command ${request.command} not found` };
      if (r.defer) return new Promise((resolve) => stub.pending.push({ cmd: request.command, answer: resolve }));
      return r;
    }
    if (request.kind === "event") {
      if (request.op === "listen" || request.op === "unlisten") return { result: null };
      if (request.op === "emit" || (request.op === "emitTo" && request.target === "main"))
        stub.fire(request.event, request.payload);
      else if (request.op !== "emitTo") return refused("event", request.op);
      return { result: null };
    }
    if (request.kind === "window" && cfg.windowOps.includes(request.op)) {
      stub.winCalls.push(request.op === "setZoom" ? "setZoom " + request.args[0] : request.op);
      return windowOps[request.op](request.args);
    }
    return refused(request.kind, request.op);
  };
  window.webkit = {
    messageHandlers: {
      voxtrell: {
        postMessage(text) {
          const reply = answer(JSON.parse(text));
          return reply instanceof Promise ? reply : Promise.resolve(envelope(reply));
        },
      },
    },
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

// Opens the page with the stand-in answering as `cfg` says (`automation: false` starts it as a
// user's program would be, without the test hooks). With `clock`, timers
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
  const windowOps = cfg.noWindow ? [] : WINDOW_OPS;
  const automation = cfg.automation ?? true;
  await page.addInitScript(installShellStandIn, { ...cfg, replies, windowOps });
  await page.addInitScript({ content: `${BRIDGE_JS}(${JSON.stringify(windowOps)}, { automation: ${automation} });` });
  await page.goto(url);
  if (automation) await page.waitForFunction(() => window.__voxtrell_page !== undefined);
  else await page.waitForFunction(() => document.readyState === "complete");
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
