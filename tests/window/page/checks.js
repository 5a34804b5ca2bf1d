// Runs in the real window and reports what it saw through the test_report command.
const ipc = window.__VRLQ_IPC__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pattern = (i) => ((i * 7) ^ (i >>> 11)) & 0xff;

async function outcome(promise) {
  try {
    return { ok: await promise };
  } catch (err) {
    return { err, type: typeof err };
  }
}

// Receives `total` bytes over a channel and checks each against the sender's pattern.
function flood(total) {
  return new Promise((resolve) => {
    let offset = 0;
    let firstBad = -1;
    const handle = ipc.channel((bytes) => {
      for (let k = 0; k < bytes.length; k++) {
        if (firstBad < 0 && bytes[k] !== pattern(offset + k)) firstBad = offset + k;
      }
      offset += bytes.length;
    });
    ipc.invoke("test_flood", { channel: handle, total }).then(
      () => resolve({ bytes: offset, firstBad }),
      (err) => resolve({ err }),
    );
  });
}

// A module worker started from the page's origin, which imports a module of its own, answers.
function moduleWorker() {
  return new Promise((resolve) => {
    try {
      const worker = new Worker(new URL("worker.js", location.href), { type: "module" });
      worker.onmessage = ({ data }) => resolve(data);
      worker.onerror = (e) => resolve({ error: String(e.message || "worker failed") });
      worker.postMessage("hello");
      setTimeout(() => resolve({ error: "no answer" }), 10000);
    } catch (err) {
      resolve({ error: String(err) });
    }
  });
}

// Page scripts that replace what a bridge might use, to read the key or forge what the shell
// sends: they see only the page's own arguments, and the bridge keeps working.
async function snoop() {
  const seen = [];
  const saved = { stringify: JSON.stringify, dispatch: EventTarget.prototype.dispatchEvent };
  JSON.stringify = function (...args) {
    const text = saved.stringify.apply(JSON, args);
    seen.push(text);
    return text;
  };
  EventTarget.prototype.dispatchEvent = function (...args) {
    seen.push(String(args[0] && args[0].detail));
    return saved.dispatch.apply(this, args);
  };
  Object.defineProperty(Object.prototype, "toJSON", {
    configurable: true,
    get() {
      seen.push(Object.keys(this).join(","));
      return undefined;
    },
  });
  const call = await outcome(ipc.invoke("test_echo", { value: "snooped" }));
  delete Object.prototype.toJSON;
  JSON.stringify = saved.stringify;
  EventTarget.prototype.dispatchEvent = saved.dispatch;

  // An element offered the way the bridge's halves meet, after the fact: nothing takes it.
  const forged = document.createElement("span");
  let forgedCalls = 0;
  forged.addEventListener("call", () => forgedCalls++);
  forged.addEventListener("listening", () => forgedCalls++);
  document.dispatchEvent(new FocusEvent("vrlq-bridge-handshake:pipe", { relatedTarget: forged }));
  document.dispatchEvent(new Event("vrlq-bridge-handshake:ready"));
  const afterForgery = await outcome(ipc.invoke("test_echo", { value: "still ours" }));
  return {
    call,
    keySeen: seen.some((t) => /(^|[",])key([",]|$)/.test(t)),
    snooped: seen.length > 0,
    afterForgery,
    forgedCalls,
    handlerInPage: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vrlq),
    deliverInPage: Object.getOwnPropertyNames(window).filter((n) => n.startsWith("__VRLQ") && n !== "__VRLQ_IPC__"),
  };
}

// A frame of another origin (sandboxed, so its origin is opaque) inside our page: it reports what
// it could reach.
function foreignFrame() {
  return new Promise((resolve) => {
    window.addEventListener("message", (e) => {
      if (e.data && e.data.frame) resolve(e.data.frame);
    });
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.src = "/frame.html";
    document.body.appendChild(frame);
  });
}

function nested(depth) {
  let v = [];
  for (let i = 1; i < depth; i++) v = [v];
  return v;
}

async function main() {
  // Files dragged onto the window, reported one event at a time.
  ipc.listen("vrlq:drag-drop", (payload) => ipc.invoke("test_report", { result: { dragDrop: payload } }));

  const r = {};
  r.origin = location.origin;
  r.bridgeFrozen = Object.isFrozen(ipc);
  r.inlineRan = window.inlineRan === true;
  r.backend = await outcome(ipc.invoke("is_elevated", {}));
  r.message = await outcome(ipc.invoke("plugin:dialog|message", { message: "hello" }));
  r.unknown = await outcome(ipc.invoke("no_such_command"));

  r.surrogate = await outcome(ipc.invoke("test_echo", { value: "bad\ud800name" }));
  r.deep = await outcome(ipc.invoke("test_echo", { value: nested(600) }));
  r.snoop = await snoop();
  r.frame = await foreignFrame();

  const seen = [];
  const id = ipc.listen("test_event", (p) => seen.push(p));
  await ipc.invoke("test_emit", { event: "test_event", payload: { n: 1 } });
  r.eventBeforeAnswer = seen.length === 1 && seen[0].n === 1;
  ipc.unlisten(id);
  await ipc.invoke("test_emit", { event: "test_event", payload: { n: 2 } });
  r.eventsAfterUnlisten = seen.length;

  r.flash = await outcome(ipc.invoke("flash_taskbar", {}));
  r.alert = alert("nothing to show") === undefined;
  r.confirm = confirm("nothing to ask");

  r.stored = localStorage.getItem("vrlq.window-test");
  localStorage.setItem("vrlq.window-test", "kept");

  r.flood = await flood(50 * 1024 * 1024);
  r.moduleWorker = await moduleWorker();
  r.webgl = document.createElement("canvas").getContext("webgl2") !== null;

  location.assign("http://127.0.0.1:19999/elsewhere");
  await sleep(300);
  r.stillAt = location.href;

  await ipc.invoke("test_report", { result: r });
  if (r.stored === "kept") await dialogs();
}

// The file dialogs, on the second run: one whose default path never answers, open cancelled, open accepted on the file it was opened
// on, save accepted with the name it was opened with.
async function dialogs() {
  // A default path on a file system that never answers: the dialog waits for it, the window does not.
  ipc.invoke("plugin:dialog|open", { options: { title: "Never shown", defaultPath: "/vrlq-dead-mount/key" } });
  const answered = await outcome(ipc.invoke("test_echo", { value: "the window still answers" }));
  await ipc.invoke("test_report", { result: { dialog: "deadMount", outcome: answered } });
  const filters = [{ name: "Key files", extensions: ["pem", "key"] }, { name: "All files", extensions: ["*"] }];
  const cancelled = await outcome(ipc.invoke("plugin:dialog|open", { options: { title: "Choose a key", filters } }));
  await ipc.invoke("test_report", { result: { dialog: "cancelled", outcome: cancelled } });
  const chosen = await outcome(ipc.invoke("plugin:dialog|open", { options: { title: "Choose a key", defaultPath: "/etc/hosts" } }));
  await ipc.invoke("test_report", { result: { dialog: "chosen", outcome: chosen } });
  const saved = await outcome(
    ipc.invoke("plugin:dialog|save", { options: { title: "Save the key", defaultPath: "/tmp/vrlq-window-test.key" } }),
  );
  await ipc.invoke("test_report", { result: { dialog: "saved", outcome: saved } });
  const bad = await outcome(ipc.invoke("plugin:dialog|open", { options: { multiple: "yes" } }));
  await ipc.invoke("test_report", { result: { dialog: "bad", outcome: bad } });
}

main().catch((err) => ipc.invoke("test_report", { result: { error: String(err && err.stack || err) } }));
