// The quick check, without a browser: the .wasm module, loaded in Node, decodes
// every corpus file (and the made samples) to the native build's pixels, or
// fails where the native build fails, in the same words.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  corpusFiles, difference, kBitsBytes, makeFixtures, mpconv, nativeDecode, pageDir, requireBuilds, tempDir,
} from './support.mjs';

let work;
let fixture;
let m;

before(async () => {
  requireBuilds();
  work = tempDir('macpaint-quick-');
  fixture = makeFixtures(work);
  const createMacPaint = createRequire(import.meta.url)(path.join(pageDir, 'macpaint.js'));
  m = await createMacPaint({ wasmBinary: fs.readFileSync(path.join(pageDir, 'macpaint.wasm')) });
});

after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

function string16(text) {
  const p = m._malloc(2 * (text.length + 1));
  for (let i = 0; i < text.length; ++i) m.HEAPU16[p / 2 + i] = text.charCodeAt(i);
  m.HEAPU16[p / 2 + text.length] = 0;
  return p;
}

function utf8(p) {
  let end = p;
  while (m.HEAPU8[end]) ++end;
  return Buffer.from(m.HEAPU8.subarray(p, end)).toString('utf8');
}

// A JSON answer of the binding, its text freed, and a block it names copied out and freed.
function answer(p, block, size) {
  const a = JSON.parse(utf8(p));
  m._free(p);
  if (block && a[block] !== null) {
    const at = a[block];
    a[block] = m.HEAPU8.slice(at, at + size(a));
    m._free(at);
  }
  return a;
}

// The library's open of `bytes`, as the page asks for it.
function wasmOpen(bytes, recover = false) {
  const data = m._malloc(Math.max(1, bytes.length));
  m.HEAPU8.set(bytes, data);
  try {
    return answer(m._web_open(data, bytes.length, recover ? 1 : 0), 'bits', () => kBitsBytes);
  } finally {
    m._free(data);
  }
}

// The module's load of `bytes`: { bits } or { message }.
function wasmDecode(bytes) {
  const opened = wasmOpen(bytes);
  return opened.reason === 'ok' ? { bits: opened.bits } : { message: opened.words };
}

// The MacPaint file the module saves from 1-bit rows, pixel for pixel, written as `file`.
function wasmSaveBits(file, bits) {
  const rgba = new Uint8Array(4 * 576 * 720);
  for (let i = 0; i < 576 * 720; ++i) {
    const v = bits[i >> 3] & (0x80 >> (i & 7)) ? 0 : 255;
    rgba.set([v, v, v, 255], 4 * i);
  }
  const n = string16(path.basename(file));
  const data = m._malloc(rgba.length);
  m.HEAPU8.set(rgba, data);
  try {
    const saved = answer(m._web_save(n, data, 576, 720, 0, 1), 'file', (a) => a.size);
    assert.equal(saved.reason, 'ok', `web_save succeeds: ${saved.words}`);
    fs.writeFileSync(file, saved.file);
  } finally {
    m._free(data);
    m._free(n);
  }
}

const samples = ['drawn-plain.mac', 'drawn-macbinary.mac', 'patterns-v2.mac', 'worst-case.mac', 'corrupt-row.mac',
                 'truncated.mac'];
const cases = [...samples.map((name) => [name, () => fixture(name)]), ...corpusFiles().map((f) => [path.basename(f), () => f])];
if (!corpusFiles().length) test('corpus', { skip: 'no corpus folder beside the project (../shared/corpus)' }, () => {});

for (const [name, file] of cases) {
  test(name, () => {
    const want = nativeDecode(file(), work);
    const bytes = fs.readFileSync(file());
    const have = wasmDecode(bytes);
    assert.equal(have.message, want.message, 'have the wasm module\'s words, want the native ones');
    if (want.bits) assert.equal(difference(have.bits, want.bits), '', 'have the wasm pixels, want the native ones');
    // mpconv info --json says whether the probe took the file ("macpaint"),
    // apart from whether it then loads whole.
    const probed = JSON.parse(spawnSync(mpconv, ['info', '--json', file()]).stdout.toString()).macpaint;
    assert.equal(wasmOpen(bytes).probe === 'ok', probed, 'have the wasm probe\'s answer, want mpconv info\'s');
    // What --recover reads, the page reads too; and nothing of a file that loads whole.
    const recovered = wasmOpen(bytes, true);
    const native = nativeDecode(file(), work, true);
    if (want.bits) {
      assert.equal(recovered.recovered, false, 'a file that loads whole is not recovered');
    } else if (native.bits) {
      assert.equal(recovered.recovered, true, 'mpconv --recover reads it, so does the page');
      assert.equal(difference(recovered.bits, native.bits), '', 'have the recovered wasm pixels, want mpconv --recover\'s');
      assert.equal(native.recovered, `recovered: ${recovered.how}`, 'the same words for how');
    } else {
      assert.equal(recovered.bits, null, 'mpconv --recover reads nothing of it, nor does the page');
    }
    if (want.bits) {
      const again = path.join(work, `again-${path.basename(file())}.mac`);
      wasmSaveBits(again, want.bits);
      assert.equal(difference(nativeDecode(again, work).bits, want.bits), '', 'saved from its rows, it loads natively the same');
    }
  });
}

test('the heap stays put over many files', () => {
  // The page stays open for many files: nothing may grow with each one, a
  // kernel trace included.
  const bytes = fs.readFileSync(fixture('worst-case.mac'));
  const truncated = fs.readFileSync(fixture('truncated.mac'));
  for (let i = 0; i < 20; ++i) wasmDecode(bytes), wasmOpen(truncated, true);
  const size = m.HEAPU8.length;
  for (let i = 0; i < 1000; ++i) wasmDecode(bytes), wasmOpen(truncated, true);
  assert.equal(m.HEAPU8.length, size, 'have the heap after 1000 more files, want the heap before');
});

// ---- Saving: the page's fit, background and tones are mpconv encode's ----------------------

// A picture of `width` x `height` RGBA pixels from `pixel(x, y)`.
function rgbaOf(width, height, pixel) {
  const rgba = new Uint8Array(4 * width * height);
  for (let y = 0; y < height; ++y) for (let x = 0; x < width; ++x) rgba.set(pixel(x, y), 4 * (y * width + x));
  return rgba;
}

// The same pixels as a PAM, for mpconv.
function pamOf(width, height, rgba) {
  const head = `P7\nWIDTH ${width}\nHEIGHT ${height}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n`;
  return Buffer.concat([Buffer.from(head), Buffer.from(rgba)]);
}

function wasmSave(rgba, width, height, fit, background, normalize) {
  const n = string16('same.mac');
  const data = m._malloc(rgba.length);
  m.HEAPU8.set(rgba, data);
  try {
    return answer(m._web_save(n, data, width, height, 0, fit, background, normalize), 'file', (a) => a.size);
  } finally {
    m._free(data);
    m._free(n);
  }
}

const disc = (x, y) => ((x - 32) ** 2 + (y - 32) ** 2 < 400 ? [255, 255, 255, 255] : [0, 0, 0, 0]);
const darkRamp = (x) => [Math.floor(x * 28 / 199), Math.floor(x * 28 / 199), Math.floor(x * 28 / 199), 255];
const saveCases = [
  { name: 'a small picture filling the page', width: 64, height: 48, pixel: () => [0, 0, 0, 255], fit: 2,
    options: ['--fit', 'page'], warning: 'none' },
  { name: 'a colour ramp one pixel for one pixel, cropped', width: 700, height: 300,
    pixel: (x, y) => [x % 256, y % 256, 128, 255], fit: 3, options: ['--fit', 'none'], warning: 'none' },
  { name: 'a colour ramp shrunk', width: 700, height: 300, pixel: (x, y) => [x % 256, y % 256, 128, 255], fit: 0,
    options: [], warning: 'none' },
  { name: 'white art on clear, onto white', width: 64, height: 64, pixel: disc, fit: 0, options: [],
    warning: 'transparency_white' },
  { name: 'white art on clear, onto black', width: 64, height: 64, pixel: disc, fit: 0, background: 1,
    options: ['--background', 'black'], warning: 'none' },
  { name: 'a dark ramp', width: 200, height: 40, pixel: darkRamp, fit: 0, options: [], warning: 'too_dark' },
  { name: 'a dark ramp normalized', width: 200, height: 40, pixel: darkRamp, fit: 2, normalize: 1,
    options: ['--fit', 'page', '--normalize'], warning: 'none' },
];

for (const c of saveCases) {
  test(`web_save: ${c.name}`, () => {
    const rgba = rgbaOf(c.width, c.height, c.pixel);
    const saved = wasmSave(rgba, c.width, c.height, c.fit, c.background || 0, c.normalize || 0);
    assert.equal(saved.reason, 'ok', saved.words);
    assert.equal(saved.warning, c.warning);
    const pam = path.join(work, 'same.pam');
    const mac = path.join(work, 'same.mac');
    fs.writeFileSync(pam, pamOf(c.width, c.height, rgba));
    const ran = spawnSync(mpconv, ['encode', '--force', ...c.options, pam, '-o', mac]);
    assert.equal(ran.status, 0, ran.stderr.toString());
    // Past the MacBinary header (which carries the dates), the files are the same.
    assert.ok(Buffer.from(saved.file.subarray(128)).equals(fs.readFileSync(mac).subarray(128)),
      'have the page\'s MacPaint file, want mpconv encode\'s');
    const said = ran.stderr.toString();
    if (c.warning === 'none') assert.equal(saved.warningWords, '');
    else assert.ok(said.startsWith(`mpconv: ${pam}: warning: ${saved.warningWords} (`), `have ${said}`);
  });
}
