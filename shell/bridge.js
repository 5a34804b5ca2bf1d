// The page's side of the command bridge, placed in every page of our own origin before the page's
// own scripts. Calls go to the shell as messages carrying the run's key; answers, events and
// byte-channel data come back in one ordered stream of binary frames, in batches that the shell
// hands to the DELIVER function as base64.
(() => {
  "use strict";
  if (window.__VRLQ_IPC__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.vrlq)
    return;
  const KEY = __VRLQ_KEY__;
  const DELIVER = __VRLQ_DELIVER_NAME__;
  const handler = window.webkit.messageHandlers.vrlq;
  const post = (text) => handler.postMessage(text);
  const fromBase64 = Uint8Array.fromBase64.bind(Uint8Array);
  const decoder = new TextDecoder();

  const pending = new Map();   // call id -> {resolve, reject}
  const channels = new Map();  // channel id -> onMessage
  const listeners = new Map(); // event name -> Map(listen id -> handler)
  // Call and channel ids start at random points so that a reloaded page never mistakes what was
  // meant for the previous page for its own.
  const randomStart = () => (crypto.getRandomValues(new Uint32Array(1))[0] & 0x3fffffff) + 1;
  let nextCall = randomStart();
  let nextListen = 1;
  let nextChannel = randomStart();

  const report = (err) => setTimeout(() => { throw err; });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = JSON.stringify({ key: KEY, id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err && err.message ? err.message : err));
        return;
      }
      pending.set(id, { resolve, reject });
      post(text);
    });
  }

  function channel(onMessage) {
    const id = nextChannel;
    nextChannel = nextChannel >= 0xffffffff ? 1 : nextChannel + 1;
    channels.set(id, onMessage);
    return "__CHANNEL__:" + id;
  }

  function listen(event, fn) {
    const id = nextListen++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return id;
  }

  function unlisten(id) {
    for (const [event, map] of listeners) {
      if (map.delete(id) && map.size === 0) listeners.delete(event);
    }
  }

  function deliverMessage(msg) {
    if (typeof msg.id === "number") {
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if ("err" in msg) p.reject(msg.err);
      else p.resolve(msg.ok === undefined ? null : msg.ok);
    } else if (typeof msg.event === "string") {
      const map = listeners.get(msg.event);
      if (!map) return;
      for (const fn of [...map.values()]) {
        try { fn(msg.payload); } catch (err) { report(err); }
      }
    }
  }

  // Frames: kind (1 byte: 0 JSON message, 1 channel data), channel id (u32), length (u32), payload,
  // zeros up to a multiple of 3 bytes.
  function deliver(buffer) {
    const view = new DataView(buffer);
    let at = 0;
    while (at + 9 <= buffer.byteLength) {
      const kind = view.getUint8(at);
      const id = view.getUint32(at + 1, true);
      const len = view.getUint32(at + 5, true);
      const payload = new Uint8Array(buffer, at + 9, len);
      at += 9 + len + ((3 - (len % 3)) % 3);
      try {
        if (kind === 0) {
          deliverMessage(JSON.parse(decoder.decode(payload)));
        } else {
          const fn = channels.get(id);
          if (fn) fn(payload);
        }
      } catch (err) {
        report(err);
      }
    }
  }

  Object.defineProperty(window, "__VRLQ_IPC__", {
    value: Object.freeze({ invoke, channel, listen, unlisten }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, DELIVER, {
    value: (base64) => deliver(fromBase64(base64).buffer),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
