// The main paths of both pages in Firefox (Debian's firefox-esr), driven through WebDriver BiDi
// by puppeteer-core: the pages open in the user's default browser, which is not always Chromium.
// The Chromium suites cover the details; this one checks that nothing differs on the way.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  artifactsDir, assertAligned, assertFitted, launchFirefox, near, startApp, viewState, waitUntil,
} from './harness.mjs';

// A page that keeps every script error and every refusal by the page's own
// Content-Security-Policy; `check()` fails on any of them. With `onlyFrom`, every request to
// another address is refused before it leaves and kept in `refused`.
async function openPage(browser, url, { width = 1440, height = 900, onlyFrom } = {}) {
  const page = await browser.newPage();
  const problems = [];
  const infos = [];
  const refused = [];
  // Firefox reports each refused address as an error of the page; those are expected.
  page.on('pageerror', (error) => {
    if (!refused.some((url) => error.message.includes(url))) problems.push(`page error: ${error.message}`);
  });
  page.on('console', (message) => {
    if (message.type() === 'info') infos.push(message.text());
    if (message.type() === 'error' && message.text().startsWith('refused by the policy')) problems.push(message.text());
  });
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`refused by the policy: ${e.violatedDirective} ${e.blockedURI}`));
  });
  if (onlyFrom) {
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      if (request.url().startsWith(onlyFrom)) return request.continue();
      refused.push(request.url());
      return request.abort();
    });
  }
  await page.setViewport({ width, height });
  await page.goto(url);
  return {
    page,
    infos,
    refused,
    check: () => assert.deepEqual(problems, [], 'the page ran without errors'),
  };
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const waitText = (page, id, expected, timeout = 20000) =>
  waitUntil(async () => (await text(page, id)) === expected, () => `#${id} to read ${expected}`, timeout);

// Width and height from a PNG's header.
const pngSize = (png) => [png.readUInt32BE(16), png.readUInt32BE(20)];

const script = (...lines) => lines.join('\n') + '\n';
const DEVICE_LINE = 'print [0 Fake Vulkan Device]  queueC=0[1]  queueG=0[1]  queueT=0[1]';
// Slow enough for the page's polls to show each figure.
const STEADY_JOB = script(DEVICE_LINE, 'print 0.00%', 'sleep 1200', 'print 25.00%', 'sleep 1200', 'print 50.00%',
  'sleep 600', 'result', 'exit 0');
const QUICK_JOB = script(DEVICE_LINE, 'print 50.00%', 'result', 'exit 0');
const ENDLESS_JOB = script(DEVICE_LINE, 'print 10.00%', 'sleep 600000', 'result');

// One browser for the file: Firefox takes many seconds to start on a small machine.
let browser;
let folder;
let downloads;
const photoJpg = () => path.join(folder, 'фото 1.jpg');
const photoPng = () => path.join(folder, 'photo.png');

before(async () => {
  folder = await mkdtemp(path.join(tmpdir(), 'nalumir-firefox-'));
  downloads = path.join(folder, 'downloads');
  await mkdir(downloads);
  execFileSync('convert', ['-size', '64x32', 'gradient:red-blue', photoJpg()]);
  execFileSync('convert', ['-size', '48x48', 'gradient:green-yellow', photoPng()]);
  await mkdir(artifactsDir, { recursive: true });
  browser = await launchFirefox(downloads);
});

after(async () => {
  await browser?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

describe('lab page in Firefox', () => {
  let app;

  before(async () => {
    app = await startApp({ engine: 'fake' });
  });

  after(async () => {
    await app?.stop();
  });

  // Through the browser's own file chooser, opened by a click on the file area.
  async function choose(page, file) {
    const [chooser] = await Promise.all([page.waitForFileChooser(), page.click('#drop')]);
    await chooser.accept([file]);
    await waitUntil(() => page.evaluate(() => document.getElementById('before').naturalWidth > 0), 'the photo');
  }

  async function runToResult(page, app, jobScript) {
    await app.setEngineScript(jobScript);
    await page.click('#run');
    await page.waitForSelector('#save:not([hidden])', { timeout: 30000 });
    await waitUntil(() => page.evaluate(() => document.getElementById('after').naturalWidth > 0), 'the result');
  }

  test('choose a photo, run it with live progress, save the result', async () => {
    const { page, check } = await openPage(browser, app.url);
    try {
      await choose(page, photoJpg());
      assert.equal(await text(page, 'filename'), 'фото 1.jpg');
      assert.equal(await text(page, 'dim1'), '64 × 32');
      // A locked select looks locked, as in Chromium.
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('preset')).opacity), '0.7');
      assertFitted((await viewState(page))[0], 'photo view');

      await app.setEngineScript(STEADY_JOB);
      const answer = page.waitForResponse((response) => response.url() === `${app.url}/up`);
      await page.click('#run');
      await waitText(page, 'percent', '25% этапа');
      assert.equal(await text(page, 'stage'), 'Нейросеть');
      assert.match(await text(page, 'eta'), /^Осталось на этапе ≈ \d+ мин \d+ с$/);
      assert.equal(await page.evaluate(() => document.getElementById('bar').style.width), '25%');
      assert.match(await text(page, 'log'), /Запуск GPU auto, фрагмент 0\n[^]*25\.00%/);

      await page.waitForSelector('#save:not([hidden])', { timeout: 30000 });
      assert.equal(await text(page, 'stage'), 'Готово');
      assert.equal(await text(page, 'percent'), '100%');
      await waitText(page, 'dim2', '256 × 128');
      assertAligned(...await viewState(page));

      // Saving writes exactly the result the server sent.
      const shown = await (await answer).buffer();
      await page.click('#save');
      const saved = path.join(downloads, 'nalumir-restored.png');
      await waitUntil(async () => (await readdir(downloads)).includes('nalumir-restored.png')
        && (await readFile(saved)).length === shown.length, 'the saved file');
      const bytes = await readFile(saved);
      assert.deepEqual(pngSize(bytes), [256, 128]);
      assert.ok(bytes.equals(shown), 'the saved PNG is the result');
      await page.screenshot({ path: path.join(artifactsDir, 'firefox-lab.png') });
      check();
    } finally {
      await page.close();
    }
  });

  test('a photo dropped on the page is picked as the chooser picks it', async () => {
    const { page, check } = await openPage(browser, app.url);
    try {
      const bytes = (await readFile(photoPng())).toString('base64');
      // WebDriver has no drag of files from outside; the page gets the events the browser would
      // send, with Firefox's own DataTransfer and FileList.
      const taken = await page.evaluate((data) => {
        const file = new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], 'photo.png', { type: 'image/png' });
        const transfer = new DataTransfer();
        transfer.items.add(file);
        const target = document.getElementById('v2');
        const send = (type) => {
          const event = new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true });
          target.dispatchEvent(event);
          return [type, event.defaultPrevented, transfer.dropEffect];
        };
        return [send('dragover'), send('drop')];
      }, bytes);
      assert.deepEqual(taken.map(([type, prevented]) => [type, prevented]), [['dragover', true], ['drop', true]]);
      assert.equal(taken[0][2], 'copy');
      await waitText(page, 'dim1', '48 × 48');
      assert.equal(await text(page, 'filename'), 'photo.png');
      assert.equal(await page.evaluate(() => document.getElementById('run').disabled), false);

      await runToResult(page, app, QUICK_JOB);
      await waitText(page, 'dim2', '192 × 192');
      check();
    } finally {
      await page.close();
    }
  });

  test('cancel stops the job and frees the board', async () => {
    const { page, check } = await openPage(browser, app.url);
    try {
      await choose(page, photoJpg());
      await app.setEngineScript(ENDLESS_JOB);
      await page.click('#run');
      await waitText(page, 'percent', '10% этапа');
      await page.click('#cancel');
      await waitText(page, 'stage', 'Отменено');
      assert.equal(await text(page, 'message'), 'Запрошена отмена обработки.');
      assert.deepEqual(await page.evaluate(() => ['run', 'file', 'cancel'].map((id) => document.getElementById(id).disabled)),
        [false, false, true]);
      // The dropped upload is what stops the engine.
      await waitUntil(async () => !(await (await fetch(`${app.url}/status`)).json()).busy, 'the board to come free');
      check();
    } finally {
      await page.close();
    }
  });

  test('wheel, buttons and drags move either view, and the other follows', async () => {
    const { page, check } = await openPage(browser, app.url);
    try {
      await choose(page, photoJpg());
      await runToResult(page, app, QUICK_JOB);
      await waitText(page, 'dim2', '256 × 128');

      const wheel = async (index, dx, dy, deltaY) => {
        await page.evaluate((id) => document.getElementById(id).scrollIntoView({ block: 'center' }), `v${index + 1}`);
        const v = (await viewState(page))[index];
        const [x, y] = [Math.round(v.left + dx), Math.round(v.top + dy)];
        await page.mouse.move(x, y);
        await page.mouse.wheel({ deltaY });
        return [x - v.left, y - v.top];
      };
      // Each wheel step scales by exp(-0.0015 deltaY) about the pointer.
      for (const [index, deltaY] of [[0, -200], [1, 150]]) {
        const start = (await viewState(page))[index];
        const [px, py] = await wheel(index, 120, 90, deltaY);
        const k = Math.exp(-0.0015 * deltaY);
        const views = await waitUntil(async () => {
          const now = await viewState(page);
          return Math.abs(now[index].z - start.z) > 1e-9 && now;
        }, `view ${index + 1} to zoom`);
        const v = views[index];
        near(v.z, start.z * k, `view ${index + 1} scale`);
        near((px - v.x) / v.z, (px - start.x) / start.z, `view ${index + 1} anchor x`);
        near((py - v.y) / v.z, (py - start.y) / start.z, `view ${index + 1} anchor y`);
        assertAligned(...(index === 0 ? views : [views[1], views[0]]));
        assert.equal(await text(page, 'zoom'), `${Math.round(v.z * 100)}%`);
      }

      // The buttons act on the view last wheeled (the result), and the photo follows.
      const buttons = [
        ['#plus', (z) => z * 1.25],
        ['#minus', (z) => z * 0.8],
        ['#actual', () => 1],
      ];
      for (const [selector, expected] of buttons) {
        const before = (await viewState(page))[1].z;
        await page.click(selector);
        const views = await viewState(page);
        near(views[1].z, expected(before), selector);
        assertAligned(views[1], views[0]);
      }
      assert.equal(await text(page, 'zoom'), '100%');
      await page.click('#fit');
      const fitted = await viewState(page);
      assertFitted(fitted[0], 'photo view');
      assertFitted(fitted[1], 'result view');

      // After a wheel step on the photo the buttons act on the photo.
      await wheel(0, 60, 40, -100);
      const before = (await viewState(page))[0].z;
      await page.click('#plus');
      let views = await viewState(page);
      near(views[0].z, before * 1.25, 'photo after +');
      assertAligned(...views);

      // Dragging the result pans it, past the view's edge too; a double click fits it again.
      const [x, y] = [Math.round(views[1].left + 100), Math.round(views[1].top + 100)];
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + 40, y + 30, { steps: 2 });
      await page.mouse.move(x - 300, y + 30, { steps: 2 });
      await page.mouse.up();
      const moved = await viewState(page);
      near(moved[1].x, views[1].x - 300, 'result x after the drag');
      near(moved[1].y, views[1].y + 30, 'result y after the drag');
      assertAligned(moved[1], moved[0]);
      await page.mouse.click(x, y, { count: 2 });
      views = await viewState(page);
      assertFitted(views[1], 'result view after a double click');
      assertAligned(views[1], views[0]);
      check();
    } finally {
      await page.close();
    }
  });
});

describe('product page in Firefox, without the CDN', () => {
  let app;

  before(async () => {
    app = await startApp({ engine: 'none' });
  });

  after(async () => {
    await app?.stop();
  });

  test('both stages keep their emblem posters; texts and links stand', async () => {
    // Nothing reaches the network, whatever the machine has: only the app answers.
    const { page: about, infos, refused, check } =
      await openPage(browser, `${app.url}/about`, { width: 1280, onlyFrom: app.url });
    try {
      await waitUntil(() => infos.some((info) => info.startsWith('Static scene fallback')), 'the hero stage fallback');
      await about.evaluate(() => document.getElementById('storyStage').scrollIntoView({ block: 'center' }));
      await waitUntil(() => infos.filter((info) => info.startsWith('Static scene fallback')).length >= 2,
        'the story stage fallback');
      await about.evaluate(() => window.scrollTo({ top: 0, behavior: 'instant' }));

      const state = await about.evaluate(() => ['heroStage', 'storyStage'].map((id) => {
        const stage = document.getElementById(id);
        const poster = stage.querySelector('.poster');
        const drawing = poster.querySelector('svg').getBoundingClientRect();
        return {
          ready: stage.classList.contains('ready'),
          canvases: stage.querySelectorAll('canvas').length,
          opacity: getComputedStyle(poster).opacity,
          drawn: drawing.width > 100 && drawing.height > 100,
        };
      }));
      assert.deepEqual(state, [
        { ready: false, canvases: 0, opacity: '1', drawn: true },
        { ready: false, canvases: 0, opacity: '1', drawn: true },
      ]);
      const links = await about.evaluate(() => [...document.querySelectorAll('.cta')].map((a) => a.getAttribute('href')));
      assert.deepEqual(links, ['/', '/', '/']);
      assert.equal(await about.evaluate(() => document.querySelector('img[alt^="Контрольный"]').naturalWidth > 0), true);
      assert.ok(refused.some((url) => url.includes('three@0.160.1')), `the CDN was asked: ${refused}`);
      await about.screenshot({ path: path.join(artifactsDir, 'firefox-about.png') });
      check();
    } finally {
      await about.close();
    }
  });
});
