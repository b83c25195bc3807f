// The WebXR entry, with a fake navigator.xr that the test injects (Chromium here offers no
// immersive sessions and no emulation): the button names the mode offered, a session starts
// with the features asked for, the session's own frames drive the program with the viewer's
// pose, and ending it brings the flat page back. Without an immersive mode there is no button.
"use strict";
const { webDir, startServer, launch, until, run, check } = require("./web_support");

function fakeXR() {
  class FakeSession extends EventTarget {
    constructor() { super(); this.renderState = { baseLayer: null }; this.ended = false; }
    updateRenderState(s) { Object.assign(this.renderState, s); }
    requestReferenceSpace(type) {
      return type === "bounded-floor" ? Promise.reject(new Error("not here")) : Promise.resolve({ type });
    }
    requestAnimationFrame(cb) {
      return setTimeout(() => {
        if (this.ended) return;
        window.__xrFrames++;
        cb(performance.now(), { getViewerPose: () => ({ transform: {
          position: { x: 0, y: 1.7, z: 0.5 }, orientation: { x: 0, y: 0, z: 0, w: 1 } } }) });
      }, 16);
    }
    end() { this.ended = true; this.dispatchEvent(new Event("end")); return Promise.resolve(); }
  }
  window.__xrFrames = 0;
  window.XRWebGLLayer = class {
    constructor(s, gl) { this.framebuffer = null; this.framebufferWidth = gl.drawingBufferWidth; this.framebufferHeight = gl.drawingBufferHeight; }
  };
  Object.defineProperty(navigator, "xr", { configurable: true, value: {
    isSessionSupported: (m) => Promise.resolve(m === "immersive-vr"),
    requestSession: (m, opts) => {
      window.__xrRequest = { mode: m, opts: opts };
      window.__xrSession = new FakeSession();
      return Promise.resolve(window.__xrSession);
    },
  } });
}

run(async (cleanup) => {
  const site = await startServer(webDir());
  cleanup(site.close);
  const browser = await launch();
  cleanup(() => browser.close());

  const page = await browser.newPage({ viewport: { width: 480, height: 270 } });
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push("pageerror: " + e.message));
  await page.addInitScript(fakeXR);
  await page.goto(site.url + "?room=xr&mute", { waitUntil: "load" });
  await page.waitForFunction(() => window.varquelBooted === true, null, { timeout: 30000 });
  const button = page.locator("#xr-button");
  await button.waitFor({ state: "visible", timeout: 10000 });
  check(await button.textContent() === "Enter VR", "immersive-vr is offered after immersive-ar is not: Enter VR");
  check(logs.includes("[varquel] WebXR: immersive-vr supported"), "the supported mode is logged");

  await button.click();
  await until(() => page.evaluate(() => window.varquelImmersive === true), 10, "the immersive flag");
  const req = await page.evaluate(() => window.__xrRequest);
  check(req.mode === "immersive-vr" && req.opts.requiredFeatures.join() === "local-floor" &&
        req.opts.optionalFeatures.join() === "bounded-floor,hand-tracking", "the session asks for " + JSON.stringify(req));
  await until(() => logs.some((l) => l === "[varquel] WebXR session started (immersive-vr, reference space local-floor)"),
              10, "the session start");
  check(true, "the session started on local-floor (bounded-floor refused)");
  const before = await page.evaluate(() => window.__xrFrames);
  await new Promise((r) => setTimeout(r, 500));
  check(await page.evaluate(() => window.__xrFrames) > before + 5, "the session's frames run");
  check(await button.isHidden(), "the entry button hides during the session");

  await page.evaluate(() => window.__xrSession.end());
  await until(() => logs.includes("[varquel] WebXR session ended — back to the flat page"), 10, "the session end");
  check(await page.evaluate(() => window.varquelImmersive === false), "the immersive flag is cleared");
  check(await button.isVisible(), "the entry button is back");
  const frames = await page.evaluate(() => new Promise((r) => {
    let n = 0;
    const step = () => (++n < 5 ? requestAnimationFrame(step) : r(n));
    requestAnimationFrame(step);
  }));
  check(frames === 5, "the flat page runs on");

  // Chromium's own navigator.xr offers no immersive mode: no button, and a log line says so.
  const flat = await browser.newPage({ viewport: { width: 320, height: 180 } });
  const flatLogs = [];
  flat.on("console", (m) => flatLogs.push(m.text()));
  await flat.goto(site.url + "?room=flat&mute", { waitUntil: "load" });
  await until(() => flatLogs.includes("[varquel] WebXR: no immersive mode available — flat page only"), 20, "the flat-only line");
  check(await flat.locator("#xr-button").isHidden(), "no entry button without an immersive mode");
});
