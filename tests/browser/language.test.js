// The three languages: every text has all three, the options switch the page
// at once, the choice is saved by the program and survives a reload; a
// screenshot of every screen in every language is written for review, and no
// screen breaks its layout from 1024x600 up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Station } from './support/station.js';
import { REPO } from './support/program.js';
import { screenshot } from './support/browser.js';
import { dictionaries } from '../../ui/js/i18n.js';

const SCREENS = ['onair', 'automation', 'studio', 'server', 'audio', 'options', 'log'];

test('every text of the page and the scripts exists in pt-BR, en and es', () => {
  const dict = dictionaries();
  const keys = Object.keys(dict['pt-BR']);
  for (const lang of ['en', 'es']) {
    assert.deepEqual(Object.keys(dict[lang]).sort(), [...keys].sort(), `keys of ${lang}`);
    for (const k of keys) assert.ok(dict[lang][k].trim(), `${lang}: ${k} is empty`);
    // Placeholders survive the translation.
    for (const k of keys) {
      const vars = (s) => (s.match(/\{\w+\}/g) || []).sort().join();
      assert.equal(vars(dict[lang][k]), vars(dict['pt-BR'][k]), `${lang}: placeholders of ${k}`);
    }
  }
  // A key written twice in one language would silently hide the first text.
  const src = fs.readFileSync(path.join(REPO, 'ui', 'js', 'i18n.js'), 'utf8');
  const counts = new Map();
  for (const m of src.matchAll(/(?:'(\w+(?:\.\w+)*)'|\b(skip)):\s*'/g)) counts.set(m[1] || m[2], (counts.get(m[1] || m[2]) || 0) + 1);
  for (const k of keys) assert.equal(counts.get(k), 3, `${k} is written ${counts.get(k)} times, not once per language`);
  const used = new Set();
  const html = fs.readFileSync(path.join(REPO, 'ui', 'index.html'), 'utf8');
  for (const m of html.matchAll(/data-i18n(?:-label|-placeholder|-title)?="([^"]+)"/g)) used.add(m[1]);
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]));
  for (const f of walk(path.join(REPO, 'ui', 'js')).filter((f) => f.endsWith('.js'))) {
    for (const m of fs.readFileSync(f, 'utf8').matchAll(/\bt\('([a-zA-Z]+\.[a-zA-Z.]*[a-zA-Z])'/g)) used.add(m[1]);
  }
  // Texts whose key is put together at run time.
  for (const s of ['live', 'connecting', 'idle', 'error', 'stopping', 'offline']) used.add('state.' + s);
  for (const s of ['off', 'all', 'one']) used.add('np.repeat.' + s);
  for (const s of ['file', 'playlist', 'jingle', 'effect']) used.add('cue.kind.' + s);
  for (const s of ['device', 'test', 'player']) used.add('aud.src.' + s);
  for (const k of ['pick.cartTitle', 'pick.fxTitle', 'pad.onAir', 'pad.played']) used.add(k);
  for (const k of used) assert.ok(k in dict['pt-BR'], `text ${k} is used but has no translation`);
});

test('language switched live from the options, saved, kept after a reload; screenshots of every screen', async (t) => {
  const st = await new Station({ icecast: false, pulse: false }).start();
  t.after(() => st.stop());
  const { page } = st;
  const texts = {
    'pt-BR': { tab: 'No ar', badge: 'FORA DO AR', save: 'Salvar' },
    en: { tab: 'On air', badge: 'OFF AIR', save: 'Save' },
    es: { tab: 'Al aire', badge: 'FUERA DEL AIRE', save: 'Guardar' },
  };
  const check = async (lang) => {
    assert.equal(await page.getAttribute('html', 'lang'), lang);
    assert.equal((await page.textContent('.tabs a[data-view=onair]')).trim(), texts[lang].tab);
    assert.equal(await st.badge(), texts[lang].badge);
    assert.equal((await page.textContent('#serverForm [type=submit]')).trim(), texts[lang].save);
  };
  const shots = async (lang) => {
    for (const s of SCREENS) {
      await st.view(s);
      await page.waitForTimeout(300);
      await screenshot(page, `${s}-${lang}`);
    }
    await st.view('onair');
  };

  // A fresh data folder: Portuguese.
  await check('pt-BR');
  await shots('pt-BR');

  for (const lang of ['en', 'es']) {
    // The tray opens the options at #options.
    await st.open('#options');
    await page.waitForSelector('#view-options:not([hidden])');
    await page.selectOption('#optionsForm [name=language]', lang);
    await page.waitForSelector('#optionsForm .out[data-kind=ok]');
    await check(lang);
    assert.equal((await st.apiJson('/api/settings')).language, lang, 'saved by the program');
    // After a reload (and without what the browser itself remembers) the
    // program's options bring the language back.
    await page.evaluate(() => localStorage.clear());
    await st.open();
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await check(lang);
    await shots(lang);
  }

  // The other options are saved the same way, one change at a time.
  await st.open('#options');
  await page.check('#optionsForm [name=autoStartStream]');
  await page.waitForFunction(() => document.querySelector('#optionsForm .out').dataset.kind === 'ok');
  const s = await st.apiJson('/api/settings');
  assert.equal(s.autoStartStream, true);
  assert.equal(s.language, 'es');

  // Back to Portuguese for the layout check below.
  await page.selectOption('#optionsForm [name=language]', 'pt-BR');
  await page.waitForFunction(() => document.documentElement.lang === 'pt-BR');

  // 1024x600, the smallest screen the UI is made for: nothing runs out sideways.
  await page.setViewportSize({ width: 1024, height: 600 });
  for (const sname of SCREENS) {
    await st.view(sname);
    const over = await page.evaluate(() => {
      const w = document.documentElement.clientWidth;
      const bad = [];
      if (document.documentElement.scrollWidth > w) bad.push('page ' + document.documentElement.scrollWidth);
      for (const el of document.querySelectorAll('button, input, select, h2, .badge')) {
        const r = el.getBoundingClientRect();
        if (r.width && (r.right > w + 1 || r.left < -1)) bad.push(`${el.tagName}#${el.id}.${el.className} ${Math.round(r.right)}`);
      }
      return bad;
    });
    assert.deepEqual(over, [], `screen ${sname} at 1024x600`);
    // Every control a keyboard reaches has a name a screen reader can say.
    const unnamed = await page.evaluate(() => [...document.querySelectorAll('main button, main input, main select, header button')]
      .filter((el) => el.offsetParent !== null)
      .filter((el) => !((el.labels && el.labels.length && el.labels[0].textContent.trim()) || el.getAttribute('aria-label') || el.textContent.trim()))
      .map((el) => el.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, [], `controls without a name on ${sname}`);
    await screenshot(page, `${sname}-pt-BR-1024x600`);
  }
  st.assertClean();
});
