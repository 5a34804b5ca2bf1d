import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { serveDist } from './server';

const CHROMIUM = process.env.VRLQ_CHROMIUM ?? '/usr/bin/chromium';

/** A page of the built program in a headless chromium; every test gets a fresh context (empty storage). */
export interface PageTest {
  url: string;
  page: Page;
  context: BrowserContext;
  /** Paths of every request the page made, in order. */
  requests: string[];
  /** Security-policy refusals and failed loads seen by the page. */
  problems: string[];
  newPage(): Promise<Page>;
}

/** `dist` picks another build of the page (the workflow build); the shipped page by default. */
export function usePage(dist?: string): PageTest {
  const t = { requests: [], problems: [] } as unknown as PageTest;
  let browser: Browser;
  let server: Awaited<ReturnType<typeof serveDist>>;

  beforeAll(async () => {
    server = await serveDist(dist);
    t.url = server.url;
    // Playwright gives each launch a fresh profile of its own; the flags keep chromium off the network.
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--no-first-run', '--disable-quic', '--disable-sync',
      ],
    });
  });

  t.newPage = async () => {
    t.context = await browser.newContext();
    t.requests = [];
    t.problems = [];
    t.page = await t.context.newPage();
    t.page.on('request', (r) => t.requests.push(new URL(r.url()).pathname));
    t.page.on('requestfailed', (r) => t.problems.push(`failed: ${r.url()}`));
    t.page.on('response', (r) => {
      if (r.status() >= 400) t.problems.push(`${r.status()}: ${r.url()}`);
    });
    t.page.on('console', (m) => {
      if (m.type() === 'error') t.problems.push(`console: ${m.text()}`);
    });
    t.page.on('pageerror', (e) => t.problems.push(`page error: ${e.message}`));
    return t.page;
  };

  afterEach(async () => {
    await t.context?.close();
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  return t;
}
