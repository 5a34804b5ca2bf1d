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

// A call that does not carry the run's key, posted the way the bridge posts its calls.
function postWithoutKey(key, marker) {
  const call = { id: 1, cmd: "test_report", args: { result: { marker } } };
  if (key !== undefined) call.key = key;
  window.webkit.messageHandlers.vrlq.postMessage(JSON.stringify(call));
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

  postWithoutKey("00000000000000000000", "wrong-key");
  postWithoutKey(undefined, "missing-key");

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

  location.assign("http://127.0.0.1:19999/elsewhere");
  await sleep(300);
  r.stillAt = location.href;

  await ipc.invoke("test_report", { result: r });
  if (r.stored === "kept") await dialogs();
}

// The file dialogs, on the second run: open cancelled, open accepted on the file it was opened
// on, save accepted with the name it was opened with.
async function dialogs() {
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
