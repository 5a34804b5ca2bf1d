import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { usePage } from './harness';
import { DIST } from './server';

const t = usePage();

describe('the built page', () => {
  it('holds no inline script, which the security policy would refuse', () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts.length).toBeGreaterThan(0);
    for (const [, attrs, body] of scripts) {
      expect(attrs).toMatch(/\bsrc="\/assets\/[^"]+\.js"/);
      expect(body.trim()).toBe('');
    }
    expect(html).not.toMatch(/\son[a-z]+=/i);
  });

  it('runs in an ordinary browser on the substitutes, loading no bridge module', async () => {
    const page = await t.newPage();
    await page.goto(t.url);
    await page.locator('footer .status').waitFor();
    expect(await page.locator('.empty p').allTextContents()).toEqual([
      'Double-click a host, or type user@host above.',
      'No backend attached — running the mock session. Try bench, colors, help.',
    ]);
    expect(await page.locator('footer .status').textContent()).toBe('No session');
    expect(await page.locator('footer .r').textContent()).toBe('0 sessionsVault lockedv0.1.0');
    expect(t.requests.filter((p) => /\/(core|event|window|dialog)-/.test(p))).toEqual([]);
    // Every image the page and its stylesheet ask for is there, and nothing broke the policy.
    await page.waitForLoadState('networkidle');
    expect(t.problems).toEqual([]);
  });
});
