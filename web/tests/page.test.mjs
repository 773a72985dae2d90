// The page in headless Chromium: served on 127.0.0.1, driven through its
// element ids, its pixels and files checked against the native build.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { spawnSync } from 'node:child_process';

import {
  corpusFiles, difference, kBitsBytes, launch, makeFixtures, mpconv, nativeDecode, nativeEncodeBits, pageDir, pngBits,
  requireBuilds, serve, tempDir,
} from './support.mjs';

let work;
let fixture;
let server;
let browser;
let page;  // the shared page, or the one a test of another screen stands in with
let profile;
const pageErrors = [];

// Black rectangles [x, y, w, h] on white, as a P4 PBM of `width` x `height`.
function rectanglesPbm(width, height, rects) {
  const rowBytes = Math.ceil(width / 8);
  const bits = Buffer.alloc(rowBytes * height);
  for (const [x0, y0, w, h] of rects)
    for (let y = y0; y < y0 + h; ++y)
      for (let x = x0; x < x0 + w; ++x) bits[y * rowBytes + (x >> 3)] |= 0x80 >> (x & 7);
  return Buffer.concat([Buffer.from(`P4\n${width} ${height}\n`), bits]);
}

const kSvgNs = 'xmlns="http://www.w3.org/2000/svg" shape-rendering="crispEdges"';
// Name, the SVG, the size the page draws it at, its black rectangles there in
// pixels, and what #info says of its form.
const svgs = [
  ['width and height', `<svg ${kSvgNs} width="200" height="100"><rect width="200" height="100" fill="#fff"/>` +
     '<rect x="20" y="10" width="60" height="40"/><rect x="120" y="50" width="70" height="30"/></svg>',
   [200, 100], [[20, 10, 60, 40], [120, 50, 70, 30]], 'a 200 × 100 SVG drawing, not MacPaint'],
  ['a viewBox only: fitted to the page', `<svg ${kSvgNs} viewBox="0 0 4 5"><rect x="1" y="1" width="2" height="1"/>` +
     '<rect x="0" y="4" width="1" height="1"/></svg>',
   [576, 720], [[144, 144, 288, 144], [0, 576, 144, 144]], 'an SVG drawing with no size of its own, drawn at 576 × 720'],
  ['a viewBox and a width', `<svg ${kSvgNs} width="300" viewBox="0 0 30 10"><rect x="10" y="0" width="10" height="10"/></svg>`,
   [300, 100], [[100, 0, 100, 100]], 'an SVG drawing with no size of its own, drawn at 300 × 100'],
  ['no size and no viewBox: the page', `<svg ${kSvgNs}><rect x="10" y="20" width="100" height="50"/></svg>`,
   [576, 720], [[10, 20, 100, 50]], 'an SVG drawing with no size of its own, drawn at 576 × 720'],
  ['centimetres, with an XML declaration, a comment and a doctype',
   '<?xml version="1.0" encoding="UTF-8"?>\n<!-- drawn by hand -->\n' +
     '<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">\n' +
     `<svg ${kSvgNs} width="2.54cm" height="0.5in" viewBox="0 0 96 48"><rect x="8" y="8" width="40" height="32"/></svg>`,
   [96, 48], [[8, 8, 40, 32]], 'a 96 × 48 SVG drawing, not MacPaint'],
];

// A P5 PGM of `width` x `height`, each pixel `level(x, y)`.
function pgm(width, height, level) {
  const px = Buffer.alloc(width * height);
  for (let y = 0; y < height; ++y) for (let x = 0; x < width; ++x) px[y * width + x] = level(x, y);
  return Buffer.concat([Buffer.from(`P5\n${width} ${height}\n255\n`), px]);
}

function pnmToPng(pnm, png) {
  const r = spawnSync('pnmtopng', [], { input: pnm });
  if (r.status !== 0) throw new Error(`pnmtopng: ${r.stderr}`);
  fs.writeFileSync(png, r.stdout);
}

// The page's own fixtures beside the shared ones: SVG drawings, a picture
// smaller than the page, and a dim one.
function makePageFixtures() {
  svgs.forEach(([, svg], i) => fs.writeFileSync(fixture(`drawing-${i}.svg`), svg));
  fs.writeFileSync(fixture('broken.svg'), `<svg ${kSvgNs}><desc>${'A drawing cut short. '.repeat(40)}</desc><rect></svg>`);
  pnmToPng(pgm(200, 120, (x, y) => (x * 255) / 199 * 0.7 + ((y >> 2) & 1) * 60), fixture('small.png'));
  pnmToPng(pgm(300, 200, (x, y) => 100 + Math.round((40 * (x + y)) / 498)), fixture('dim.png'));
  // Black all over, its shape only in its transparency: an opaque disc.
  const disc = (x, y) => ((x - 150) ** 2 + (y - 100) ** 2 < 80 ** 2 ? 255 : 0);
  fs.writeFileSync(fixture('disc-alpha.pgm'), pgm(300, 200, disc));
  const r = spawnSync('pnmtopng', [`-alpha=${fixture('disc-alpha.pgm')}`], { input: pgm(300, 200, () => 0) });
  if (r.status !== 0) throw new Error(`pnmtopng -alpha: ${r.stderr}`);
  fs.writeFileSync(fixture('shape-in-alpha.png'), r.stdout);
}

// mpconv encode with `options`, to `output`.
function encodeNativeWith(input, output, options) {
  const r = spawnSync(mpconv, ['encode', ...options, input, '-o', output], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`mpconv encode ${options.join(' ')} ${input}: ${r.stderr}`);
}

before(async () => {
  requireBuilds();
  work = tempDir('macpaint-page-');
  fixture = makeFixtures(work);
  makePageFixtures();
  server = await serve(pageDir);
  profile = tempDir('macpaint-chromium-');
  browser = await launch(profile);
  page = await browser.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.ready === 'yes');
});

after(async () => {
  assert.deepEqual(pageErrors, [], 'no uncaught error in the page');
  if (browser) await browser.close();
  if (server) server.stop();
  for (const dir of [work, profile]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// ---- Driving the page ---------------------------------------------------------------

async function handled() {
  return Number(await page.evaluate(() => document.body.dataset.handled || '0'));
}

// Waits until the page has finished one more action than before `act`.
async function settle(act) {
  const before = await handled();
  await act();
  await page.waitForFunction((n) => Number(document.body.dataset.handled || '0') > n, before);
}

async function openFile(file) {
  await settle(() => page.setInputFiles('#open', file));
}

async function chooseDither(dither) {
  await settle(() => page.selectOption('#dither', dither));
}

// The canvas as 1-bit rows (a set bit black), and how many pixels are neither
// pure black nor pure white.
async function canvasBits() {
  const { bits, grey } = await page.evaluate(() => {
    const c = document.getElementById('picture');
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const out = new Uint8Array((c.width / 8) * c.height);
    let grey = 0;
    for (let i = 0; i < c.width * c.height; ++i) {
      const [r, g, b, a] = [px[4 * i], px[4 * i + 1], px[4 * i + 2], px[4 * i + 3]];
      const black = r === 0 && g === 0 && b === 0;
      if (a !== 255 || (!black && !(r === 255 && g === 255 && b === 255))) ++grey;
      if (black) out[i >> 3] |= 0x80 >> (i & 7);
    }
    return { bits: Array.from(out), grey };
  });
  assert.equal(grey, 0, 'every pixel of the canvas is pure black or pure white');
  assert.equal(bits.length, kBitsBytes);
  return Uint8Array.from(bits);
}

// #info as { term: value }.
async function infoFacts() {
  return page.evaluate(() => Object.fromEntries(
    [...document.querySelectorAll('#info dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
}

async function errorText() {
  return (await page.textContent('#error')).trim();
}

async function saved(selector) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  const target = path.join(fs.mkdtempSync(path.join(work, 'download-')), download.suggestedFilename());
  await download.saveAs(target);
  return target;
}

// A saved file's MacBinary header carries the name it was saved under.
function assertStoredName(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.subarray(65, 69).toString('latin1'), 'PNTG', 'saved with a MacBinary header');
  assert.equal(bytes.subarray(2, 2 + bytes[1]).toString('latin1'), path.basename(file), 'the stored name');
}

function assertSamePicture(have, want, what) {
  assert.equal(difference(have, want), '', `${what}: have the page's pixels, want the native ones`);
}

// #info says, before anything is saved, what the MacPaint file will be: the
// file #save-mac then saves.
function assertAsMacPaint(info, file, what) {
  const m = /^(.+), ([\d,]+) bytes, in MacBinary$/.exec(info['As MacPaint'] || '');
  assert.ok(m, `${what}: #info says what it is as MacPaint: ${JSON.stringify(info)}`);
  assert.equal(m[1], path.basename(file), `${what}: the name it saves as`);
  assert.equal(Number(m[2].replace(/,/g, '')), fs.statSync(file).size, `${what}: the size it saves as`);
  assert.equal(info['Saved file'], undefined, `${what}: nothing is said to be saved before it is`);
}

// ---- Cases ----------------------------------------------------------------------------

describe('a MacPaint file shows the native decoding, pixel for pixel', () => {
  const cases = [
    ['plain', 'drawn-plain.mac'],
    ['MacBinary', 'drawn-macbinary.mac'],
    ['version 2 with patterns', 'patterns-v2.mac'],
    ['worst case', 'worst-case.mac'],
    ...corpusFiles().map((f) => [`corpus ${path.basename(f)}`, f]),
  ];
  if (!corpusFiles().length) test('corpus', { skip: 'no corpus folder beside the project (../shared/corpus)' }, () => {});
  for (const [name, file] of cases) {
    test(name, async () => {
      const input = path.isAbsolute(file) ? file : fixture(file);
      const want = nativeDecode(input, work);
      await openFile(input);
      const bytes = fs.readFileSync(input);
      const info = await infoFacts();
      if (want.bits) {
        assert.equal(await errorText(), '');
        assertSamePicture(await canvasBits(), want.bits, name);
        assert.ok(await page.isEnabled('#save-mac') && await page.isEnabled('#save-png'), 'both saves on offer');
        const macbinary = bytes.length >= 128 && bytes.subarray(65, 69).toString('latin1') === 'PNTG';
        assert.equal(info.Form.startsWith('MacPaint in MacBinary, stored name'), macbinary, `#info: ${info.Form}`);
        assert.equal(info.Version, String(bytes.readUInt32BE(macbinary ? 128 : 0)));
        assert.equal(info['Loads whole'], 'yes');
        // Saved again, it is the same picture in both forms.
        const mac = await saved('#save-mac');
        assertStoredName(mac);
        assertAsMacPaint(info, mac, name);
        const again = nativeDecode(mac, work);
        assert.equal(again.message, undefined, `the saved file loads natively: ${again.message}`);
        assertSamePicture(again.bits, want.bits, `${name}: #save-mac loaded natively`);
        assertSamePicture(pngBits(await saved('#save-png'), work), want.bits, `${name}: #save-png`);
      } else {
        // The native module does not load it: the page says what mpconv says.
        assert.equal(await errorText(), `${path.basename(input)}: ${want.message}`);
      }
    });
  }
});

describe('a picture becomes the MacPaint file mpconv encode makes', () => {
  // Name, file, what mpconv encodes, the name saved under, whether the
  // ditherings differ, what #info says of its form.
  const pictures = [
    ['PNG', 'photo.png', 'photo.png', 'photo', true, 'an 800 × 520 picture, not MacPaint'],
    ['JPEG', 'photo.jpg', 'photo-jpg.ppm', 'photo', true, 'an 800 × 520 picture, not MacPaint'],
    ['PNG with transparency', 'photo-alpha.png', 'photo-alpha.png', 'photo-alpha', true, 'an 800 × 520 picture, not MacPaint'],
    ['1-bit PNG of 576 x 720', 'drawn.png', 'drawn.png', 'drawn', false, 'a 576 × 720 picture, not MacPaint'],
  ];
  const dithers = ['atkinson', 'floyd-steinberg', 'none'];
  for (const [kind, file, reference, base, dithersDiffer, form] of pictures) {
    test(kind, async (t) => {
      await openFile(fixture(file));
      assert.equal(await errorText(), '');
      assert.equal((await infoFacts()).Form, form);
      const shown = {};
      for (const dither of dithers) {
        await t.test(dither, async () => {
          await chooseDither(dither);
          const want = nativeEncodeBits(fixture(reference), dither, work);
          const canvas = await canvasBits();
          assertSamePicture(canvas, want, `${file}, ${dither}: the canvas`);
          const mac = await saved('#save-mac');
          assert.equal(path.basename(mac), `${base}.mac`);
          assertStoredName(mac);
          assertAsMacPaint(await infoFacts(), mac, `${file}, ${dither}`);
          const loaded = nativeDecode(mac, work);
          assert.equal(loaded.message, undefined, `the saved file loads natively: ${loaded.message}`);
          assertSamePicture(loaded.bits, want, `${file}, ${dither}: #save-mac loaded natively`);
          const png = await saved('#save-png');
          assert.equal(path.basename(png), `${base}.png`);
          assertSamePicture(pngBits(png, work), canvas, `${file}, ${dither}: #save-png`);
          shown[dither] = canvas;
        });
      }
      // A picture with grey in it dithers differently each way, so changing
      // #dither changed the canvas; pure black and white stays as it is.
      for (let i = 0; i < dithers.length; ++i)
        for (let j = i + 1; j < dithers.length; ++j)
          assert.equal(difference(shown[dithers[i]], shown[dithers[j]]) !== '', dithersDiffer,
                       `${dithers[i]} and ${dithers[j]}: ${dithersDiffer ? 'different' : 'the same'} pictures`);
    });
  }
});

describe('a file that does not load says why, and the next file opens', () => {
  const cases = [
    ['corrupt row', 'corrupt-row.mac', (f) => `corrupt-row.mac: ${nativeDecode(f, work).message}`],
    ['truncated', 'truncated.mac', (f) => `truncated.mac: ${nativeDecode(f, work).message}`],
    ['not a picture', 'notes.txt', () => 'notes.txt: not a MacPaint file, and not a picture this browser can open'],
    ['SVG that is not well-formed', 'broken.svg',
     () => 'broken.svg: not a MacPaint file, and not a picture this browser can open'],
    ['empty', 'empty.mac', () => 'empty.mac: the file is empty'],
  ];
  for (const [name, file, message] of cases) {
    test(name, async () => {
      const want = message(fixture(file));
      await openFile(fixture(file));
      assert.equal(await errorText(), want);
      assert.ok(!(await page.isEnabled('#save-mac')), 'nothing to save');
      const good = fixture('drawn-plain.mac');
      await openFile(good);
      assert.equal(await errorText(), '', 'the error is gone');
      assertSamePicture(await canvasBits(), nativeDecode(good, work).bits, `${name}, then a good file`);
    });
  }
  test('the corrupt row is named', () => {
    assert.match(nativeDecode(fixture('corrupt-row.mac'), work).message, /stopped at row 3 of 720/);
  });
});

describe('a file that fails for a recoverable reason offers #recover', () => {
  const cases = [
    ['truncated', 'truncated.mac'],
    ['corrupt row, read as one stream', 'corrupt-row.mac'],
    ...corpusFiles().filter((f) => /DonHo_4|pixarpict/.test(f)).map((f) => [`corpus ${path.basename(f)}`, f]),
  ];
  for (const [name, file] of cases) {
    test(name, async () => {
      const input = path.isAbsolute(file) ? file : fixture(file);
      const strict = nativeDecode(input, work);
      const want = nativeDecode(input, work, true);
      assert.ok(want.bits && want.recovered, `mpconv --recover reads ${input}`);
      await openFile(input);
      assert.equal(await errorText(), `${path.basename(input)}: ${strict.message}`);
      assert.ok(await page.isVisible('#recover'), '#recover is offered');
      assert.equal((await page.textContent('#recover')).trim(), 'Show what can be recovered');
      assert.ok(!(await page.isEnabled('#save-mac')), 'nothing to save before recovering');
      await settle(() => page.click('#recover'));
      assert.equal(await errorText(), '', 'the error is gone');
      assert.ok(!(await page.isVisible('#recover')), '#recover is done');
      assertSamePicture(await canvasBits(), want.bits, `${name}: the recovered canvas`);
      const info = await infoFacts();
      assert.equal(`recovered: ${info.Recovered}`, want.recovered, '#info says how it was recovered');
      assert.match(info['Loads whole'], /^no: /);
      // The recovered picture saves as a whole file.
      const mac = await saved('#save-mac');
      assertSamePicture(nativeDecode(mac, work).bits, want.bits, `${name}: #save-mac loaded natively`);
    });
  }

  test('and only such a file', async () => {
    for (const file of ['drawn-plain.mac', 'notes.txt', 'empty.mac', 'photo.png']) {
      await openFile(fixture(file));
      assert.ok(!(await page.isVisible('#recover')), `no #recover for ${file}`);
    }
    // A recoverable file, then another: the offer goes with the file.
    await openFile(fixture('truncated.mac'));
    assert.ok(await page.isVisible('#recover'));
    await openFile(fixture('drawn-plain.mac'));
    assert.ok(!(await page.isVisible('#recover')), 'the next file takes the offer away');
    const info = await infoFacts();
    assert.equal(info.Recovered, undefined, 'a file that loads whole is not said to be recovered');
  });
});

// Drops a file named `name` holding `file`'s bytes on the page's heading.
async function dropFile(file, name) {
  const bytes = Array.from(fs.readFileSync(file));
  await settle(() => page.evaluate(([data, named]) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(data)], named));
    const target = document.querySelector('h1');
    for (const type of ['dragenter', 'dragover', 'drop'])
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
  }, [bytes, name]));
}

test('a file dropped on the page opens', async () => {
  await openFile(fixture('empty.mac'));  // something else on show first
  const file = fixture('worst-case.mac');
  await dropFile(file, 'worst-case.mac');
  assert.equal(await errorText(), '');
  assertSamePicture(await canvasBits(), nativeDecode(file, work).bits, 'dropped file');
  assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), false);
});

describe('the chosen file\'s name shows beside the open button', () => {
  // How it comes, the file, the name it comes under.
  const cases = [
    ['chosen, MacPaint', 'drawn-plain.mac', 'drawn-plain.mac'],
    ['chosen, a picture', 'photo.png', 'photo.png'],
    ['chosen, a file that fails', 'notes.txt', 'notes.txt'],
    ['dropped', 'drawn-macbinary.mac', 'Dropped picture.mac'],
  ];
  for (const [how, file, name] of cases) {
    test(how, async () => {
      await openFile(fixture('empty.mac'));  // another name on show first
      if (how === 'dropped') await dropFile(fixture(file), name);
      else await openFile(fixture(file));
      assert.equal((await page.textContent('#file-name')).trim(), name);
      assert.ok(await page.isVisible('#file-name'), 'the name is on show');
      const [open, label] = await Promise.all(['#open', '#file-name'].map((s) => page.locator(s).boundingBox()));
      assert.ok(Math.abs(open.y + open.height / 2 - (label.y + label.height / 2)) < open.height / 2,
                'the name is beside the open button');
      assert.ok(!(await page.isVisible('#hint')), 'the hint for an empty page is gone');
      // The input names the file to a screen reader through the name beside it.
      assert.equal(await page.getAttribute('#open', 'aria-describedby'), 'file-name');
    });
  }
});

// ---- SVG ------------------------------------------------------------------------------------

describe('an SVG opens through the browser, like any picture', () => {
  svgs.forEach(([name, , size, rects, form], i) => {
    test(name, async () => {
      const svg = fixture(`drawing-${i}.svg`);
      const pbm = fixture(`drawing-${i}.pbm`);
      fs.writeFileSync(pbm, rectanglesPbm(size[0], size[1], rects));
      await openFile(svg);
      await chooseDither('atkinson');
      assert.equal(await errorText(), '');
      const info = await infoFacts();
      assert.equal(info.Form, form);
      assertSamePicture(await canvasBits(), nativeEncodeBits(pbm, 'atkinson', work), `${name}: as the same picture drawn as a PBM`);
      assertAsMacPaint(info, await saved('#save-mac'), name);
    });
  });
});

// ---- On the screen ------------------------------------------------------------------------------

// What the visible canvas in the frame is, on screen: its id, its box (CSS
// pixels), device pixels per CSS pixel, the window, and how it is scaled.
async function shown() {
  return page.evaluate(() => {
    const c = document.querySelector('#frame canvas:not([hidden])');
    const r = c.getBoundingClientRect();
    return { id: c.id, box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height },
             dpr: window.devicePixelRatio, window: [window.innerWidth, window.innerHeight],
             scrollWidth: document.documentElement.scrollWidth, scrollY: window.scrollY,
             rendering: getComputedStyle(c).imageRendering };
  });
}

// The window as the screen has it, in device pixels: { width, height, grey }
// with a grey level for each pixel (-1 where it has colour).
async function screenPixels() {
  const png = path.join(fs.mkdtempSync(path.join(work, 'screen-')), 'shot.png');
  await page.screenshot({ path: png, scale: 'device' });
  const r = spawnSync('pngtopnm', [png], { maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(`pngtopnm ${png}: ${r.error || r.stderr}`);
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(r.stdout.subarray(0, 40).toString('latin1'));
  const [width, height] = [Number(m[1]), Number(m[2])];
  const px = r.stdout.subarray(m[0].length);
  const grey = new Int16Array(width * height);
  for (let i = 0; i < width * height; ++i)
    grey[i] = px[3 * i] === px[3 * i + 1] && px[3 * i] === px[3 * i + 2] ? px[3 * i] : -1;
  return { width, height, grey };
}

// How many device pixels of the canvas on show differ from `want(x, y)` (a
// grey level) by more than `slack`, and the first of them. The canvas lies at
// its CSS box times the pixel ratio, which layout rounds one way or the other
// to whole device pixels: the best of those places counts.
async function screenDifference(box, dpr, size, want, slack) {
  const screen = await screenPixels();
  let best = null;
  for (const left of new Set([Math.floor(box.left * dpr), Math.ceil(box.left * dpr)]))
    for (const top of new Set([Math.floor(box.top * dpr), Math.ceil(box.top * dpr)])) {
      let wrong = 0;
      let first = null;
      for (let y = 0; y < size[1]; ++y)
        for (let x = 0; x < size[0]; ++x) {
          const have = screen.grey[(top + y) * screen.width + left + x];
          const expected = want(x, y);
          if (have < 0 || Math.abs(have - expected) > slack) {
            ++wrong;
            if (!first) first = { x, y, have, expected };
          }
        }
      if (!best || wrong < best.wrong) best = { wrong, first, left, top };
    }
  return best;
}

// A new window size, and a frame for the page to have handled its resize.
async function resize(width, height) {
  await page.setViewportSize({ width, height });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// The picture's 1-bit rows averaged n x n, as grey levels (0 to 255).
function averaged(bits, n) {
  const w = Math.ceil(576 / n);
  const h = Math.ceil(720 / n);
  const grey = new Uint8Array(w * h);
  for (let y = 0; y < h; ++y)
    for (let x = 0; x < w; ++x) {
      let white = 0;
      let count = 0;
      for (let sy = y * n; sy < Math.min(720, (y + 1) * n); ++sy)
        for (let sx = x * n; sx < Math.min(576, (x + 1) * n); ++sx, ++count)
          if (!(bits[sy * 72 + (sx >> 3)] & (0x80 >> (sx & 7)))) ++white;
      grey[y * w + x] = Math.round((255 * white) / count);
    }
  return grey;
}

describe('Fit shows the whole page at a whole number of screen pixels per pixel', () => {
  // Window (CSS pixels), device pixels per CSS pixel, the scale wanted in
  // device pixels per picture pixel ('1/2': one for 2 x 2), and whether the
  // picture is whole on the first screen (beside the controls) or once
  // scrolled to (below them, in one column).
  const cases = [
    [375, 667, 1, '1/2', 'scrolled to'],
    [1280, 900, 1, '1', 'first screen'],
    [1920, 1080, 1, '1', 'first screen'],
    [2560, 1600, 1, '2', 'first screen'],
    [800, 500, 1, '1/2', 'scrolled to'],
    [300, 600, 1, '1/3', 'scrolled to'],
    [375, 667, 2, '1', 'scrolled to'],
    [1280, 900, 2, '2', 'first screen'],
    [1280, 720, 2, '1', 'first screen'],
    [375, 812, 3, '1', 'scrolled to'],
    [1280, 900, 1.25, '1', 'first screen'],
  ];
  const file = () => fixture('drawn-plain.mac');
  for (const dpr of [...new Set(cases.map((c) => c[2]))]) {
    // A browser whose screen has `dpr` device pixels to a CSS pixel (the
    // shared one has 1); the helpers above drive `page`, so it stands in for
    // the shared page meanwhile.
    describe(`${dpr} device pixels a CSS pixel`, () => {
      let shared;
      let own;
      let bits;
      before(async () => {
        bits = nativeDecode(file(), work).bits;
        shared = page;
        if (dpr !== 1) {
          own = { profile: tempDir('macpaint-chromium-') };
          own.browser = await launch(own.profile, { deviceScaleFactor: dpr });
          page = await own.browser.newPage();
          page.on('pageerror', (e) => pageErrors.push(String(e)));
          await page.goto(server.url);
          await page.waitForFunction(() => document.body.dataset.ready === 'yes');
        }
        await openFile(file());
        await page.check('#zoom-fit');
      });
      after(async () => {
        await resize(1280, 1000);
        await page.evaluate(() => window.scrollTo(0, 0));
        page = shared;
        if (own) {
          await own.browser.close();
          fs.rmSync(own.profile, { recursive: true, force: true });
        }
      });

      for (const [width, height, , want, where] of cases.filter((c) => c[2] === dpr)) {
        test(`${width} x ${height}: ${want}, whole when ${where}`, async () => {
          await resize(width, height);
          await page.evaluate(() => window.scrollTo(0, 0));
          if (where === 'scrolled to') await page.$eval('#frame', (f) => f.scrollIntoView({ block: 'nearest' }));
          const s = await shown();
          assert.equal(s.dpr, dpr);
          const [k, n] = want.startsWith('1/') ? [1, Number(want.slice(2))] : [Number(want), 1];
          // One picture pixel to k x k device pixels, or n x n to one.
          assert.equal(s.id, n === 1 ? 'picture' : 'reduced', 'the canvas on show');
          // Its CSS size is the device pixels over the ratio (to the 1/64 pixel layout keeps).
          const css = [(576 * k) / n / s.dpr, (720 * k) / n / s.dpr];
          assert.ok(Math.abs(s.box.width - css[0]) <= 1 / 64 && Math.abs(s.box.height - css[1]) <= 1 / 64,
                    `${want} of 576 x 720 device pixels is ${css} CSS pixels: have ${s.box.width} x ${s.box.height}`);
          assert.equal(s.rendering, 'pixelated', 'nearest-neighbour scaling, never smoothed');
          // The whole page is in the window.
          assert.ok(s.box.left >= 0 && s.box.top >= 0 && s.box.right <= s.window[0] && s.box.bottom <= s.window[1],
                    `the picture ${JSON.stringify(s.box)} is within the window ${s.window}`);
          if (where === 'first screen') assert.equal(s.scrollY, 0, 'without scrolling');
          assert.ok(s.scrollWidth <= s.window[0], `no sideways scrolling: the page is ${s.scrollWidth} wide`);
          // On the screen every picture pixel is k x k device pixels of its own
          // colour, or each device pixel the average of n x n picture pixels.
          const size = [Math.ceil((576 * k) / n), Math.ceil((720 * k) / n)];
          const grey = n > 1 ? averaged(bits, n) : null;
          const bit = (x, y) => bits[y * 72 + (x >> 3)] & (0x80 >> (x & 7));
          const { wrong, first } = await screenDifference(s.box, s.dpr, size, grey ? (x, y) => grey[y * size[0] + x]
            : (x, y) => (bit(Math.floor(x / k), Math.floor(y / k)) ? 0 : 255), grey ? 1 : 0);
          assert.equal(wrong, 0, `every device pixel as the picture has it; the first wrong: ${JSON.stringify(first)}`);
        });
      }

      test('1:1 is one device pixel per picture pixel', async () => {
        await resize(1280, 900);
        await page.check('#zoom-actual');
        try {
          const s = await shown();
          assert.equal(s.id, 'picture');
          assert.ok(Math.abs(s.box.width - 576 / dpr) <= 1 / 64, `${576 / dpr} CSS pixels wide, have ${s.box.width}`);
          const bit = (x, y) => bits[y * 72 + (x >> 3)] & (0x80 >> (x & 7));
          const { wrong, first } = await screenDifference(s.box, dpr, [576, 720], (x, y) => (bit(x, y) ? 0 : 255), 0);
          assert.equal(wrong, 0, `one device pixel each, as the picture has it; the first wrong: ${JSON.stringify(first)}`);
        } finally {
          await page.check('#zoom-fit');
        }
      });
    });
  }
});

test('the first screen at 375 x 667 shows the open button and the hint', async () => {
  const fresh = await browser.newPage();
  try {
    await fresh.setViewportSize({ width: 375, height: 667 });
    await fresh.goto(server.url);
    await fresh.waitForFunction(() => document.body.dataset.ready === 'yes');
    for (const selector of ['#open', 'label[for=open]', '#hint', '#file-name']) {
      assert.ok(await fresh.isVisible(selector), `${selector} is on show`);
      const box = await fresh.locator(selector).boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= 667 && box.x >= 0 && box.x + box.width <= 375,
                `${selector} is within the first screen: ${JSON.stringify(box)}`);
    }
    assert.match(await fresh.textContent('#hint'), /^No file open\. Choose one, or drop it anywhere on the page\.$/);
    assert.equal((await fresh.textContent('#file-name')).trim(), 'No file chosen');
    // The open button covers its label: a tap anywhere on it opens the chooser.
    const [input, label] = await Promise.all(['#open', 'label[for=open]'].map((s) => fresh.locator(s).boundingBox()));
    assert.deepEqual([input.x, input.y, input.width, input.height], [label.x, label.y, label.width, label.height]);
    const hit = await fresh.evaluate(({ x, y }) => document.elementFromPoint(x, y).id, { x: input.x + input.width / 2, y: input.y + input.height / 2 });
    assert.equal(hit, 'open');
  } finally {
    await fresh.close();
  }
});

// ---- Busy ----------------------------------------------------------------------------------

describe('while a file is read or converted, the page says so', () => {
  // Name, what is on show first, what starts the work, the stage held, and
  // the status said meanwhile.
  const cases = [
    ['opening a picture, read', 'drawn-plain.mac', ['open', 'photo.jpg'], 'reading', 'Reading photo.jpg…'],
    ['opening a picture, converted', 'drawn-plain.mac', ['open', 'photo.jpg'], 'converting', 'Converting photo.jpg to MacPaint…'],
    ['opening a MacPaint file', 'photo.png', ['open', 'worst-case.mac'], 'reading', 'Reading worst-case.mac…'],
    ['another dithering', 'photo.png', ['dither', 'floyd-steinberg'], 'converting', 'Converting photo.png to MacPaint…'],
  ];
  for (const [name, first, [action, value], stage, status] of cases) {
    test(name, async () => {
      await openFile(fixture(first));
      if (action === 'dither') await chooseDither('atkinson');
      const before = await handled();
      // The page waits on this hook before the stage's work, until the test lets it go.
      await page.evaluate((held) => {
        window.macpaintPageHooks = {
          beforeWork: (s) => (s === held ? new Promise((resolve) => { window.letWorkGo = resolve; }) : undefined),
        };
      }, stage);
      try {
        if (action === 'open') await page.setInputFiles('#open', fixture(value));
        else await page.selectOption('#dither', value);
        await page.waitForFunction(() => typeof window.letWorkGo === 'function');
        const during = await page.evaluate(() => ({
          frame: document.getElementById('frame').getAttribute('aria-busy'),
          info: document.getElementById('info').getAttribute('aria-busy'),
          status: document.getElementById('status').textContent,
          statusShown: getComputedStyle(document.getElementById('status')).display !== 'none',
          opacity: Number(getComputedStyle(document.querySelector('#frame canvas:not([hidden])')).opacity),
          infoOpacity: Number(getComputedStyle(document.getElementById('info')).opacity),
          facts: document.getElementById('info').textContent,
        }));
        assert.equal(during.frame, 'true', 'the picture is marked busy');
        assert.equal(during.info, 'true', 'the facts are marked busy');
        assert.equal(during.status, status);
        assert.ok(during.statusShown, 'the status is on show');
        assert.ok(during.opacity < 0.5, `the old picture is dimmed: opacity ${during.opacity}`);
        if (action === 'open') {
          assert.ok(!during.facts.includes(path.basename(first)), `the old file's facts are cleared: ${during.facts}`);
        } else {
          assert.ok(during.infoOpacity < 0.5, `the facts are dimmed: opacity ${during.infoOpacity}`);
        }
        assert.equal(await handled(), before, 'the work is still held');
      } finally {
        await page.evaluate(() => {
          if (window.letWorkGo) window.letWorkGo();
          delete window.letWorkGo;
          delete window.macpaintPageHooks;
        });
      }
      await page.waitForFunction((n) => Number(document.body.dataset.handled || '0') > n, before);
      const after = await page.evaluate(() => ({
        frame: document.getElementById('frame').hasAttribute('aria-busy'),
        info: document.getElementById('info').hasAttribute('aria-busy'),
        status: document.getElementById('status').textContent,
        opacity: Number(getComputedStyle(document.querySelector('#frame canvas:not([hidden])')).opacity),
      }));
      assert.deepEqual(after, { frame: false, info: false, status: '', opacity: 1 }, 'done: nothing busy or dimmed');
      assert.equal(await errorText(), '');
      const shownFile = action === 'open' ? value : first;
      assert.ok((await infoFacts()).File.startsWith(`${shownFile}, `), 'the facts are the new ones');
    });
  }
});

// ---- Original and MacPaint -----------------------------------------------------------------------

// The first and last rows of a canvas that are not all white, and whether any
// pixel has colour (not grey).
async function extent(selector) {
  return page.$eval(selector, (c) => {
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let first = -1;
    let last = -1;
    let colour = false;
    for (let y = 0; y < c.height; ++y) {
      let white = true;
      for (let x = 0; x < c.width; ++x) {
        const i = 4 * (y * c.width + x);
        if (px[i] !== 255 || px[i + 1] !== 255 || px[i + 2] !== 255) white = false;
        if (px[i] !== px[i + 1] || px[i + 1] !== px[i + 2]) colour = true;
      }
      if (!white) {
        if (first < 0) first = y;
        last = y;
      }
    }
    return { first, last, colour };
  });
}

describe('a picture shows as MacPaint or as the original, to compare', () => {
  // The picture, where it lands on the page (rows), and whether it has colour.
  const cases = [
    ['PNG', 'photo.png', true],
    ['JPEG', 'photo.jpg', true],
    ['SVG', 'drawing-0.svg', false],
  ];
  for (const [kind, file, colour] of cases) {
    test(kind, async () => {
      await openFile(path.isAbsolute(file) ? file : fixture(file));
      assert.ok(await page.isVisible('#compare'), 'the choice is on offer');
      assert.ok(await page.isChecked('#show-macpaint'), 'MacPaint first');
      assert.equal((await shown()).id, 'picture');
      await page.check('#show-original');
      assert.equal((await shown()).id, 'original', 'the original on show');
      const original = await extent('#original');
      const macpaint = await extent('#picture');
      assert.equal(original.colour, colour, `the original in its own colours: ${JSON.stringify(original)}`);
      assert.equal(macpaint.colour, false);
      // The two lie on the page in the same place, to compare.
      assert.ok(Math.abs(original.first - macpaint.first) <= 1 && Math.abs(original.last - macpaint.last) <= 1,
                `the original at rows ${original.first}-${original.last}, MacPaint at ${macpaint.first}-${macpaint.last}`);
      await page.check('#show-macpaint');
      assert.equal((await shown()).id, 'picture', 'back to MacPaint');
      // Left at the original: the next picture opens as MacPaint again.
      await page.check('#show-original');
    });
  }

  test('a MacPaint file has only itself to show', async () => {
    await openFile(fixture('photo.png'));
    await page.check('#show-original');
    await openFile(fixture('drawn-plain.mac'));
    assert.ok(!(await page.isVisible('#compare')), 'no choice for a MacPaint file');
    assert.equal((await shown()).id, 'picture');
  });
});

// ---- Placing, background, tones ----------------------------------------------------------------

describe('placing on the page, the colour behind transparency, stretched tones', () => {
  test('are controls of their own, taken when this build of the module takes them', async () => {
    await openFile(fixture('photo.png'));
    const states = await page.evaluate(() => ['fit', 'background', 'normalize'].map((id) => document.getElementById(id).disabled));
    const note = await page.isVisible('#options-note');
    if (states.every((d) => d)) {
      // This build's web_save takes dither alone: the controls are there, off, and say why.
      assert.ok(note, 'a note says why they are off');
      assert.match(await page.textContent('#options-note'), /newer build of the MacPaint module/);
    } else {
      assert.deepEqual(states, [false, false, false], 'all on together');
      assert.ok(!note, 'no note when they work');
    }
  });

  // Name, the picture, the choices, and mpconv encode's options for the same.
  const cases = [
    ['fill the page', 'small.png', { fit: 'page' }, ['--fit', 'page']],
    ['shrink to fit', 'small.png', { fit: 'shrink' }, ['--fit', 'shrink']],
    ['as it is, cropped', 'photo.png', { fit: 'none' }, ['--fit', 'none']],
    ['stretched tones', 'dim.png', { normalize: true }, ['--normalize']],
    ['tones as they are', 'dim.png', { normalize: false }, []],
  ];
  for (const [name, file, choices, options] of cases) {
    test(name, async (t) => {
      await openFile(fixture('photo.png'));
      if (await page.isDisabled('#fit')) return t.skip('this build of the module takes dithering alone');
      await openFile(fixture(file));
      await settle(() => page.selectOption('#fit', choices.fit || 'shrink'));
      if ((await page.isChecked('#normalize')) !== !!choices.normalize) await settle(() => page.click('#normalize'));
      await chooseDither('atkinson');
      const mac = path.join(work, `native-${name.replace(/\W+/g, '-')}.mac`);
      encodeNativeWith(fixture(file), mac, ['--dither', 'atkinson', ...options]);
      assertSamePicture(await canvasBits(), nativeDecode(mac, work).bits, `${name}: as mpconv encode ${options.join(' ')}`);
      await settle(() => page.selectOption('#fit', 'shrink'));
      if (await page.isChecked('#normalize')) await settle(() => page.click('#normalize'));
    });
  }

  test('black behind transparency', async (t) => {
    await openFile(fixture('photo.png'));
    if (await page.isDisabled('#background')) return t.skip('this build of the module takes dithering alone');
    await openFile(fixture('photo-alpha.png'));
    const corner = async () => page.$eval('#picture', (c) => {
      // Outside the ellipse the picture is transparent: its top left corner, where it lies on the page.
      const px = c.getContext('2d').getImageData(0, 180, 40, 20).data;
      const levels = new Set();
      for (let i = 0; i < px.length; i += 4) levels.add(px[i]);
      return [...levels];
    });
    await settle(() => page.selectOption('#background', 'black'));
    assert.deepEqual(await corner(), [0], 'black shows through');
    await settle(() => page.selectOption('#background', 'white'));
    assert.deepEqual(await corner(), [255], 'white shows through');
  });

  test('a picture that comes out one colour says so', async (t) => {
    await openFile(fixture('photo.png'));
    if (await page.isDisabled('#background')) return t.skip('this build of the module takes dithering alone');
    // Background, what the notice says: a black picture whose shape is only
    // in its transparency shows on white, and is all black on black.
    const cases = [['white', ''], ['black', /^shape-in-alpha\.png: .*all black.*transparen/], ['white', '']];
    await openFile(fixture('shape-in-alpha.png'));
    for (const [background, notice] of cases) {
      await settle(() => page.selectOption('#background', background));
      const have = (await page.textContent('#notice')).trim();
      if (notice) assert.match(have, notice);
      else assert.equal(have, '', `on ${background}, nothing to say`);
      assert.equal(await page.isVisible('#notice'), Boolean(notice));
      assert.ok(await page.isEnabled('#save-mac'), 'it saves all the same');
    }
  });
});

// ---- The controls ---------------------------------------------------------------------------------

describe('the controls', () => {
  const controls = [
    ['#open', 'label', 'Open a file'],
    ['#dither', 'label', 'Dithering of pictures'],
    ['#fit', 'label', 'Placing on the page'],
    ['#background', 'label', 'Behind transparency'],
    ['#normalize', 'label', 'Stretch the tones'],
    ['#show-macpaint', 'radio', 'MacPaint'],
    ['#show-original', 'radio', 'Original'],
    ['#zoom-fit', 'radio', 'Fit'],
    ['#zoom-actual', 'radio', '1:1'],
    ['#save-mac', 'button', 'Save MacPaint'],
    ['#save-png', 'button', 'Save PNG'],
  ];
  // Radios of one group take one Tab stop; the checked one stands for both.
  const unchecked = new Set(['show-original', 'zoom-actual']);
  test('each is labelled and reached from the keyboard', async () => {
    await openFile(fixture('photo.png'));
    await page.check('#show-macpaint');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const reached = new Set();
    for (let i = 0; i < 30; ++i) {
      await page.keyboard.press('Tab');
      reached.add(await page.evaluate(() => document.activeElement && document.activeElement.id));
    }
    for (const [selector, role, label] of controls) {
      const id = selector.slice(1);
      if (!unchecked.has(id) && !(await page.isDisabled(selector)))
        assert.ok(reached.has(id), `Tab reaches ${selector}: reached ${[...reached]}`);
      const named = role === 'label' ? page.getByLabel(label, { exact: true }) : page.getByRole(role, { name: label, exact: true });
      const byLabel = await named.evaluate((e) => e.id);
      assert.equal(byLabel, id, `the control labelled "${label}"`);
    }
  });
});
