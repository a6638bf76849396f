// Every screen at a phone's 390x844, a small laptop's 1024x600 and 1280x800, in
// the three languages: nothing runs out sideways (the page's scroll width), and
// the texts that used to be cut (the state badge, the playlist's headers, the
// playing row's number, the pre-listen state) are shown whole. Screenshots of
// each for review.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Station } from './support/station.js';
import { tempDir } from './support/procs.js';
import { toneFile } from './support/audio.js';
import { screenshot } from './support/browser.js';

const SCREENS = ['onair', 'automation', 'studio', 'server', 'audio', 'options', 'log', 'history'];
const SIZES = [[390, 844], [1024, 600], [1280, 800]];
const LANGS = ['pt-BR', 'en', 'es'];

// What runs out of the page or out of its own box, as readable lines.
function overflows() {
  const w = document.documentElement.clientWidth;
  const bad = [];
  if (document.documentElement.scrollWidth > w) bad.push(`page is ${document.documentElement.scrollWidth} px wide`);
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${[...el.classList].join('.')} "${el.textContent.trim().slice(0, 30)}"`;
  for (const el of document.querySelectorAll('button, input, select, h2, .badge, a')) {
    // The skip link waits off-screen until it has the focus.
    if (el.offsetParent === null || el.classList.contains('skip')) continue;
    const r = el.getBoundingClientRect();
    if (r.width && (r.right > w + 1 || r.left < -1)) bad.push(`${name(el)} ends at ${Math.round(r.right)}`);
  }
  // Texts that must be read whole: cut texts are wider inside than their box.
  for (const el of document.querySelectorAll('.badge, .playlist th, .th-sort, .playlist tr.current td.c-pos, .cue-state, .figures dd, .times dd, .btn')) {
    if (el.offsetParent === null) continue;
    if (el.scrollWidth > el.clientWidth + 1) bad.push(`${name(el)} is cut (${el.scrollWidth} > ${el.clientWidth})`);
  }
  return bad;
}

test('no screen overflows sideways at 390, 1024 and 1280 px in pt-BR, en and es', async (t) => {
  const music = tempDir('ridizidaze-music-');
  const st = await new Station({ icecast: false }).start();
  t.after(async () => {
    await st.stop();
    fs.rmSync(music, { recursive: true, force: true });
  });
  const { page } = st;
  // Twelve entries, the eleventh playing: its number is two digits wide.
  if (st.has('playlist', 'player')) {
    const paths = [];
    for (let i = 1; i <= 12; i++) paths.push(toneFile(music, `tone ${String(i).padStart(2, '0')} with a rather long title.mp3`, 300 + i * 40, 30));
    assert.equal((await st.program.api('POST', '/api/playlist/add-many', { paths })).status, 200);
    assert.equal((await st.program.api('POST', '/api/playlist/select', { index: 10 })).status, 200);
    await st.program.api('POST', '/api/player/play');
  }
  if (st.has('cue')) await st.program.api('POST', '/api/cue/play', { path: path.join(music, fs.readdirSync(music)[0]), start: 0 });

  const failures = [];
  for (const lang of LANGS) {
    await st.open('#options');
    await page.selectOption('#optionsForm [name=language]', lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      for (const s of SCREENS) {
        await st.view(s);
        if (s === 'automation' && st.has('playlist')) await page.waitForSelector('#plBody tr.current');
        const bad = await page.evaluate(overflows);
        if (bad.length) failures.push(`${s} ${lang} ${w}x${h}: ${bad.join('; ')}`);
        await screenshot(page, `${s}-${lang}-${w}x${h}`);
      }
    }
  }
  if (st.has('cue')) await st.program.api('POST', '/api/cue/stop');
  assert.deepEqual(failures, []);
  st.assertClean();
});
