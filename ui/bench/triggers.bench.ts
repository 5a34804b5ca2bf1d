// Terminal throughput with ten active trigger rules beside the same terminal with none, in the
// built page in chromium: output goes through a fake byte channel into the real terminal view
// with the back end's flow control (at most 512 KiB unacknowledged), and a run ends when every
// byte is acknowledged, which with rules means drawn and matched. Prints MB/s and the ratio.
//   cd ui && npm run build && npm run bench:triggers
import { it } from 'vitest';
import type { Trigger } from '../src/clients/types';
import { fakeBridge, installFakeBridge } from '../e2e/fakeBridge';
import { usePage } from '../e2e/harness';
import { openTerminal, withoutWebgl } from '../e2e/terminalPage';

const t = usePage();
const MB = 1024 * 1024;
const TOTAL = 16 * MB;
const CHUNK = 64 * 1024; // what the output pump sends at once
const WINDOW = 512 * 1024; // unacknowledged bytes at which the pump stops reading
const ROUNDS = 5;

const patterns: [string, string, string][] = [
  ['errors', 'ERROR|FATAL', 'highlight'],
  ['build', 'BUILD (SUCCESS|FAILURE)', 'notify'],
  ['password', '[Pp]assword:\\s*$', 'notify'],
  ['confirm', '\\[y/N\\]\\s*$', 'send'],
  ['segfault', 'Segmentation fault', 'bell'],
  ['slow jobs', 'in (\\d{4,}) ms', 'notify'],
  ['oom', 'Out of memory: Killed process (\\d+)', 'notify'],
  ['disk', 'No space left on device', 'bell'],
  ['ssh', 'Connection (closed|reset) by ([\\d.]+)', 'notify'],
  ['done', '^Done\\.$', 'bell'],
];
const rules: Trigger[] = patterns.map(([name, pattern, action], i) => ({
  id: i + 1, name, pattern, action, body: action === 'send' ? 'n' : '', enabled: true, scope: '', position: i + 1,
}));

/** About 64 KiB of coloured log lines; one in a hundred is an error that the highlight rule marks. */
function sample(): string {
  const lines: string[] = [];
  for (let i = 0; lines.join('').length < CHUNK; i++) {
    const level = i % 100 === 99 ? '\x1b[31mERROR\x1b[0m' : '\x1b[32mINFO\x1b[0m ';
    lines.push(`\x1b[90m2026-12-14 12:00:${String(i % 60).padStart(2, '0')}\x1b[0m ${level} worker-${i % 8} processed job ${10000 + i} in ${i % 97} ms\r\n`);
  }
  return lines.join('');
}

async function terminal(withRules: boolean) {
  const page = await t.newPage();
  await withoutWebgl(page);
  await installFakeBridge(page, { replies: { triggers_list: withRules ? rules : [] } });
  await page.goto(t.url);
  const bridge = fakeBridge(page);
  while ((await bridge.calls('triggers_list')).length === 0) await page.waitForTimeout(20);
  await openTerminal(page);
  return page;
}

/** Seconds to push `total` bytes in pump-sized chunks, under flow control, until all are acknowledged. */
function measure(page: Awaited<ReturnType<typeof terminal>>, text: string) {
  return page.evaluate(
    async ([text, total, window]) => {
      type Fake = { calls: [string, { bytes?: number }][]; push(c: number, b: string): void };
      const fake = (globalThis as unknown as { fake: Fake }).fake;
      const size = new TextEncoder().encode(text).length;
      const chunks = Math.ceil(total / size);
      let seen = fake.calls.length;
      let acked = 0;
      let sent = 0;
      const start = performance.now();
      while (acked < chunks * size) {
        for (; seen < fake.calls.length; seen++) if (fake.calls[seen][0] === 'session_ack') acked += fake.calls[seen][1].bytes ?? 0;
        if (sent < chunks && sent * size - acked < window) {
          fake.push(1, text);
          sent++;
        } else {
          await new Promise((r) => setTimeout(r, 0));
        }
      }
      return { seconds: (performance.now() - start) / 1000, bytes: chunks * size };
    },
    [text, TOTAL, WINDOW] as const,
  );
}

it('terminal throughput with ten active trigger rules beside none', async () => {
  const text = sample();
  const plain = await terminal(false);
  const plainContext = t.context;
  const watched = await terminal(true);
  await measure(plain, text); // warm-up of both
  await measure(watched, text);
  const rates: Record<string, number[]> = { none: [], ten: [] };
  for (let r = 0; r < ROUNDS; r++) {
    for (const [name, page] of [['none', plain], ['ten', watched]] as const) {
      const { seconds, bytes } = await measure(page, text);
      rates[name].push(bytes / MB / seconds);
    }
  }
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const none = median(rates.none);
  const ten = median(rates.ten);
  console.log(
    `REPORT terminal throughput: no rules ${none.toFixed(1)} MB/s, ten rules ${ten.toFixed(1)} MB/s, ratio ${(ten / none).toFixed(2)}` +
      ` (rounds: none ${rates.none.map((x) => x.toFixed(1)).join(' ')}; ten ${rates.ten.map((x) => x.toFixed(1)).join(' ')})`,
  );
  await plainContext.close();
});
