#!/usr/bin/env node
// The lab page's wheel zoom on large results, in headless Chromium with
// software rendering (the page tests' browser, 1440 x 900). For results of
// 4000x3000, 12000x8000 and 24000x16000 pixels (12, 96 and 384 MP) from the
// fake engine's "grid": the time from the answer to the result's first frame,
// five wheel steps over the result view from its fitted scale and five more
// from 100 %, each step waited for until its frame is drawn, and the tab's
// memory (the resident memory of a fresh browser's processes: the sum of each
// one's highest, and all of it once another photo has replaced the result).
//
// Usage: node bench/page-zoom.mjs
// Environment: NALUMIR_BUILD (build folder with nalumir and the fake engine,
// default build/); NALUMIR_BUILD_BEFORE (another build's folder, e.g. of an
// earlier commit, measured first with the same fake engine, and the ratios
// of the two printed); BENCH_SIZES (default "4000x3000 12000x8000 24000x16000").
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { buildDir, launchBrowser, pngOf, settle, startApp } from '../tests/web/harness.mjs';

const sizes = (process.env.BENCH_SIZES ?? '4000x3000 12000x8000 24000x16000')
  .split(/\s+/).filter(Boolean).map((s) => s.split('x').map(Number));
const builds = [
  ...(process.env.NALUMIR_BUILD_BEFORE ? [['before', process.env.NALUMIR_BUILD_BEFORE]] : []),
  ['this build', buildDir],
];

// ---- The browser's memory ----

// The resident memory of every Chromium process under this one, in MiB: now
// ("VmRSS") or at its highest so far ("VmHWM").
function browserMemory(field) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const mine = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (!mine.has(pid) && mine.has(parent)) {
        mine.add(pid);
        grew = true;
      }
    }
  }
  let kib = 0;
  for (const pid of mine) {
    try {
      if (!path.basename(readlinkSync(`/proc/${pid}/exe`)).startsWith('chromium')) continue;
      kib += Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    } catch {
      // gone meanwhile
    }
  }
  return kib / 1024;
}

// ---- One measurement ----

const seconds = (from) => (performance.now() - from) / 1000;

// A photo of a quarter of the result's size: four flat bands, compressed to little.
function photoOf(width, height) {
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) rgb.fill([60, 90, 120, 150][Math.floor((4 * y) / height)], y * width * 3, (y + 1) * width * 3);
  return { name: 'photo.png', mimeType: 'image/png', buffer: pngOf(width, height, rgb) };
}

// Shown: loaded, and no longer marked busy by the viewer.
const resultShown = (page) =>
  page.waitForFunction(() => {
    const im = document.getElementById('after');
    return im.complete && im.naturalWidth > 0 && !document.getElementById('v2').hasAttribute('aria-busy');
  }, null, { timeout: 600000, polling: 50 });

async function fiveSteps(page, deltaY) {
  const box = await page.locator('#v2').boundingBox();
  await page.mouse.move(Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2));
  await settle(page);
  const started = performance.now();
  for (let i = 0; i < 5; i++) {
    await page.mouse.wheel(0, deltaY);
    await settle(page);
  }
  return seconds(started);
}

async function measure(app, [width, height]) {
  const browser = await launchBrowser();
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(app.url);
  const photoLoaded = page.evaluate(() => new Promise((resolve) =>
    document.getElementById('before').addEventListener('load', resolve, { once: true })));
  await page.setInputFiles('#file', photoOf(width / 4, height / 4));
  await photoLoaded;
  await app.setEngineScript('grid\nexit 0\n');
  await page.click('#run');
  await page.waitForSelector('#save:not([hidden])', { timeout: 600000 });
  const answered = performance.now();
  await resultShown(page);
  await page.evaluate(() => window.scrollTo(0, 0));
  await settle(page);
  const firstFrame = seconds(answered);
  const dims = (await page.textContent('#dim2')).trim();
  const fromFit = await fiveSteps(page, -100);
  await page.click('#actual');
  await settle(page);
  const fromActual = await fiveSteps(page, 100);
  const peak = browserMemory('VmHWM');
  // Another photo drops the result; what stays is the page's own.
  const small = page.evaluate(() => new Promise((resolve) =>
    document.getElementById('before').addEventListener('load', resolve, { once: true })));
  await page.setInputFiles('#file', photoOf(64, 48));
  await small;
  await settle(page);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const released = browserMemory('VmRSS');
  await browser.close();
  return { dims, firstFrame, fromFit, fromActual, peak, released };
}

// ---- All of it ----

const results = new Map();
for (const [name, dir] of builds) {
  console.log(`\n=== ${name}: ${dir}`);
  const app = await startApp({ engine: 'fake', executable: path.join(dir, 'nalumir') });
  try {
    for (const size of sizes) {
      const r = await measure(app, size);
      results.set(`${name} ${size.join('x')}`, r);
      const mp = Math.round((size[0] * size[1]) / 1e6);
      console.log(`${size.join('x')} (${mp} MP, shown as ${r.dims}): first frame ${r.firstFrame.toFixed(2)} s;` +
        ` five steps from fit ${r.fromFit.toFixed(2)} s, from 100 % ${r.fromActual.toFixed(2)} s;` +
        ` memory peak ${r.peak.toFixed(0)} MiB, after another photo ${r.released.toFixed(0)} MiB`);
    }
  } finally {
    await app.stop();
  }
}

const ratio = (a, b) => (a / b).toFixed(2);
const first = sizes[0].join('x');
console.log('\n=== Ratios');
for (const [name] of builds) {
  for (const size of sizes.slice(1)) {
    const r = results.get(`${name} ${size.join('x')}`);
    const base = results.get(`${name} ${first}`);
    console.log(`${name}: ${size.join('x')} / ${first}: from fit ${ratio(r.fromFit, base.fromFit)},` +
      ` from 100 % ${ratio(r.fromActual, base.fromActual)}`);
  }
}
if (builds.length === 2) {
  for (const size of sizes) {
    const before = results.get(`before ${size.join('x')}`);
    const after = results.get(`this build ${size.join('x')}`);
    console.log(`this build / before at ${size.join('x')}: from fit ${ratio(after.fromFit, before.fromFit)},` +
      ` from 100 % ${ratio(after.fromActual, before.fromActual)}`);
  }
  const largest = sizes[sizes.length - 1].join('x');
  const base = results.get(`before ${first}`);
  const now = results.get(`this build ${largest}`);
  console.log(`five steps at ${largest} now / at ${first} before: from fit ${ratio(now.fromFit, base.fromFit)},` +
    ` from 100 % ${ratio(now.fromActual, base.fromActual)} (target: at most about 2)`);
}
