// Benchmarks of the browser build in headless Chromium, against varquel-server --web-dir:
//   boot: page load to the first drawn frame (window.varquelFirstFrameMs), best and median of 5;
//   frame: the program's own time per frame with 8 posed, rigged peers (?bench-peers=8), mean and
//          95th percentile of the last 150 frames, beside the browser's frame interval; as shipped
//          and, side by side, with multisampling and full-size drawing forced (the former default);
//   floor: the same in a room without peers (the floor and the marker only): what a frame costs
//          the page before any avatar is drawn;
//   size: varquel.wasm and varquel.js as downloaded, raw and gzip -9.
// Usage: VARQUEL_BIN_DIR=build/bin taskset -c 2 node bench/web/bench_web.js
"use strict";
const fs = require("fs");
const path = require("path");
const zlib = require("zlib");
const support = require(path.join(__dirname, "..", "..", "tests", "web", "web_support"));

support.run(async (cleanup) => {
  const dir = support.webDir();
  const site = await support.startServer(dir);
  cleanup(site.close);
  const browser = await support.launch();
  cleanup(() => browser.close());

  const sizes = {};
  for (const f of ["varquel.wasm", "varquel.js"]) {
    const bytes = fs.readFileSync(path.join(dir, f));
    sizes[f] = { raw: bytes.length, gzip: zlib.gzipSync(bytes, { level: 9 }).length };
  }
  const boots = [];
  for (let i = 0; i < 5; ++i) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    await page.goto(site.url + "?room=boot" + i + "&mute", { waitUntil: "load" });
    await page.waitForFunction(() => window.varquelFirstFrameMs !== undefined, null, { timeout: 30000 });
    boots.push(await page.evaluate(() => window.varquelFirstFrameMs));
    await page.close();
  }
  boots.sort((a, b) => a - b);

  // The program's own time per frame and the browser's frame interval with 8 posed peers, on
  // `extra` query options; every avatar is rigged before the frames are counted.
  const frameWith = async (extra, peers = 8) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const lines = [];
    page.on("console", (m) => lines.push(m.text()));
    await page.goto(site.url + "?room=bench&mute" + (peers ? "&bench-peers=" + peers : "") + extra, { waitUntil: "load" });
    await page.waitForFunction(() => window.varquelBooted === true, null, { timeout: 30000 });
    await page.waitForFunction((n) => Object.values(window.varquelPeers || {}).filter((p) => p.drawn === "rig").length >= n,
                               peers, { timeout: 60000 });
    await new Promise((r) => setTimeout(r, 6000));
    const frame = await page.evaluate(() => new Promise((resolve) => {
      const s = window.varquelFrameMs.samples.slice(-150).sort((a, b) => a - b);
      const mean = s.reduce((a, b) => a + b, 0) / s.length;
      const t0 = performance.now();
      let n = 0;
      const step = () => (++n < 120 ? requestAnimationFrame(step) : resolve({
        mean, p95: s[Math.floor(s.length * 0.95)], frames: s.length, interval: (performance.now() - t0) / n }));
      requestAnimationFrame(step);
    }));
    frame.peers = await page.evaluate(() => Object.keys(window.varquelPeers || {}).length);
    frame.drawn = await page.evaluate(() => window.varquelDrawn);
    frame.display = (lines.find((l) => l.includes("display: page canvas")) || "").replace("[varquel] display: ", "");
    await page.close();
    return frame;
  };
  const frames = [["as shipped", await frameWith("")],
                  ["baseline: msaa=4, full size", await frameWith("&msaa=4&render-scale=1")],
                  ["floor: no peers, as shipped", await frameWith("", 0)]];
  const kb = (n) => (n / 1024).toFixed(0) + " KiB";
  console.log(`boot to first frame: best ${boots[0].toFixed(0)} ms, median ${boots[2].toFixed(0)} ms (target 3000 ms)`);
  for (const [what, frame] of frames)
    console.log(`frame with ${frame.peers} peers (${what}; ${frame.display}): program ${frame.mean.toFixed(2)} ms mean, ` +
                `${frame.p95.toFixed(2)} ms p95 over ${frame.frames} frames; browser frame interval ` +
                `${frame.interval.toFixed(1)} ms (target 16 ms); ${frame.drawn.drawCalls} draw calls, ` +
                `${frame.drawn.skinnedDraws} skinned, ${frame.drawn.triangles} triangles`);
  const total = sizes["varquel.wasm"].gzip + sizes["varquel.js"].gzip;
  console.log(`download: varquel.wasm ${kb(sizes["varquel.wasm"].raw)} (gzip ${kb(sizes["varquel.wasm"].gzip)}), ` +
              `varquel.js ${kb(sizes["varquel.js"].raw)} (gzip ${kb(sizes["varquel.js"].gzip)}); ` +
              `compressed total ${kb(total)} (target 8192 KiB)`);
});
