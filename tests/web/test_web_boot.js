// The browser build boots on its page in headless Chromium: the boot hooks run, the overlay
// retires after the first frame, and the canvas shows the scene; varquel-server --web-dir serves
// the page. Bad query options leave the page running.
"use strict";
const { webDir, serve, startServer, launch, run, check } = require("./web_support");

run(async (cleanup) => {
  const dir = webDir();
  // The real server's --web-dir where the build has one, else a plain static server.
  const site = process.env.VARQUEL_BIN_DIR ? await startServer(dir) : await serve(dir);
  cleanup(site.close);
  const browser = await launch();
  cleanup(() => browser.close());

  const page = await browser.newPage({ viewport: { width: 640, height: 360 } });
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push("pageerror: " + e.message));
  // Every boot status the program passes to the page's hook, in order.
  await page.addInitScript(() => {
    window.__statuses = [];
    const install = () => {
      const orig = window.varquelBootStatus;
      window.varquelBootStatus = (t) => { window.__statuses.push(t); orig(t); };
    };
    document.addEventListener("DOMContentLoaded", install);
  });
  await page.goto(site.url + "index.html?room=den&dev&&x=1=2&%zz", { waitUntil: "load" });
  await page.waitForFunction(() => window.varquelBooted === true, null, { timeout: 30000 });
  const first = await page.evaluate(() => window.varquelFirstFrameMs);
  check(typeof first === "number" && first > 0, "first frame drawn at " + Math.round(first) + " ms");
  check(await page.title() === "Varquel", "page title is Varquel");
  check(await page.evaluate(() => document.getElementById("boot").classList.contains("done")),
        "boot overlay retired");
  const statuses = await page.evaluate(() => window.__statuses);
  check(statuses.length > 0 && statuses.every((s) => typeof s === "string"), "boot statuses: " + JSON.stringify(statuses));

  // The canvas shows the floor and the cyan marker in the middle.
  const shot = await page.locator("#canvas").screenshot();
  const pixels = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/png;base64," + b64;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width; c.height = img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const at = (x, y) => Array.from(g.getImageData(Math.floor(x * img.width), Math.floor(y * img.height), 1, 1).data);
    return { centre: at(0.5, 0.5), floor: at(0.5, 0.95), sky: at(0.5, 0.05) };
  }, shot.toString("base64"));
  console.log("pixels " + JSON.stringify(pixels));
  const [r, g, b] = pixels.centre;
  check(b > 150 && g > 120 && r < 120, "the marker is drawn in the middle of the canvas");
  check(pixels.floor.join() !== pixels.sky.join(), "the floor differs from the background");

  // The canvas's drawing buffer is the drawn size (half on software GL) and the browser scales it
  // to the page's size, also after the page is resized; page screenshots show every frame.
  const bufferAndCss = () => page.evaluate(() => {
    const c = document.getElementById("canvas");
    return [c.width, c.height, c.clientWidth, c.clientHeight];
  });
  const drawn = (logs.find((l) => l.includes("display: page canvas")) || "").match(/drawn at (\d+)x(\d+)/);
  let [bw, bh, cw, ch] = await bufferAndCss();
  check(drawn && bw === Number(drawn[1]) && bh === Number(drawn[2]) && cw === 640 && ch === 360,
        "the canvas draws at " + bw + "x" + bh + " and shows at " + cw + "x" + ch + " (" + (drawn || [""])[0] + ")");
  check(shot.readUInt32BE(16) === 640 && shot.readUInt32BE(20) === 360, "the screenshot has the page's size");
  await page.setViewportSize({ width: 800, height: 400 });
  await page.waitForFunction(([w, h]) => document.getElementById("canvas").width === Math.round(800 * w / 640) &&
                             document.getElementById("canvas").height === Math.round(400 * h / 360), [bw, bh], { timeout: 10000 });
  [bw, bh, cw, ch] = await bufferAndCss();
  check(cw === 800 && ch === 400, "after a resize the canvas draws at " + bw + "x" + bh + " and shows at " + cw + "x" + ch);
  check(!logs.some((l) => l.startsWith("pageerror")), "no page errors: " + logs.filter((l) => l.startsWith("pageerror")).join("; "));
});
