// Takes docs/page.png: the page in headless Chromium showing the project's own
// drawn sample, opened as a MacBinary MacPaint file. Run after scripts/web:
//   node web/screenshot.mjs
import fs from 'node:fs';
import path from 'node:path';

import { encodeNative, launch, pageDir, requireBuilds, serve, sourceDir, tempDir } from './tests/support.mjs';

requireBuilds();
const work = tempDir('macpaint-screenshot-');
const profile = tempDir('macpaint-chromium-');
const server = await serve(pageDir);
const browser = await launch(profile);
try {
  const sample = path.join(work, 'drawn.mac');
  encodeNative(path.join(sourceDir, 'samples', 'page.pbm'), sample);
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.ready === 'yes');
  await page.setInputFiles('#open', sample);
  await page.waitForFunction(() => Number(document.body.dataset.handled || '0') > 0);
  await page.screenshot({ path: path.join(sourceDir, 'docs', 'page.png'), fullPage: true });
} finally {
  await browser.close();
  server.stop();
  for (const dir of [work, profile]) fs.rmSync(dir, { recursive: true, force: true });
}
