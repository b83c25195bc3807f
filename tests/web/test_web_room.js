// The browser page and a desktop client meet in one room through the real varquel-server: the
// page serves from --web-dir, signs in, joins the room named in its query, and both sides see
// each other's poses and chat lines, and each one's voice reaches the other.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawn } = require("child_process");
const { webDir, startServer, launch, run, check } = require("./web_support");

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

run(async (cleanup) => {
  const site = await startServer(webDir());
  cleanup(site.close);
  const room = "webroom" + process.pid;

  // The desktop client, headless.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "varquel-desk-"));
  cleanup(() => fs.rmSync(home, { recursive: true, force: true }));
  const deskLog = path.join(home, "client.log");
  const out = fs.openSync(deskLog, "w");
  const desk = spawn(path.join(process.env.VARQUEL_BIN_DIR, "varquel"),
    ["--nakama", "--room=" + room, "--server=http://127.0.0.1:" + site.controlPort, "--chat-after=4",
     "--quit-after=90", "--chatty",
     "--voice=" + path.join(__dirname, "..", "..", "media", "bot_voice.wav")],
    { env: Object.assign({}, process.env, { VARQUEL_DATA_DIR: home, SDL_AUDIODRIVER: "dummy", DISPLAY: "" }),
      stdio: ["ignore", out, out] });
  cleanup(() => new Promise((resolve) => {
    if (desk.exitCode !== null) return resolve();
    desk.on("exit", resolve);
    desk.kill("SIGTERM");
  }));
  const deskText = () => fs.readFileSync(deskLog, "utf8");
  await until(() => /in room|entered|IN_SESSION|joined/i.test(deskText()), 30, "the desktop client in its room");

  const browser = await launch();
  cleanup(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 640, height: 360 } });
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  await page.addInitScript(() => {
    window.__chats = [];
    window.varquelChat = (from, text) => window.__chats.push(from + ": " + text);
  });
  await page.goto(site.url + "?room=" + room + "&chat-after=2", { waitUntil: "load" });
  await page.waitForFunction(() => window.varquelBooted === true, null, { timeout: 30000 });

  // The desktop user's pose reaches the page.
  const peers = await until(() => page.evaluate(() => {
    const p = window.varquelPeers || {};
    const ids = Object.keys(p).filter((k) => typeof p[k].y === "number");
    return ids.length ? p : null;
  }), 40, "the desktop user's pose on the page");
  check(Object.keys(peers).length === 1, "the page sees one peer posed: " + JSON.stringify(peers));
  // Its chat line too.
  const chats = await until(() => page.evaluate(() => window.__chats.filter((c) => c.includes("hello from")).length >= 2 && window.__chats), 40, "chat lines");
  check(chats.some((c) => c.startsWith("you: hello from")), "the page sent its chat line: " + JSON.stringify(chats));
  check(chats.some((c) => !c.startsWith("you:") && c.includes("hello from")), "the desktop user's chat line arrived");

  // The desktop client sees the browser user's pose and chat line.
  const mine = chats.find((c) => c.startsWith("you: hello from")).slice("you: hello from ".length);
  await until(() => deskText().includes("[varquel] chat from") && deskText().includes("hello from " + mine), 30,
              "the browser's chat on the desktop");
  check(true, "the desktop client got the browser's chat line");
  await until(() => new RegExp("first pose from " + mine).test(deskText()), 30, "the browser's pose on the desktop");
  check(true, "the desktop client got the browser's pose");
  // Voice: the desktop's voice file plays on the page, and the page's (fake) microphone is heard
  // by the desktop client, whose statistics count the frames that come in from the page's user.
  const deskId = Object.keys(peers)[0];
  const heard = await until(() => page.evaluate((id) => window.VarquelLK.getPeerLevel(id) > 0.01 && window.VarquelLK.getPeerLevel(id), deskId),
                            30, "the desktop's voice on the page");
  check(heard > 0.01, "the desktop user's voice plays on the page (level " + heard.toFixed(3) + ")");
  check(await until(() => page.evaluate(() => window.VarquelLK.getLocalLevel() > 0.01), 20, "the page's microphone"),
        "the page's microphone is captured");
  const inbound = new RegExp(mine + ": in=([1-9][0-9]*)Hz");
  await until(() => inbound.test(deskText()), 30, "the page's voice on the desktop");
  check(true, "the page user's voice reaches the desktop client: " + deskText().match(inbound)[0]);
  // The canvas shows the desktop user: its stand-in (an orange capsule) drawn at its head.
  const shot = await page.locator("#canvas").screenshot();
  const orange = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/png;base64," + b64;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width; c.height = img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, img.width, img.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] > 150 && d[i + 1] > 60 && d[i + 1] < 170 && d[i + 2] < 110) ++n;
    return n;
  }, shot.toString("base64"));
  check(orange > 200, "the desktop user is drawn on the page's canvas (" + orange + " px)");
});
