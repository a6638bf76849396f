// Numbers, times and sizes written as the chosen language writes them.
import { lang } from './i18n.js';

export function fmtNum(n, digits = 0) {
  return new Intl.NumberFormat(lang(), { maximumFractionDigits: digits, minimumFractionDigits: digits }).format(n);
}

// 83.3 -> "1:23"; 3725 -> "1:02:05"
export function fmtDuration(sec) {
  const s = Math.max(0, Math.floor(Number(sec) || 0));
  const hh = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = s % 60;
  const p2 = (x) => String(x).padStart(2, '0');
  return hh > 0 ? `${hh}:${p2(mm)}:${p2(ss)}` : `${mm}:${p2(ss)}`;
}

// Remaining time, rounded up so that the countdown reaches 0:00 at the end.
export function fmtRemaining(sec) {
  return '-' + fmtDuration(Math.ceil(Math.max(0, Number(sec) || 0)));
}

// A time of day as the language writes it, 24-hour, with seconds.
export function fmtClock(date) {
  return date.toLocaleTimeString(lang(), { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
}

export function fmtBytes(n) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(n) || 0;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${fmtNum(v, i === 0 ? 0 : 1)} ${units[i]}`;
}

// A file's name without folder and extension.
export function baseTitle(path) {
  const name = String(path || '').split(/[\\/]/).pop();
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}
