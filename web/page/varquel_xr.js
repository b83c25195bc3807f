// VarquelXR: the page's WebXR entry. Asks the browser which immersive mode it offers ("immersive-ar"
// first, then "immersive-vr"), shows the entry button for it, starts and ends the session, and
// while it runs drives the program's frames from the session's own animation frames with the
// viewer's pose. The program learns of it by polling drainEvents(), as with VarquelLK.
(function () {
  "use strict";
  let events = [], mode = "", session = null, space = null, spaceType = "";
  const push = (ev) => events.push(ev);
  const button = () => document.getElementById("xr-button");

  function probe() {
    if (!navigator.xr || typeof navigator.xr.isSessionSupported !== "function") {
      push({ t: "unsupported" });
      return;
    }
    const ask = (m) => navigator.xr.isSessionSupported(m).catch(() => false);
    ask("immersive-ar").then((ar) => {
      if (ar) return "immersive-ar";
      return ask("immersive-vr").then((vr) => (vr ? "immersive-vr" : ""));
    }).then((m) => {
      mode = m;
      if (!m) { push({ t: "unsupported" }); return; }
      const b = button();
      b.textContent = m === "immersive-ar" ? "Enter AR" : "Enter VR";
      b.hidden = false;
      push({ t: "supported", mode: m });
    });
  }

  async function referenceSpace(s) {
    for (const type of ["bounded-floor", "local-floor", "local"]) {
      try {
        const r = await s.requestReferenceSpace(type);
        return [r, type];
      } catch (e) { /* the next one */ }
    }
    return [null, ""];
  }

  async function enter() {
    if (!mode || session) return;
    let s;
    try {
      s = await navigator.xr.requestSession(mode, { requiredFeatures: ["local-floor"],
                                                    optionalFeatures: ["bounded-floor", "hand-tracking"] });
    } catch (e) {
      push({ t: "failed", message: String(e && e.message || e) });
      return;
    }
    const gl = window.Module.canvas.getContext("webgl2");
    try {
      // Some browsers never settle this without an XR device; the layer then says whether it works.
      if (gl.makeXRCompatible)
        await Promise.race([gl.makeXRCompatible(), new Promise((r) => setTimeout(r, 2000))]);
      s.updateRenderState({ baseLayer: new XRWebGLLayer(s, gl) });
    } catch (e) {
      push({ t: "refused", message: String(e && e.message || e) });
      s.end();
      return;
    }
    [space, spaceType] = await referenceSpace(s);
    session = s;
    button().hidden = true;
    window.varquelImmersive = true;
    push({ t: "started", mode: mode, space: spaceType });
    s.addEventListener("end", () => {
      session = null;
      window.Module.vqXrLayer = null;
      window.varquelImmersive = false;
      button().hidden = false;
      push({ t: "ended" });
      window.Module._vq_xr_resume();
    });
    window.Module._vq_xr_pause();
    const step = (time, frame) => {
      if (session !== s) return;
      s.requestAnimationFrame(step);
      const pose = space && frame.getViewerPose(space);
      const layer = s.renderState.baseLayer;
      window.Module.vqXrLayer = layer;
      if (pose) {
        const p = pose.transform.position, q = pose.transform.orientation;
        window.Module._vq_xr_frame(p.x, p.y, p.z, q.x, q.y, q.z, q.w);
      }
    };
    s.requestAnimationFrame(step);
  }

  window.VarquelXR = {
    probe,
    enter,
    exit() { if (session) session.end(); },
    drainEvents() {
      if (events.length === 0) return "[]";
      const t = JSON.stringify(events);
      events = [];
      return t;
    },
  };
  document.addEventListener("DOMContentLoaded", () => button().addEventListener("click", enter));
})();
