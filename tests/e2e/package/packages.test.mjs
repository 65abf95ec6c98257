// The packages scripts/package writes, as an owner meets them: the Windows zip
// unpacked (its files, the README, the notices, vantry.exe run under Wine), the
// Debian package's fields, files, icons and desktop entry, lintian's verdict,
// the published sums, and the package installed with apt on a fresh Debian 12
// system, where the installed program prints its version and answers an MCP
// client's initialize. scripts/test-package makes that system and sets
// VELDRIN_DIST, VELDRIN_DEBIAN_ROOT and WINEPREFIX.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { CLIENT_NAME, CLIENT_VERSION, withTimeout } from '../harness.mjs';

const REPO = resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const VERSION = /^project\(veldrin VERSION ([0-9.]+) /m.exec(readFileSync(join(REPO, 'CMakeLists.txt'), 'utf8'))[1];
const ZIP_TOP = `veldrin-${VERSION}-windows-x64`;
const ZIP = `${ZIP_TOP}.zip`;
const DEB = `veldrin_${VERSION}_amd64.deb`;
// Every size the icon script renders that the hicolor theme has a folder for.
const HICOLOR_SIZES = [16, 24, 32, 48, 64, 128, 192, 256, 512];
const WINE_MS = 120000; // Wine's first start in a prefix can take a while

function required(variable) {
  const value = process.env[variable];
  if (!value) throw new Error(`${variable} is not set: run scripts/test-package`);
  return value;
}
const DIST = resolve(required('VELDRIN_DIST'));
const DEBIAN_ROOT = resolve(required('VELDRIN_DEBIAN_ROOT'));

// Runs a command to its end; fails the test with its output unless it exits 0.
function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20, timeout: 600000, ...options });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `${command} ${args.join(' ')} exited ${r.status}:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// A scratch folder for the suite it is called in (not from a hook), removed after it.
function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'veldrin-package-'));
  after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function pngSize(path) {
  const b = readFileSync(path);
  assert.equal(b.subarray(1, 4).toString('latin1'), 'PNG', `${path} is not a PNG`);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

// The Debian package's entries as dpkg-deb lists them: mode, owner and "./path".
function debEntries() {
  return run('dpkg-deb', ['-c', join(DIST, DEB)])
    .trim()
    .split('\n')
    .map((line) => {
      const f = line.split(/\s+/);
      return { mode: f[0], owner: f[1], path: f.slice(5).join(' ') };
    });
}

// Text files must not keep a placeholder of the packaging templates.
function assertNoPlaceholder(path) {
  const text = path.endsWith('.gz') ? gunzipSync(readFileSync(path)).toString('utf8') : readFileSync(path, 'utf8');
  assert.ok(!/@[A-Z_]+@/.test(text), `${path} still holds a placeholder`);
}

const NOTICES = ['PROJECT-LICENSE.txt', 'COMMERCIAL-USE-AND-DATA.txt', 'TAILWIND-LICENSE.txt', 'FONT-AWESOME-LICENSE.txt'];

describe('the Windows zip', () => {
  const unpacked = scratch();
  before(() => {
    run('unzip', ['-q', join(DIST, ZIP), '-d', unpacked]);
  });
  const top = () => join(unpacked, ZIP_TOP);

  it('holds the program, an empty bin folder, README.txt and the notices, with their modes', () => {
    const expected = [
      ['README.txt', '-rw-r--r--'],
      ['bin/', 'drwxr-xr-x'],
      ['licenses/', 'drwxr-xr-x'],
      ...NOTICES.map((n) => [`licenses/${n}`, '-rw-r--r--']),
      ['licenses/THIRD-PARTY-NOTICES.txt', '-rw-r--r--'],
      ['vantry.exe', '-rwxr-xr-x'],
    ].map(([name, mode]) => [`${ZIP_TOP}/${name}`, mode]);
    const listed = run('zipinfo', [join(DIST, ZIP)])
      .split('\n')
      .filter((line) => /^[-d]/.test(line))
      .map((line) => {
        const f = line.trim().split(/\s+/);
        return [f.slice(8).join(' '), f[0]];
      });
    assert.deepEqual(
      listed.sort((a, b) => a[0].localeCompare(b[0])),
      expected.sort((a, b) => a[0].localeCompare(b[0])),
    );
    assert.deepEqual(readdirSync(join(top(), 'bin')), []);
  });

  it('README.txt tells in Chinese, with an English line below, where the tunnel clients go', () => {
    const bytes = readFileSync(join(top(), 'README.txt'));
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'a UTF-8 byte-order mark for Notepad');
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(3));
    assert.ok(!text.replace(/\r\n/g, '').includes('\n'), 'Windows line breaks throughout');
    const lines = text.split('\r\n').filter((l) => l.trim() !== '');
    const chinese = lines.slice(0, -1).join('\n');
    assert.match(chinese, /[\u4e00-\u9fff]/);
    for (const word of [VERSION, 'vantry.exe', 'cloudflared.exe', 'cpolar.exe', 'natapp.exe', 'bin', 'licenses']) {
      assert.ok(chinese.includes(word), `the Chinese text names ${word}`);
    }
    const english = lines.at(-1);
    assert.match(english, /^English: /);
    assert.match(english, /^[\x20-\x7e]+$/);
    for (const word of ['vantry.exe', 'cloudflared.exe', 'cpolar.exe', 'natapp.exe', 'bin folder']) {
      assert.ok(english.includes(word), `the English line names ${word}`);
    }
  });

  it('carries the page notices unchanged and the notices of every library built in', () => {
    for (const n of NOTICES) {
      assert.ok(readFileSync(join(top(), 'licenses', n)).equals(readFileSync(join(REPO, 'web/assets', n))), n);
    }
    const third = readFileSync(join(top(), 'licenses', 'THIRD-PARTY-NOTICES.txt'), 'utf8');
    for (const part of ['RE2', 'Boost Software License', 'mingw-w64', 'winpthreads', 'GCC Runtime Library Exception', 'Tailwind CSS', 'Font Awesome']) {
      assert.ok(third.includes(part), `THIRD-PARTY-NOTICES.txt has ${part}`);
    }
  });

  it('vantry.exe is a stripped 64-bit windowed program that needs no DLL beyond Windows', () => {
    const exe = join(top(), 'vantry.exe');
    const b = readFileSync(exe);
    const pe = b.readUInt32LE(0x3c);
    assert.equal(b.subarray(pe, pe + 4).toString('latin1'), 'PE\0\0');
    assert.equal(b.readUInt16LE(pe + 4), 0x8664, 'machine x86-64');
    assert.equal(b.readUInt32LE(pe + 16), 0, 'no COFF symbols left');
    assert.equal(b.readUInt16LE(pe + 24), 0x20b, 'PE32+');
    assert.equal(b.readUInt16LE(pe + 24 + 68), 2, 'the Windows GUI subsystem');
    const dlls = [...run('x86_64-w64-mingw32-objdump', ['-p', exe]).matchAll(/DLL Name: (\S+)/g)].map((m) => m[1]);
    assert.ok(dlls.length > 0);
    // Wine's system32 holds a file for every DLL that comes with Windows.
    const system32 = new Set(readdirSync(join(required('WINEPREFIX'), 'drive_c/windows/system32')).map((n) => n.toLowerCase()));
    assert.deepEqual(dlls.filter((d) => !system32.has(d.toLowerCase())), [], 'imports outside the system');
  });

  it('vantry.exe keeps its icon and version resources', () => {
    run('bash', [join(REPO, 'tests/windows/resources_test.sh'), join(top(), 'vantry.exe')]);
  });

  it('vantry.exe prints its version under Wine', () => {
    const out = run('wine', [join(top(), 'vantry.exe'), '-version'], { timeout: WINE_MS, stdio: ['ignore', 'pipe', 'pipe'] });
    assert.equal(out.replace(/\r\n/g, '\n'), `vantry ${VERSION}\n`);
  });
});

describe('the Debian package', () => {
  const root = scratch();
  before(() => {
    run('dpkg-deb', ['-x', join(DIST, DEB), root]);
  });

  it('names itself, its version, architecture and dependencies', () => {
    const field = (name) => run('dpkg-deb', ['-f', join(DIST, DEB), name]).trim();
    assert.equal(field('Package'), 'veldrin');
    assert.equal(field('Version'), VERSION);
    assert.equal(field('Architecture'), 'amd64');
    assert.match(field('Depends'), /^libc6 \(>= [0-9.]+\)/);
    assert.match(field('Maintainer'), /^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$/);
    const installedKiB = Number(field('Installed-Size'));
    assert.ok(installedKiB * 1024 >= statSync(join(root, 'usr/bin/vantry')).size, 'Installed-Size covers the program');
  });

  it('installs exactly its files, owned by root, the program alone executable', () => {
    const icons = HICOLOR_SIZES.map((s) => `./usr/share/icons/hicolor/${s}x${s}/apps/veldrin.png`);
    const expected = [
      './usr/bin/vantry',
      './usr/share/applications/veldrin.desktop',
      './usr/share/doc/veldrin/COMMERCIAL-USE-AND-DATA.txt',
      './usr/share/doc/veldrin/changelog.gz',
      './usr/share/doc/veldrin/copyright',
      './usr/share/doc/veldrin/vantry-stdio.json',
      ...icons,
      './usr/share/icons/hicolor/scalable/apps/veldrin.svg',
      './usr/share/man/man1/vantry.1.gz',
    ].sort();
    const entries = debEntries();
    assert.deepEqual(entries.filter((e) => !e.mode.startsWith('d')).map((e) => e.path).sort(), expected);
    for (const e of entries) {
      assert.equal(e.owner, 'root/root', e.path);
      const want = e.mode.startsWith('d') || e.path === './usr/bin/vantry' ? /^[d-]rwxr-xr-x$/ : /^-rw-r--r--$/;
      assert.match(e.mode, want, e.path);
    }
  });

  it('has the product icon in each hicolor size and as SVG', () => {
    for (const size of HICOLOR_SIZES) {
      assert.deepEqual(pngSize(join(root, `usr/share/icons/hicolor/${size}x${size}/apps/veldrin.png`)), [size, size], `${size} px`);
    }
    assert.ok(
      readFileSync(join(root, 'usr/share/icons/hicolor/scalable/apps/veldrin.svg')).equals(readFileSync(join(REPO, 'web/icon/veldrin.svg'))),
    );
  });

  it('has a valid desktop entry that starts the desktop mode with the product icon', () => {
    const entry = join(root, 'usr/share/applications/veldrin.desktop');
    const check = spawnSync('desktop-file-validate', [entry], { encoding: 'utf8' });
    assert.equal(check.status, 0, check.stdout + check.stderr);
    assert.equal(check.stdout + check.stderr, '', 'no hints either');
    const keys = Object.fromEntries(
      readFileSync(entry, 'utf8')
        .split('\n')
        .filter((l) => l.includes('='))
        .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
    );
    assert.equal(keys.Type, 'Application');
    assert.equal(keys.Exec, 'vantry -mode desktop');
    assert.equal(keys.Icon, 'veldrin', 'the name the tray also gives its icon');
    assert.equal(keys.Terminal, 'false');
    // The control panel's app window is started with --class=Veldrin: docks show
    // it under this entry and its icon rather than the browser's.
    assert.equal(keys.StartupWMClass, 'Veldrin');
  });

  it('documents a stdio client configuration for the installed program, the notices and its changelog', () => {
    const config = JSON.parse(readFileSync(join(root, 'usr/share/doc/veldrin/vantry-stdio.json'), 'utf8'));
    assert.deepEqual(config, { mcpServers: { 'vantry-stdio': { command: '/usr/bin/vantry', args: ['-mode', 'stdio'] } } });
    const copyright = readFileSync(join(root, 'usr/share/doc/veldrin/copyright'), 'utf8');
    assert.ok(copyright.startsWith(readFileSync(join(REPO, 'web/assets/PROJECT-LICENSE.txt'), 'utf8')));
    for (const part of ['RE2', 'Boost Software License', 'OpenSSL', 'GCC Runtime Library Exception', 'Tailwind CSS', 'Font Awesome']) {
      assert.ok(copyright.includes(part), `copyright has ${part}`);
    }
    const changelog = gunzipSync(readFileSync(join(root, 'usr/share/doc/veldrin/changelog.gz'))).toString('utf8');
    assert.match(changelog, new RegExp(`^veldrin \\(${VERSION.replace(/\./g, '\\.')}\\) `));
    for (const f of ['usr/share/doc/veldrin/changelog.gz', 'usr/share/man/man1/vantry.1.gz', 'usr/share/applications/veldrin.desktop']) {
      assertNoPlaceholder(join(root, f));
    }
  });

  it('has no lintian errors or warnings', () => {
    const r = spawnSync('lintian', ['--fail-on', 'error,warning', join(DIST, DEB)], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stdout + r.stderr);
  });
});

describe('the published sums', () => {
  it('SHA256SUMS lists both packages and matches them', () => {
    const listed = readFileSync(join(DIST, 'SHA256SUMS'), 'utf8').trim().split('\n').map((l) => l.split(/\s+/)[1]).sort();
    assert.deepEqual(listed, [DEB, ZIP].sort());
    const out = run('sha256sum', ['-c', 'SHA256SUMS'], { cwd: DIST });
    assert.equal(out, `${ZIP}: OK\n${DEB}: OK\n`);
  });
});

describe('installed with apt on a fresh Debian 12 system', () => {
  const inRoot = (args, options) => run('chroot', [DEBIAN_ROOT, ...args], { env: { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', HOME: '/root', LANG: 'C.UTF-8' }, ...options });
  let installedFiles;
  before(() => {
    copyFileSync(join(DIST, DEB), join(DEBIAN_ROOT, 'tmp', DEB));
    installedFiles = debEntries()
      .filter((e) => !e.mode.startsWith('d'))
      .map((e) => e.path.slice(1));
  });

  it('is Debian 12 without the package', () => {
    assert.match(readFileSync(join(DEBIAN_ROOT, 'etc/debian_version'), 'utf8'), /^12\./);
    assert.ok(!existsSync(join(DEBIAN_ROOT, 'usr/bin/vantry')));
  });

  it('apt installs it with what it depends on', () => {
    inRoot(['apt-get', 'install', '-y', '-q', '--no-install-recommends', `/tmp/${DEB}`]);
    assert.equal(inRoot(['dpkg-query', '-W', '-f', '${Status} ${Version}', 'veldrin']), `install ok installed ${VERSION}`);
  });

  it('the installed vantry prints its version', () => {
    assert.equal(inRoot(['sh', '-c', 'command -v vantry']), '/usr/bin/vantry\n');
    assert.equal(inRoot(['vantry', '-version']), `vantry ${VERSION}\n`);
  });

  it('the installed vantry -mode stdio answers an MCP client', async () => {
    const transport = new StdioClientTransport({
      command: '/usr/sbin/chroot',
      args: [DEBIAN_ROOT, '/usr/bin/vantry', '-mode', 'stdio'],
      env: { PATH: '/usr/bin:/bin', HOME: '/root', HALVARD_DATA_DIR: '/tmp/veldrin-data' },
      stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr.on('data', (chunk) => {
      stderr += chunk.toString();
    });
    const client = new Client({ name: CLIENT_NAME, version: CLIENT_VERSION });
    try {
      await withTimeout(client.connect(transport), 'initialize');
      assert.deepEqual(client.getServerVersion(), { name: 'Veldrin', version: VERSION }, stderr);
      const { tools } = await withTimeout(client.listTools(), 'tools/list');
      assert.ok(tools.some((t) => t.name === 'read_file'), stderr);
    } finally {
      await client.close();
    }
  });

  it('apt purges it, leaving none of its files', () => {
    inRoot(['apt-get', 'purge', '-y', '-q', 'veldrin']);
    assert.deepEqual(installedFiles.filter((f) => existsSync(join(DEBIAN_ROOT, f))), []);
    assert.ok(!existsSync(join(DEBIAN_ROOT, 'usr/share/doc/veldrin')));
  });
});
