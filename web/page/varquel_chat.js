// VarquelChat: the page's chat line and its clipboard bridge. A line sent with Enter is queued
// for the program, which drains the queue every frame (drainLines) and sends each line to the
// room. Pasted text loses its control characters. The Paste button reads the clipboard where the
// browser allows a page to (a secure context, and a browser that gives page scripts readText);
// Ctrl+V into the line works everywhere.
(function () {
  "use strict";
  const MAX_CHARS = 200;  // what one chat message carries
  let lines = [];

  function clean(text) { return String(text || "").replace(/[\u0000-\u001f\u007f]/g, ""); }

  function insert(input, text) {
    const start = input.selectionStart == null ? input.value.length : input.selectionStart;
    const end = input.selectionEnd == null ? start : input.selectionEnd;
    input.value = (input.value.slice(0, start) + text + input.value.slice(end)).slice(0, MAX_CHARS);
    const caret = Math.min(start + text.length, input.value.length);
    input.setSelectionRange(caret, caret);
    input.focus();
  }

  // The Paste button: the clipboard's text at the caret, or a log line saying why not.
  function paste(input) {
    if (typeof navigator === "undefined") { console.log("[varquel] paste: no JS bridge"); return; }
    if (!navigator.clipboard) {
      console.log("[varquel] paste: navigator.clipboard is undefined — the page is not a secure context " +
                  "(serve over https:// or use localhost, not a bare LAN IP). Ctrl+V twice still works.");
      return;
    }
    if (typeof navigator.clipboard.readText !== "function") {
      console.log("[varquel] paste: readText() unavailable (Firefox withholds it from page scripts). " +
                  "Ctrl+V twice still works.");
      return;
    }
    navigator.clipboard.readText().then((text) => {
      const t = clean(text);
      if (!t) console.log("[varquel] paste: clipboard empty");
      else insert(input, t);
    }, (err) => console.log("[varquel] paste: the browser refused to read the clipboard (" + err + ")"));
  }

  document.addEventListener("DOMContentLoaded", () => {
    const form = document.getElementById("chat");
    const input = document.getElementById("chat-line");
    const button = document.getElementById("chat-paste");
    if (!form || !input) return;
    input.maxLength = MAX_CHARS;
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const t = input.value.trim();
      if (t) lines.push(t);
      input.value = "";
    });
    input.addEventListener("paste", (e) => {
      if (!e.clipboardData) return;  // the browser's own paste
      e.preventDefault();
      const t = clean(e.clipboardData.getData("text/plain"));
      if (!t) console.log("[varquel] paste: clipboard empty");
      else insert(input, t);
    });
    // Keys typed into the line are the line's, not the scene's.
    for (const type of ["keydown", "keyup"]) input.addEventListener(type, (e) => e.stopPropagation());
    if (button) button.addEventListener("click", () => paste(input));
  });

  window.VarquelChat = {
    drainLines() { const out = JSON.stringify(lines); lines = []; return out; },
    paste() { const input = document.getElementById("chat-line"); if (input) paste(input); },
  };
})();
