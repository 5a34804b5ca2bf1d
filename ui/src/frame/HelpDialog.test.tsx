import { describe, expect, it } from 'vitest';
import { secretRefLabel } from './HelpDialog';

describe('secret reference labels', () => {
  it.each([
    ['ask:password:root@db1', 'Password for root@db1'],
    ['ask:password:alice@proxy.example:3128 (proxy)', 'Password for alice@proxy.example:3128 (proxy)'],
    ['ask:passphrase:C:\\Users\\me\\.ssh\\id_ed25519', 'Key passphrase for C:\\Users\\me\\.ssh\\id_ed25519'],
    ['passphrase:/home/me/.ssh/id_rsa', 'Key passphrase for /home/me/.ssh/id_rsa'],
    ['ask:token:abc', 'ask:token:abc'],
  ])('%s', (ref, label) => {
    expect(secretRefLabel(ref)).toBe(label);
  });
});
