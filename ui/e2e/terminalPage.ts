// Helpers for tests of the page's terminal.
import type { Page } from 'playwright-core';

/**
 * Takes WebGL away from the page, as on a display without it: the terminal then draws with its
 * DOM renderer, whose rows a test can read.
 */
export async function withoutWebgl(page: Page) {
  await page.addInitScript(() => {
    const getContext = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, kind: string, ...rest: unknown[]) {
      if (kind === 'webgl2' || kind === 'webgl') return null;
      return (getContext as (...a: unknown[]) => unknown).call(this, kind, ...rest);
    } as typeof getContext;
  });
}

/**
 * Opens a tab and waits until its terminal is on the page: the first local shell of the sidebar
 * when the page has a bridge, the mock session through quick connect in an ordinary browser.
 */
export async function openTerminal(page: Page) {
  if (await page.evaluate(() => !!window.__VRLQ_IPC__)) {
    await page.locator('.shellrow').first().dblclick();
  } else {
    await page.fill('input[name="t"]', 'root@erp-app-01');
    await page.press('input[name="t"]', 'Enter');
  }
  await page.locator('.termhost .xterm-screen').waitFor();
}

/** The visible rows of the terminal (DOM renderer), one line per row, trailing blanks removed. */
export async function screenText(page: Page): Promise<string> {
  return page.locator('.termhost .xterm-rows').evaluate((rows) =>
    [...rows.children].map((r) => (r.textContent ?? '').replace(/\u00a0/g, ' ').replace(/\s+$/, '')).join('\n'),
  );
}
