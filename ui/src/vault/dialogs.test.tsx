// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { inventoryClient, vaultClient } from '../backend';
import type { VaultStatus } from '../clients/types';
import { click, q, qa, render, settle, texts, type } from '../test-render';
import { KeyGenDialog, keyPath } from './KeyGenDialog';
import { VaultDialog } from './VaultDialog';

afterEach(() => vi.restoreAllMocks());

const field = (label: string) => {
  const l = qa('.field label').find((e) => e.textContent === label);
  return l ? document.getElementById(l.getAttribute('for')!) : null;
};
const button = (text: string) => qa('.acts button').find((b) => b.textContent === text) as HTMLButtonElement;

describe('keyPath', () => {
  it.each([
    ['/home/me/.ssh', 'id_ed25519', '/home/me/.ssh/id_ed25519'],
    ['/home/me/.ssh//\\', ' id_rsa ', '/home/me/.ssh/id_rsa'],
    ['', 'id_ed25519', '/id_ed25519'],
  ])('%s + %s', (folder, name, path) => expect(keyPath(folder, name)).toBe(path));
});

describe('VaultDialog', () => {
  function unlockedVault(entries = [{ secret_ref: 'ask:password:root@db1', updated_at: 1_700_000_000 }, { secret_ref: 'ask:passphrase:/k', updated_at: 1_700_000_000 }]) {
    let status: VaultStatus = { exists: true, unlocked: true };
    let stored = [...entries];
    vi.spyOn(vaultClient, 'status').mockImplementation(async () => status);
    vi.spyOn(vaultClient, 'list').mockImplementation(async () => stored);
    vi.spyOn(vaultClient, 'forget').mockImplementation(async (ref) => {
      stored = stored.filter((e) => e.secret_ref !== ref);
      return true;
    });
    const rekey = vi.spyOn(vaultClient, 'rekey').mockImplementation(async () => {
      status = { exists: true, unlocked: false };
      return stored.length;
    });
    return { rekey };
  }

  it('lists the stored secrets and forgets one', async () => {
    unlockedVault();
    const onChanged = vi.fn();
    await render(<VaultDialog onClose={() => {}} onChanged={onChanged} />);
    expect(q('h2').textContent).toBe('Vault');
    expect(q('.note').textContent).toBe('Unlocked. 2 secrets stored.');
    expect(texts('.vref')).toEqual(['Password for root@db1', 'Key passphrase for /k']);
    await click(q('[aria-label="Forget ask:password:root@db1"]'));
    await settle();
    expect(texts('.vref')).toEqual(['Key passphrase for /k']);
    expect(q('.note').textContent).toBe('Unlocked. 1 secret stored.');
    expect(onChanged).toHaveBeenCalledTimes(2);
  });

  it('changes the master passphrase only when the new one is typed twice alike', async () => {
    const { rekey } = unlockedVault([]);
    await render(<VaultDialog onClose={() => {}} onChanged={() => {}} />);
    await click(qa('.linkbtn').find((b) => b.textContent === 'Change the master passphrase')!);
    await type(field('Current passphrase'), 'old');
    await type(field('New passphrase'), 'new one');
    expect(button('Change it').disabled).toBe(true);
    await type(field('Confirm new passphrase'), 'new on');
    expect(button('Change it').disabled).toBe(true);
    expect(q('.warn').textContent).toBe('The two passphrases do not match.');
    await type(field('Confirm new passphrase'), 'new one');
    expect(q('.warn')).toBeNull();
    await click(button('Change it'));
    await settle();
    expect(rekey).toHaveBeenCalledWith('old', 'new one');
    expect(q('h2').textContent).toBe('Unlock the vault');
  });
});

describe('KeyGenDialog', () => {
  it('keeps a typed file name when the type changes; the default name follows the type', async () => {
    vi.spyOn(inventoryClient, 'defaultKeyDir').mockResolvedValue('/home/me/.ssh');
    await render(<KeyGenDialog onClose={() => {}} />);
    expect((field('Folder') as HTMLInputElement).value).toBe('/home/me/.ssh');
    await type(field('Type'), 'rsa');
    expect((field('File name') as HTMLInputElement).value).toBe('id_rsa');
    expect((field('Bits') as HTMLSelectElement).value).toBe('3072');
    await type(field('File name'), 'work');
    await type(field('Type'), 'ed25519');
    expect((field('File name') as HTMLInputElement).value).toBe('work');
    expect(field('Bits')).toBeNull();
    // In the browser there is no back end to make keys.
    expect(button('Generate').disabled).toBe(true);
    expect(texts('.warn')).toEqual(['Running in a browser with no backend — key generation needs the desktop app.']);
  });
});
