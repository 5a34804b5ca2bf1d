// The privileged half of the command bridge. It runs in a script world of its own, which page
// scripts cannot enter, and only in the top frame of our own origin: the run's key, the message
// handler towards the shell and the delivery function exist only here. It talks to the page's half
// (bridge.js) through a private MessageChannel handed over before any page script runs.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vrlq;
  if (!handler) return;
  const KEY_JSON = JSON.stringify(__VRLQ_KEY__);
  const HANDSHAKE = __VRLQ_HANDSHAKE__;
  const { port1: port, port2: pagePort } = new MessageChannel();

  // A call of the page: [id, cmd, args as JSON text]. The key is added here, never seen outside.
  port.onmessage = (e) => {
    const m = e.data;
    if (m === "taken") {
      const done = taken.shift();
      if (done) done();
      return;
    }
    if (!Array.isArray(m) || m.length !== 3 || !Number.isSafeInteger(m[0]) || typeof m[1] !== "string" ||
        typeof m[2] !== "string")
      return;
    handler.postMessage('{"key":' + KEY_JSON + ',"id":' + m[0] + ',"cmd":' + JSON.stringify(m[1]) + ',"args":' +
                        m[2] + "}");
  };

  // The shell hands over each batch of frames (base64); the promise settles once the page has taken
  // it, so that the shell never runs ahead of the page.
  const taken = [];
  Object.defineProperty(window, __VRLQ_DELIVER_NAME__, {
    value: (base64) => new Promise((resolve) => {
      const buffer = Uint8Array.fromBase64(base64).buffer;
      taken.push(resolve);
      port.postMessage(buffer, [buffer]);
    }),
  });

  // The hand-over: whichever half starts second completes it, synchronously, before the page's
  // own scripts exist.
  const offer = () => document.dispatchEvent(new MessageEvent(HANDSHAKE + ":port", { ports: [pagePort] }));
  const onReady = () => {
    document.removeEventListener(HANDSHAKE + ":ready", onReady, true);
    offer();
  };
  document.addEventListener(HANDSHAKE + ":ready", onReady, true);
  port.start();
  offer();
})();
