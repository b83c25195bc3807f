// Bad input leaves the page running and says so on its status line: an option with a malformed
// value, a microphone the browser refuses, and a media relay that refuses the room's token.
"use strict";
const { webDir, startServer, launch, recordStatuses, until, run, check } = require("./web_support");

run(async (cleanup) => {
  const dir = webDir();
  const site = await startServer(dir);
  cleanup(site.close);
  // No fake permission prompt: the headless browser refuses the microphone.
  const browser = await launch({ drop: ["--use-fake-ui-for-media-stream"] });
  cleanup(() => browser.close());

  const page = await browser.newPage({ viewport: { width: 320, height: 180 } });
  await recordStatuses(page);
  await page.goto(site.url + "?room=bad&chat-after=abc&home=1,2&&=x", { waitUntil: "load" });
  const statuses = () => page.evaluate(() => window.__statuses);
  await until(async () => (await statuses()).some((s) => s.startsWith("microphone unavailable (")), 30,
              "the refused microphone on the status line");
  const seen = await statuses();
  check(seen.some((s) => s.startsWith("in room")), "the room was joined: " + JSON.stringify(seen));
  check(seen.some((s) => s.includes("chat-after=abc") && s.includes("ignored")), "the malformed option is named");
  check(seen.some((s) => /microphone unavailable \(NotAllowedError/.test(s)), "the refused microphone is named");
  const frames = await page.evaluate(() => new Promise((r) => {
    let n = 0;
    const step = () => (++n < 10 ? requestAnimationFrame(step) : r(n));
    requestAnimationFrame(step);
  }));
  check(frames === 10, "the page keeps running");

  // A control plane whose tokens the relay does not accept (another secret).
  const relay = await startServer(dir, { args: ["--control-port=off"], secret: "another-secret-of-enough-length-0123456789" });
  cleanup(relay.close);
  const control = await startServer(dir, { args: ["--media-port=off", "--media-url=ws://127.0.0.1:" + relay.mediaPort] });
  cleanup(control.close);
  const page2 = await browser.newPage({ viewport: { width: 320, height: 180 } });
  await recordStatuses(page2);
  await page2.goto(control.url + "?room=refused&mute", { waitUntil: "load" });
  const refusal = await until(() => page2.evaluate(() => window.__statuses.find((s) => s.startsWith("the media relay refused"))),
                              30, "the refusal on the status line");
  check(/invalid token: bad signature/.test(refusal), "the relay's refusal is named: " + refusal);
  check(await page2.evaluate(() => document.getElementById("status").textContent) === refusal,
        "the refusal stays on the page's status line");
});
