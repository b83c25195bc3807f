// The browser's file pick: the scripted pick opens the browser's picker (or the page's button
// when there is no user gesture), the picked file is staged whole under a safe name with its
// progress shown, then uploaded to the user's avatars, and a 0-byte file picked through the button
// is refused with its size.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { webDir, startServer, launch, recordStatuses, until, run, check } = require("./web_support");

run(async (cleanup) => {
  const site = await startServer(webDir());
  cleanup(site.close);
  const browser = await launch();
  cleanup(() => browser.close());
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "varquel-pick-"));
  cleanup(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const blob = Buffer.alloc(2.5 * 1024 * 1024);
  for (let i = 0; i < blob.length; ++i) blob[i] = (i * 131) & 255;
  fs.writeFileSync(path.join(tmp, "My:Avatar?.glb"), blob);
  fs.writeFileSync(path.join(tmp, "empty.vrm"), Buffer.alloc(0));

  const page = await browser.newPage({ viewport: { width: 640, height: 360 } });
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  await recordStatuses(page);
  await page.goto(site.url + "?room=pick&mute&pickfile&pickfile-at=1", { waitUntil: "load" });
  const button = page.locator("#pick-button");
  const statuses = () => page.evaluate(() => window.__statuses);
  // The picker opens at once while the page has a user gesture, else from the page's button.
  const pick = async (file) => {
    const chooser = page.waitForEvent("filechooser", { timeout: 20000 });
    const press = button.waitFor({ state: "visible", timeout: 20000 }).then(() => button.click()).catch(() => {});
    await (await chooser).setFiles(file);
    await press;
  };
  await pick(path.join(tmp, "My:Avatar?.glb"));
  const staged = await until(async () => (await statuses()).find((s) => s.startsWith("picked file staged as ")), 20, "the staged file");
  check(staged.includes("/web_picks/My_Avatar_.vrm"), "staged under a safe name: " + staged);
  check((await statuses()).some((s) => /^reading My:Avatar\?\.glb\.\.\. \d+%$/.test(s)), "staging shows its progress");
  const line = logs.find((l) => l.startsWith("[varquel] web file picker: My:Avatar?.glb (2621440 B) -> "));
  check(!!line, "the pick is logged with its size: " + line);
  const sizeInFs = await page.evaluate((p) => window.Module.FS.stat(p).size, "/data/web_picks/My_Avatar_.vrm");
  check(sizeInFs === blob.length, "the staged copy is whole");

  // The staged file goes to the user's avatars on the server, whose check refuses this one.
  const uploaded = await until(async () => (await statuses()).find((s) => s.startsWith("avatar upload failed: ") ||
                                                                          s.startsWith("avatar uploaded")), 30, "the upload's outcome");
  check((await statuses()).some((s) => s.startsWith("checking My_Avatar_")), "the staged file is uploaded: " + uploaded);

  // Through the button: an empty file is refused with its size.
  await page.evaluate(() => { document.getElementById("pick-button").hidden = false; });
  await pick(path.join(tmp, "empty.vrm"));
  await until(async () => (await statuses()).includes("file is 0.0 MB — the cap is 20 MB"), 20, "the size refusal");
  check(true, "a 0-byte file is refused with the size message");
});
