// VarquelPick: the page's file picker for the program. The browser opens a picker only during a
// user gesture, so open() is called from one (the program shows a button when there is none).
// The picked file is read whole, then handed out in Base64 chunks.
(function () {
  "use strict";
  const CHUNK = 256 * 1024;
  let state = "idle", error = "", file = null, bytes = null, at = 0, input = null;

  function b64(view) {
    let s = "";
    for (let i = 0; i < view.length; i += 0x8000) s += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    return btoa(s);
  }

  // The page's button: a press is the user gesture a picker needs.
  document.addEventListener("DOMContentLoaded", () => {
    const b = document.getElementById("pick-button");
    if (b) b.addEventListener("click", () => { b.hidden = true; window.Module._vq_pick_pressed(); });
  });

  window.VarquelPick = {
    hasActivation() {
      return !!(navigator.userActivation && navigator.userActivation.isActive);
    },
    open(accept) {
      try {
        if (input) input.remove();
        input = document.createElement("input");
        input.type = "file";
        input.accept = accept;
        input.style.display = "none";
        document.body.appendChild(input);
        state = "waiting"; error = ""; file = null; bytes = null; at = 0;
        input.addEventListener("cancel", () => { if (state === "waiting") state = "cancelled"; });
        input.addEventListener("change", () => {
          file = input.files && input.files[0];
          if (!file) { state = "cancelled"; return; }
          state = "reading";
          file.arrayBuffer().then((buf) => { bytes = new Uint8Array(buf); state = "ready"; })
            .catch((e) => { error = String(e && e.message || e); state = "error"; });
        });
        input.click();
        return true;
      } catch (e) {
        error = String(e && e.message || e);
        state = "error";
        return false;
      }
    },
    error() { return error; },
    state() { return state; },
    fileSize() { return file ? file.size : 0; },
    fileName() { return file ? file.name : ""; },
    nextChunk() {
      if (!bytes || at >= bytes.length) return "";
      const part = bytes.subarray(at, Math.min(bytes.length, at + CHUNK));
      at += part.length;
      return b64(part);
    },
    reset() {
      state = "idle"; error = ""; file = null; bytes = null; at = 0;
      if (input) { input.remove(); input = null; }
    },
  };
})();
