// What the page's tests share: the native build as the reference, fixtures made
// in a temporary folder, the page served on 127.0.0.1, and headless Chromium.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const kWidth = 576;
export const kRows = 720;
export const kRowBytes = 72;
export const kBitsBytes = kRowBytes * kRows;

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '..', '..');
export const pageDir = process.env.MAC_WEB_DIR || path.join(sourceDir, 'out', 'web');
// The reference: mpconv of the native build (scripts/test builds it first).
export const mpconv = process.env.MAC_MPCONV || path.join(sourceDir, 'build', 'native', 'bin', 'mpconv');
export const corpusDir = path.join(sourceDir, '..', 'shared', 'corpus');

export function requireBuilds() {
  for (const [file, how] of [[path.join(pageDir, 'macpaint.wasm'), 'scripts/web'],
                             [mpconv, 'cmake --build --preset native']]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: run ${how} first`);
  }
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function corpusFiles() {
  if (!fs.existsSync(corpusDir)) return [];
  return fs.readdirSync(corpusDir).filter((f) => !f.endsWith('.md')).sort().map((f) => path.join(corpusDir, f));
}

// ---- The native reference ------------------------------------------------------

function run(program, args) {
  const r = spawnSync(program, args, { encoding: 'utf8' });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// The 1-bit rows of a P4 PBM of 576 x 720.
export function pbmBits(bytes) {
  const text = Buffer.from(bytes.subarray(0, 64)).toString('latin1');
  const m = /^P4\s+(\d+)\s+(\d+)\s/.exec(text);
  if (!m || +m[1] !== kWidth || +m[2] !== kRows) throw new Error(`not a 576 x 720 P4 PBM: ${JSON.stringify(text.slice(0, 20))}`);
  return Uint8Array.from(bytes.subarray(m[0].length, m[0].length + kBitsBytes));
}

// The native module's decoding of a MacPaint file: { bits } or { message }, the
// message being what mpconv says after the file's name, without its hint at
// --recover (the page offers #recover instead). With `recover`, mpconv's
// --recover: { bits, recovered } where recovered is its warning after the name.
const kRecoverHint = '; --recover reads what it can';
export function nativeDecode(file, work, recover = false) {
  const out = path.join(work, `native-${path.basename(file)}${recover ? '-recovered' : ''}.pbm`);
  const r = run(mpconv, ['decode', ...(recover ? ['--recover'] : []), file, '-o', out]);
  const prefix = `mpconv: ${file}: `;
  const line = r.stderr.split('\n').find((l) => l.startsWith(prefix));
  if (r.status === 0) {
    const decoded = { bits: pbmBits(fs.readFileSync(out)) };
    if (line) decoded.recovered = line.slice(prefix.length);
    return decoded;
  }
  if (!line) throw new Error(`mpconv decode ${file}: status ${r.status}, ${r.stderr}`);
  const message = line.slice(prefix.length);
  return { message: message.endsWith(kRecoverHint) ? message.slice(0, -kRecoverHint.length) : message };
}

// What `mpconv encode --dither D` makes of a picture, decoded back.
export function nativeEncodeBits(picture, dither, work) {
  const mac = path.join(work, `native-${path.basename(picture)}-${dither}.mac`);
  const r = run(mpconv, ['encode', '--dither', dither, picture, '-o', mac]);
  if (r.status !== 0) throw new Error(`mpconv encode ${picture}: ${r.stderr}`);
  const d = nativeDecode(mac, work);
  if (!d.bits) throw new Error(`mpconv's own ${mac} does not decode: ${d.message}`);
  return d.bits;
}

export function pngBits(file, work) {
  const out = path.join(work, `${path.basename(file)}.pbm`);
  toFile('pngtopnm', [file], out);
  return pbmBits(fs.readFileSync(out));
}

// Rows that differ and the first of them, to say how two pictures differ.
export function difference(have, want) {
  if (!have || !want) return `have ${have ? 'a picture' : 'none'}, want ${want ? 'a picture' : 'none'}`;
  let rows = 0;
  let first = -1;
  for (let y = 0; y < kRows; ++y) {
    for (let i = 0; i < kRowBytes; ++i) {
      if (have[y * kRowBytes + i] !== want[y * kRowBytes + i]) {
        ++rows;
        if (first < 0) first = y;
        break;
      }
    }
  }
  return rows === 0 ? '' : `${rows} rows differ, the first row ${first}`;
}

// ---- Fixtures -------------------------------------------------------------------

function pbm(rows) {
  return Buffer.concat([Buffer.from(`P4\n${kWidth} ${kRows}\n`), Buffer.from(rows)]);
}

// The largest encoding there is: a b b c d d ... on every row (a one-byte literal
// and a pair, 24 times).
function worstCaseRows() {
  const rows = new Uint8Array(kBitsBytes);
  for (let y = 0; y < kRows; ++y)
    for (let g = 0; g < 24; ++g) {
      const single = (y + g) % 2 ? 0x55 : 0x0f;
      const pair = single ^ 0xff;
      rows.set([single, pair, pair], y * kRowBytes + 3 * g);
    }
  return rows;
}

// A colour picture larger than the page: gradients, a disc and stripes.
function photoPpm(width, height) {
  const header = Buffer.from(`P6\n${width} ${height}\n255\n`);
  const px = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) {
      const i = 3 * (y * width + x);
      const dx = x - width * 0.6;
      const dy = y - height * 0.45;
      const disc = dx * dx + dy * dy < (height * 0.3) ** 2;
      px[i] = disc ? 240 : Math.round((255 * x) / (width - 1));
      px[i + 1] = disc ? 200 - ((x >> 3) & 1) * 120 : Math.round((255 * y) / (height - 1));
      px[i + 2] = (x + y) % 97 < 20 ? 30 : 160;
    }
  return Buffer.concat([header, px]);
}

// 255 inside an ellipse, 0 outside.
function ellipseMask(width, height) {
  const header = Buffer.from(`P5\n${width} ${height}\n255\n`);
  const px = Buffer.alloc(width * height);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) {
      const dx = (x - width / 2) / (width * 0.45);
      const dy = (y - height / 2) / (height * 0.4);
      px[y * width + x] = dx * dx + dy * dy < 1 ? 255 : 0;
    }
  return Buffer.concat([header, px]);
}

// Runs a netpbm-style filter whose output goes to standard output, into `out`.
function toFile(program, args, out) {
  const fd = fs.openSync(out, 'w');
  try {
    const r = spawnSync(program, args, { stdio: ['ignore', fd, 'pipe'], encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`${program} ${args.join(' ')}: ${r.error || r.stderr}`);
  } finally {
    fs.closeSync(fd);
  }
}

export function encodeNative(input, output, dither = 'atkinson') {
  const r = run(mpconv, ['encode', '--dither', dither, input, '-o', output]);
  if (r.status !== 0) throw new Error(`mpconv encode ${input}: ${r.stderr}`);
  return fs.readFileSync(output);
}

// Every fixture the page's cases use, made in `work` with the native build and
// netpbm. Returns the path of each by name.
export function makeFixtures(work) {
  const f = (name) => path.join(work, name);
  fs.writeFileSync(f('drawn.pbm'), fs.readFileSync(path.join(sourceDir, 'samples', 'page.pbm')));
  const macbinary = encodeNative(f('drawn.pbm'), f('drawn-macbinary.mac'));
  if (macbinary.subarray(65, 69).toString('latin1') !== 'PNTG') throw new Error('mpconv wrote no MacBinary header');
  fs.writeFileSync(f('drawn-plain.mac'), macbinary.subarray(128));

  // Version 2 with a block of 38 patterns, each different.
  const v2 = Buffer.from(macbinary);
  v2.writeUInt32BE(2, 128);
  for (let i = 0; i < 38 * 8; ++i) v2[128 + 4 + i] = (i * 37 + (i >> 3)) & 0xff;
  fs.writeFileSync(f('patterns-v2.mac'), v2);

  fs.writeFileSync(f('worst-case.pbm'), pbm(worstCaseRows()));
  encodeNative(f('worst-case.pbm'), f('worst-case.mac'));

  // Plain, rows 0 to 2 white, row 3 a run of 73 bytes, the rest white.
  const white = [0xb9, 0x00];
  const rows = [];
  for (let y = 0; y < kRows; ++y) rows.push(...(y === 3 ? [0xb8, 0x00] : white));
  fs.writeFileSync(f('corrupt-row.mac'), Buffer.concat([Buffer.alloc(512), Buffer.from(rows)]));
  fs.writeFileSync(f('truncated.mac'), macbinary.subarray(0, Math.floor(macbinary.length / 2)));
  fs.writeFileSync(f('notes.txt'), 'Shopping: eggs, flour, ink ribbons.\n'.repeat(40));
  fs.writeFileSync(f('empty.mac'), Buffer.alloc(0));

  fs.writeFileSync(f('photo.ppm'), photoPpm(800, 520));
  toFile('pnmtopng', [f('photo.ppm')], f('photo.png'));
  // Transparent outside an ellipse: the page shows white there.
  fs.writeFileSync(f('mask.pgm'), ellipseMask(800, 520));
  toFile('pnmtopng', [`-alpha=${f('mask.pgm')}`, f('photo.ppm')], f('photo-alpha.png'));
  // A 1-bit PNG of the page's size goes through pixel for pixel.
  toFile('pnmtopng', [f('drawn.pbm')], f('drawn.png'));
  toFile('pnmtojpeg', ['--quality=92', f('photo.ppm')], f('photo.jpg'));
  // mpconv reads no JPEG: it gets the JPEG's pixels as libjpeg decodes them.
  toFile('djpeg', ['-pnm', f('photo.jpg')], f('photo-jpg.ppm'));
  return f;
}

// ---- Serving and the browser ---------------------------------------------------

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Serves `dir` on 127.0.0.1 with Python's http.server, as scripts/web --serve does.
export async function serve(dir) {
  const port = await freePort();
  const child = spawn('python3', ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', dir],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = `http://127.0.0.1:${port}/`;
  for (let i = 0; i < 100; ++i) {
    try {
      const r = await fetch(url);
      if (r.ok) return { url, stop: () => child.kill() };
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill();
  throw new Error(`the server did not start on ${url}: ${stderr}`);
}

export function chromiumOnPath() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  throw new Error('chromium is not on PATH: run scripts/setup');
}

// Debian's Chromium, headless, with a fresh profile; Playwright itself adds
// --no-sandbox when the sandbox is off, which it must be for root only.
// `options` adds to or replaces the context's (deviceScaleFactor, say).
export async function launch(userDataDir, options = {}) {
  const { chromium } = await import('playwright-core');
  const runningAsRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumOnPath(),
    headless: true,
    chromiumSandbox: !runningAsRoot,
    acceptDownloads: true,
    viewport: { width: 1280, height: 1000 },
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    ...options,
  });
}
