// VarquelLK: the page's bridge between the program and the media relay (docs/media-relay.md):
// joins the room with the token, carries data packets, captures the microphone and encodes it to
// Opus with the browser's own codec (WebCodecs), decodes remote voices and places them with the
// browser's spatial audio (Web Audio panners), measures levels, and queues event records that the
// program drains once per frame. Nothing here calls into the program.
(function () {
  "use strict";
  const RATE = 48000, FRAME = 960;  // 20 ms Opus frames, 48 kHz mono
  const JITTER_S = 0.06;            // playback runs this far behind the newest frame

  let ws = null, events = [], joined = false, leaving = false, failedReported = false;
  let micWanted = false, mic = null, micTrack = 0, published = false, seq = 0;
  let ctx = null, localLevel = 0;
  const peers = new Map();  // identity -> {panner, gain, decoder, playAt, level, volume, pos}
  let listener = null;

  const enc = new TextEncoder(), dec = new TextDecoder();
  const push = (ev) => events.push(ev);
  const b64encode = (bytes) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const b64decode = (text) => {
    const s = atob(text), out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; ++i) out[i] = s.charCodeAt(i);
    return out;
  };
  const nameBytes = (text) => {
    const b = enc.encode(text);
    return b.length > 255 ? b.subarray(0, 255) : b;
  };

  function audio() {
    if (!ctx) {
      ctx = new AudioContext({ sampleRate: RATE, latencyHint: "interactive" });
      if (ctx.state !== "running") {
        push({ t: "audio_blocked" });
        const unlock = () => ctx.resume().then(() => {
          if (ctx.state === "running") {
            push({ t: "audio_unblocked" });
            window.removeEventListener("pointerdown", unlock);
            window.removeEventListener("keydown", unlock);
          }
        });
        window.addEventListener("pointerdown", unlock);
        window.addEventListener("keydown", unlock);
      }
      if (listener) applyListener();
    }
    return ctx;
  }

  function applyListener() {
    const l = ctx.listener, [px, py, pz, fx, fy, fz, ux, uy, uz] = listener;
    if (l.positionX) {
      l.positionX.value = px; l.positionY.value = py; l.positionZ.value = pz;
      l.forwardX.value = fx; l.forwardY.value = fy; l.forwardZ.value = fz;
      l.upX.value = ux; l.upY.value = uy; l.upZ.value = uz;
    } else {
      l.setPosition(px, py, pz);
      l.setOrientation(fx, fy, fz, ux, uy, uz);
    }
  }

  function peer(id) {
    let p = peers.get(id);
    if (p) return p;
    const c = audio();
    p = { level: 0, volume: 1, playAt: 0, decoder: null };
    p.gain = c.createGain();
    p.panner = c.createPanner();
    p.panner.panningModel = "HRTF";
    p.panner.distanceModel = "inverse";
    p.panner.refDistance = 1;
    p.gain.connect(p.panner).connect(c.destination);
    if (typeof AudioDecoder !== "undefined") {
      p.decoder = new AudioDecoder({
        output: (data) => play(p, data),
        error: (e) => console.warn("VarquelLK: voice decoder: " + e),
      });
      p.decoder.configure({ codec: "opus", sampleRate: RATE, numberOfChannels: 1 });
    }
    peers.set(id, p);
    return p;
  }

  function play(p, data) {
    const c = ctx, n = data.numberOfFrames;
    const buf = c.createBuffer(1, n, data.sampleRate);
    const samples = new Float32Array(n);
    data.copyTo(samples, { planeIndex: 0, format: "f32-planar" });
    data.close();
    let peak = 0;
    for (let i = 0; i < n; ++i) peak = Math.max(peak, Math.abs(samples[i]));
    p.level = peak;
    buf.copyToChannel(samples, 0);
    const src = c.createBufferSource();
    src.buffer = buf;
    src.connect(p.gain);
    const now = c.currentTime;
    // Late frames catch up to the jitter window; a far-ahead queue is pulled back to it.
    if (p.playAt < now + 0.005 || p.playAt > now + 4 * JITTER_S) p.playAt = now + JITTER_S;
    src.start(p.playAt);
    p.playAt += n / data.sampleRate;
  }

  function dropPeer(id) {
    const p = peers.get(id);
    if (!p) return;
    try { if (p.decoder && p.decoder.state !== "closed") p.decoder.close(); } catch (e) {}
    p.gain.disconnect();
    p.panner.disconnect();
    peers.delete(id);
  }

  // ---- frames from the relay ----
  function onFrame(b) {
    if (b.length < 1) return;
    if (b[0] === 3) {  // batch
      for (let i = 1; i + 2 <= b.length;) {
        const len = (b[i] << 8) | b[i + 1];
        onFrame(b.subarray(i + 2, i + 2 + len));
        i += 2 + len;
      }
      return;
    }
    let i = 1;
    if (b[0] === 1) {
      i += 1;  // flags
      const sl = b[i++], sender = dec.decode(b.subarray(i, i + sl)); i += sl;
      const tl = b[i++]; i += tl;  // topic
      push({ t: "data", from: sender, b64: b64encode(b.subarray(i)) });
    } else if (b[0] === 2) {
      const sl = b[i++], sender = dec.decode(b.subarray(i, i + sl)); i += sl;
      i += 3;  // track, seq
      const p = peers.get(sender);
      if (p && p.decoder && p.decoder.state === "configured" && i < b.length)
        p.decoder.decode(new EncodedAudioChunk({ type: "key", timestamp: 0, data: b.slice(i) }));
    }
  }

  function onText(m) {
    if (m.type === "joined") {
      joined = true;
      push({ t: "connected" });
      for (const rec of m.participants || []) { peer(rec.identity); push({ t: "peer_joined", id: rec.identity }); }
      if (micWanted) startMic();
    } else if (m.type === "refused") {
      failedReported = true;
      push({ t: "connect_failed", error: m.reason || "refused" });
    } else if (m.type === "participant_joined") {
      const id = m.participant && m.participant.identity;
      if (id) { peer(id); push({ t: "peer_joined", id: id }); }
    } else if (m.type === "participant_left") {
      dropPeer(m.identity);
      push({ t: "peer_left", id: m.identity });
    } else if (m.type === "published") {
      published = true;
    } else if (m.type === "error") {
      console.warn("VarquelLK: relay: " + m.reason);
    }
  }

  // ---- the microphone ----
  async function startMic() {
    if (mic || !joined) {
      if (mic) setMute(!micWanted);
      return;
    }
    mic = { pending: true };
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
    } catch (e) {
      mic = null;
      push({ t: "mic_error", error: (e && (e.name + ": " + e.message)) || String(e) });
      return;
    }
    if (typeof AudioEncoder === "undefined") {
      stream.getTracks().forEach((t) => t.stop());
      mic = null;
      push({ t: "mic_error", error: "this browser has no Opus encoder (WebCodecs)" });
      return;
    }
    const c = audio();
    const encoder = new AudioEncoder({
      output: (chunk) => {
        if (!ws || ws.readyState !== 1 || !joined || !published) return;
        const out = new Uint8Array(4 + chunk.byteLength);
        out[0] = 2; out[1] = micTrack; out[2] = (seq >> 8) & 255; out[3] = seq & 255;
        seq = (seq + 1) & 0xffff;
        chunk.copyTo(out.subarray(4));
        if (ws.bufferedAmount < 256 * 1024) ws.send(out);
      },
      error: (e) => push({ t: "mic_error", error: "Opus encoder: " + e }),
    });
    encoder.configure({ codec: "opus", sampleRate: RATE, numberOfChannels: 1, bitrate: 32000,
                        opus: { frameDuration: 20000 } });
    const source = c.createMediaStreamSource(stream);
    // The capture node hands 20 ms blocks to the encoder and measures their peak.
    const node = c.createScriptProcessor(1024, 1, 1);
    let pending = new Float32Array(0), ts = 0;
    node.onaudioprocess = (ev) => {
      const input = ev.inputBuffer.getChannelData(0);
      let peak = 0;
      for (let i = 0; i < input.length; ++i) peak = Math.max(peak, Math.abs(input[i]));
      localLevel = mic && mic.muted ? 0 : peak;
      if (!mic || mic.muted) return;
      const all = new Float32Array(pending.length + input.length);
      all.set(pending); all.set(input, pending.length);
      let at = 0;
      for (; at + FRAME <= all.length; at += FRAME) {
        const block = all.slice(at, at + FRAME);
        encoder.encode(new AudioData({ format: "f32-planar", sampleRate: RATE, numberOfFrames: FRAME,
                                       numberOfChannels: 1, timestamp: ts, data: block }));
        ts += 20000;
      }
      pending = all.slice(at);
    };
    const sink = c.createGain();
    sink.gain.value = 0;
    source.connect(node).connect(sink).connect(c.destination);
    mic = { stream, encoder, node, source, sink, muted: !micWanted };
    send({ type: "publish", track: micTrack, name: "microphone", kind: "audio", source: "microphone", muted: !micWanted });
  }

  function setMute(muted) {
    if (!mic || mic.pending) return;
    mic.muted = muted;
    send({ type: "mute", track: micTrack, muted: muted });
  }

  function stopMic() {
    if (!mic || mic.pending) { mic = null; return; }
    try { mic.node.disconnect(); mic.source.disconnect(); mic.sink.disconnect(); } catch (e) {}
    try { mic.encoder.close(); } catch (e) {}
    mic.stream.getTracks().forEach((t) => t.stop());
    mic = null;
    published = false;
  }

  function send(obj) {
    if (ws && ws.readyState === 1) ws.send(JSON.stringify(obj));
  }

  window.VarquelLK = {
    join(url, token) {
      events = []; joined = false; leaving = false; failedReported = false;
      // A room named in the URL's query travels in the join message instead (the relay checks it).
      let target = url, room = "";
      const q = target.indexOf("?");
      if (q >= 0) {
        room = new URLSearchParams(target.slice(q + 1)).get("room") || "";
        target = target.slice(0, q);
      }
      target = target.replace(/\/+$/, "");
      if (!/\/rtc$/.test(target)) target += "/rtc";
      audio();
      try {
        ws = new WebSocket(target);
      } catch (e) {
        push({ t: "connect_failed", error: String(e && e.message || e) });
        return;
      }
      ws.binaryType = "arraybuffer";
      ws.onopen = () => send(room ? { type: "join", token: token, room: room } : { type: "join", token: token });
      ws.onmessage = (ev) => {
        if (typeof ev.data === "string") {
          let m = null;
          try { m = JSON.parse(ev.data); } catch (e) { return; }
          if (m && typeof m === "object") onText(m);
        } else {
          onFrame(new Uint8Array(ev.data));
        }
      };
      ws.onclose = (ev) => {
        const wasJoined = joined;
        joined = false;
        stopMic();
        for (const id of Array.from(peers.keys())) dropPeer(id);
        if (leaving || failedReported) return;
        if (!wasJoined) push({ t: "connect_failed", error: ev.reason || "the media relay could not be reached" });
        // 4000: an identity's newer connection took over.
        else push({ t: "disconnected", reason: ev.code === 4000 ? 2 : ev.code === 1000 ? 1 : 0 });
      };
    },
    leave() {
      leaving = true;
      send({ type: "leave" });
      stopMic();
      if (ws) ws.close();
      ws = null;
      joined = false;
      for (const id of Array.from(peers.keys())) dropPeer(id);
    },
    setMicEnabled(on) {
      micWanted = !!on;
      if (micWanted && !mic) startMic();
      else setMute(!micWanted);
    },
    sendData(b64, reliable, to) {
      if (!ws || ws.readyState !== 1 || !joined) return;
      const payload = b64decode(b64);
      const dest = to ? [nameBytes(to)] : [];
      let size = 4 + payload.length;
      for (const d of dest) size += 1 + d.length;
      const out = new Uint8Array(size);
      let i = 0;
      out[i++] = 1; out[i++] = reliable ? 1 : 0; out[i++] = 0;  // empty topic
      out[i++] = dest.length;
      for (const d of dest) { out[i++] = d.length; out.set(d, i); i += d.length; }
      out.set(payload, i);
      if (!reliable && ws.bufferedAmount > 256 * 1024) return;
      ws.send(out);
    },
    setPeerVolume(id, gain) {
      const p = peers.get(id);
      if (p) p.gain.gain.value = Math.max(0, gain);
    },
    getPeerLevel(id) {
      const p = peers.get(id);
      if (!p) return 0;
      const l = p.level;
      p.level *= 0.8;  // falls back when frames stop
      return l;
    },
    getLocalLevel() { return localLevel; },
    drainEvents() {
      if (events.length === 0) return "[]";
      const text = JSON.stringify(events);
      events = [];
      return text;
    },
    setListener(px, py, pz, fx, fy, fz, ux, uy, uz) {
      listener = [px, py, pz, fx, fy, fz, ux, uy, uz];
      if (ctx) applyListener();
    },
    setPeerPosition(id, x, y, z) {
      const p = peers.get(id);
      if (!p) return;
      const n = p.panner;
      if (n.positionX) { n.positionX.value = x; n.positionY.value = y; n.positionZ.value = z; }
      else n.setPosition(x, y, z);
    },
  };
})();
