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

// The module's load of `bytes` as the file `name`: { bits } or { message }.
function wasmDecode(name, bytes) {
  const n = string16(name);
  const data = m._malloc(Math.max(1, bytes.length));
  m.HEAPU8.set(bytes, data);
  try {
    if (m._web_open(n, data, bytes.length) !== 1) return { message: utf8(m._web_open_message()) };
    const p = m._web_bits();
    return { bits: m.HEAPU8.slice(p, p + kBitsBytes) };
  } finally {
    m._free(data);
    m._free(n);
  }
}

// The module's probe of `bytes` as the file `name`: 1 when it takes them.
function wasmProbe(name, bytes) {
  const n = string16(name);
  const data = m._malloc(Math.max(1, bytes.length));
  m.HEAPU8.set(bytes, data);
  try {
    return m._web_probe(n, data, bytes.length);
  } finally {
    m._free(data);
    m._free(n);
  }
}

// The MacPaint file the module saves from 1-bit rows, written as `file`.
function wasmSaveBits(file, bits) {
  const n = string16(path.basename(file));
  const data = m._malloc(bits.length);
  m.HEAPU8.set(bits, data);
  try {
    assert.equal(m._web_save_bits(n, data), 1, 'web_save_bits succeeds');
    fs.writeFileSync(file, m.HEAPU8.subarray(m._web_saved_file(), m._web_saved_file() + m._web_saved_size()));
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
    const have = wasmDecode(path.basename(file()), fs.readFileSync(file()));
    assert.equal(have.message, want.message, 'have the wasm module\'s words, want the native ones');
    if (want.bits) assert.equal(difference(have.bits, want.bits), '', 'have the wasm pixels, want the native ones');
    // mpconv info --json says whether the probe took the file ("macpaint"),
    // apart from whether it then loads whole.
    const probed = JSON.parse(spawnSync(mpconv, ['info', '--json', file()]).stdout.toString()).macpaint;
    assert.equal(wasmProbe(path.basename(file()), fs.readFileSync(file())) === 1, probed,
                 'have the wasm probe\'s answer, want mpconv info\'s');
    if (want.bits) {
      const again = path.join(work, `again-${path.basename(file())}.mac`);
      wasmSaveBits(again, want.bits);
      assert.equal(difference(nativeDecode(again, work).bits, want.bits), '', 'saved from its rows, it loads natively the same');
    }
  });
}

test('the kernel keeps no trace and the heap stays put over many files', () => {
  // The page stays open for many files: nothing may grow with each one.
  const bytes = fs.readFileSync(fixture('worst-case.mac'));
  for (let i = 0; i < 20; ++i) wasmDecode('worst-case.mac', bytes);
  const size = m.HEAPU8.length;
  for (let i = 0; i < 1000; ++i) wasmDecode('worst-case.mac', bytes);
  assert.equal(m._krnTestTraceCount(), 0, 'have trace entries, want none');
  assert.equal(m.HEAPU8.length, size, 'have the heap after 1000 more files, want the heap before');
});
