// A private icecast2 on a free loopback port, with a configuration of its own
// in a temporary folder. As root icecast2 switches to "nobody", which must own
// its folders.
import fs from 'node:fs';
import path from 'node:path';
import { Child, freePorts, tempDir, waitFor } from './procs.js';

const xml = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]);

function nobody() {
  if (process.getuid() !== 0) return null;
  const line = fs.readFileSync('/etc/passwd', 'utf8').split('\n').find((l) => l.startsWith('nobody:'));
  if (!line) throw new Error('icecast2 runs as root but there is no user nobody');
  const [, , uid, gid] = line.split(':');
  const grp = fs.readFileSync('/etc/group', 'utf8').split('\n').find((l) => l.split(':')[2] === gid);
  return { user: 'nobody', group: grp ? grp.split(':')[0] : 'nogroup', uid: Number(uid), gid: Number(gid) };
}

export class Icecast {
  constructor({ password = 'hackme-src', adminPassword = 'hackme-adm' } = {}) {
    this.password = password;
    this.adminPassword = adminPassword;
    this.dir = tempDir('ridizidaze-icecast-');
  }

  async start() {
    let why = '';
    for (let attempt = 0; attempt < 3; attempt++) {
      this.port = await freePorts(1);
      if (await this.tryStart()) return this;
      why = this.log();
      await this.child.stop('SIGKILL');
    }
    throw new Error('icecast2 did not start: ' + why);
  }

  async tryStart() {
    const logDir = path.join(this.dir, 'log');
    fs.mkdirSync(logDir, { recursive: true });
    const drop = nobody();
    const cfg = `<icecast>
  <location>${xml(this.dir)}</location>
  <admin>test@localhost</admin>
  <hostname>127.0.0.1</hostname>
  <limits><clients>100</clients><sources>8</sources><source-timeout>10</source-timeout><header-timeout>10</header-timeout><burst-on-connect>1</burst-on-connect></limits>
  <authentication>
    <source-password>${xml(this.password)}</source-password>
    <relay-password>${xml(this.adminPassword)}</relay-password>
    <admin-user>admin</admin-user>
    <admin-password>${xml(this.adminPassword)}</admin-password>
  </authentication>
  <listen-socket><port>${this.port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>1</fileserve>
  <paths>
    <basedir>${xml(this.dir)}</basedir>
    <logdir>${xml(logDir)}</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot>${drop ? `<changeowner><user>${drop.user}</user><group>${drop.group}</group></changeowner>` : ''}</security>
</icecast>
`;
    const file = path.join(this.dir, 'icecast.xml');
    fs.writeFileSync(file, cfg);
    if (drop) for (const p of [this.dir, logDir, file]) fs.chownSync(p, drop.uid, drop.gid);
    this.child = new Child('icecast2', ['-c', file], { logFile: path.join(this.dir, 'icecast.out') });
    // Ours once its status page shows our folder as its location.
    return waitFor(async () => {
      if (!this.child.running) return true;
      const s = await this.status();
      return s.icestats.location === this.dir;
    }, 10000).then((ok) => ok && this.child.running);
  }

  async status() {
    const r = await fetch(`http://127.0.0.1:${this.port}/status-json.xsl`, { signal: AbortSignal.timeout(3000) });
    return JSON.parse(await r.text());
  }

  async sources() {
    const s = await this.status();
    const src = s.icestats.source;
    return src ? (Array.isArray(src) ? src : [src]) : [];
  }

  async mountLive(mount) {
    return (await this.sources()).some((s) => new URL(s.listenurl).pathname === mount);
  }

  listenerUrl(mount) {
    return `http://127.0.0.1:${this.port}${mount}`;
  }

  log() {
    const read = (f) => (fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '');
    return read(path.join(this.dir, 'icecast.out')) + read(path.join(this.dir, 'log', 'error.log'));
  }

  async stop() {
    if (this.child) await this.child.stop('SIGTERM', 5000);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
