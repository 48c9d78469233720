// The real server on a fresh home and a free loopback port, Debian's
// chromium driven by playwright-core, and what every page test checks: no
// browser dialog and no page error.

import assert from "node:assert/strict";
import crypto from "node:crypto";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../../..");
export const exe = process.env.BRINDLECAST_EXE || path.join(root, "build/app/brindlecast");

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// A loopback port that was free a moment ago, with the one above free too
// (the server's worker takes port + 1).
export async function freePortPair() {
  const tryListen = (port) =>
    new Promise((resolve) => {
      const s = net.createServer();
      s.once("error", () => resolve(null));
      s.listen(port, "127.0.0.1", () => {
        const got = s.address().port;
        s.close(() => resolve(got));
      });
    });
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = await tryListen(0);
    if (port && port < 65535 && (await tryListen(port + 1))) return port;
  }
  throw new Error("no free port pair on 127.0.0.1");
}

async function answers(port, path = "/api/health") {
  return new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port, path, timeout: 1000 }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("error", () => resolve(0));
    req.on("timeout", () => req.destroy());
  });
}

// Results go to a folder inside the test's home, never to the user's
// Documents: a home whose settings name no outputs folder gets one.
function ownOutputs(home) {
  const file = path.join(home, "settings.json");
  const settings = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
  if (typeof settings.outputs === "string" && settings.outputs !== "") return;
  settings.outputs = path.join(home, "outputs");
  fs.writeFileSync(file, JSON.stringify(settings), { mode: 0o600 });
}

// The executable in the server role (no supervisor), as a test controls it:
// started, stopped and started again on the same home and port.
export class Server {
  constructor(home, port, env = {}) {
    this.home = home;
    this.port = port;
    this.env = env;
    this.child = null;
    this.exited = null; // resolves with the exit code
    this.output = "";
  }

  // options: home (a fresh one by default), port, env (added to the server's
  // environment, e.g. BRINDLECAST_SITE of a stand-in site), models (catalog
  // ids: the real worker then runs in the test Python with stand-in models
  // installed under those ids, see installStandinModels).
  static async start(options = {}) {
    const home = options.home || fs.mkdtempSync(path.join(os.tmpdir(), "bc-e2e-home-"));
    ownOutputs(home);
    if (options.models) await installStandinModels(home, options.models);
    const server = new Server(home, options.port || (await freePortPair()), options.env);
    await server.start();
    return server;
  }

  get url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  get token() {
    return fs.readFileSync(path.join(this.home, "token"), "utf8").trim();
  }

  // What the owner's result addresses carry: it opens result files and nothing else.
  get filesToken() {
    return crypto.createHmac("sha256", this.token).update("brindlecast result files").digest("hex");
  }

  async start() {
    const child = spawn(exe, ["--home", this.home, "serve", "--port", String(this.port), "--no-browser"], {
      env: {
        ...process.env,
        BRINDLECAST_WORKER: "1",
        BRINDLECAST_QUIET: "1",
        BRINDLECAST_SITE: process.env.BRINDLECAST_SITE || "http://127.0.0.1:9",
        ...this.env,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    child.stdout.on("data", (d) => (this.output += d));
    child.stderr.on("data", (d) => (this.output += d));
    this.child = child;
    this.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? 128 + os.constants.signals[signal])));
    for (let waited = 0; waited < 15000; waited += 100) {
      if ((await answers(this.port)) === 200) return;
      if (child.exitCode !== null) break;
      await sleep(100);
    }
    throw new Error(`the server did not start on ${this.port}:\n${this.output}`);
  }

  // Ends it the way Ctrl-C does and waits for the exit code.
  async stop() {
    if (!this.child || this.child.exitCode !== null) return this.child?.exitCode;
    this.child.kill("SIGTERM");
    return this.exited;
  }

  // Runs a subcommand of the executable on this home, e.g. ["key", "new", "phone"].
  async cli(args) {
    const { stdout } = await promisify(execFile)(exe, ["--home", this.home, ...args]);
    return stdout;
  }

  async newKey(name) {
    const line = await this.cli(["key", "new", name]);
    const key = /(bc-[A-Za-z0-9_-]+)/.exec(line);
    assert.ok(key, `no key in: ${line}`);
    return key[1];
  }

  async close() {
    await this.stop();
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// The worker's runtime in `home`: its python is the test environment's
// (scripts/python-test-env.sh) with the stand-in model packages on its path,
// marked ready; and stand-in models installed under these catalog ids (e.g.
// "sam2.1-small" finds the picture's solid-colour shapes, "big-lama" fills).
export async function installStandinModels(home, ids) {
  const run = promisify(execFile);
  const { stdout } = await run("bash", [path.join(root, "scripts/python-test-env.sh")], { maxBuffer: 1 << 24 });
  const python = stdout.trim().split("\n").pop();
  const standins = path.join(root, "core/worker/tests/standins");
  const venv = path.join(home, "runtime", "venv");
  fs.mkdirSync(path.join(venv, "bin"), { recursive: true });
  fs.mkdirSync(path.join(home, "logs"), { recursive: true });
  const quote = (text) => "'" + text.replace(/'/g, "'\\''") + "'";
  fs.writeFileSync(path.join(venv, "bin", "python"), `#!/bin/sh\nexec env PYTHONPATH=${quote(standins)} ${quote(python)} "$@"\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(venv, ".brindlecast-ready"), "2026-01-01T00:00:00Z");
  await run(python, [path.join(standins, "standin_models.py"), path.join(home, "models"), ...ids]);
}

// A stand-in for the internet link's road: the page under "/localhost/<id>/"
// on another port, passed on to the server as a proxy does (forwarded-for).
export async function startPrefixProxy(server, prefix) {
  const proxy = http.createServer((req, res) => {
    if (!req.url.startsWith(prefix)) {
      res.writeHead(404).end();
      return;
    }
    const headers = { ...req.headers, host: `127.0.0.1:${server.port}`, "x-forwarded-for": "203.0.113.7" };
    const out = http.request(
      { host: "127.0.0.1", port: server.port, method: req.method, path: "/" + req.url.slice(prefix.length), headers },
      (back) => {
        res.writeHead(back.statusCode, back.headers);
        back.pipe(res);
      },
    );
    out.on("error", () => res.writeHead(502).end());
    req.pipe(out);
  });
  await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${proxy.address().port}${prefix}`,
    close: () => new Promise((resolve) => proxy.close(resolve)),
  };
}

const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// One browser per test file; each case opens its own context (empty storage).
// playwright-core gives every launch a new empty user-data-dir. `hosts` maps
// names to 127.0.0.1 inside this browser only (e.g. ["phone.test"]), so a
// page can stand for one opened from another device while every request
// stays on loopback.
export function launchBrowser({ hosts = [] } = {}) {
  const rules = hosts.map((name) => `MAP ${name} 127.0.0.1`).join(", ");
  const args = rules ? [...chromiumFlags, `--host-resolver-rules=${rules}`] : chromiumFlags;
  return chromium.launch({ executablePath: "/usr/bin/chromium", args });
}

// The page's modules (core/page/js), by file name.
export const pageModules = fs.readdirSync(path.join(root, "core/page/js")).filter((name) => name.endsWith(".js"));

// Gives the test's scripts in the page `bc`: every name the page's modules
// export (bc.C, bc.S, bc.h, …), live. A module loads once per address, so
// these are the instances the page runs. Again after each load of the page.
export async function reachModules(page) {
  await page.evaluate(async (names) => {
    const modules = await Promise.all(names.map((name) => import(new URL("js/" + name, document.baseURI).href)));
    window.bc = new Proxy({}, { get: (_, key) => modules.find((m) => key in m)?.[key] });
  }, pageModules);
}

// The state poll's interval the page takes from storage: short, so that a
// test waits for the next polls rather than for the usual two seconds.
export const QUICK_POLL_MS = 200;

// Resolves once the page has sent `count` more state polls; the page sends
// one only after the last one was handled, so all but the last were seen.
export async function nextPolls(page, count = 2) {
  for (let i = 0; i < count; i++) await page.waitForRequest((r) => new URL(r.url()).pathname.endsWith("/api/state"));
}

// A page of its own with its problems recorded: browser dialogs (dismissed)
// and page errors. `requests` lists every request the page made. Options:
// viewport, colorScheme, storage (seeded into local storage before the first
// load) and pollMs (the state poll's interval; the page's own two seconds
// when not given).
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 860 },
    colorScheme: options.colorScheme || "light",
  });
  const storage = { ...options.storage };
  if (options.pollMs) storage["bc-poll-ms"] = String(options.pollMs);
  if (Object.keys(storage).length) {
    await context.addInitScript((items) => {
      // Only before the page's first load, so a reload sees what the page stored.
      if (sessionStorage.getItem("bc-test-seeded")) return;
      sessionStorage.setItem("bc-test-seeded", "1");
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on("dialog", (dialog) => {
    problems.push(`dialog: ${dialog.type()} ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("request", (request) => requests.push({ url: request.url(), method: request.method(), headers: request.headers() }));
  if (url) {
    await page.goto(url);
    await reachModules(page);
  }
  return { context, page, problems, requests };
}

// The owner's page past its first run, once the first state has come.
export const pastFirstRun = { "bc-first-run": "2026-01-01T00:00:00.000Z" };

export async function openOwnerPage(browser, server, options = {}) {
  const opened = await openPage(browser, server.url, { storage: pastFirstRun, ...options });
  await opened.page.locator("#srv").getByText("this computer").waitFor();
  return opened;
}

// Every test ends with this: the page opened no dialog and threw nothing.
export async function closePage(opened) {
  await opened.context.close();
  assert.deepEqual(opened.problems, [], "the page opened a dialog or had an error");
}

// The folder screenshots go to; printed once so that a person can look.
let shotsPrinted = false;
export function screenshotDir() {
  const dir = process.env.BRINDLECAST_SCREENSHOTS || path.join(os.tmpdir(), "brindlecast-screenshots");
  fs.mkdirSync(dir, { recursive: true });
  if (!shotsPrinted) {
    shotsPrinted = true;
    console.log(`screenshots: ${dir}`);
  }
  return dir;
}

export async function screenshot(page, name) {
  const file = path.join(screenshotDir(), `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// The API requests among `requests` (their path after the page's folder starts with "api/").
export function apiRequests(requests) {
  return requests.filter((r) => /\/api\//.test(new URL(r.url).pathname));
}
