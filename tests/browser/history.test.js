// The history screen against rows put into the program's history database
// before it starts: the listeners chart draws, the as-run table shows titles
// with their accents over two pages, the CSV link follows the chosen days, and
// a day's recording is offered to a player and for download. Screenshots in
// the three languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Station } from './support/station.js';
import { run } from './support/procs.js';
import { toneFile } from './support/audio.js';
import { screenshot } from './support/browser.js';

const p2 = (x) => String(x).padStart(2, '0');
const dayText = (d) => `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
const sql = (s) => `'${String(s).replace(/'/g, "''")}'`;

// 130 rows today (the first with accents), one yesterday; listener counts every
// 5 minutes over the last six hours; a one-second recording for today.
function seed(dataDir, today) {
  const midnight = new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime();
  const lines = [
    'CREATE TABLE IF NOT EXISTS asrun(id INTEGER PRIMARY KEY, started INTEGER NOT NULL, ended INTEGER, kind TEXT, title TEXT, artist TEXT, file TEXT, how TEXT);',
    'CREATE TABLE IF NOT EXISTS listeners(at INTEGER NOT NULL, count INTEGER NOT NULL, peak INTEGER NOT NULL);',
    'BEGIN;',
    `INSERT INTO asrun(started, ended, kind, title, artist, file, how) VALUES (${midnight - 3600000}, ${midnight - 3500000}, 'track', 'Ontem', 'Alguém', '/m/ontem.mp3', 'played');`,
  ];
  const rows = [['Canção do Mês', 'João & Zé Ação', 'track', 'played'], ['Vinheta de Inverno', '', 'jingle', 'skipped']];
  for (let i = 2; i < 130; i++) rows.push([`Faixa ${String(i + 1).padStart(3, '0')}`, 'Banda', 'track', 'played']);
  rows.forEach(([title, artist, kind, how], i) => {
    const at = midnight + 60000 + i * 30000;
    lines.push(`INSERT INTO asrun(started, ended, kind, title, artist, file, how) VALUES (${at}, ${at + 29000}, ${sql(kind)}, ${sql(title)}, ${sql(artist)}, ${sql('/m/' + title + '.mp3')}, ${sql(how)});`);
  });
  const now = Date.now();
  for (let k = 1; k <= 72; k++) lines.push(`INSERT INTO listeners(at, count, peak) VALUES (${now - k * 300000}, ${5 + (k % 7)}, ${9 + (k % 7)});`);
  lines.push('COMMIT;');
  run('sqlite3', [path.join(dataDir, 'ridizidaze-history.db')], { input: lines.join('\n'), stdio: ['pipe', 'pipe', 'pipe'] });
  const folder = path.join(dataDir, 'recordings', dayText(today));
  fs.mkdirSync(folder, { recursive: true });
  toneFile(folder, '14.mp3', 440, 1);
}

test('history: chart, as-run pages with accents, CSV link and the day\'s recording', async (t) => {
  const today = new Date();
  const st = await new Station({ icecast: false, pulse: false, beforeStart: (dir) => seed(dir, today) }).start();
  t.after(() => st.stop());
  const { page } = st;
  const day = dayText(today);

  await st.view('history');
  // The chart: painted pixels on the canvas, no empty notice.
  await page.waitForFunction(() => {
    const c = document.querySelector('#histChart');
    if (!c.width || !c.height) return false;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let painted = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i]) painted++;
    return painted > 500;
  });
  assert.equal(await page.isHidden('#histChartEmpty'), true);
  // The month: the same samples in 4-hour buckets, dates on the axis.
  const asked = page.waitForResponse((r) => r.url().includes('/api/history/listeners?range=30d'));
  await page.click('#view-history [data-range="30d"]');
  const month = await (await asked).json();
  assert.equal(month.bucketSec, 4 * 3600);
  assert.ok(month.points.length >= 2 && month.points.every((p) => p[2] >= 9 && p[1] <= p[2]), JSON.stringify(month.points));
  await screenshot(page, 'history-pt-BR-30d');
  await page.click('#view-history [data-range="24h"]');

  // Today's first page: 100 rows, the accented ones whole, yesterday's absent.
  await page.waitForFunction(() => document.querySelectorAll('#arBody tr').length === 100);
  const first = await page.$$eval('#arBody tr', (trs) => trs.slice(0, 2).map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.equal(first[0][1], 'Canção do Mês');
  assert.equal(first[0][2], 'João & Zé Ação');
  assert.equal(first[0][3], 'música');
  assert.equal(first[0][4], 'até o fim');
  assert.equal(first[1][3], 'vinheta');
  assert.equal(first[1][4], 'pulada');
  assert.match(first[0][0], /^00:01:00$/);
  assert.equal(await page.$$eval('#arBody td', (tds) => tds.some((td) => td.textContent === 'Ontem')), false);
  assert.equal(await page.isDisabled('#arPrev'), true);

  // The next page holds the 30 others; back again to the first.
  await page.click('#arNext');
  await page.waitForFunction(() => document.querySelectorAll('#arBody tr').length === 30);
  assert.equal(await page.textContent('#arBody tr:first-child td:nth-child(2)'), 'Faixa 101');
  assert.equal(await page.textContent('#arBody tr:last-child td:nth-child(2)'), 'Faixa 130');
  assert.equal(await page.isDisabled('#arNext'), true);
  await page.click('#arPrev');
  await page.waitForFunction(() => document.querySelectorAll('#arBody tr').length === 100);

  // The CSV link follows the days chosen, and answers with the rows.
  const csvHref = () => page.$eval('#arCsv', (a) => new URL(a.href).pathname + new URL(a.href).search);
  assert.equal(await csvHref(), `/api/history/asrun.csv?from=${day}&to=${day}`);
  const yesterday = dayText(new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1));
  await page.fill('#arFrom', yesterday);
  await page.click('#arForm button[type=submit]');
  await page.waitForFunction(() => [...document.querySelectorAll('#arBody td')].some((td) => td.textContent.endsWith('Ontem')));
  assert.equal(await csvHref(), `/api/history/asrun.csv?from=${yesterday}&to=${day}`);
  const csv = await page.evaluate(async (u) => (await fetch(u)).text(), await csvHref());
  assert.match(csv, /Canção do Mês/);
  assert.match(csv, /Ontem/);

  // Today's recording: a player with its address, and a download link.
  await page.waitForSelector('#recList li audio');
  const src = `/api/history/recording?date=${day}&name=14.mp3`;
  const rec = await page.$eval('#recList li', (li) => ({
    audio: new URL(li.querySelector('audio').src).pathname + new URL(li.querySelector('audio').src).search,
    download: new URL(li.querySelector('a').href).pathname + new URL(li.querySelector('a').href).search,
  }));
  assert.deepEqual(rec, { audio: src, download: src + '&download=1' });
  // The player can load it: the browser reads its length.
  const seconds = await page.$eval('#recList audio', (a) => new Promise((resolve) => {
    a.addEventListener('loadedmetadata', () => resolve(a.duration), { once: true });
    a.addEventListener('error', () => resolve(-1), { once: true });
    a.preload = 'metadata';
    a.load();
  }));
  assert.ok(seconds > 0.5 && seconds < 2, `recording length ${seconds}`);

  for (const lang of ['pt-BR', 'en', 'es']) {
    await st.view('options');
    await page.selectOption('#optionsForm [name=language]', lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await st.view('history');
    await page.waitForSelector('#arBody tr');
    await screenshot(page, `history-${lang}`);
  }
  assert.equal(await page.textContent('#h-rec'), 'Grabaciones');
  st.assertClean();
});

test('history: an empty database shows the empty chart and table notices', async (t) => {
  const st = await new Station({ icecast: false, pulse: false }).start();
  t.after(() => st.stop());
  await st.view('history');
  await st.page.waitForSelector('#histChartEmpty:not([hidden])');
  await st.page.waitForSelector('#arEmpty:not([hidden])');
  await st.page.waitForSelector('#recEmpty:not([hidden])');
  st.assertClean();
});
