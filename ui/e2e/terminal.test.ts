import { describe, expect, it } from 'vitest';
import { fakeBridge, installFakeBridge, type FakeBridgeOptions } from './fakeBridge';
import { usePage } from './harness';
import { openTerminal, screenText, withoutWebgl } from './terminalPage';

const t = usePage();
const poll = { timeout: 10_000 };

async function start(options: FakeBridgeOptions = {}, { webgl = false } = {}) {
  const page = await t.newPage();
  if (!webgl) await withoutWebgl(page);
  await installFakeBridge(page, options);
  await page.goto(t.url);
  await openTerminal(page);
  return { page, bridge: fakeBridge(page) };
}

const acks = async (bridge: ReturnType<typeof fakeBridge>) => (await bridge.calls('session_ack')).map(([, a]) => a);
const writes = async (bridge: ReturnType<typeof fakeBridge>) => (await bridge.calls('session_write')).map(([, a]) => a.data);

describe('the terminal against a fake bridge', () => {
  it('opens a local shell at its fitted size and acknowledges what arrived, before filtering', async () => {
    const { page, bridge } = await start();
    await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(1);
    const [[, open]] = await bridge.calls('session_open');
    const spec = open.spec as Record<string, number | string>;
    expect(spec).toMatchObject({ protocol: 'local', host: 'bash', port: 0, username: '' });
    expect(spec.cols).toBeGreaterThan(20);
    expect(spec.rows).toBeGreaterThan(5);
    expect(open.channel).toBe('__CHANNEL__:1');

    await bridge.push(1, [5]); // ENQ alone: nothing drawn, still acknowledged
    await expect.poll(() => acks(bridge), poll).toEqual([{ id: 's1', bytes: 1 }]);
    await bridge.push(1, 'x'.repeat(99) + '\n', 700);
    await expect.poll(() => acks(bridge), poll).toEqual([{ id: 's1', bytes: 1 }, { id: 's1', bytes: 70000 }]);
    await bridge.push(1, 'hello from the shell\r\n');
    await expect.poll(() => screenText(page), poll).toContain('hello from the shell');
    expect(t.problems).toEqual([]);
  });

  it('acknowledges output drawn before the session id was known, once the id arrives', async () => {
    const { page, bridge } = await start({ holdOpen: true });
    await expect.poll(() => bridge.heldOpens(), poll).toBe(1);
    await bridge.push(1, 'early one\r\n');
    await bridge.push(1, 'early two\r\n');
    await expect.poll(() => screenText(page), poll).toContain('early two');
    // Typing before the id is known sends nothing.
    await page.keyboard.type('ls');
    expect(await acks(bridge)).toEqual([]);
    await bridge.openSession('s7');
    await expect.poll(() => acks(bridge), poll).toEqual([{ id: 's7', bytes: 22 }]);
    await bridge.push(1, 'later\r\n');
    await expect.poll(() => acks(bridge), poll).toEqual([{ id: 's7', bytes: 22 }, { id: 's7', bytes: 7 }]);
    expect(await writes(bridge)).toEqual([]);
  });

  it('types, sends Backspace as DEL, and shows a failed open once prefixed', async () => {
    const { page, bridge } = await start();
    await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(1);
    await page.keyboard.type('ab');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Enter');
    await expect.poll(() => writes(bridge), poll).toEqual(['a', 'b', '\x7f', '\r']);

    const failing = await t.newPage();
    await withoutWebgl(failing);
    await failing.addInitScript(() => {
      window.__VRLQ_IPC__ = Object.freeze({
        invoke: async (cmd: string) => {
          if (cmd === 'local_shells') return [{ id: 'bash', label: 'bash', elevated: false }];
          if (cmd === 'session_open') throw 'connection failed: no route to host';
          return null;
        },
        channel: () => '__CHANNEL__:1',
        listen: () => 1,
        unlisten: () => {},
      });
    });
    await failing.goto(t.url);
    await openTerminal(failing);
    await expect.poll(() => screenText(failing), poll).toContain('connection failed: no route to host');
    expect(await screenText(failing)).not.toContain('connection failed: connection failed');
  });

  it('asks before pasting two lines, and pastes one line at once', async () => {
    const { page, bridge } = await start();
    await t.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: t.url });
    await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(1);
    const paste = async (text: string) => {
      await page.evaluate((s) => navigator.clipboard.writeText(s), text);
      await page.locator('.termhost').click();
      await page.keyboard.press('Control+V');
    };
    await paste('a\nb\n');
    const dialog = page.getByRole('dialog', { name: 'Paste 2 lines?' });
    await dialog.waitFor();
    expect(await dialog.locator('h2').textContent()).toBe('Paste 2 lines?');
    expect(await dialog.locator('p').textContent()).toBe(
      'Every line but the last ends in a newline, so they will run as commands as soon as they arrive.',
    );
    await dialog.getByRole('button', { name: 'Paste' }).click();
    await expect.poll(() => writes(bridge), poll).toEqual(['a\rb\r']);

    await paste('c\nd');
    await page.getByRole('dialog', { name: 'Paste 2 lines?' }).getByRole('button', { name: 'Cancel' }).click();
    await paste('whoami\n');
    await expect.poll(() => writes(bridge), poll).toEqual(['a\rb\r', 'whoami\r']);
    expect(await page.getByRole('dialog').count()).toBe(0);
  });

  it('draws with WebGL where the engine has it', async () => {
    const { page } = await start({}, { webgl: true });
    await expect.poll(() => page.locator('.termhost .xterm-screen canvas').count(), poll).toBeGreaterThan(0);
    expect(await page.locator('.termhost .xterm-rows').count()).toBe(0);
  });
});
