// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { VrlqIpc } from './bridge/ipc';
import { fakeBridge } from './testBridge';

/** Loads the page's clients afresh, with or without the bridge on the window. */
async function loadBackend(ipc?: VrlqIpc) {
  vi.resetModules();
  if (ipc) window.__VRLQ_IPC__ = ipc;
  else delete window.__VRLQ_IPC__;
  return import('./backend');
}

afterEach(() => {
  delete window.__VRLQ_IPC__;
  localStorage.clear();
});

describe('the choice of back end', () => {
  it('uses the substitutes in an ordinary browser', async () => {
    const b = await loadBackend();
    expect([b.hasBackend, b.browserMode]).toEqual([false, true]);
    const kinds = [b.sessionClient, b.inventoryClient, b.settingsClient, b.filesClient, b.vaultClient, b.snippetsClient]
      .map((c) => c.constructor.name);
    expect(kinds).toEqual(['SessionMock', 'InventoryMock', 'SettingsMock', 'FilesMock', 'VaultMock', 'SnippetsMock']);
    expect(await b.ErpClient.bench('s1')).toBeNull();
    expect([await b.ErpClient.workers('s1'), await b.ErpClient.logs('s1', '/b')]).toEqual([[], []]);
    await expect(b.ErpClient.command('/b', null, 'migrate')).rejects.toThrow('no session');
  });

  it('uses the bridge clients inside the program and constructs no substitute', async () => {
    const { ipc, calls } = fakeBridge();
    const b = await loadBackend(ipc);
    expect([b.hasBackend, b.browserMode]).toEqual([true, false]);
    const kinds = [b.sessionClient, b.inventoryClient, b.settingsClient, b.filesClient, b.vaultClient, b.snippetsClient]
      .map((c) => c.constructor.name);
    expect(kinds).toEqual(['SessionClient', 'InventoryClient', 'SettingsClient', 'FilesClient', 'VaultClient', 'SnippetsClient']);
    await b.ErpClient.bench('s1');
    expect(calls).toEqual([['erpnext_bench', { id: 's1', path: null }]]);
  });
});

describe('bridge clients', () => {
  const draft = { group_id: 1, label: 'l', hostname: 'h', port: 22, protocol: 'ssh', username: 'u' };
  const scope = { kind: 'host', id: 3 } as const;
  type B = Awaited<ReturnType<typeof loadBackend>>;
  const table: [string, (b: B) => Promise<unknown>, string, Record<string, unknown>][] = [
    ['load', (b) => b.inventoryClient.load(), 'tree_load', {}],
    ['addHost', (b) => b.inventoryClient.addHost(draft), 'host_add', { draft }],
    ['updateGroup', (b) => b.inventoryClient.updateGroup(2, null, 'g'), 'group_update', { id: 2, parentId: null, name: 'g' }],
    ['setGroupAccent', (b) => b.inventoryClient.setGroupAccent(2, '#fff', null), 'group_set_accent', { id: 2, tabColor: '#fff', statusFlag: null }],
    ['importSshConfig', (b) => b.inventoryClient.importSshConfig(), 'ssh_config_import', { groupName: null }],
    ['setHostAuth', (b) => b.inventoryClient.setHostAuth(3, 'key', '/k'), 'host_set_auth', { id: 3, method: 'key', keyFile: '/k' }],
    ['generateKey', (b) => b.inventoryClient.generateKey({ keyType: 'ed25519', bits: 0, comment: 'c', passphrase: null, path: '/p' }),
      'key_generate', { keyType: 'ed25519', bits: 0, comment: 'c', passphrase: null, path: '/p' }],
    ['flashTaskbar', (b) => b.inventoryClient.flashTaskbar(), 'flash_taskbar', {}],
    ['savePlaybook', (b) => b.inventoryClient.savePlaybook(null, { name: 'n', commands: 'c', targets: 't', confirm: true }),
      'playbook_save', { id: null, draft: { name: 'n', commands: 'c', targets: 't', confirm: true } }],
    ['enableTrigger', (b) => b.inventoryClient.enableTrigger(4, false), 'trigger_enable', { id: 4, enabled: false }],
    ['settings write', (b) => b.settingsClient.write(scope, 'font_size', null), 'settings_write', { scope, key: 'font_size', value: null }],
    ['appearance', (b) => b.settingsClient.appearance(scope), 'appearance_get', { scope }],
    ['files remove', (b) => b.filesClient.remove('s1', '/d', true), 'sftp_delete', { id: 's1', path: '/d', isDir: true }],
    ['download', (b) => b.filesClient.download('s1', '/r', '/l', 'f'), 'sftp_download', { id: 's1', remote: '/r', local: '/l', transfer: 'f' }],
    ['localHome', (b) => b.filesClient.localHome(), 'local_home', {}],
    ['vault forget', (b) => b.vaultClient.forget('ask:password:u@h'), 'vault_forget', { secretRef: 'ask:password:u@h' }],
    ['vault rekey', (b) => b.vaultClient.rekey('a', 'b'), 'vault_rekey', { old: 'a', new: 'b' }],
    ['snippet move', (b) => b.snippetsClient.move(1, -1), 'snippet_move', { id: 1, delta: -1 }],
    ['fill', (b) => b.snippetsClient.fill('{a}', { a: '1' }), 'snippet_fill', { body: '{a}', values: { a: '1' } }],
    ['renameVariable', (b) => b.snippetsClient.renameVariable('a', 'b'), 'variable_rename', { from: 'a', to: 'b' }],
    ['session write', (b) => b.sessionClient.write('s1', 'ls\r'), 'session_write', { id: 's1', data: 'ls\r' }],
    ['respondToPrompt', (b) => b.sessionClient.respondToPrompt('n1', { kind: 'cancel' }), 'prompt_respond', { nonce: 'n1', response: { kind: 'cancel' } }],
  ];

  it.each(table)('%s invokes its command', async (_, op, cmd, args) => {
    const { ipc, calls } = fakeBridge();
    await op(await loadBackend(ipc));
    expect(calls).toEqual([[cmd, args]]);
  });

  it('delivers the result, and a failure as the bare sentence', async () => {
    const { ipc } = fakeBridge((cmd, args) => {
      if (cmd === 'host_delete') throw `no host with id ${args.id}`;
      return 7;
    });
    const b = await loadBackend(ipc);
    expect(await b.inventoryClient.addGroup(null, 'g')).toBe(7);
    expect(await b.inventoryClient.deleteHost(9).catch((e: unknown) => e)).toBe('no host with id 9');
    const acked = b.sessionClient.ack('s1', 10);
    expect(acked).toBeUndefined();
  });

  it('opens sessions on one subscription to the five session events', async () => {
    const bridge = fakeBridge((cmd) => (cmd === 'session_open' ? 's1' : null));
    const b = await loadBackend(bridge.ipc);
    const seen: unknown[] = [];
    b.sessionClient.onState((id, state) => seen.push(['state', id, state]));
    b.sessionClient.onNote((id, text) => seen.push(['note', id, text]));
    b.sessionClient.onCrypto((id, p) => seen.push(['crypto', id, p.cipher]));
    b.sessionClient.onLatency((id, ms) => seen.push(['latency', id, ms]));
    const chunks: Uint8Array[] = [];
    expect(await b.sessionClient.open({ host: 'h', port: 22, username: 'u', cols: 80, rows: 24 }, (c) => chunks.push(c))).toBe('s1');
    await b.sessionClient.open({ host: 'h', port: 22, username: 'u', cols: 80, rows: 24 }, () => {});
    expect([...bridge.handlers.keys()]).toEqual(['prompt', 'session_state', 'session_note', 'session_crypto', 'session_latency', 'session_interrupted']);
    expect(bridge.calls[0]).toEqual(['session_open', { spec: { host: 'h', port: 22, username: 'u', cols: 80, rows: 24 }, channel: '__CHANNEL__:1' }]);
    bridge.channels[0](new Uint8Array([104, 105]));
    expect(chunks).toEqual([new Uint8Array([104, 105])]);

    bridge.emit('session_state', { id: 's1', state: 'open' });
    bridge.emit('session_note', { id: 's1', state: 'logging to /l' });
    bridge.emit('session_crypto', { id: 's1', kex: 'k', cipher: 'aes', mac: 'm', hostKey: 'h' });
    bridge.emit('session_latency', { id: 's1', ms: 12 });
    bridge.emit('prompt', { kind: 'cancel', nonce: 'n' }); // no prompt callback: dropped
    b.sessionClient.onState((id) => seen.push(['replaced', id]));
    bridge.emit('session_state', { id: 's2', state: 'closed' });
    expect(seen).toEqual([
      ['state', 's1', 'open'], ['note', 's1', 'logging to /l'], ['crypto', 's1', 'aes'], ['latency', 's1', 12], ['replaced', 's2'],
    ]);
  });

  it('reports dropped files and transfer progress to the latest callback', async () => {
    const bridge = fakeBridge();
    const b = await loadBackend(bridge.ipc);
    const drops: unknown[] = [];
    const stale = b.filesClient.onFileDrop(() => drops.push('stale'));
    b.filesClient.onFileDrop((paths, hovering) => drops.push([paths, hovering]));
    stale();
    await vi.waitFor(() => expect(bridge.handlers.has('vrlq:drag-drop')).toBe(true));
    for (const payload of [
      { type: 'enter', paths: ['/a'], position: { x: 1, y: 1 } },
      { type: 'over', position: { x: 1, y: 2 } },
      { type: 'drop', paths: ['/a', '/b'], position: { x: 1, y: 2 } },
      { type: 'leave' },
    ]) bridge.emit('vrlq:drag-drop', payload);
    expect(drops).toEqual([[[], false], [[], true], [['/a', '/b'], false], [[], false]]);

    const progress: unknown[] = [];
    const stop = b.filesClient.onProgress((p) => progress.push(p.done));
    await vi.waitFor(() => expect(bridge.handlers.has('sftp_progress')).toBe(true));
    bridge.emit('sftp_progress', { id: 's1', transfer: 'f', done: 5, total: 9 });
    stop();
    bridge.emit('sftp_progress', { id: 's1', transfer: 'f', done: 9, total: 9 });
    expect(progress).toEqual([5]);
  });

  it('picks a key file through the native dialog', async () => {
    const bridge = fakeBridge(() => '/home/u/.ssh/id_ed25519');
    const b = await loadBackend(bridge.ipc);
    expect(await b.inventoryClient.pickKeyFile()).toBe('/home/u/.ssh/id_ed25519');
    expect(bridge.calls).toEqual([[
      'plugin:dialog|open',
      { options: { title: 'Choose a private key', multiple: false, directory: false, filters: [
        { name: 'Private keys', extensions: ['ppk', 'pem', 'key'] }, { name: 'All files', extensions: ['*'] },
      ] } },
    ]]);
  });
});
