// The snippets, playbooks and triggers panels against a fake bridge, in the shipped page and in the
// build that shows the workflow openers.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { fakeBridge, installFakeBridge } from './fakeBridge';
import { usePage } from './harness';
import { WORKFLOW_DIST } from './server';
import { openTerminal, withoutWebgl } from './terminalPage';

const poll = { timeout: 10_000 };
const navTexts = (page: Page) => page.locator('.sidefoot .navitem').allTextContents();

describe('shipped page', () => {
  const t = usePage();
  it('has no openers between "Keys and identities" and "Snippets"', async () => {
    const page = await t.newPage();
    await installFakeBridge(page);
    await page.goto(t.url);
    await expect.poll(() => navTexts(page), poll).toEqual(['Keys and identities', 'Snippets', 'Port forwarding', 'SFTP']);
  });
});

describe('workflow build', () => {
  const t = usePage(WORKFLOW_DIST);

  async function start(replies: Record<string, unknown>) {
    const page = await t.newPage();
    await withoutWebgl(page);
    await installFakeBridge(page, { replies: { triggers_list: [], ...replies } });
    await page.goto(t.url);
    return { page, bridge: fakeBridge(page) };
  }
  const nav = (page: Page, text: string) => page.locator('.sidefoot .navitem', { hasText: text }).click();

  it('shows the three openers between "Keys and identities" and "Snippets"', async () => {
    const { page } = await start({});
    await expect.poll(() => navTexts(page), poll).toEqual([
      'Keys and identities', 'Triggers', 'Playbooks', 'ERPNext bench', 'Snippets', 'Port forwarding', 'SFTP',
    ]);
  });

  it('sends a snippet only once its placeholders are filled, with one line feed', async () => {
    const { page, bridge } = await start({
      snippets_list: [{ id: 1, name: 'Migrate', body: 'bench --site {site} migrate', description: 'all apps', position: 1 }],
      variables_list: [],
      snippet_apply_variables: 'bench --site {site} migrate',
      snippet_placeholders: ['site'],
    });
    await openTerminal(page);
    await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(1);
    await bridge.emit('session_state', { id: 's1', state: 'open' });
    await nav(page, 'Snippets');
    const dialog = page.getByRole('dialog', { name: 'Snippets' });
    await expect.poll(() => dialog.locator('.scope').textContent(), poll).toBe('Enter sends to the active session');
    await expect.poll(() => dialog.locator('.queuebar').textContent(), poll).toContain('Saved snippets · 1');
    await dialog.getByRole('button', { name: 'Send' }).click();
    await expect.poll(() => dialog.locator('.setnote').textContent(), poll).toBe('Migrate still needs {site} — set them under Variables.');
    expect(await bridge.calls('session_write')).toHaveLength(0);

    await bridge.reply('snippet_apply_variables', 'bench --site erp.local migrate');
    await bridge.reply('snippet_placeholders', []);
    await page.getByLabel('Search snippets').press('Enter');
    await expect.poll(async () => (await bridge.calls('session_write')).map(([, a]) => a.data), poll).toEqual(['bench --site erp.local migrate\n']);
    await expect.poll(() => dialog.count(), poll).toBe(0);
  });

  it('shows the empty texts of both tabs', async () => {
    const { page } = await start({ snippets_list: [], variables_list: [] });
    await nav(page, 'Snippets');
    const dialog = page.getByRole('dialog', { name: 'Snippets' });
    await expect.poll(() => dialog.locator('.empty').textContent(), poll).toBe('No snippets yet. Add the commands you retype most.');
    expect(await dialog.locator('.scope').textContent()).toBe('No session open — nothing to send to');
    await dialog.getByRole('button', { name: 'Variables' }).click();
    await expect.poll(() => dialog.locator('.empty').textContent(), poll).toBe(
      'No variables yet. A snippet reading bench --site {site_name} will use whatever site_name is set to here.',
    );
    // A line of text with its code chips inline, not one line per chip.
    const chips = await dialog.locator('.empty code').evaluateAll((codes) => codes.map((c) => Math.round(c.getBoundingClientRect().top)));
    expect(new Set(chips).size).toBe(1);

    // The editor's fields stand one under another, each under its label.
    await dialog.getByRole('button', { name: 'Saved snippets' }).click();
    await dialog.getByRole('button', { name: '+ New snippet' }).click();
    const editor = page.getByRole('dialog', { name: 'New snippet' });
    const tops = await Promise.all(
      ['Name', 'Command', 'Note'].map(async (label) => [
        (await editor.locator(`label:text-is("${label}")`).boundingBox())!.y,
        (await editor.getByLabel(label).boundingBox())!.y,
      ]),
    );
    const flat = tops.flat();
    expect(flat).toEqual([...flat].sort((a, b) => a - b));
    expect(new Set(flat).size).toBe(6);
  });

  it('blocks Save on a pattern that does not compile, and saves a good one', async () => {
    const { page, bridge } = await start({ trigger_save: 7 });
    await nav(page, 'Triggers');
    const dialog = page.getByRole('dialog', { name: 'Triggers' });
    await expect.poll(() => dialog.locator('.note').textContent(), poll).toBe(
      'Patterns are matched one whole line at a time, after colour is stripped — so ERROR matches a line the server painted red. Changes take effect on the next session a tab opens.',
    );
    expect(await dialog.locator('.note code').textContent()).toBe('ERROR');
    await expect.poll(() => dialog.locator('.empty').textContent(), poll).toBe(
      'Nothing watched yet. A trigger notices something in the output and reacts — ring when a build finishes, colour every FATAL, or answer a prompt that always wants the same reply.',
    );
    await dialog.getByRole('button', { name: 'New trigger' }).click();
    await dialog.getByLabel('Name').fill('errors');
    const pattern = dialog.getByLabel('Pattern');
    await pattern.fill('(ERROR');
    const save = dialog.getByRole('button', { name: 'Save' });
    await expect.poll(() => save.isDisabled(), poll).toBe(true);
    expect(await pattern.getAttribute('class')).toBe('bad');
    expect(await dialog.locator('.trigedit .failure').textContent()).toMatch(/^Invalid regular expression/);
    await pattern.fill('ERROR|FATAL');
    await expect.poll(() => save.isDisabled(), poll).toBe(false);
    await save.click();
    await expect.poll(async () => (await bridge.calls('trigger_save')).map(([, a]) => a), poll).toEqual([
      { id: null, draft: { name: 'errors', pattern: 'ERROR|FATAL', action: 'notify', body: '', enabled: true, scope: '' } },
    ]);
    // Root at start, panel on open, then the panel's reload and the root's, which new terminals get.
    await expect.poll(() => bridge.calls('triggers_list'), poll).toHaveLength(4);
  });

  it('opens and tiles one tab per host of a playbook and types each command once, in order', async () => {
    const host = (id: number) => ({ id, group_id: 1, label: `web-${id}`, hostname: `10.0.0.${id}`, port: 22, protocol: 'ssh', username: 'deploy' });
    const { page, bridge } = await start({
      playbooks_list: [{ id: 1, name: 'Patch', commands: 'sudo apt update\n# old\n  uptime  \n', targets: 'web-1\nweb-2\nweb-3\ndb-9', confirm: true, position: 1 }],
      playbook_targets: { hosts: [host(1), host(2), host(3)], missing: ['db-9'] },
    });
    await nav(page, 'Playbooks');
    const panel = page.getByRole('dialog', { name: 'Playbooks' });
    await expect.poll(() => panel.locator('.trigwhat').textContent(), poll).toBe('4 hosts');
    await panel.getByRole('button', { name: 'Run', exact: true }).click();
    const confirm = page.getByRole('dialog', { name: 'Run “Patch”?' });
    await expect.poll(() => confirm.locator('p').first().textContent(), poll).toBe('This will open a session on 3 hosts and type 2 command(s) into each.');
    expect(await confirm.locator('.failure b').textContent()).toBe('db-9');
    await confirm.getByRole('button', { name: 'Run on 3' }).click();
    await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(3);
    await expect.poll(() => page.locator('.termhost').count(), poll).toBe(3);
    for (const id of ['s2', 's1', 's3']) await bridge.emit('session_state', { id, state: 'open' });
    await bridge.emit('session_state', { id: 's1', state: 'open' }); // a reconnect types nothing more
    const byId = async () => {
      const out: Record<string, string[]> = {};
      for (const [, a] of await bridge.calls('session_write')) (out[a.id as string] ??= []).push(a.data as string);
      return out;
    };
    const each = ['sudo apt update\n', 'uptime\n'];
    await expect.poll(byId, poll).toEqual({ s1: each, s2: each, s3: each });
  });

  it('types the bench lines the ERPNext panel offers, quoted, and closes', async () => {
    const { page, bridge } = await start({
      erpnext_bench: { path: '/home/frappe/frappe-bench', sites: ['erp.local'], frappe: '15.48.0', erpnext: '15.42.1' },
      erpnext_logs: ['logs/web.error.log', 'logs/x\u0015y.log'],
      erpnext_workers: [{ name: 'frappe-bench-web:web', state: 'RUNNING', detail: 'pid 4711' }, { name: 'w2', state: 'running', detail: '' }],
      erpnext_command: "cd '/home/frappe/frappe-bench' && bench --site 'erp.local' enable-scheduler",
    });
    await openTerminal(page);
    await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(1);
    await bridge.emit('session_state', { id: 's1', state: 'open' });
    await nav(page, 'ERPNext bench');
    const panel = page.getByRole('dialog', { name: 'ERPNext' });
    await expect.poll(() => panel.locator('.note').first().textContent(), poll).toBe('/home/frappe/frappe-bench · frappe 15.48.0 · erpnext 15.42.1');
    expect(await panel.locator('.palette').last().locator('button').allTextContents()).toEqual(['web.error.log']);
    await panel.getByRole('button', { name: 'check' }).click();
    await expect.poll(() => panel.locator('.workers .dot').evaluateAll((d) => d.map((e) => e.className)), poll).toEqual(['dot up', 'dot down']);
    await panel.getByRole('button', { name: 'Enable scheduler · site' }).click();
    await expect.poll(async () => (await bridge.calls('erpnext_command')).map(([, a]) => a), poll).toEqual([
      { bench: '/home/frappe/frappe-bench', site: 'erp.local', action: 'schedule' },
    ]);
    const writes = async () => (await bridge.calls('session_write')).map(([, a]) => a.data);
    await expect.poll(writes, poll).toEqual(["cd '/home/frappe/frappe-bench' && bench --site 'erp.local' enable-scheduler\n"]);
    await expect.poll(() => panel.count(), poll).toBe(0);

    await nav(page, 'ERPNext bench');
    await panel.getByRole('button', { name: 'web.error.log' }).click();
    await expect.poll(async () => (await writes())[1], poll).toBe("cd '/home/frappe/frappe-bench' && tail -f 'logs/web.error.log'\n");
    await expect.poll(() => panel.count(), poll).toBe(0);
  });

  it('says the panel needs a connected session when there is none', async () => {
    const { page, bridge } = await start({});
    await nav(page, 'ERPNext bench');
    const panel = page.getByRole('dialog', { name: 'ERPNext' });
    await expect.poll(() => panel.locator('.empty').textContent(), poll).toBe(
      'This needs a connected SSH session. Open one and try again — it runs on a second channel of that connection, so there is no extra login.',
    );
    expect(await panel.getByRole('button', { name: 'Rescan' }).isDisabled()).toBe(true);
    expect(await bridge.calls('erpnext_bench')).toHaveLength(0);
  });
});
