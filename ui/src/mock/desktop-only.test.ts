import { describe, expect, it } from 'vitest';
import { FilesMock, VaultMock } from './desktop-only';

const files = new FilesMock();
const vault = new VaultMock();

describe('substitutes of what needs the desktop program', () => {
  it.each([
    ['home', () => files.home(), 'file transfer'],
    ['list', () => files.list(), 'file transfer'],
    ['mkdir', () => files.mkdir(), 'file transfer'],
    ['remove', () => files.remove(), 'file transfer'],
    ['rename', () => files.rename(), 'file transfer'],
    ['download', () => files.download(), 'file transfer'],
    ['upload', () => files.upload(), 'file transfer'],
    ['localList', () => files.localList(), 'file transfer'],
    ['vault create', () => vault.create(), 'the vault'],
    ['vault unlock', () => vault.unlock(), 'the vault'],
    ['vault rekey', () => vault.rekey(), 'the vault'],
  ])('%s fails asynchronously', async (_, op, what) => {
    const result = op();
    expect(result).toBeInstanceOf(Promise);
    await expect(result).rejects.toThrow(`${what} needs the desktop app`);
  });

  it('answers the rest with empty results', async () => {
    expect(await files.localHome()).toBe('');
    expect(typeof files.onProgress()).toBe('function');
    expect(await vault.status()).toEqual({ exists: false, unlocked: false });
    expect([await vault.list(), await vault.forget(), await vault.lock()]).toEqual([[], false, undefined]);
  });
});
