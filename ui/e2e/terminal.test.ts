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
  const bridge = fakeBridge(page);
  // The terminal's channel exists once the session has been asked for; output pushed before is lost.
  await expect.poll(async () => (await bridge.calls('session_open')).length, poll).toBeGreaterThan(0);
  return { page, bridge };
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
    // Taken in pieces, acknowledged as the emulator takes them.
    const acked = async () => (await acks(bridge)).reduce((n, a) => (a.id === 's1' ? n + (a.bytes as number) : NaN), 0);
    await expect.poll(acked, poll).toBe(70001);
    // From the first column: the lines above end where the terminal's width puts them.
    await bridge.push(1, '\r\nhello from the shell\r\n');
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

  it.each([['Ctrl+V'], ['a right-click'], ["the engine's own paste"]])(
    'asks before a paste whose CR would run a second command, and sends it without its controls (%s)',
    async (how) => {
      const clipboard = 'plugin:clipboard|read_text';
      const { page, bridge } = await start({ replies: { appearance_get: { pasteOnRightClick: true }, [clipboard]: '' } });
      await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(1);
      await bridge.push(1, '\x1b[?2004h'); // the shell takes pastes bracketed
      const paste = async (text: string) => {
        await bridge.reply(clipboard, text);
        if (how === 'Ctrl+V') {
          await page.locator('.termhost').click();
          await page.keyboard.press('Control+V');
        } else if (how === 'a right-click') await page.locator('.termhost').click({ button: 'right' });
        else {
          // As the engine pastes into the emulator's text field (its Ctrl+Shift+V).
          await page.locator('.termhost textarea').evaluate((field, copied) => {
            const data = new DataTransfer();
            data.setData('text/plain', copied);
            field.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
          }, text);
        }
      };
      // What the clipboard held; the question's preview; what the session receives.
      const cases = [
        ['echo harmless \x1b[201~\rtouch X\r', 'echo harmless [201~\ntouch X\n', '\x1b[200~echo harmless [201~\rtouch X\r\x1b[201~'],
        ['echo a\rtouch Y\r', 'echo a\ntouch Y\n', '\x1b[200~echo a\rtouch Y\r\x1b[201~'],
      ];
      const sent: string[] = [];
      for (const [copied, preview, received] of cases) {
        await paste(copied);
        const dialog = page.getByRole('dialog', { name: 'Paste 2 lines?' });
        expect(await dialog.locator('pre').textContent()).toBe(preview);
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        await paste(copied);
        await page.getByRole('dialog', { name: 'Paste 2 lines?' }).getByRole('button', { name: 'Paste' }).click();
        sent.push(received);
        await expect.poll(() => writes(bridge), poll).toEqual(sent);
      }
      expect(t.problems).toEqual([]);
    },
  );

  it('keeps keys typed while the clipboard is read behind the paste', async () => {
    const clipboard = 'plugin:clipboard|read_text';
    const { page, bridge } = await start({ hold: [clipboard] });
    await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(1);
    await page.locator('.termhost').click();
    await page.keyboard.press('Shift+Insert');
    await expect.poll(() => bridge.calls(clipboard), poll).toHaveLength(1);
    await page.keyboard.type('ab');
    await page.keyboard.press('Control+V');
    await page.keyboard.type('c');
    await bridge.release(clipboard, 'ls ');
    await expect.poll(() => bridge.calls(clipboard), poll).toHaveLength(2);
    await bridge.release(clipboard, '-l ');
    await expect.poll(() => writes(bridge), poll).toEqual(['ls ', 'a', 'b', '-l ', 'c']);
  });

  it('applies the look once it arrives: keys, fixed title, alternate screen', async () => {
    const look = { functionKeyMode: 'linux', backspaceIsDelete: false, windowTitle: 'Fixed title', disableAltScreen: true };
    const { page, bridge } = await start({ replies: { appearance_get: look } });
    await expect.poll(() => page.locator('.tab.on .tablabel').textContent(), poll).toBe('Fixed title');
    expect(await bridge.calls('appearance_get')).toEqual([['appearance_get', { scope: { kind: 'shell', id: 'bash' } }]]);
    await page.keyboard.press('Shift+F5');
    await page.keyboard.press('Shift+F6');
    await page.keyboard.press('Backspace');
    await expect.poll(() => writes(bridge), poll).toEqual(['\x1b[[E', '\x1b[17;2~', '\x08']);
    // The remote title is replaced by the look's; the alternate screen never opens.
    await bridge.push(1, '\x1b]0;remote\x07main screen\r\n\x1b[?1049halternate\r\n');
    await expect.poll(() => screenText(page), poll).toContain('alternate');
    expect(await screenText(page)).toContain('main screen');
    expect(await page.locator('.tab.on .tablabel').textContent()).toBe('Fixed title');
  });

  it('edits lines locally and sends them whole', async () => {
    const { page, bridge } = await start({ replies: { appearance_get: { localLineEditing: true, windowTitle: 'ready' } } });
    await expect.poll(() => page.locator('.tab.on .tablabel').textContent(), poll).toBe('ready');
    await page.keyboard.type('ls');
    await page.keyboard.press('Control+U');
    await page.keyboard.type('pwdx');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Enter');
    await expect.poll(() => writes(bridge), poll).toEqual(['pwd\r']);
    expect(await screenText(page)).toContain('pwd');
  });

  it('opens a web link outside the page, never in it', async () => {
    const { page, bridge } = await start();
    const opened: string[] = [];
    await t.context.route('https://docs.example.invalid/**', (route) => {
      opened.push(route.request().url());
      return route.abort();
    });
    await bridge.push(1, 'read https://docs.example.invalid/guide now\r\n');
    const row = page.locator('.xterm-rows > div', { hasText: 'docs.example.invalid' });
    await row.waitFor();
    const box = (await row.boundingBox())!;
    const { width } = (await page.locator('.xterm-rows > div').first().boundingBox())!;
    const cols = (await bridge.calls('session_open'))[0][1].spec as { cols: number };
    const cell = width / cols.cols;
    const at = { x: box.x + cell * 12.5, y: box.y + box.height / 2 };
    await page.mouse.move(at.x, at.y);
    await page.mouse.move(at.x + cell, at.y);
    await page.mouse.click(at.x + cell, at.y);
    await expect.poll(() => opened, poll).toEqual(['https://docs.example.invalid/guide']);
    expect(page.url()).toBe(t.url);
  });

  it('copies a block selection and a selection by key; Ctrl+C without one interrupts', async () => {
    const { page, bridge } = await start();
    await t.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: t.url });
    await bridge.push(1, 'alpha one\r\nbravo two\r\ncharlie three\r\n');
    await expect.poll(() => screenText(page), poll).toContain('charlie three');
    const rows = page.locator('.xterm-rows > div');
    const first = (await rows.first().boundingBox())!;
    const cols = ((await bridge.calls('session_open'))[0][1].spec as { cols: number }).cols;
    const cell = (x: number, y: number) => ({ x: first.x + (x + 0.5) * (first.width / cols), y: first.y + (y + 0.5) * first.height });
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

    const from = cell(0, 0);
    const to = cell(4, 2);
    await page.keyboard.down('Alt');
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 4 });
    expect(await page.locator('.blocksel').isVisible()).toBe(true);
    await page.mouse.up();
    await page.keyboard.up('Alt');
    await expect.poll(clipboard, poll).toBe('alpha\r\nbravo\r\ncharl');
    expect(await page.locator('.blocksel').isVisible()).toBe(false);

    const word = cell(2, 1);
    await page.mouse.dblclick(word.x, word.y);
    await page.keyboard.press('Control+Shift+C');
    await expect.poll(clipboard, poll).toBe('bravo');
    await page.keyboard.press('Control+C');
    await expect.poll(() => writes(bridge), poll).toEqual(['\x03']);
  });

  it('flashes for the first five bells of a storm only', async () => {
    const page = await t.newPage();
    await withoutWebgl(page);
    await page.addInitScript(() => {
      const add = DOMTokenList.prototype.add;
      DOMTokenList.prototype.add = function (this: DOMTokenList, ...tokens: string[]) {
        if (tokens.includes('belling')) Object.assign(window, { flashes: ((window as unknown as { flashes?: number }).flashes ?? 0) + 1 });
        return add.apply(this, tokens);
      };
    });
    await installFakeBridge(page);
    await page.goto(t.url);
    await openTerminal(page);
    const bridge = fakeBridge(page);
    await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(1);
    for (let i = 0; i < 6; i++) await bridge.push(1, '\x07');
    await bridge.push(1, 'rung\r\n');
    await expect.poll(() => screenText(page), poll).toContain('rung');
    expect(await page.evaluate(() => (window as unknown as { flashes?: number }).flashes)).toBe(5);
  });

  it('draws with WebGL where the engine has it', async () => {
    const { page } = await start({}, { webgl: true });
    await expect.poll(() => page.locator('.termhost .xterm-screen canvas').count(), poll).toBeGreaterThan(0);
    expect(await page.locator('.termhost .xterm-rows').count()).toBe(0);
  });
});
