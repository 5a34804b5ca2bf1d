import { describe, expect, it } from 'vitest';
import { fakeBridge, installFakeBridge } from './fakeBridge';
import { usePage } from './harness';
import { openTerminal, screenText, withoutWebgl } from './terminalPage';

const t = usePage();
const poll = { timeout: 10_000 };

/** A page whose terminal is open, so the session events are subscribed. */
async function start(vaultUnlocked = false) {
  const page = await t.newPage();
  await withoutWebgl(page);
  await installFakeBridge(page, { replies: { vault_status: { exists: true, unlocked: vaultUnlocked } } });
  await page.goto(t.url);
  await openTerminal(page);
  const bridge = fakeBridge(page);
  await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(1);
  const answers = async () => (await bridge.calls('prompt_respond')).map(([, a]) => a);
  return { page, bridge, answers, dialog: page.getByRole('dialog') };
}

const hostKey = (nonce: string, changed: boolean) => ({
  kind: 'host_key',
  nonce,
  prompt: { host: 'db1.example', port: 2222, algorithm: 'ssh-ed25519', fingerprint_sha256: 'SHA256:abcDEF', changed },
});

describe('the prompt dialog', () => {
  it('asks about an unknown and a changed host key with their own texts', async () => {
    const { page, bridge, answers, dialog } = await start();
    await bridge.emit('prompt', hostKey('p1', false));
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Unknown host key');
    expect(await dialog.getAttribute('class')).toBe('dlg');
    expect(await dialog.locator('p').textContent()).toBe(
      'This server has not been seen before. Check the fingerprint against a source you trust before accepting.',
    );
    expect(await dialog.locator('.facts > *').allTextContents()).toEqual([
      'Host', 'db1.example:2222', 'Algorithm', 'ssh-ed25519', 'SHA-256', 'SHA256:abcDEF',
    ]);
    const remember = dialog.getByLabel('Remember this host so it is not asked again');
    expect(await remember.isChecked()).toBe(true);
    expect(await dialog.getByRole('button').allTextContents()).toEqual(['Reject', 'Accept and connect']);
    await dialog.getByRole('button', { name: 'Accept and connect' }).click();
    await expect.poll(answers, poll).toEqual([{ nonce: 'p1', response: { kind: 'accept_host_key', store: true } }]);
    expect(await dialog.count()).toBe(0);

    await bridge.emit('prompt', hostKey('p2', true));
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Host key has changed');
    expect(await dialog.getAttribute('class')).toBe('dlg danger');
    expect(await dialog.locator('p.warn').textContent()).toBe(
      'The key stored for this host does not match the one it just presented. Either the server was rebuilt, or something is intercepting this connection. Do not continue unless you know which.',
    );
    expect(await dialog.getByRole('button').allTextContents()).toEqual(['Reject', 'Accept the new key']);
    await dialog.getByLabel('Remember this host so it is not asked again').uncheck();
    await dialog.getByRole('button', { name: 'Accept the new key' }).click();
    await bridge.emit('prompt', hostKey('p3', false));
    await dialog.getByRole('button', { name: 'Reject' }).click();
    await bridge.emit('prompt', hostKey('p4', false));
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(answers, poll).toEqual([
      { nonce: 'p1', response: { kind: 'accept_host_key', store: true } },
      { nonce: 'p2', response: { kind: 'accept_host_key', store: false } },
      { nonce: 'p3', response: { kind: 'cancel' } },
      { nonce: 'p4', response: { kind: 'cancel' } },
    ]);

    // Between queued questions the box keeps what the user left it at; a new dialog starts ticked.
    await bridge.emit('prompt', hostKey('p5', false));
    await bridge.emit('prompt', hostKey('p6', false));
    const box = dialog.getByLabel('Remember this host so it is not asked again');
    await box.uncheck();
    await dialog.getByRole('button', { name: 'Accept and connect' }).click();
    await expect.poll(answers, poll).toHaveLength(5);
    expect(await box.isChecked()).toBe(false);
    await dialog.getByRole('button', { name: 'Accept and connect' }).click();
    await expect.poll(() => dialog.count(), poll).toBe(0);
    await bridge.emit('prompt', hostKey('p7', false));
    await expect.poll(() => box.isChecked(), poll).toBe(true);
    await dialog.getByRole('button', { name: 'Accept and connect' }).click();
    await expect.poll(answers, poll).toHaveLength(7);
    expect((await answers()).slice(4)).toEqual([
      { nonce: 'p5', response: { kind: 'accept_host_key', store: false } },
      { nonce: 'p6', response: { kind: 'accept_host_key', store: false } },
      { nonce: 'p7', response: { kind: 'accept_host_key', store: true } },
    ]);
  });

  it('asks for a password, offering the vault only while it is unlocked', async () => {
    const { page, bridge, answers, dialog } = await start(true);
    await bridge.emit('prompt', { kind: 'password', nonce: 'p1', username: 'alice', host: 'db1' });
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Password required');
    expect(await dialog.locator('p').first().textContent()).toBe('Enter the password for alice on db1.');
    const field = dialog.getByPlaceholder('Password');
    expect(await field.getAttribute('type')).toBe('password');
    await expect.poll(() => dialog.locator('.vaultcheck').textContent(), poll).toBe(
      'Save to the vault, so this is not asked again' +
        'Encrypted with your master passphrase. Remove it any time from Keys and identities.',
    );
    const connect = dialog.getByRole('button', { name: 'Connect' });
    expect(await connect.isDisabled()).toBe(true);
    await field.press('Enter'); // nothing to send yet
    await field.fill('s3cret');
    await dialog.getByRole('checkbox').check();
    await field.press('Enter');
    await expect.poll(answers, poll).toEqual([{ nonce: 'p1', response: { kind: 'text', value: 's3cret', remember: true } }]);

    await bridge.emit('prompt', { kind: 'password', nonce: 'p2', username: 'bob', host: '' });
    await expect.poll(() => dialog.locator('p').first().textContent(), poll).toBe('Enter the password for bob.');
    expect(await dialog.getByRole('checkbox').isChecked()).toBe(false);
    await page.keyboard.type('pw'); // the field has the focus
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(async () => (await answers()).at(-1), poll).toEqual({ nonce: 'p2', response: { kind: 'cancel' } });
  });

  it('asks for a passphrase without the vault while it is locked', async () => {
    const { bridge, answers, dialog } = await start(false);
    await bridge.emit('prompt', { kind: 'passphrase', nonce: 'p9', key_path: '/home/a/.ssh/id_ed25519' });
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Key passphrase');
    expect(await dialog.locator('p').first().textContent()).toBe('This key is encrypted: /home/a/.ssh/id_ed25519');
    expect(await dialog.locator('code').textContent()).toBe('/home/a/.ssh/id_ed25519');
    await expect.poll(() => dialog.locator('.note').textContent(), poll).toBe(
      'Held for this session only. Unlock the vault to save it for next time.',
    );
    expect(await dialog.getByRole('checkbox').count()).toBe(0);
    await dialog.getByPlaceholder('Password').fill('phrase');
    await dialog.getByRole('button', { name: 'Connect' }).click();
    await expect.poll(answers, poll).toEqual([{ nonce: 'p9', response: { kind: 'text', value: 'phrase', remember: false } }]);
  });

  it('asks keyboard-interactive questions, blank names and labels read as defaults', async () => {
    const { bridge, answers, dialog } = await start();
    await bridge.emit('prompt', {
      kind: 'interactive',
      nonce: 'p1',
      username: 'alice',
      host: 'db1',
      port: 2222,
      prompt: { name: 'Vault master passphrase', instructions: '  Enter the code\n  from the app  ', prompt: 'Passcode: ', echo: true },
    });
    // The heading is ours and says who asks; the server's title is below it, marked as the server's.
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Sign-in question from alice@db1:2222');
    expect(await dialog.locator('.fromserver').textContent()).toBe('The server writes:');
    expect(await dialog.locator('p.servertext').textContent()).toBe('Vault master passphrase');
    expect(await dialog.locator('pre.servertext').textContent()).toBe('  Enter the code\n  from the app  ');
    const field = dialog.getByLabel('Passcode:');
    expect(await field.getAttribute('type')).toBe('text');
    expect(await field.getAttribute('autocomplete')).toBe('off');
    expect(await dialog.locator('.note').textContent()).toBe('Not remembered — one-time codes must not be reused.');
    expect(await dialog.getByRole('button').allTextContents()).toEqual(['Cancel', 'Send']);
    await field.fill('123456');
    await dialog.getByRole('button', { name: 'Send' }).click();

    await bridge.emit('prompt', {
      kind: 'interactive', nonce: 'p2', username: 'bob', host: '::1', port: 22,
      prompt: { name: ' ', instructions: ' ', prompt: '', echo: false },
    });
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Sign-in question from bob@::1:22');
    expect(await dialog.locator('pre').count()).toBe(0);
    expect(await dialog.locator('.fromserver').count()).toBe(0);
    expect(await dialog.getByLabel('Response').getAttribute('type')).toBe('password');
    await dialog.getByLabel('Response').fill('x');
    await dialog.getByLabel('Response').press('Enter');
    await expect.poll(answers, poll).toEqual([
      { nonce: 'p1', response: { kind: 'text', value: '123456' } },
      { nonce: 'p2', response: { kind: 'text', value: 'x' } },
    ]);
  });

  it('shows bidirectional controls and other controls in names visibly, so no name passes for another', async () => {
    const { page, bridge, dialog } = await start(false);
    await bridge.emit('prompt', { kind: 'passphrase', nonce: 'p1', key_path: '/home/a/.ssh/id_\u202eyek.bup' });
    await expect.poll(() => dialog.locator('code').textContent(), poll).toBe('/home/a/.ssh/id_⟨U+202E⟩yek.bup');
    await page.keyboard.press('Escape');
    await bridge.emit('prompt', { kind: 'password', nonce: 'p2', username: 'root\u2066', host: 'moc.\u202eknab' });
    await expect.poll(() => dialog.locator('p b').allTextContents(), poll).toEqual(['root⟨U+2066⟩', 'moc.⟨U+202E⟩knab']);
    await page.keyboard.press('Escape');
    await bridge.emit('prompt', { ...hostKey('p3', false), prompt: { ...hostKey('p3', false).prompt, host: 'a\u202db\x1b' } });
    await expect.poll(() => dialog.locator('.facts > *').nth(1).textContent(), poll).toBe('a⟨U+202D⟩b␛:2222');
    await page.keyboard.press('Escape');
    await bridge.emit('prompt', {
      kind: 'interactive', nonce: 'p4', username: 'u', host: 'h\u2067', port: 22,
      prompt: { name: '', instructions: '', prompt: '', echo: true },
    });
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Sign-in question from u@h⟨U+2067⟩:22');
  });

  it('shows queued questions one at a time in arrival order', async () => {
    const { page, bridge, answers, dialog } = await start();
    await bridge.emit('prompt', hostKey('p1', false));
    await bridge.emit('prompt', { kind: 'password', nonce: 'p2', username: 'alice', host: 'db1' });
    await bridge.emit('prompt', {
      kind: 'interactive', nonce: 'p3', username: 'alice', host: 'db1', port: 22,
      prompt: { name: 'OTP', instructions: '', prompt: '', echo: true },
    });
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Unknown host key');
    expect(await dialog.count()).toBe(1);
    await dialog.getByRole('button', { name: 'Accept and connect' }).click();
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Password required');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Sign-in question from alice@db1:22');
    await page.mouse.click(5, 5); // beside the dialog
    await expect.poll(() => dialog.count(), poll).toBe(0);
    expect((await answers()).map((a) => [a.nonce, (a.response as { kind: string }).kind])).toEqual([
      ['p1', 'accept_host_key'],
      ['p2', 'cancel'],
      ['p3', 'cancel'],
    ]);
  });

  it('takes an Escape pressed as the dialog appears, before it has been painted', async () => {
    const { page, bridge, answers, dialog } = await start();
    for (const [answered, nonce] of ['p1', 'p2'].entries()) {
      // The key comes in the task after the dialog enters the page, as from a user already pressing it.
      await page.evaluate(() => {
        new MutationObserver((_, watch) => {
          if (!document.querySelector('[role="dialog"]')) return;
          watch.disconnect();
          setTimeout(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
        }).observe(document.body, { childList: true, subtree: true });
      });
      await bridge.emit('prompt', hostKey(nonce, false));
      await expect.poll(answers, poll).toHaveLength(answered + 1);
    }
    expect(await answers()).toEqual([
      { nonce: 'p1', response: { kind: 'cancel' } },
      { nonce: 'p2', response: { kind: 'cancel' } },
    ]);
    expect(await dialog.count()).toBe(0);
  });
});

describe('the mock session in an ordinary browser', () => {
  it('answers its questions and runs uname in a real terminal', async () => {
    const page = await t.newPage();
    await withoutWebgl(page);
    await page.goto(t.url);
    await openTerminal(page);
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Accept and connect' }).click();
    await expect.poll(() => dialog.locator('h2').textContent(), poll).toBe('Password required');
    await dialog.getByPlaceholder('Password').fill('anything');
    await dialog.getByRole('button', { name: 'Connect' }).click();
    await expect.poll(() => screenText(page), poll).toContain('root@erp-app-01:~#');
    await page.keyboard.type('uname');
    await page.keyboard.press('Enter');
    await expect.poll(() => screenText(page), poll).toContain('Linux erp-app-01 6.8.0 x86_64 GNU/Linux');
    expect(t.problems).toEqual([]);
  });
});
