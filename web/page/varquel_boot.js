// The page's side of boot: the hooks the program calls while it starts, the status line, and
// the Module settings of the Emscripten runtime.
(function () {
  "use strict";
  const bootStatus = document.getElementById("boot-status");
  const status = document.getElementById("status");
  window.varquelStatus = function (text) { status.textContent = text; };
  window.varquelBootStatus = function (text) { bootStatus.textContent = text; };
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
    // The settings files live in the browser's storage (IndexedDB), read before the program
    // starts and written back every two seconds.
    preRun: [() => {
      const FS = window.Module.FS;
      FS.mkdir("/data");
      FS.mount(FS.filesystems.IDBFS, {}, "/data");
      window.Module.addRunDependency("varquel-storage");
      FS.syncfs(true, (err) => {
        if (err) console.warn("storage: " + err);
        window.Module.removeRunDependency("varquel-storage");
        setInterval(() => FS.syncfs(false, (e) => { if (e) console.warn("storage: " + e); }), 2000);
      });
    }],
  };
})();
