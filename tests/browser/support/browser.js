// Debian's chromium driven by playwright-core (no browser download), with a
// fresh profile folder; every console error, page error, failed request and
// HTTP error answer is collected so that a test can require none.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { REPO } from './program.js';
import { tempDir } from './procs.js';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const SHOTS = process.env.RIDIZIDAZE_SHOTS || path.join(REPO, 'build', 'ui-screenshots');

export async function openBrowser({ width = 1280, height = 800 } = {}) {
  const profile = tempDir('ridizidaze-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width, height },
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
  const problems = [];
  const requests = [];
  const watch = (page) => {
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push({ kind: 'console', text: m.text(), url: (m.location() || {}).url || '' });
    });
    page.on('pageerror', (e) => problems.push({ kind: 'pageerror', text: String(e) }));
    page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), at: Date.now() }));
    page.on('requestfailed', (r) => problems.push({ kind: 'requestfailed', text: `${r.method()} ${r.url()} ${(r.failure() || {}).errorText || ''}`, url: r.url(), at: Date.now() }));
    page.on('response', (r) => {
      if (r.status() >= 400) problems.push({ kind: 'http', status: r.status(), text: `${r.request().method()} ${r.url()} -> ${r.status()}`, url: r.url() });
    });
  };
  context.on('page', watch);
  const page = context.pages()[0] || (await context.newPage());
  watch(page);
  return {
    context,
    page,
    problems,
    requests,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}
