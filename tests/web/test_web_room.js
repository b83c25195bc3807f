// The browser page and a desktop client meet in one room through the real varquel-server: the
// page serves from --web-dir, signs in, joins the room named in its query, and both sides see
// each other's poses and chat lines (the page's own typed and pasted into its chat line), each
// one's voice reaches the other, and each draws the
// other as the avatar it announced: the page wears one of the server's catalogue, the desktop
// user the packaged default. The page's canvas is saved before and after the desktop user
// arrives (PNGs in the test's output folder, VARQUEL_TEST_OUT or ./test_web_room).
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

// Pixels of two PNG shots (base64) that differ by more than 40 in some channel.
async function changedPixels(page, a, b) {
  return page.evaluate(async ([a, b]) => {
    const pixels = async (b64) => {
      const img = new Image();
      img.src = "data:image/png;base64," + b64;
      await img.decode();
      const c = document.createElement("canvas");
      c.width = img.width; c.height = img.height;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, img.width, img.height).data;
    };
    const x = await pixels(a), y = await pixels(b);
    let n = 0;
    for (let i = 0; i < x.length; i += 4)
      if (Math.max(Math.abs(x[i] - y[i]), Math.abs(x[i + 1] - y[i + 1]), Math.abs(x[i + 2] - y[i + 2])) > 40) ++n;
    return n;
  }, [a.toString("base64"), b.toString("base64")]);
}

run(async (cleanup) => {
  // The server's avatar catalogue holds one avatar, the page's own.
  const catalog = fs.mkdtempSync(path.join(os.tmpdir(), "varquel-cat-"));
  cleanup(() => fs.rmSync(catalog, { recursive: true, force: true }));
  fs.copyFileSync(path.join(__dirname, "..", "..", "media", "Vadaderuvura Vev.vrm"), path.join(catalog, "Webby.vrm"));
  const site = await startServer(webDir(), { args: ["--avatar-dir=" + catalog] });
  cleanup(site.close);
  const room = "webroom" + process.pid;
  const outDir = process.env.VARQUEL_TEST_OUT || path.join(process.cwd(), "test_web_room");
  fs.mkdirSync(outDir, { recursive: true });

  const browser = await launch();
  cleanup(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 640, height: 360 },
                                       permissions: ["clipboard-read", "clipboard-write"] });
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  cleanup(() => { if (process.exitCode) console.log(logs.join("\n")); });
  await page.addInitScript(() => {
    window.__chats = [];
    window.varquelChat = (from, text) => window.__chats.push(from + ": " + text);
  });
  const ownAvatar = "http://127.0.0.1:" + site.controlPort + "/avatars/Webby.vrm";
  await page.goto(site.url + "?room=" + room + "&chat-after=2&avatar=" + ownAvatar, { waitUntil: "load" });
  await page.waitForFunction(() => window.varquelBooted === true, null, { timeout: 30000 });
  await until(() => page.evaluate(() => /in room/.test(document.getElementById("status").textContent)), 30,
              "the page in its room");
  const empty = await page.locator("#canvas").screenshot({ path: path.join(outDir, "empty_room.png") });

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
  cleanup(() => { if (process.exitCode) console.log("--- desktop client log:\n" + deskText()); });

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
  // A line typed and pasted into the page's chat line reaches the desktop, the pasted part
  // without its control characters; an empty clipboard only says so.
  await page.evaluate(() => navigator.clipboard.writeText("\u0001"));
  await page.click("#chat-paste");
  await until(() => logs.includes("[varquel] paste: clipboard empty"), 10, "the empty-clipboard line");
  await page.click("#chat-line");
  await page.keyboard.type("typed and ");  // key by key, no delay: the canvas must not take the keys
  await page.evaluate(() => navigator.clipboard.writeText("pas\tted\u0007 text"));
  await page.click("#chat-paste");
  await until(() => page.evaluate(() => document.getElementById("chat-line").value === "typed and pasted text"), 10,
              "the pasted text in the chat line");
  await page.press("#chat-line", "Enter");
  await until(() => deskText().includes("typed and pasted text"), 20, "the chat line's text on the desktop");
  check(true, "a typed and pasted chat line reaches the desktop client");
  await until(() => new RegExp("first pose from " + mine).test(deskText()), 30, "the browser's pose on the desktop");
  check(true, "the desktop client got the browser's pose");
  // Voice: the desktop's voice file plays on the page, and the page's (fake) microphone is heard
  // by the desktop client, whose statistics count the frames that come in from the page's user.
  const deskId = Object.keys(peers)[0];
  const heard = await until(() => page.evaluate((id) => { const l = window.VarquelLK.getPeerLevel(id); return l > 0.01 && l; }, deskId),
                            30, "the desktop's voice on the page");
  check(heard > 0.01, "the desktop user's voice plays on the page (level " + heard.toFixed(3) + ")");
  check(await until(() => page.evaluate(() => window.VarquelLK.getLocalLevel() > 0.01), 20, "the page's microphone"),
        "the page's microphone is captured");
  const inbound = new RegExp(mine + ": in=([1-9][0-9]*)Hz");
  await until(() => inbound.test(deskText()), 30, "the page's voice on the desktop");
  check(true, "the page user's voice reaches the desktop client: " + deskText().match(inbound)[0]);
  // The canvas shows the desktop user as its avatar (the packaged default), where the empty room
  // showed floor and sky.
  await until(() => page.evaluate((id) => (window.varquelPeers[id] || {}).drawn === "rig", deskId), 40,
              "the desktop user's avatar rigged on the page");
  await new Promise((r) => setTimeout(r, 1500));  // the avatar settles on its latest pose
  const shot = await page.locator("#canvas").screenshot({ path: path.join(outDir, "desktop_user.png") });
  const changed = await changedPixels(page, empty, shot);
  check(changed > 4000, "the desktop user's avatar is drawn on the page's canvas (" + changed + " px changed; " +
        outDir + "/desktop_user.png)");
  // The desktop client fetched and rigged the avatar the page announced.
  await until(() => /rig build 'Webby.vrm'/.test(deskText()) && /peer avatar swapped in/.test(deskText()), 40,
              "the page's own avatar on the desktop");
  check(true, "the desktop client shows the browser user's own avatar (Webby.vrm)");
});
