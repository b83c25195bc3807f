// The page's side of boot: the hooks the program calls while it starts, the status line, and
// the Module settings of the Emscripten runtime.
(function () {
  "use strict";
  const bootStatus = document.getElementById("boot-status");
  const status = document.getElementById("status");
  window.varquelStatus = function (text) { status.textContent = text; };
  window.varquelBootStatus = function (text) {
    bootStatus.textContent = text;
    window.varquelStatus(text);
  };
  window.varquelBootDone = function () {
    document.getElementById("boot").classList.add("done");
    window.varquelBooted = true;
  };
  window.varquelImmersive = false;
  window.Module = {
    canvas: document.getElementById("canvas"),
    print: (line) => console.log(line),
    printErr: (line) => console.warn(line),
    onAbort: (what) => window.varquelBootStatus("Varquel stopped: " + what),
  };
})();
