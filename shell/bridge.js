// The page's half of the command bridge, placed in the top frame of our own origin before the
// page's own scripts. It holds no key and cannot reach the shell itself: calls go, and answers,
// events and byte-channel data come back, as events on a private element shared with the privileged
// half (bridge_world.js), which lives in a script world that page scripts cannot enter. What comes back
// is one ordered stream of binary frames, in batches. Everything the bridge relies on is taken
// here, before any page script can replace it.
(() => {
  "use strict";
  if (window.__VRLQ_IPC__) return;
  const HANDSHAKE = __VRLQ_HANDSHAKE__;
  // The monospace font families installed on this machine (fontconfig), for the font choice.
  const FONTS = __VRLQ_FONTS__;
  // Which of the families the page's font lists name this machine has.
  const FONT_FAMILIES = __VRLQ_FONT_FAMILIES__;
  // The others of those families: the page's terminal leaves them out of its font.
  const MISSING_FONT_FAMILIES = __VRLQ_MISSING_FONT_FAMILIES__;
  // The family the engine draws system-ui with here; empty when fontconfig has none.
  const SYSTEM_UI_FONT = __VRLQ_SYSTEM_UI_FONT__;
  // The machine's local shells, as the local_shells command answers: the sidebar lists them in its
  // first paint instead of after a call.
  const LOCAL_SHELLS = __VRLQ_LOCAL_SHELLS__;
  const stringify = JSON.stringify;
  const parseJson = JSON.parse;
  const decoder = new TextDecoder();
  const decode = decoder.decode.bind(decoder);
  const dispatchOn = Function.prototype.call.bind(EventTarget.prototype.dispatchEvent);
  const listenOn = Function.prototype.call.bind(EventTarget.prototype.addEventListener);
  const detailOf = Function.prototype.call.bind(Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get);
  const relatedTargetOf = Function.prototype.call.bind(Object.getOwnPropertyDescriptor(FocusEvent.prototype, "relatedTarget").get);
  const CustomEventCtor = CustomEvent;
  const fromBase64 = Uint8Array.fromBase64.bind(Uint8Array);
  const randomValues = crypto.getRandomValues.bind(crypto);
  const setTimer = setTimeout;
  const PromiseCtor = Promise;
  const MapCtor = Map;
  const DataViewCtor = DataView;
  const Uint8ArrayCtor = Uint8Array;
  const Uint32ArrayCtor = Uint32Array;
  const StringCtor = String;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;

  // The hand-over of the element (see bridge_world.js); calls made before it wait for it.
  let pipe = null;
  const early = [];
  const sendToWorld = (message) => dispatchOn(pipe, new CustomEventCtor("call", { detail: message }));
  const send = (message) => {
    if (pipe) sendToWorld(message);
    else early.push(message);
  };
  const onPipe = (e) => {
    const target = relatedTargetOf(e);
    if (pipe || !target) return;
    pipe = target;
    document.removeEventListener(HANDSHAKE + ":pipe", onPipe, true);
    listenOn(pipe, "frames", (m) => {
      const base64 = detailOf(m);
      if (typeof base64 === "string") deliver(fromBase64(base64).buffer);
    });
    dispatchOn(pipe, new CustomEventCtor("listening"));
    for (const message of early.splice(0)) sendToWorld(message);
  };
  document.addEventListener(HANDSHAKE + ":pipe", onPipe, true);
  document.dispatchEvent(new Event(HANDSHAKE + ":ready"));

  const pending = new MapCtor();   // call id -> {resolve, reject}
  const channels = new MapCtor();  // channel id -> onMessage
  const listeners = new MapCtor(); // event name -> Map(listen id -> handler)
  // Call and channel ids start at random points so that a reloaded page never mistakes what was
  // meant for the previous page for its own.
  const randomStart = () => (randomValues(new Uint32ArrayCtor(1))[0] & 0x3fffffff) + 1;
  let nextCall = randomStart();
  let nextListen = 1;
  let nextChannel = randomStart();

  const report = (err) => setTimer(() => { throw err; });

  function invoke(cmd, args) {
    return new PromiseCtor((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = stringify(args === undefined ? {} : args);
        if (typeof text !== "string") text = "null";  // what JSON.stringify gives for a function
      } catch (err) {
        reject(StringCtor(err && err.message ? err.message : err));
        return;
      }
      pending.set(id, { resolve, reject });
      const name = StringCtor(cmd);
      send(id + " " + name.length + " " + name + text);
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
    if (!listeners.has(event)) listeners.set(event, new MapCtor());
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
    const view = new DataViewCtor(buffer);
    let at = 0;
    while (at + 9 <= buffer.byteLength) {
      const kind = view.getUint8(at);
      const id = view.getUint32(at + 1, true);
      const len = view.getUint32(at + 5, true);
      const payload = new Uint8ArrayCtor(buffer, at + 9, len);
      at += 9 + len + ((3 - (len % 3)) % 3);
      try {
        if (kind === 0) {
          deliverMessage(parseJson(decode(payload)));
        } else {
          const fn = channels.get(id);
          if (fn) fn(payload);
        }
      } catch (err) {
        report(err);
      }
    }
  }

  defineProperty(window, "__VRLQ_IPC__", {
    value: freeze({ invoke, channel, listen, unlisten, fonts: freeze(FONTS), fontFamilies: freeze(FONT_FAMILIES),
                    missingFontFamilies: freeze(MISSING_FONT_FAMILIES), systemUiFont: SYSTEM_UI_FONT,
                    localShells: freeze(LOCAL_SHELLS.map(freeze)) }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
