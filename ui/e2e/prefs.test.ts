import { describe, expect, it } from 'vitest';
import { usePage } from './harness';

const t = usePage();

const documentAttrs = () =>
  t.page.evaluate(() => {
    const root = document.documentElement;
    return { lang: root.lang, dir: root.dir, mode: root.dataset.mode };
  });
const storedPrefs = () => t.page.evaluate(() => localStorage.getItem('vrlq.prefs'));
/** The colour tokens as the page resolves them, the sidebar texture's opacity and the status-bar flags' text. */
const tokens = () =>
  t.page.evaluate(() => {
    const probe = document.body.appendChild(document.createElement('span'));
    const colour = (token: string) => {
      probe.style.color = `var(${token})`;
      return getComputedStyle(probe).color;
    };
    const flag = (className: string) => {
      const el = document.querySelector('footer')!.appendChild(document.createElement('span'));
      el.className = className;
      const text = getComputedStyle(el).color;
      el.remove();
      return text;
    };
    const resolved = {
      brand: colour('--brand'),
      brandText: colour('--brand-text'),
      pane: colour('--pane'),
      ink: colour('--ink'),
      texSide: parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--tex-side')),
      flag: flag('flag'),
      warnFlag: flag('flag warn'),
    };
    probe.remove();
    return resolved;
  });

async function open() {
  const page = await t.newPage();
  await page.goto(t.url);
  await page.locator('footer .status').waitFor();
  return page;
}

describe('interface preferences in the browser', () => {
  it('starts in English, left to right and light, and stores that', async () => {
    await open();
    expect(await documentAttrs()).toEqual({ lang: 'en', dir: 'ltr', mode: 'light' });
    expect(await storedPrefs()).toBe('{"mode":"light","lang":"en"}');
    expect(t.problems).toEqual([]);
  });

  it('switches to Arabic, right to left, and keeps it across a reload', async () => {
    const page = await open();
    const header = await page.locator('header').boundingBox();
    expect((await page.locator('.tools').boundingBox())!.x).toBeGreaterThan(header!.width / 2);

    await page.selectOption('.langpick', 'ar');
    expect(await documentAttrs()).toEqual({ lang: 'ar', dir: 'rtl', mode: 'light' });
    expect(await page.locator('footer .status').textContent()).toBe('لا توجد جلسة');
    expect(await page.locator('footer .r').textContent()).toContain('0 sessions');
    // The English count reads left to right inside the mirrored frame: its number stands left of its word.
    const numberLeftOfWord = await page.locator('footer .count').evaluate((el) => {
      const text = el.firstChild!;
      const range = document.createRange();
      range.setStart(text, 0);
      range.setEnd(text, 1);
      const number = range.getBoundingClientRect().x;
      range.setStart(text, 2);
      range.setEnd(text, text.textContent!.length);
      return number < range.getBoundingClientRect().x;
    });
    expect(numberLeftOfWord).toBe(true);
    // The empty stage's English line too: its full stop ends it on the right, not at its left.
    const stopLast = await page.locator('.stage .empty p').first().evaluate((p) => {
      const x = (node: Node, from: number) => {
        const range = document.createRange();
        range.setStart(node, from);
        range.setEnd(node, from + 1);
        return range.getBoundingClientRect().x;
      };
      const last = p.lastChild!;
      return { text: last.textContent!.endsWith('.'), last: x(last, last.textContent!.length - 1) > x(p.firstChild!, 0) };
    });
    expect(stopLast).toEqual({ text: true, last: true });
    // The frame mirrors: the tools that end the header now stand at its left.
    expect((await page.locator('.tools').boundingBox())!.x).toBeLessThan(header!.width / 2);
    expect(await storedPrefs()).toBe('{"mode":"light","lang":"ar"}');

    await page.reload();
    await page.locator('footer .status').waitFor();
    expect(await documentAttrs()).toEqual({ lang: 'ar', dir: 'rtl', mode: 'light' });
    expect(await page.locator('.langpick').inputValue()).toBe('ar');

    await page.selectOption('.langpick', 'en');
    expect(await documentAttrs()).toEqual({ lang: 'en', dir: 'ltr', mode: 'light' });
    expect(await page.locator('footer .status').textContent()).toBe('No session');
  });

  it('switches the design tokens with dark mode', async () => {
    const page = await open();
    expect(await tokens()).toEqual({
      brand: 'rgb(255, 103, 0)', brandText: 'rgb(194, 78, 0)', pane: 'rgb(255, 255, 255)', ink: 'rgb(26, 26, 26)', texSide: 0.05,
      flag: 'rgb(196, 39, 30)', warnFlag: 'rgb(255, 255, 255)',
    });
    await page.click('button[aria-label="Toggle light and dark"]');
    expect((await documentAttrs()).mode).toBe('dark');
    expect(await tokens()).toEqual({
      brand: 'rgb(255, 103, 0)', brandText: 'rgb(255, 125, 36)', pane: 'rgb(11, 11, 11)', ink: 'rgb(242, 242, 242)', texSide: 0.14,
      // Flags turn a lighter red; the broadcast flag keeps white text on the brand colour.
      flag: 'rgb(255, 95, 86)', warnFlag: 'rgb(255, 255, 255)',
    });
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(11, 11, 11)');
    expect(await page.locator('.lockup').evaluate((img) => getComputedStyle(img).filter)).toBe('invert(1) hue-rotate(180deg)');
    expect(await storedPrefs()).toBe('{"mode":"dark","lang":"en"}');
  });

  it('replaces stored preferences it cannot read by the ones in use', async () => {
    const page = await t.newPage();
    await page.addInitScript(() => {
      if (!sessionStorage.getItem('seeded')) {
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('vrlq.prefs', '{"mode":"DARK","lang":"ar","extra":true}');
      }
    });
    await page.goto(t.url);
    await page.locator('footer .status').waitFor();
    expect(await documentAttrs()).toEqual({ lang: 'ar', dir: 'rtl', mode: 'light' });
    expect(await storedPrefs()).toBe('{"mode":"light","lang":"ar"}');
  });
});
