// Byte-channel throughput into the page beside xterm.js's own write throughput of the same data,
// both in this engine. Reports through test_report. Started with the argument "xterm", it measures
// xterm.js alone, once (one round of the window benchmark's reference).
const ipc = window.__VRLQ_IPC__;
const MB = 1024 * 1024;
const TOTAL = 200 * MB;

// Receives `total` bytes of terminal text in `chunk`-sized messages; the time from the call to its
// answer, which comes after the last message. Keeps the first `keep` bytes for the xterm.js run.
function receive(total, chunk, keep) {
  return new Promise((resolve, reject) => {
    const kept = [];
    let keptBytes = 0;
    let got = 0;
    const handle = ipc.channel((bytes) => {
      got += bytes.length;
      if (keptBytes < keep) {
        kept.push(bytes.slice());
        keptBytes += bytes.length;
      }
    });
    const start = performance.now();
    ipc.invoke("test_flood", { channel: handle, total, chunk, text: true }).then(() => {
      const seconds = (performance.now() - start) / 1000;
      if (got !== total) reject(`received ${got} of ${total} bytes`);
      resolve({ mbps: total / MB / seconds, kept });
    }, reject);
  });
}

// xterm.js parsing the same messages, as a terminal tab writes them: MiB/s, and the frames it drew
// meanwhile (with all of it written at once, it parses on and draws next to nothing until the end).
function xtermRun(chunks) {
  if (!window.Terminal) return Promise.resolve(null);
  const term = new window.Terminal({ cols: 120, rows: 40, scrollback: 1000 });
  term.open(document.getElementById("terminal"));
  let frames = 0;
  term.onRender(() => frames++);
  const bytes = chunks.reduce((n, c) => n + c.length, 0);
  return new Promise((resolve) => {
    const start = performance.now();
    chunks.forEach((c, i) => {
      const done = () => {
        const rate = bytes / MB / ((performance.now() - start) / 1000);
        term.dispose();
        resolve({ rate, frames });
      };
      term.write(c, i === chunks.length - 1 ? done : undefined);
    });
  });
}

// One round of xterm.js alone on 32 MB of listing text in 64 KiB writes.
async function xtermRound() {
  const { kept } = await receive(32 * MB, 64 * 1024, 32 * MB);
  const run = await xtermRun(kept);
  await ipc.invoke("test_report", {
    result: { xterm_MBps: run === null ? null : Math.round(run.rate * 100) / 100, xterm_frames: run === null ? null : run.frames },
  });
}

async function main() {
  const args = await ipc.invoke("test_arguments", {});
  if (args.includes("xterm")) return xtermRound();
  const r = {};
  await receive(8 * MB, 64 * 1024, 0);  // warm-up
  for (const chunk of [4 * 1024, 64 * 1024]) {
    const { mbps, kept } = await receive(TOTAL, chunk, 32 * MB);  // xterm.js drops writes past 50 MB queued
    r[`channel_${chunk / 1024}k_MBps`] = Math.round(mbps);
    // xterm.js's rate is the median of three runs, each in a terminal of its own.
    const runs = [];
    for (let i = 0; i < 3; i++) runs.push((await xtermRun(kept))?.rate ?? null);
    const xterm = runs[0] === null ? null : runs.sort((a, b) => a - b)[1];
    r[`xterm_${chunk / 1024}k_MBps`] = xterm === null ? null : Math.round(xterm * 10) / 10;
    r[`xterm_${chunk / 1024}k_runs`] = xterm === null ? null : runs.map((v) => Math.round(v * 10) / 10);
    r[`ratio_${chunk / 1024}k`] = xterm === null ? null : Math.round((mbps / xterm) * 10) / 10;
  }
  await ipc.invoke("test_report", { result: r });
}

main().catch((err) => ipc.invoke("test_report", { result: { error: String(err) } }));
