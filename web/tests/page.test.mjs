// The page in headless Chromium: served on 127.0.0.1, driven through its
// element ids, its pixels and files checked against the native build.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  corpusFiles, difference, kBitsBytes, launch, makeFixtures, nativeDecode, nativeEncodeBits, pageDir, pngBits,
  requireBuilds, serve, tempDir,
} from './support.mjs';

let work;
let fixture;
let server;
let browser;
let page;
let profile;
const pageErrors = [];

before(async () => {
  requireBuilds();
  work = tempDir('macpaint-page-');
  fixture = makeFixtures(work);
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
  // Name, file, what mpconv encodes, the name saved under, whether the ditherings differ.
  const pictures = [
    ['PNG', 'photo.png', 'photo.png', 'photo', true],
    ['JPEG', 'photo.jpg', 'photo-jpg.ppm', 'photo', true],
    ['PNG with transparency', 'photo-alpha.png', 'photo-alpha.png', 'photo-alpha', true],
    ['1-bit PNG of 576 x 720', 'drawn.png', 'drawn.png', 'drawn', false],
  ];
  const dithers = ['atkinson', 'floyd-steinberg', 'none'];
  for (const [kind, file, reference, base, dithersDiffer] of pictures) {
    test(kind, async (t) => {
      await openFile(fixture(file));
      assert.equal(await errorText(), '');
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

test('a file dropped on the page opens', async () => {
  await openFile(fixture('empty.mac'));  // something else on show first
  const file = fixture('worst-case.mac');
  const bytes = Array.from(fs.readFileSync(file));
  await settle(() => page.evaluate((data) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(data)], 'worst-case.mac'));
    const target = document.querySelector('h1');
    for (const type of ['dragenter', 'dragover', 'drop'])
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
  }, bytes));
  assert.equal(await errorText(), '');
  assertSamePicture(await canvasBits(), nativeDecode(file, work).bits, 'dropped file');
  assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), false);
});

describe('the controls', () => {
  const controls = [
    ['#open', 'label', 'Open a file'],
    ['#dither', 'label', 'Dithering of pictures'],
    ['#zoom-fit', 'radio', 'Fit'],
    ['#zoom-actual', 'radio', '1:1'],
    ['#save-mac', 'button', 'Save MacPaint'],
    ['#save-png', 'button', 'Save PNG'],
  ];
  test('each is labelled and reached from the keyboard', async () => {
    await openFile(fixture('drawn-plain.mac'));
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const reached = new Set();
    for (let i = 0; i < 20; ++i) {
      await page.keyboard.press('Tab');
      reached.add(await page.evaluate(() => document.activeElement && document.activeElement.id));
    }
    for (const [selector, role, label] of controls) {
      const id = selector.slice(1);
      // Radios of one group take one Tab stop; the checked one stands for both.
      if (id !== 'zoom-actual') assert.ok(reached.has(id), `Tab reaches ${selector}: reached ${[...reached]}`);
      const named = role === 'label' ? page.getByLabel(label, { exact: true }) : page.getByRole(role, { name: label, exact: true });
      const byLabel = await named.evaluate((e) => e.id);
      assert.equal(byLabel, id, `the control labelled "${label}"`);
    }
  });

  test('1:1 and fit, crisp pixels, and a phone-sized screen', async () => {
    await openFile(fixture('drawn-plain.mac'));
    const rendering = await page.$eval('#picture', (c) => getComputedStyle(c).imageRendering);
    assert.ok(['pixelated', 'crisp-edges'].includes(rendering), `no smoothing: image-rendering is ${rendering}`);
    await page.check('#zoom-actual');
    assert.deepEqual(await page.$eval('#picture', (c) => [c.clientWidth, c.clientHeight]), [576, 720]);
    await page.check('#zoom-fit');
    const sizes = [[1280, 1000], [1920, 1400], [375, 667]];
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      const [w, h, scroll] = await page.evaluate(() => {
        const c = document.getElementById('picture');
        return [c.getBoundingClientRect().width, c.getBoundingClientRect().height, document.documentElement.scrollWidth];
      });
      assert.ok(w <= width && h <= height, `fit at ${width} x ${height}: the picture is ${w} x ${h}`);
      assert.ok(Math.abs(w / h - 0.8) < 0.01, `fit keeps 576 : 720, have ${w} x ${h}`);
      assert.ok(scroll <= width, `no sideways scrolling at ${width} wide: the page is ${scroll} wide`);
    }
    await page.setViewportSize({ width: 1280, height: 1000 });
  });
});
