// Shared by the browser tests: skips with a reason when the tools are missing, serves a folder
// over HTTP on a loopback port chosen at run time, and launches Debian's Chromium headless.
"use strict";
const fs = require("fs");
const http = require("http");
const path = require("path");

const SKIP = 77;  // ctest's SKIP_RETURN_CODE

function skip(reason) {
  console.log("SKIPPED: " + reason);
  process.exit(SKIP);
}

function chromiumPath() {
  for (const p of [process.env.VARQUEL_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"])
    if (p && fs.existsSync(p)) return p;
  return null;
}

// playwright-core from tests/web/node_modules (scripts/setup.sh), or skip.
function playwright() {
  try {
    return require(path.join(__dirname, "node_modules", "playwright-core"));
  } catch (e) {
    skip("playwright-core is not installed (bash scripts/setup.sh installs it into tests/web)");
  }
}

// The browser build's folder, or skip when it was not built (no emcc).
function webDir() {
  const dir = process.env.VARQUEL_WEB_DIR || path.join(__dirname, "..", "..", "build-web", "web");
  if (!fs.existsSync(path.join(dir, "varquel.wasm")))
    skip("no browser build in " + dir + " (emcc missing? bash scripts/web.sh makes it)");
  return dir;
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".wasm": "application/wasm",
  ".css": "text/css", ".png": "image/png", ".vrm": "model/gltf-binary" };

// A static file server on 127.0.0.1, port chosen by the system. Resolves to {url, close}.
function serve(dir) {
  const root = path.resolve(dir);
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.resolve(root, "." + (rel.endsWith("/") ? rel + "index.html" : rel));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: "http://127.0.0.1:" + server.address().port + "/",
    close: () => new Promise((r) => server.close(r)),
  })));
}

// varquel-server on loopback ports chosen at run time, serving `dir` with --web-dir. Resolves to
// {url (the page's folder), controlPort, mediaPort, close}.
// `opts.args` adds flags (later ones win), `opts.secret` replaces the media secret.
async function startServer(dir, opts = {}) {
  const { spawn } = require("child_process");
  const os = require("os");
  const bin = process.env.VARQUEL_BIN_DIR;
  const exe = bin && path.join(bin, "varquel-server");
  if (!exe || !fs.existsSync(exe)) throw new Error("varquel-server not found (VARQUEL_BIN_DIR)");
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "varquel-web-"));
  const portsFile = path.join(tmp, "ports.json");
  const log = fs.openSync(path.join(tmp, "server.log"), "w");
  const child = spawn(exe, ["--control-port=0", "--media-port=0", "--ports-file=" + portsFile,
    "--data-dir=" + path.join(tmp, "data"), "--web-dir=" + dir].concat(opts.args || []), {
    env: Object.assign({}, process.env, { LIVEKIT_API_KEY: "webtestkey",
      LIVEKIT_API_SECRET: opts.secret || "web-test-secret-of-enough-length-0123456789" }),
    stdio: ["ignore", log, log] });
  const deadline = Date.now() + 15000;
  while (!fs.existsSync(portsFile) || fs.readFileSync(portsFile, "utf8").trim() === "") {
    if (Date.now() > deadline || child.exitCode !== null)
      throw new Error("varquel-server did not start: " + fs.readFileSync(path.join(tmp, "server.log"), "utf8"));
    await new Promise((r) => setTimeout(r, 50));
  }
  const ports = JSON.parse(fs.readFileSync(portsFile, "utf8"));
  return {
    url: "http://127.0.0.1:" + ports.control + "/web/",
    controlPort: ports.control, mediaPort: ports.media, dir: tmp,
    close: () => new Promise((resolve) => {
      if (child.exitCode !== null) { fs.rmSync(tmp, { recursive: true, force: true }); return resolve(); }
      const t = setTimeout(() => child.kill("SIGKILL"), 5000);
      child.on("exit", () => { clearTimeout(t); fs.rmSync(tmp, { recursive: true, force: true }); resolve(); });
      child.kill("SIGTERM");
    }),
  };
}

const CHROMIUM_ARGS = ["--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
  "--ignore-gpu-blocklist", "--autoplay-policy=no-user-gesture-required",
  "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
  "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"];

// `opts.drop` leaves out some of the usual flags (a test of a refused microphone drops the fake
// permission prompt).
async function launch(opts = {}) {
  const exe = chromiumPath();
  if (!exe) skip("chromium is not installed");
  const pw = playwright();
  const args = CHROMIUM_ARGS.filter((a) => !(opts.drop || []).includes(a));
  return pw.chromium.launch({ executablePath: exe, args: args });
}

// Records every status line the program shows on the page (window.__statuses), and every chat
// line (window.__chats).
async function recordStatuses(page) {
  await page.addInitScript(() => {
    window.__statuses = [];
    window.__chats = [];
    window.varquelChat = (from, text) => window.__chats.push(from + ": " + text);
    document.addEventListener("DOMContentLoaded", () => {
      const orig = window.varquelStatus;
      window.varquelStatus = (t) => { window.__statuses.push(t); orig(t); };
    });
  });
}

// Polls `fn` (async, truthy when done) every 100 ms until `timeout_s`.
async function until(fn, timeout_s, what) {
  const deadline = Date.now() + timeout_s * 1000;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Runs an async test body; any failure prints and exits 1, and `cleanup` always runs.
async function run(body) {
  const cleanups = [];
  let failed = false;
  try {
    await body((fn) => cleanups.push(fn));
  } catch (e) {
    failed = true;
    process.exitCode = 1;  // cleanups may print what helps to see why
    console.error("FAILED: " + (e && e.stack ? e.stack : e));
  }
  for (const fn of cleanups.reverse()) {
    try { await fn(); } catch (e) { console.error("cleanup: " + e); }
  }
  process.exit(failed ? 1 : 0);
}

function check(cond, what) {
  if (!cond) throw new Error(what);
  console.log("ok: " + what);
}

module.exports = { skip, webDir, serve, startServer, launch, recordStatuses, until, run, check, SKIP };
