// The history screen: the listener counts of the last day, week or month on a
// canvas, what went on air in a range of days (by pages, and as CSV), and the
// recordings of a day to listen to or download.
import { get } from '../api.js';
import { $, $$, h, say, setText } from '../dom.js';
import { store, on } from '../store.js';
import { t, lang, onLanguage, docError } from '../i18n.js';
import { fmtNum, fmtBytes } from '../format.js';

let range = '24h';
let chartDoc = null;
let arPage = 0;
let arDoc = null;
let recDoc = null;

// Today as the date inputs write it (the station's local day).
function today() {
  const d = new Date();
  const p2 = (x) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
}

function errorText(e) {
  return (e && e.message) || String(e);
}

// ---- listeners chart ------------------------------------------------------------

async function loadChart() {
  try {
    const doc = await get('/api/history/listeners?range=' + range);
    if (doc.range !== range) return; // another range was asked for meanwhile
    chartDoc = doc;
    say($('#histChartOut'), '', 'ok');
  } catch (e) {
    chartDoc = null;
    say($('#histChartOut'), errorText(e), 'error');
  }
  drawChart();
}

// A "nice" top for the y axis and its step: 1, 2 or 5 times a power of ten.
function yScale(most) {
  const top = Math.max(1, most);
  const raw = top / 4;
  const pow = 10 ** Math.floor(Math.log10(raw));
  const step = Math.max(1, [1, 2, 5, 10].map((m) => m * pow).find((s) => s >= raw));
  return { step, top: Math.ceil(top / step) * step };
}

function timeLabel(ms) {
  const d = new Date(ms);
  if (range === '24h') return d.toLocaleTimeString(lang(), { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  return d.toLocaleDateString(lang(), { day: 'numeric', month: 'short' });
}

// Round local times for the x axis: whole hours or days on the clock, at most
// `most` of them. Counted hour by hour on the local clock, so that a change of
// summer time keeps the labels on round hours.
function tickTimes(from, to, most) {
  const stepHours = [1, 2, 3, 4, 6, 12, 24, 48, 72, 168].find((hrs) => (to - from) / (hrs * 3600000) <= most) || 168;
  const d = new Date(from);
  d.setMinutes(0, 0, 0);
  const out = [];
  let days = 0;
  for (let i = 0; i < 24 * 32; i++) {
    const at = new Date(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours() + i);
    if (at.getTime() > to) break;
    if (at.getTime() < from) continue;
    const hour = at.getHours();
    if (stepHours < 24 ? hour % stepHours === 0 : hour === 0 && days++ % (stepHours / 24) === 0) out.push(at.getTime());
  }
  return out;
}

export function drawChart() {
  const canvas = $('#histChart');
  if (!canvas || canvas.offsetParent === null) return;
  const points = (chartDoc && chartDoc.points) || [];
  $('#histChartEmpty').hidden = points.length > 0;
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const hgt = canvas.clientHeight;
  canvas.width = Math.round(w * dpr);
  canvas.height = Math.round(hgt * dpr);
  const g = canvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, hgt);
  if (!chartDoc) return;
  const style = getComputedStyle(document.documentElement);
  const dim = style.getPropertyValue('--dim').trim() || '#999';
  const line = style.getPropertyValue('--line').trim() || '#444';
  g.font = '12px system-ui, sans-serif';
  const { step, top } = yScale(points.reduce((m, p) => Math.max(m, p[2], p[1]), 0));
  const left = Math.max(28, g.measureText(fmtNum(top)).width + 10);
  const right = 8;
  const topPad = 8;
  const bottom = 22;
  const pw = Math.max(1, w - left - right);
  const ph = Math.max(1, hgt - topPad - bottom);
  const from = chartDoc.from;
  const to = chartDoc.to;
  const bucket = (chartDoc.bucketSec || 300) * 1000;
  const x = (ms) => left + ((ms - from) / Math.max(1, to - from)) * pw;
  const y = (v) => topPad + ph - (v / top) * ph;

  // Axes and grid lines.
  g.strokeStyle = line;
  g.fillStyle = dim;
  g.lineWidth = 1;
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  for (let v = 0; v <= top; v += step) {
    g.beginPath();
    g.moveTo(left, Math.round(y(v)) + 0.5);
    g.lineTo(left + pw, Math.round(y(v)) + 0.5);
    g.stroke();
    g.fillText(fmtNum(v), left - 6, y(v));
  }
  g.textAlign = 'center';
  g.textBaseline = 'top';
  // As many time labels as fit with room between them (the outer two are
  // aligned to the ends, so each takes up to a whole label's width more).
  const labelWidth = g.measureText(timeLabel(to)).width + 24;
  const ticks = Math.max(1, Math.min(8, Math.floor(pw / labelWidth) - 1));
  for (const ms of tickTimes(from, to, ticks)) {
    const px = x(ms);
    g.textAlign = px - left < labelWidth / 2 ? 'left' : left + pw - px < labelWidth / 2 ? 'right' : 'center';
    g.fillText(timeLabel(ms), px, topPad + ph + 5);
  }
  if (!points.length) return;

  // The most listeners of each bucket, a light mark; the average, a bar.
  const bw = Math.max(1, (bucket / Math.max(1, to - from)) * pw - 1);
  for (const [at, , most] of points) {
    g.fillStyle = 'rgba(180, 205, 240, 0.45)';
    g.fillRect(x(at), y(most), bw, Math.max(1, y(0) - y(most)));
  }
  for (const [at, avg] of points) {
    g.fillStyle = '#4f8fd8';
    g.fillRect(x(at), y(avg), bw, Math.max(avg > 0 ? 1 : 0, y(0) - y(avg)));
  }
}

// ---- as-run table -------------------------------------------------------------

function rangeQuery() {
  const from = $('#arFrom').value || today();
  const to = $('#arTo').value || from;
  return `from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}`;
}

async function loadAsRun(page = 0) {
  const out = $('#arOut');
  try {
    arDoc = await get(`/api/history/asrun?${rangeQuery()}&page=${page}`);
    arPage = page;
    if (arDoc.ok === false) throw new Error(docError(arDoc));
    say(out, '', 'ok');
  } catch (e) {
    arDoc = null;
    say(out, errorText(e), 'error');
  }
  $('#arCsv').href = '/api/history/asrun.csv?' + rangeQuery();
  renderAsRun();
}

function fmtStart(ms, multiDay) {
  const d = new Date(ms);
  const time = d.toLocaleTimeString(lang(), { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  return multiDay ? `${d.toLocaleDateString(lang(), { day: '2-digit', month: '2-digit' })} ${time}` : time;
}

function kindText(kind) {
  const key = 'hist.kind.' + kind;
  const text = t(key);
  return text === key ? kind : text;
}

function howText(how) {
  if (!how) return t('hist.how.onair');
  const key = 'hist.how.' + how;
  const text = t(key);
  return text === key ? how : text;
}

function renderAsRun() {
  const rows = (arDoc && arDoc.rows) || [];
  const multiDay = !!(arDoc && arDoc.from !== arDoc.to);
  $('#arBody').replaceChildren(
    ...rows.map((r) =>
      h('tr', {},
        h('td', { class: 'c-time', text: fmtStart(r.start, multiDay) }),
        h('td', { text: r.title || r.file || '—', title: r.file || '' }),
        h('td', { class: 'c-artist', text: r.artist || '' }),
        h('td', { class: 'c-kind', text: kindText(r.kind) }),
        h('td', { class: 'c-how', text: howText(r.ended) }))));
  $('#arEmpty').hidden = !arDoc || rows.length > 0;
  $('#arPrev').disabled = !arDoc || arPage === 0;
  $('#arNext').disabled = !arDoc || !arDoc.more;
  setText($('#arPage'), arDoc && (arPage > 0 || arDoc.more) ? t('hist.page', { n: fmtNum(arPage + 1) }) : '');
  setText($('#arSummary'), rows.length ? t('hist.rowsShown', { n: fmtNum(rows.length) }) : '');
}

// ---- recordings ---------------------------------------------------------------

async function loadRecordings() {
  const date = $('#recDate').value || today();
  try {
    recDoc = await get('/api/history/recordings?date=' + encodeURIComponent(date));
    if (recDoc.ok === false) throw new Error(docError(recDoc));
    say($('#recOut'), '', 'ok');
  } catch (e) {
    recDoc = null;
    say($('#recOut'), errorText(e), 'error');
  }
  renderRecordings();
}

function renderRecordings() {
  const files = (recDoc && recDoc.files) || [];
  const date = recDoc ? recDoc.date : '';
  $('#recList').replaceChildren(
    ...files.map((f) => {
      const src = `/api/history/recording?date=${encodeURIComponent(date)}&name=${encodeURIComponent(f.name)}`;
      return h('li', {},
        h('span', { class: 'mono', text: f.name }),
        h('span', { class: 'dim', text: fmtBytes(f.size) }),
        h('audio', { controls: true, preload: 'none', src, 'aria-label': t('hist.listen', { name: f.name }) }),
        h('a', { class: 'btn', href: src + '&download=1', download: `${date}-${f.name}`, text: t('hist.download') }));
    }));
  $('#recEmpty').hidden = !recDoc || files.length > 0;
}

// ---- screen -------------------------------------------------------------------

// Each visit shows what has happened since: the chart, the page of the table
// in view and the day's recordings are asked for again.
function shown() {
  loadChart();
  loadAsRun(arPage);
  loadRecordings();
}

export function init() {
  const d = today();
  $('#arFrom').value = d;
  $('#arTo').value = d;
  $('#recDate').value = d;
  $('#arCsv').href = '/api/history/asrun.csv?' + rangeQuery();
  for (const b of $$('#view-history [data-range]')) {
    b.addEventListener('click', () => {
      range = b.dataset.range;
      for (const o of $$('#view-history [data-range]')) o.setAttribute('aria-pressed', String(o === b));
      loadChart();
    });
  }
  $('#arForm').addEventListener('submit', (e) => {
    e.preventDefault();
    loadAsRun(0);
  });
  $('#arFrom').addEventListener('change', () => {
    if ($('#arTo').value < $('#arFrom').value) $('#arTo').value = $('#arFrom').value;
    $('#arCsv').href = '/api/history/asrun.csv?' + rangeQuery();
  });
  $('#arTo').addEventListener('change', () => ($('#arCsv').href = '/api/history/asrun.csv?' + rangeQuery()));
  $('#arPrev').addEventListener('click', () => loadAsRun(Math.max(0, arPage - 1)));
  $('#arNext').addEventListener('click', () => loadAsRun(arPage + 1));
  $('#recForm').addEventListener('submit', (e) => {
    e.preventDefault();
    loadRecordings();
  });
  on('view', (v) => {
    if (v === 'history') shown();
  });
  onLanguage(() => {
    drawChart();
    renderAsRun();
    renderRecordings();
  });
  window.addEventListener('resize', () => {
    if (store.view === 'history') drawChart();
  });
  renderAsRun();
}
