// Child processes of the browser tests: started with an argument vector (no
// shell), killed with the test runner (parent-death signal through setpriv),
// and ended only by the pid we got.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const started = new Set();

function killAll() {
  for (const child of started) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      /* already gone */
    }
  }
}
process.on('exit', killAll);

let havePdeath = null;
function pdeathPrefix() {
  if (havePdeath === null) {
    try {
      execFileSync('setpriv', ['--pdeathsig', 'KILL', 'true']);
      havePdeath = true;
    } catch {
      havePdeath = false;
    }
  }
  return havePdeath ? ['setpriv', '--pdeathsig', 'KILL', '--'] : [];
}

export class Child {
  // Starts exe with args; its output is collected in this.out / this.err and,
  // when logFile is given, written there too.
  constructor(exe, args, { env = {}, cwd, logFile } = {}) {
    const argv = [...pdeathPrefix(), exe, ...args];
    this.out = '';
    this.err = '';
    this.exitCode = null;
    this.proc = spawn(argv[0], argv.slice(1), {
      env: { ...process.env, ...env },
      cwd,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.pid = this.proc.pid;
    started.add(this.proc);
    const log = logFile ? fs.createWriteStream(logFile, { flags: 'a' }) : null;
    this.proc.stdout.on('data', (d) => {
      this.out += d;
      if (log) log.write(d);
    });
    this.proc.stderr.on('data', (d) => {
      this.err += d;
      if (log) log.write(d);
    });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        started.delete(this.proc);
        this.exitCode = code === null ? 128 + (os.constants.signals[signal] || 0) : code;
        resolve(this.exitCode);
      });
      this.proc.on('error', (e) => {
        started.delete(this.proc);
        this.err += String(e);
        this.exitCode = -1;
        resolve(-1);
      });
    });
  }

  get running() {
    return this.exitCode === null;
  }

  async waitOutput(needle, timeoutMs) {
    return waitFor(() => this.out.includes(needle) || this.err.includes(needle) || !this.running, timeoutMs).then(
      () => this.out.includes(needle) || this.err.includes(needle));
  }

  // Sends sig and waits up to timeoutMs for the exit; SIGKILL after that.
  async stop(sig = 'SIGTERM', timeoutMs = 10000) {
    if (!this.running) return this.exitCode;
    try {
      process.kill(this.pid, sig);
    } catch {
      /* gone meanwhile */
    }
    const t = setTimeout(() => {
      try {
        process.kill(this.pid, 'SIGKILL');
      } catch {
        /* gone */
      }
    }, timeoutMs);
    const code = await this.exited;
    clearTimeout(t);
    return code;
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls cond (sync or async) every 100 ms until it is true or time is up.
export async function waitFor(cond, timeoutMs, stepMs = 100) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (await cond()) return true;
    } catch {
      /* not yet */
    }
    if (Date.now() >= until) return false;
    await sleep(stepMs);
  }
}

export function tempDir(prefix = 'ridizidaze-browser-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen({ port, host: '127.0.0.1', exclusive: true }, () => s.close(() => resolve(true)));
  });
}

// A base port with count free loopback ports after it.
export async function freePorts(count = 1) {
  for (let attempt = 0; attempt < 500; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 39000);
    let all = true;
    for (let i = 0; i < count && all; i++) all = await portFree(base + i);
    if (all) return base;
  }
  throw new Error('no free loopback port');
}

export function run(exe, args, opts = {}) {
  return execFileSync(exe, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });
}
