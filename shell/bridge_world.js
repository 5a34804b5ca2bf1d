// The privileged half of the command bridge. It runs in a script world of its own, which page
// scripts cannot enter, and only in the top frame of our own origin: the run's key, the message
// handler towards the shell and the delivery function exist only here. It talks to the page's half
// (bridge.js) through a private element handed over before any page script runs.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vrlq;
  if (!handler) return;
  const KEY_JSON = JSON.stringify(__VRLQ_KEY__);
  const HANDSHAKE = __VRLQ_HANDSHAKE__;
  // The two halves meet on an element that is in no document: only they hold it, and an event
  // dispatched on it reaches no one else. Dispatching is synchronous, so a call leaves, and a batch
  // reaches the page, in the same turn, not a task later behind the page's next frame.
  const pipe = document.createElement("span");
  const dispatch = EventTarget.prototype.dispatchEvent.bind(pipe);

  // A call of the page: "<id> <length of cmd> <cmd><args as JSON text>". The key is added here,
  // never seen outside.
  const CALL = /^([0-9]{1,16}) ([0-9]{1,9}) /;
  pipe.addEventListener("call", (e) => {
    const text = e.detail;
    const m = typeof text === "string" ? CALL.exec(text) : null;
    if (!m || !Number.isSafeInteger(Number(m[1]))) return;
    const cmdEnd = m[0].length + Number(m[2]);
    if (cmdEnd >= text.length) return;
    handler.postMessage('{"key":' + KEY_JSON + ',"id":' + m[1] + ',"cmd":' + JSON.stringify(text.slice(m[0].length, cmdEnd)) +
                        ',"args":' + text.slice(cmdEnd) + "}");
  });

  // The shell hands over each batch of frames (base64); the page has taken it when the call
  // returns. Batches that come before the page's half is listening wait for it.
  let pageListens = false;
  const early = [];
  const handOver = (base64) => dispatch(new CustomEvent("frames", { detail: base64 }));
  pipe.addEventListener("listening", () => {
    pageListens = true;
    early.splice(0).forEach(handOver);
  });
  Object.defineProperty(window, __VRLQ_DELIVER_NAME__, {
    value: (base64) => {
      if (pageListens) handOver(base64);
      else early.push(base64);
      return true;
    },
  });

  // The hand-over: whichever half starts second completes it, synchronously, before the page's own
  // scripts exist; once the page's half listens, the element is never offered again.
  const offer = () => {
    if (!pageListens) document.dispatchEvent(new FocusEvent(HANDSHAKE + ":pipe", { relatedTarget: pipe }));
  };
  const onReady = () => {
    document.removeEventListener(HANDSHAKE + ":ready", onReady, true);
    offer();
  };
  document.addEventListener(HANDSHAKE + ":ready", onReady, true);
  offer();
})();
