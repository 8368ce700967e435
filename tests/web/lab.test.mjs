// Browser tests of the lab page, served by the built executable with the fake engine.
// Run with `node --test` from tests/web after building nalumir and fake_engine.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  startApp, launchBrowser, artifactsDir, pngOf, decodePng, settle, waitUntil, viewState, near, assertFitted,
  assertAligned,
} from './harness.mjs';


// ---- Fixtures ----

function noise(bytes, seed) {
  const out = Buffer.alloc(bytes);
  let state = seed;
  for (let i = 0; i < bytes; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    out[i] = state >>> 24;
  }
  return out;
}

// An RGB noise picture, so that its PNG is not trivially small.
const makePng = (width, height, seed) => pngOf(width, height, noise(width * height * 3, seed));

const PHOTO = { name: 'photo.png', mimeType: 'image/png', buffer: makePng(256, 128, 1) };
const OTHER_PHOTO = { name: 'другое фото.png', mimeType: 'image/png', buffer: makePng(64, 64, 2) };

const DEVICE_LINE = 'print [0 Fake Vulkan Device]  queueC=0[1]  queueG=0[1]  queueT=0[1]';
const script = (...lines) => lines.join('\n') + '\n';
const QUICK_JOB = script(DEVICE_LINE, 'print 50.00%', 'result', 'exit 0');
// Pauses long enough for several polls in each state.
const STEADY_JOB = script(
  DEVICE_LINE, 'sleep 1500', 'print 0.00%', 'sleep 1500', 'print 25.00%', 'sleep 1500',
  'print 50.00%', 'sleep 300', 'result', 'exit 0');
const ENDLESS_JOB = script(DEVICE_LINE, 'print 10.00%', 'sleep 600000', 'result');
const FAILING_JOB = script(DEVICE_LINE, 'print <b>boom</b> & more', 'exit 3');

// ---- Page helpers ----

async function openLab(browser, url, { width = 1440, height = 900, init } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height });
  for (const script of [init ?? []].flat()) await page.addInitScript(script);
  await page.goto(url);
  return page;
}

// Keeps a copy of every form the page posts, as [name, text or file name] pairs.
function recordForms() {
  const send = window.fetch;
  window.postedForms = [];
  window.fetch = (resource, options) => {
    if (options?.body instanceof FormData) {
      window.postedForms.push([...options.body.entries()]
        .map(([name, value]) => [name, typeof value === 'string' ? value : `file ${value.name} ${value.type}`]));
    }
    return send(resource, options);
  };
}

// Keeps every dragover and drop that reaches the window: whether the page took it from
// the browser, and the effect it offered.
function recordDrags() {
  window.drags = [];
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => window.drags.push([type, e.defaultPrevented, e.dataTransfer.dropEffect]));
  }
}

const texts = (page, ids) =>
  page.evaluate((list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])), ids);

const disabled = (page, ids) =>
  page.evaluate((list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id).disabled])), ids);

// Resolves after the image's next load event has been handled by the page.
const nextLoad = (page, id) =>
  page.evaluate(
    (imageId) => new Promise((resolve) => {
      document.getElementById(imageId).addEventListener('load', () => setTimeout(resolve, 0), { once: true });
    }),
    id);

async function choosePhoto(page, file) {
  const loaded = nextLoad(page, 'before');
  await page.setInputFiles('#file', file);
  await loaded;
}

const waitText = (page, id, expected, timeout = 20000) =>
  page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, expected], { timeout });

const megabytes = (bytes) => (bytes / 1048576).toFixed(2);

// One wheel step at whole screen coordinates near (dx, dy) in the view; returns the
// pointer's exact position in the view, which is the zoom's anchor.
async function wheelOver(page, index, dx, dy, deltaY) {
  const v = (await viewState(page))[index];
  const [x, y] = [Math.round(v.left + dx), Math.round(v.top + dy)];
  await page.mouse.move(x, y);
  await page.mouse.wheel(0, deltaY);
  await settle(page);
  return [x - v.left, y - v.top];
}

async function runJob(page, app, jobScript) {
  await app.setEngineScript(jobScript);
  const loaded = nextLoad(page, 'after');
  await page.click('#run');
  await page.waitForSelector('#save:not([hidden])', { timeout: 30000 });
  await loaded;
}

// The colours of the screen pixels in a box of the viewport, as "r,g,b" texts.
async function screenColours(page, box) {
  const { channels, pixels } = decodePng(await page.screenshot({ clip: box }));
  const colours = new Set();
  for (let i = 0; i < pixels.length; i += channels) colours.add(`${pixels[i]},${pixels[i + 1]},${pixels[i + 2]}`);
  return colours;
}

// The colour of one screen pixel, as [r, g, b].
async function screenPixel(page, x, y) {
  const { pixels } = decodePng(await page.screenshot({ clip: { x: Math.floor(x), y: Math.floor(y), width: 1, height: 1 } }));
  return [...pixels.subarray(0, 3)];
}

// The screen pixels of one row (or column) of the viewport, from (x, y) on, as [r, g, b] each.
async function screenLine(page, { x, y, width = 1, height = 1 }) {
  const { channels, pixels } = decodePng(await page.screenshot({ clip: { x, y, width, height } }));
  const line = [];
  for (let i = 0; i < pixels.length; i += channels) line.push([...pixels.subarray(i, i + 3)]);
  return line;
}

// A JPEG with an EXIF segment of one tag, the orientation, put first after its start.
function withOrientation(jpeg, orientation) {
  const tiff = Buffer.from([
    0x4d, 0x4d, 0, 42, 0, 0, 0, 8, // big-endian, the first directory at 8
    0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, // one SHORT: Orientation
    0, 0, 0, 0, // no next directory
  ]);
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const marker = Buffer.alloc(4);
  marker.writeUInt16BE(0xffe1, 0);
  marker.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([jpeg.subarray(0, 2), marker, body, jpeg.subarray(2)]);
}

// Whether each view draws its picture with crisp pixels, as the browser computes it.
const crisp = (page) =>
  page.evaluate(() => ['before', 'after'].map((id) =>
    getComputedStyle(document.getElementById(id)).imageRendering === 'pixelated'));

// Drags data from outside the browser onto the page point (x, y) and lets go, as a user
// does with files from a file manager; `files` are paths on disk.
async function dropOnPage(page, selector, { files = [], items = [] }) {
  const box = await page.locator(selector).boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + Math.min(box.height / 2, 20)];
  const cdp = await page.context().newCDPSession(page);
  const data = { items, files, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await cdp.send('Input.dispatchDragEvent', { type, x, y, data });
  }
  await cdp.detach();
  await settle(page);
}

// ---- Tests ----

describe('lab page with the fake engine', () => {
  let app;
  let browser;

  before(async () => {
    app = await startApp({ engine: 'fake' });
    browser = await launchBrowser();
    fs.mkdirSync(artifactsDir, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('after load: structure, texts and control states', async () => {
    const page = await openLab(browser, app.url);
    assert.equal(await page.title(), 'NALUMIR // VERODOR 7');

    const ids = await page.evaluate(() =>
      [...document.body.querySelectorAll('[id]')].filter((e) => e instanceof HTMLElement).map((e) => e.id));
    // The three headings name their landmarks; `live` speaks for the job (see access.test.mjs).
    assert.deepEqual(ids, [
      'headline', 'sourcehead', 'drop', 'file', 'filename', 'mode', 'gpu', 'probe', 'gpuinfo', 'tile', 'preset',
      'cv', 'clean', 'dv', 'deblur', 'sv', 'strength', 'shv', 'sharp', 'run', 'cancel', 'save',
      'labhead', 'fit', 'actual', 'minus', 'plus', 'sync', 'zoom', 'dim1', 'v1', 'before', 'dim2', 'v2', 'after',
      'stage', 'percent', 'bar', 'elapsed', 'eta', 'health', 'message', 'live', 'log',
    ]);

    assert.deepEqual(await texts(page, [
      'filename', 'gpuinfo', 'cv', 'dv', 'sv', 'shv', 'zoom', 'dim1', 'dim2', 'stage', 'percent',
      'elapsed', 'eta', 'health', 'message', 'log',
    ]), {
      filename: '＋ Выбрать JPG / PNG', gpuinfo: 'Авто не требует выбора номера.',
      cv: '35%', dv: '85%', sv: '100%', shv: '50%', zoom: '—', dim1: '', dim2: '',
      stage: 'Ожидание изображения', percent: '—', elapsed: 'Время: —', eta: 'Осталось: —',
      health: '', message: '', log: '',
    });

    assert.deepEqual(await disabled(page, [
      'run', 'cancel', 'strength', 'sharp', 'clean', 'deblur', 'preset',
      'file', 'mode', 'gpu', 'tile', 'probe', 'fit', 'actual', 'minus', 'plus', 'sync',
    ]), {
      run: true, cancel: true, strength: true, sharp: true, clean: true, deblur: true, preset: true,
      file: false, mode: false, gpu: false, tile: false, probe: false,
      fit: false, actual: false, minus: false, plus: false, sync: false,
    });

    const controls = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const save = $('save');
      const site = document.querySelector('.site-link');
      const options = (id) => [...$(id).options].map((o) => [o.value, o.text]);
      return {
        values: ['mode', 'gpu', 'tile', 'preset', 'clean', 'deblur', 'strength', 'sharp'].map((id) => $(id).value),
        modes: options('mode'), gpus: options('gpu'), tiles: options('tile'), presets: options('preset'),
        accept: $('file').accept, multiple: $('file').multiple, sync: $('sync').checked,
        save: [save.hidden, save.getAttribute('download'), save.hasAttribute('href'), save.textContent],
        site: [site.getAttribute('href'), site.target, site.rel, site.textContent],
        images: ['before', 'after'].map((id) => $(id).hasAttribute('src') || $(id).draggable),
        emblem: [...document.querySelectorAll('.core circle')].map((c) =>
          ['cx', 'cy', 'r'].map((a) => Number(c.getAttribute(a)))),
      };
    });
    assert.deepEqual(controls, {
      values: ['upscale', 'auto', '0', 'max', '35', '85', '100', '50'],
      modes: [['upscale', 'Апскейл ×4 · только AI (рекомендуется)'], ['upscale-tta', 'Апскейл ×4 · AI TTA (эксперимент)']],
      gpus: [['auto', 'Авто · выбор движка']],
      tiles: [['0', 'Авто · по памяти устройства'], ['32', '32'], ['64', '64'], ['128', '128'], ['256', '256']],
      presets: [['max', 'MAX Restore'], ['market', 'Marketplace Clean'], ['balanced', 'Balanced'], ['soft', 'Soft']],
      accept: 'image/png,image/jpeg', multiple: false, sync: true,
      save: [true, 'nalumir-restored.png', false, 'Сохранить PNG ↓'],
      site: ['/about', '_blank', 'noopener', 'О продукте ↗'],
      images: [false, false],
      emblem: [[150, 150, 107], [150, 150, 88], [150, 112, 38], [183, 131, 38], [183, 169, 38],
        [150, 188, 38], [117, 169, 38], [117, 131, 38], [150, 150, 19]],
    });
    await page.close();
  });

  describe('a job', () => {
    let page;
    const snapshots = [];
    let resultUrl;
    let resultBytes;  // the size of the PNG the job answered

    before(async () => {
      page = await openLab(browser, app.url, { init: recordForms });
      page.on('response', async (response) => {
        if (!response.url().endsWith('/status')) return;
        try {
          snapshots.push(await response.json());
        } catch {
          // a poll dropped with its page
        }
      });
    });
    after(() => page.close());

    test('choosing a photo shows it and enables the run button', async () => {
      await choosePhoto(page, PHOTO);
      assert.deepEqual(await texts(page, ['filename', 'dim1', 'dim2']),
        { filename: 'photo.png', dim1: '256 × 128', dim2: '' });
      assert.equal((await disabled(page, ['run'])).run, false);
    });

    test('start state, then the live state rendered from real snapshots', { timeout: 60000 }, async () => {
      await app.setEngineScript(STEADY_JOB);
      await page.selectOption('#mode', 'upscale-tta');
      await page.selectOption('#tile', '64');
      const loaded = nextLoad(page, 'after');
      const answered = page.waitForResponse('**/up');
      await page.click('#run');

      // The start state is written at once, before any snapshot can arrive.
      const start = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
          texts: ['stage', 'message', 'percent', 'log', 'elapsed', 'eta', 'health'].map((id) => $(id).textContent),
          disabled: ['run', 'file', 'probe', 'cancel'].map((id) => $(id).disabled),
          bar: [$('bar').className, $('bar').style.width],
          saveHidden: $('save').hidden,
        };
      });
      assert.deepEqual(start, {
        texts: ['Загрузка', 'Подготовка…', 'В процессе', '', 'Время: —', 'Осталось: —', ''],
        disabled: [true, true, true, false],
        bar: ['bar indeterminate', ''],
        saveHidden: true,
      });

      assert.deepEqual(await page.evaluate(() => window.postedForms), [[
        ['photo', 'file photo.png image/png'], ['mode', 'upscale-tta'], ['gpu', 'auto'], ['tile', '64'],
        ['strength', '100'], ['sharp', '50'], ['clean', '35'], ['deblur', '85'],
      ]]);

      // The engine runs but has printed no percentage yet.
      await page.waitForFunction(() => document.getElementById('stage').textContent === 'Нейросеть');
      const early = await page.evaluate(() => ({
        percent: document.getElementById('percent').textContent,
        eta: document.getElementById('eta').textContent,
        bar: [document.getElementById('bar').className, document.getElementById('bar').style.width],
      }));
      assert.deepEqual(early, { percent: 'В процессе', eta: 'Осталось: —', bar: ['bar indeterminate', ''] });

      await waitText(page, 'percent', '25% этапа');
      const shown = await page.evaluate(() => ({
        ...Object.fromEntries(['stage', 'message', 'log', 'elapsed', 'eta', 'health']
          .map((id) => [id, document.getElementById(id).textContent])),
        bar: [document.getElementById('bar').className, document.getElementById('bar').style.width],
      }));
      assert.deepEqual(shown.bar, ['bar', '25%']);
      assert.match(shown.elapsed, /^Время: 0 мин \d+ с$/);
      assert.match(shown.eta, /^Осталось на этапе ≈ 0 мин \d+ с$/);
      assert.equal(shown.health, '');
      assert.ok(shown.log.includes('Запуск GPU auto, фрагмент 64'), shown.log);
      assert.ok(shown.log.endsWith('25.00%'), shown.log);
      await waitUntil(() => snapshots.some((s) => s.busy && s.stage === shown.stage && s.progress === 25 &&
        s.status === shown.message && (s.logs ?? []).join('\n') === shown.log), 'a matching snapshot');

      await page.waitForSelector('#save:not([hidden])', { timeout: 30000 });
      await loaded;
      // The page reads the answer itself; its declared length is the PNG's size.
      resultBytes = Number((await (await answered).allHeaders())['content-length']);
    });

    test('success: result view, save link, sizes and controls', async () => {
      const state = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
          texts: ['stage', 'percent', 'eta', 'health', 'dim2', 'gpuinfo'].map((id) => $(id).textContent),
          message: $('message').textContent,
          bar: [$('bar').className, $('bar').style.width],
          disabled: ['run', 'file', 'probe', 'cancel', 'gpu', 'tile'].map((id) => $(id).disabled),
          save: [$('save').download, $('save').href],
          after: $('after').src,
        };
      });
      assert.deepEqual(state.texts,
        ['Готово', '100%', 'Осталось: —', '', '1024 × 512', 'Авто не требует выбора номера.']);
      assert.deepEqual(state.bar, ['bar', '100%']);
      assert.deepEqual(state.disabled, [false, false, false, true, false, false]);
      assert.equal(state.save[0], 'nalumir-restored.png');
      assert.match(state.save[1], /^blob:/);
      assert.equal(state.after, state.save[1]);
      resultUrl = state.after;
      assert.equal(state.message,
        `Результат: ${megabytes(resultBytes)} МБ · исходник: ${megabytes(PHOTO.buffer.length)} МБ`);
    });

    test('an error answer shows the server text and keeps the previous result', { timeout: 30000 }, async () => {
      await app.setEngineScript(FAILING_JOB);
      const answer = page.waitForResponse('**/up');
      await page.click('#run');
      const body = await (await answer).text();
      await waitText(page, 'stage', 'Ошибка');
      const state = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
          message: $('message').textContent,
          markup: $('message').children.length,
          texts: ['percent', 'eta', 'health'].map((id) => $(id).textContent),
          bar: [$('bar').className, $('bar').style.width],
          saveHidden: $('save').hidden,
          after: $('after').src,
          disabled: ['run', 'file', 'probe', 'cancel'].map((id) => $(id).disabled),
        };
      });
      assert.match(body, /^exit status 3\n[\s\S]*<b>boom<\/b> & more\n$/);
      assert.equal(state.message, body);
      assert.equal(state.markup, 0, 'server text must not become markup');
      assert.deepEqual(state.texts, ['—', 'Осталось: —', '']);
      assert.deepEqual(state.bar, ['bar', '0px']);
      assert.equal(state.saveHidden, true);
      assert.equal(state.after, resultUrl);
      assert.deepEqual(state.disabled, [false, false, false, true]);
    });

    test('an engine that ends without a result: the page says why', { timeout: 30000 }, async () => {
      await app.setEngineScript('print decode image input.png failed\nexit 0\n');
      const answer = page.waitForResponse('**/up');
      await page.click('#run');
      const response = await answer;
      const body = await response.text();
      await waitText(page, 'stage', 'Ошибка');
      assert.equal(response.status(), 404);
      assert.match(body, /^Движок не смог прочитать снимок[^\n]*\ndecode image input.png failed\n$/);
      assert.equal(await page.evaluate(() => document.getElementById('message').textContent), body);
    });

    test('another photo drops the result and revokes both object URLs', async () => {
      const photoUrl = await page.evaluate(() => document.getElementById('before').src);
      // An object URL still loads as a picture until it is revoked.
      const revoked = (urls) => page.evaluate((list) => Promise.all(list.map((url) => new Promise((resolve) => {
        const picture = new Image();
        picture.onload = () => resolve(false);
        picture.onerror = () => resolve(true);
        picture.src = url;
      }))), urls);
      assert.deepEqual(await revoked([photoUrl, resultUrl]), [false, false]);
      await choosePhoto(page, OTHER_PHOTO);
      const state = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
          afterSrc: $('after').hasAttribute('src'), saveHidden: $('save').hidden,
          texts: ['filename', 'dim1', 'dim2'].map((id) => $(id).textContent), run: $('run').disabled,
        };
      });
      state.revoked = await revoked([photoUrl, resultUrl]);
      assert.deepEqual(state, {
        revoked: [true, true], afterSrc: false, saveHidden: true,
        texts: ['другое фото.png', '64 × 64', ''], run: false,
      });

      // A chooser left empty disables the run button but keeps showing the last photo.
      await page.setInputFiles('#file', []);
      const empty = await page.evaluate(() => ({
        run: document.getElementById('run').disabled,
        before: document.getElementById('before').hasAttribute('src'),
        texts: ['filename', 'dim1'].map((id) => document.getElementById(id).textContent),
      }));
      assert.deepEqual(empty, { run: true, before: true, texts: ['другое фото.png', '64 × 64'] });
    });
  });

  test('cancel during a job stops it on both sides', { timeout: 60000 }, async () => {
    const page = await openLab(browser, app.url);
    await app.setEngineScript(ENDLESS_JOB);
    await choosePhoto(page, PHOTO);
    await page.click('#run');
    await waitText(page, 'percent', '10% этапа');
    await page.click('#cancel');
    await waitText(page, 'stage', 'Отменено');
    const state = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        texts: ['message', 'percent', 'eta', 'health'].map((id) => $(id).textContent),
        bar: [$('bar').className, $('bar').style.width],
        disabled: ['run', 'file', 'probe', 'cancel'].map((id) => $(id).disabled),
        saveHidden: $('save').hidden,
      };
    });
    assert.deepEqual(state, {
      texts: ['Запрошена отмена обработки.', '—', 'Осталось: —', ''],
      bar: ['bar', '0px'],
      disabled: [false, false, false, true],
      saveHidden: true,
    });
    // The dropped upload is what stops the engine: the board comes free.
    await waitUntil(async () => !(await (await fetch(app.url + '/status')).json()).busy, 'the board to be free');
    await page.close();
  });

  describe('picking a photo by dropping it', () => {
    let page;
    let folder;
    const onDisk = (name) => path.join(folder, name);

    before(async () => {
      folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nalumir-drop-'));
      page = await openLab(browser, app.url, { init: [recordForms, recordDrags] });
      const jpeg = await page.evaluate(() => {
        const canvas = document.createElement('canvas');
        [canvas.width, canvas.height] = [40, 30];
        canvas.getContext('2d').fillRect(0, 0, 40, 30);
        return canvas.toDataURL('image/jpeg').split(',')[1];
      });
      fs.writeFileSync(onDisk('снимок 1.jpg'), Buffer.from(jpeg, 'base64'));
      fs.writeFileSync(onDisk('photo.png'), PHOTO.buffer);
      fs.writeFileSync(onDisk('second.png'), OTHER_PHOTO.buffer);
      fs.writeFileSync(onDisk('notes.txt'), 'not a photo\n');
      fs.writeFileSync(onDisk('moving.gif'), Buffer.from('GIF89a'));
    });
    after(async () => {
      await page.close();
      fs.rmSync(folder, { recursive: true, force: true });
    });

    // What a pick changes, and whether the browser was kept from handling the drag itself.
    const picked = () => page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const state = {
        files: [...$('file').files].map((f) => f.name), before: $('before').src, after: $('after').hasAttribute('src'),
        texts: ['filename', 'dim1', 'dim2'].map((id) => $(id).textContent), save: $('save').hidden,
        run: $('run').disabled,
        drags: [...new Set(window.drags.map(([type, taken, effect]) => `${type} ${taken ? 'taken' : 'passed'} ${effect}`))],
      };
      window.drags = [];
      return state;
    });

    test('a JPG or PNG dropped anywhere is picked as the chooser picks it', { timeout: 60000 }, async () => {
      const address = page.url();
      await choosePhoto(page, PHOTO);
      await runJob(page, app, QUICK_JOB);
      await page.evaluate(() => window.scrollTo(0, 0));
      const chosen = await picked();

      const loaded = nextLoad(page, 'before');
      await dropOnPage(page, '#v2', { files: [onDisk('снимок 1.jpg')] });
      await loaded;
      const state = await picked();
      const { before: photoUrl, ...rest } = state;
      assert.deepEqual(rest, {
        files: ['снимок 1.jpg'], after: false, texts: ['снимок 1.jpg', '40 × 30', ''],
        save: true, run: false, drags: ['dragover taken copy', 'drop taken copy'],
      });
      assert.match(photoUrl, /^blob:/);
      assert.notEqual(photoUrl, chosen.before);

      // Anything else, anywhere, is refused: nothing changes and the browser stays on the page.
      const cases = [
        ['a text file on the header', 'header', { files: [onDisk('notes.txt')] }],
        ['a GIF on the photo view', '#v1', { files: [onDisk('moving.gif')] }],
        ['two photos on the file area', '#drop', { files: [onDisk('photo.png'), onDisk('second.png')] }],
        ['a link on the result view', '#v2', { items: [{ mimeType: 'text/uri-list', data: 'http://127.0.0.1:9/x.png' }] }],
        ['text on the headline', '.intro h2', { items: [{ mimeType: 'text/plain', data: 'photo.png' }] }],
      ];
      for (const [what, selector, data] of cases) {
        await dropOnPage(page, selector, data);
        assert.deepEqual(await picked(), { ...state, drags: ['dragover taken none'] }, what);
        assert.equal(page.url(), address, what);
      }

      // A PNG dropped on the toolbar replaces the JPG; the job posts what was dropped.
      const second = nextLoad(page, 'before');
      await dropOnPage(page, '.toolbar', { files: [onDisk('photo.png')] });
      await second;
      assert.deepEqual((await picked()).texts, ['photo.png', '256 × 128', '']);
      await page.evaluate(() => window.postedForms.splice(0));
      await runJob(page, app, QUICK_JOB);
      assert.deepEqual((await page.evaluate(() => window.postedForms))[0][0], ['photo', 'file photo.png image/png']);
    });

    test('a drop while a job runs is ignored, as the chooser is locked', { timeout: 60000 }, async () => {
      await app.setEngineScript(ENDLESS_JOB);
      await page.click('#run');
      await waitText(page, 'percent', '10% этапа');
      const running = await picked();
      await dropOnPage(page, '#v1', { files: [onDisk('second.png')] });
      assert.deepEqual(await picked(), { ...running, drags: ['dragover taken none'] });
      await page.click('#cancel');
      await waitText(page, 'stage', 'Отменено');
      await waitUntil(async () => !(await (await fetch(app.url + '/status')).json()).busy, 'the board to be free');
    });
  });

  test('the chooser is reached with Tab and opened with Enter or Space', async () => {
    const page = await browser.newPage();
    const choosers = [];
    page.on('filechooser', (chooser) => choosers.push(chooser));
    await page.goto(app.url);
    await page.keyboard.press('Tab'); // the header link comes first
    await page.keyboard.press('Tab');
    assert.deepEqual(await page.evaluate(() =>
      [document.activeElement.id, getComputedStyle(document.getElementById('drop')).outlineStyle]), ['file', 'solid']);
    for (const [key, photo] of [['Enter', PHOTO], ['Space', OTHER_PHOTO]]) {
      const count = choosers.length;
      await page.keyboard.press(key);
      await waitUntil(async () => choosers.length > count, 'the chooser after ' + key, 5000);
      const loaded = nextLoad(page, 'before');
      await choosers.at(-1).setFiles(photo);
      await loaded;
      assert.equal((await texts(page, ['filename'])).filename, photo.name, key);
    }
    await page.close();
  });

  test('the probe lists devices as text and falls back to auto', { timeout: 60000 }, async () => {
    const page = await openLab(browser, app.url);
    const options = () => page.evaluate(() => ({
      list: [...document.getElementById('gpu').options].map((o) => [o.value, o.text]),
      value: document.getElementById('gpu').value,
    }));
    const probe = async (engineScript) => {
      await app.setEngineScript(engineScript);
      await page.click('#probe');
      await page.waitForFunction(() => !document.getElementById('probe').disabled, null, { timeout: 30000 });
      return (await texts(page, ['gpuinfo'])).gpuinfo;
    };

    // While the probe runs, its button and the run button are locked.
    await app.setEngineScript(script('sleep 1500', 'print [0 Slow GPU]'));
    await choosePhoto(page, PHOTO);
    await page.click('#probe');
    assert.deepEqual(await disabled(page, ['probe', 'run']), { probe: true, run: true });
    assert.equal((await texts(page, ['gpuinfo'])).gpuinfo, 'Проверка Vulkan (до 20 секунд)…');
    await waitText(page, 'gpuinfo', 'Обнаружено устройств: 1');
    assert.deepEqual(await disabled(page, ['probe', 'run']), { probe: false, run: false });

    const twoDevices = script('print [0 Fake GPU A]', 'print [1 Other & <b>GPU</b>]  extra', 'exit 0');
    assert.equal(await probe(twoDevices), 'Обнаружено устройств: 2');
    const listed = [['auto', 'Авто · выбор движка'], ['0', 'Fake GPU A'], ['1', 'Other & <b>GPU</b>']];
    assert.deepEqual(await options(), { list: listed, value: 'auto' });

    await page.selectOption('#gpu', '1');
    assert.equal(await probe(twoDevices), 'Обнаружено устройств: 2');
    assert.deepEqual(await options(), { list: listed, value: 'auto' }, 'a probe resets the choice');

    assert.equal(await probe(script('print no devices here', 'exit 1')),
      'Названия не получены. Используйте Авто или проверьте драйвер.');
    assert.deepEqual(await options(), { list: [['auto', 'Авто · выбор движка']], value: 'auto' });
    await page.close();
  });

  describe('viewer', () => {
    let page;

    before(async () => {
      page = await openLab(browser, app.url);
      await choosePhoto(page, PHOTO);
      await runJob(page, app, QUICK_JOB);
      // Clicking run scrolled the page; bring both views fully on screen.
      await page.evaluate(() => window.scrollTo(0, 0));
    });
    after(() => page.close());

    test('both pictures are fitted on load and the result is aligned to the photo', async () => {
      const [v1, v2] = await viewState(page);
      assert.deepEqual([v1.pw, v1.ph, v2.pw, v2.ph], [256, 128, 1024, 512]);
      assertFitted(v1, 'photo');
      assertAligned(v1, v2);
      assert.equal((await texts(page, ['zoom'])).zoom, Math.round(v1.z * 100) + '%');
    });

    test('a wheel step zooms about the pointer and the other view follows', async () => {
      const [start] = await viewState(page);
      for (const [deltaY, factor] of [[-100, Math.exp(0.15)], [100, Math.exp(-0.15)], [250, Math.exp(-0.375)]]) {
        const [v1] = await viewState(page);
        const [px, py] = await wheelOver(page, 0, 100, 80, deltaY);
        const under = (v) => [(px - v.x) / v.z, (py - v.y) / v.z];
        const [n1, n2] = await viewState(page);
        near(n1.z, v1.z * factor, 'scale after the step');
        const [u0, w0] = under(v1);
        const [u1, w1] = under(n1);
        near(u1, u0, 'picture x under the pointer');
        near(w1, w0, 'picture y under the pointer');
        assertAligned(n1, n2);
        assert.equal((await texts(page, ['zoom'])).zoom, Math.round(n1.z * 100) + '%');
      }
      near((await viewState(page))[0].z, start.z * Math.exp(-0.375), 'steps multiply');
    });

    test('zoom steps stay within 0.5 % and 1200 %; the mirrored scale does not', async () => {
      await wheelOver(page, 0, 50, 50, -5000);
      let [v1, v2] = await viewState(page);
      assert.equal(v1.z, 12);
      near(v2.z, 3, 'result at a quarter');
      assert.equal((await texts(page, ['zoom'])).zoom, '1200%');

      await wheelOver(page, 0, 50, 50, 10000);
      [v1] = await viewState(page);
      assert.equal(v1.z, 0.005);

      await wheelOver(page, 1, 50, 50, -10000);
      [v1, v2] = await viewState(page);
      assert.equal(v2.z, 12);
      near(v1.z, 48, 'photo at four times the result');
      await page.click('#plus');
      assert.equal((await viewState(page))[1].z, 12, 'the selected view is the result');
    });

    test('dragging moves the picture until the button is released', async () => {
      await page.dblclick('#v1');
      const [v1] = await viewState(page);
      await page.mouse.move(v1.left + 150, v1.top + 100);
      await page.mouse.down();
      await page.mouse.move(v1.left + 180, v1.top + 120, { steps: 3 });
      await settle(page);
      let [d1, d2] = await viewState(page);
      near(d1.x, v1.x + 30, 'x follows the pointer');
      near(d1.y, v1.y + 20, 'y follows the pointer');
      assertAligned(d1, d2);
      // The capture keeps the drag going outside the view.
      await page.mouse.move(v1.left - 40, v1.top + 120, { steps: 3 });
      await settle(page);
      [d1] = await viewState(page);
      near(d1.x, v1.x - 190, 'x outside the view');
      await page.mouse.up();
      await page.mouse.move(v1.left + 100, v1.top + 50, { steps: 3 });
      await settle(page);
      const [after1] = await viewState(page);
      near(after1.x, d1.x, 'no drag after the release');
    });

    test('sync off keeps the views apart; ticking it aligns them again', async () => {
      await page.uncheck('#sync');
      const [, result] = await viewState(page);
      await wheelOver(page, 0, 120, 90, -200);
      const [v1, v2] = await viewState(page);
      assert.deepEqual([v2.x, v2.y, v2.z], [result.x, result.y, result.z]);
      await page.check('#sync');
      const [s1, s2] = await viewState(page);
      assert.deepEqual([s1.x, s1.y, s1.z], [v1.x, v1.y, v1.z], 'the selected view stays');
      assertAligned(s1, s2);
    });

    test('the focus ring shows over a picture that fills the view', async () => {
      await page.dblclick('#v1');
      const [fitted] = await viewState(page);
      await wheelOver(page, 0, fitted.w / 2, fitted.h / 2, -1500);
      const [v1] = await viewState(page);
      assert.ok(v1.x < 0 && v1.y < 0 && v1.x + v1.pw * v1.z > v1.w && v1.y + v1.ph * v1.z > v1.h,
        'the picture covers the view');
      const mint = [158, 251, 215];
      // Inside each edge, halfway along it.
      const edges = [[1, v1.h / 2], [v1.w / 2, 1], [v1.w - 1.5, v1.h / 2], [v1.w / 2, v1.h - 1.5]];
      const ring = () => Promise.all(edges.map(([x, y]) => screenPixel(page, v1.left + x, v1.top + y)));
      await page.focus('#sync');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'v1');
      assert.deepEqual(await ring(), edges.map(() => mint));
      await page.keyboard.press('Tab');
      assert.ok((await ring()).every((colour) => colour.join() !== mint.join()), 'the ring goes with the focus');
    });

    test('a view beyond 2 screen pixels per picture pixel draws crisp pixels', async () => {
      const seen = new Set();
      const steps = [
        ['fit', () => page.click('#fit')],
        ['photo at 100 %', async () => {
          await page.click('#v1');
          await page.click('#actual');
        }],
        ['result at 1200 %', () => wheelOver(page, 1, 50, 50, -5000)],
        ['result at 100 %', () => page.click('#actual')],
        ['photo fitted', () => page.dblclick('#v1')],
      ];
      for (const [what, step] of steps) {
        await step();
        const views = await viewState(page);
        const expected = views.map((v) => v.z > 2);
        assert.deepEqual(await crisp(page), expected, `${what}: ${views.map((v) => v.z)}`);
        expected.forEach((c, i) => seen.add(`${i} ${c}`));
      }
      assert.equal(seen.size, 4, 'each view is seen crisp and smooth');
    });

    test('double click, toolbar and resize', async () => {
      await page.dblclick('#v1');
      let [v1, v2] = await viewState(page);
      assertFitted(v1, 'photo after double click');
      assertAligned(v1, v2);

      const centre = (v) => [(v.w / 2 - v.x) / v.z, (v.h / 2 - v.y) / v.z];
      await page.click('#actual');
      const [a1] = await viewState(page);
      near(a1.z, 1, '100%');
      near(centre(a1)[0], centre(v1)[0], 'centre kept by 100%');
      assert.equal((await texts(page, ['zoom'])).zoom, '100%');
      await page.click('#plus');
      near((await viewState(page))[0].z, 1.25, 'plus');
      await page.click('#minus');
      near((await viewState(page))[0].z, 1, 'minus');

      await wheelOver(page, 1, 60, 60, -300);
      await page.click('#fit');
      [v1, v2] = await viewState(page);
      assertFitted(v1, 'photo after fit');
      assertFitted(v2, 'result after fit');

      await page.setViewportSize({ width: 1100, height: 700 });
      await waitUntil(async () => (await viewState(page))[0].w < v1.w, 'the resize', 5000);
      await settle(page); // the resize event comes with the next frame
      [v1, v2] = await viewState(page);
      assertFitted(v1, 'photo after resize');
      assertFitted(v2, 'result after resize');
    });
  });

  describe('viewer with tiny pictures', () => {
    let page;
    const tinyRgb = noise(10 * 10 * 3, 3);
    const TINY = { name: 'tiny.png', mimeType: 'image/png', buffer: pngOf(10, 10, tinyRgb) };

    before(async () => {
      page = await openLab(browser, app.url);
    });
    after(() => page.close());

    test('a zoom step never moves the scale against its direction', async () => {
      await choosePhoto(page, TINY);
      const [fitted] = await viewState(page);
      assert.ok(fitted.z > 12, `fitted at ${fitted.z}`);
      // Each step returns its anchor in the view; the toolbar zooms about the centre.
      const wheel = (deltaY) => () => wheelOver(page, 0, 120, 90, deltaY);
      const click = (id) => async () => {
        await page.click('#' + id);
        return [fitted.w / 2, fitted.h / 2];
      };
      const cases = [
        ['wheel in', wheel(-100), fitted.z],
        ['plus', click('plus'), fitted.z],
        ['wheel out', wheel(100), 12],
        ['wheel in at the limit', wheel(-100), 12],
        ['minus', click('minus'), 9.6],
        ['plus up to the limit', click('plus'), 12],
      ];
      for (const [what, step, z] of cases) {
        const [v] = await viewState(page);
        const [px, py] = await step();
        const [n] = await viewState(page);
        near(n.z, z, what);
        near((px - n.x) / n.z, (px - v.x) / v.z, what + ': picture x under the anchor');
        near((py - n.y) / n.z, (py - v.y) / v.z, what + ': picture y under the anchor');
        assert.equal((await texts(page, ['zoom'])).zoom, Math.round(n.z * 100) + '%', what);
      }
    });

    test('magnified pixels are drawn crisp, without blending', async () => {
      await page.dblclick('#v1');
      await page.evaluate(() => window.scrollTo(0, 0));
      const [v] = await viewState(page);
      assert.deepEqual(await crisp(page), [true, false]);
      // Inside the picture (its antialiased rim left out) every screen pixel shows one of its colours.
      const left = Math.ceil(v.left + Math.max(0, v.x)) + 2;
      const top = Math.ceil(v.top + Math.max(0, v.y)) + 2;
      const right = Math.floor(v.left + Math.min(v.w, v.x + v.pw * v.z)) - 2;
      const bottom = Math.floor(v.top + Math.min(v.h, v.y + v.ph * v.z)) - 2;
      const colours = await screenColours(page, { x: left, y: top, width: right - left, height: bottom - top });
      const palette = new Set();
      for (let i = 0; i < tinyRgb.length; i += 3) palette.add(`${tinyRgb[i]},${tinyRgb[i + 1]},${tinyRgb[i + 2]}`);
      assert.deepEqual([...colours].filter((c) => !palette.has(c)), []);
      assert.ok(colours.size > 50, `${colours.size} colours seen`);

      // Fitted at exactly 2 it is smoothed; one step further in, crisp.
      assert.equal(v.h % 2, 0);
      await choosePhoto(page, { name: 'two.png', mimeType: 'image/png', buffer: makePng(16, v.h / 2, 4) });
      assert.equal((await viewState(page))[0].z, 2);
      assert.deepEqual(await crisp(page), [false, false]);
      await page.click('#plus');
      assert.deepEqual(await crisp(page), [true, false]);
    });
  });

  test('a portrait phone photo stands the same way in both views', { timeout: 60000 }, async () => {
    const page = await openLab(browser, app.url);
    // Stored 24 x 16, its top-left quarter red, with the orientation of a phone
    // held upright (6: turn a quarter clockwise): shown 16 x 24, red at the top right.
    const stored = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      [canvas.width, canvas.height] = [24, 16];
      const pen = canvas.getContext('2d');
      pen.fillStyle = '#0000ff';
      pen.fillRect(0, 0, 24, 16);
      pen.fillStyle = '#ff0000';
      pen.fillRect(0, 0, 12, 8);
      return canvas.toDataURL('image/jpeg', 0.95).split(',')[1];
    });
    const photo = withOrientation(Buffer.from(stored, 'base64'), 6);
    await choosePhoto(page, { name: 'portrait.jpg', mimeType: 'image/jpeg', buffer: photo });
    await runJob(page, app, QUICK_JOB);
    await page.evaluate(() => window.scrollTo(0, 0));
    assert.deepEqual(await texts(page, ['dim1', 'dim2']), { dim1: '16 × 24', dim2: '64 × 96' });
    const [v1, v2] = await viewState(page);
    assertAligned(v1, v2);
    near(v2.z * v2.ph, v1.z * v1.ph, 'on-screen height');
    const red = ([r, g, b]) => r > 180 && g < 90 && b < 90;
    for (const [v, what] of [[v1, 'photo'], [v2, 'result']]) {
      const at = (rx, ry) => screenPixel(page, v.left + v.x + rx * v.pw * v.z, v.top + v.y + ry * v.ph * v.z);
      assert.deepEqual(
        [red(await at(0.75, 0.25)), red(await at(0.25, 0.25)), red(await at(0.75, 0.75))],
        [true, false, false], what + ': red at the top right only');
    }
    await page.screenshot({ path: path.join(artifactsDir, 'lab-portrait.png') });
    await page.close();
  });

  describe('viewer with a large result', () => {
    // The fake engine's "grid": black lines 3 pixels wide from every 100th
    // column and row of the result, over coloured blocks.
    const inLine = (u) => ((Math.floor(u) % 100) + 100) % 100 < 3;
    const dark = ([r, g, b]) => Math.max(r, g, b) < 40;
    const checkerboard = new Set(['21,29,27', '16,22,20']);
    let page;
    let answerBytes;  // the size of the PNG the job answered

    before(async () => {
      page = await openLab(browser, app.url);
      // The largest photo taken, 6000 x 4000: a result of 24000 x 16000.
      await choosePhoto(page, {
        name: 'large.png', mimeType: 'image/png', buffer: pngOf(6000, 4000, Buffer.alloc(6000 * 4000 * 3, 128)),
      });
      await app.setEngineScript(script(DEVICE_LINE, 'grid', 'exit 0'));
      const answered = page.waitForResponse('**/up', { timeout: 120000 });
      await page.click('#run');
      answerBytes = Number((await (await answered).allHeaders())['content-length']);
      await page.waitForSelector('#save:not([hidden])', { timeout: 120000 });
      await page.waitForFunction(() => !document.getElementById('v2').hasAttribute('aria-busy'), null,
        { timeout: 300000 });
      await page.evaluate(() => window.scrollTo(0, 0));
      await settle(page);
    }, { timeout: 600000 });
    after(() => page.close());

    test('is drawn on its canvas, fitted and aligned to the photo; its image is never painted', async () => {
      const [v1, v2] = await viewState(page);
      assert.deepEqual([v2.pw, v2.ph], [24000, 16000]);
      assert.equal((await texts(page, ['dim2'])).dim2, '24000 × 16000');
      assertFitted(v2, 'result');
      assertAligned(v1, v2);
      assert.deepEqual(await page.evaluate(() => ['v1', 'v2'].map((id) => {
        const view = document.getElementById(id);
        return [getComputedStyle(view.querySelector('img')).visibility, view.querySelector('canvas').hidden];
      })), [['visible', true], ['hidden', false]]);
      await page.screenshot({ path: path.join(artifactsDir, 'lab-large-fit.png') });

      // The picture fills its fitted box, and the checkerboard shows around it.
      const inside = { x: v2.left + Math.max(0, v2.x) + 3, y: v2.top + v2.y + 3 };
      inside.width = Math.min(v2.w, v2.pw * v2.z) - 6;
      inside.height = v2.ph * v2.z - 6;
      const colours = await screenColours(page, inside);
      assert.deepEqual([...colours].filter((c) => checkerboard.has(c)), []);
      assert.ok(v2.y > 8, 'a margin above the picture');
      const above = await screenColours(page, { x: inside.x, y: v2.top + 1, width: inside.width, height: Math.floor(v2.y) - 3 });
      assert.deepEqual([...above].filter((c) => !checkerboard.has(c)), []);
    });

    test('zoomed in, its canvas shows each picture pixel where the transform puts it', { timeout: 120000 }, async () => {
      // Zoom about the middle of the line at column 12000 and row 8000.
      const [, v] = await viewState(page);
      await wheelOver(page, 1, v.x + 12001.5 * v.z, v.y + 8001.5 * v.z, -5000);
      for (const zoom of [12, 1]) {
        if (zoom === 1) await page.click('#actual');
        await settle(page);
        const [v1, v2] = await viewState(page);
        await page.screenshot({ path: path.join(artifactsDir, `lab-large-${zoom * 100}.png`) });
        assert.equal(v2.z, zoom);
        assertAligned(v2, v1);
        const pictureX = (sx) => (sx + 0.5 - v2.left - v2.x) / v2.z;
        const pictureY = (sy) => (sy + 0.5 - v2.top - v2.y) / v2.z;
        // A screen row off the horizontal lines, and a column off the vertical ones.
        const clear = (u) => [-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5].every((d) => !inLine(u + d));
        let row = Math.ceil(v2.top) + 2;
        while (!clear(pictureY(row))) row++;
        let column = Math.ceil(v2.left) + 2;
        while (!clear(pictureX(column))) column++;
        const x0 = Math.ceil(v2.left) + 1, y0 = Math.ceil(v2.top) + 1;
        const lines = [
          ['row', await screenLine(page, { x: x0, y: row, width: Math.floor(v2.w) - 2 }), (i) => pictureX(x0 + i)],
          ['column', await screenLine(page, { x: column, y: y0, height: Math.floor(v2.h) - 2 }), (i) => pictureY(y0 + i)],
        ];
        for (const [what, pixels, picture] of lines) {
          let lined = 0;
          pixels.forEach((colour, i) => {
            const u = picture(i);
            const f = ((u % 100) + 100) % 100;
            // Crisp at 1200 %: exact but for a screen pixel at each edge. Smoothed
            // at 100 %: the line's middle column, and whatever lies 3 columns off it.
            const sure = zoom === 12 ? Math.min(f, Math.abs(f - 3), 100 - f) * zoom >= 1 : (f >= 1 && f <= 2) || (f >= 6 && f <= 97);
            if (!sure) return;
            if (inLine(u)) lined++;
            assert.equal(dark(colour), inLine(u), `${zoom * 100} %, ${what} pixel ${i}: ${colour} at picture ${u}`);
          });
          assert.ok(lined > 0, `${zoom * 100} %, ${what}: a line in sight`);
        }
      }
    });

    test('wheel steps keep both views in step, and Save saves the answer whole', { timeout: 120000 }, async () => {
      await page.dblclick('#v2');
      for (const [index, deltaY] of [[1, -100], [1, -100], [0, -100], [1, 100], [0, -300]]) {
        await wheelOver(page, index, 200, 150, deltaY);
        const views = await viewState(page);
        assertAligned(views[index], views[1 - index]);
      }
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
      assert.equal(download.suggestedFilename(), 'nalumir-restored.png');
      const saved = fs.readFileSync(await download.path());
      assert.equal(saved.length, answerBytes);
      assert.deepEqual([saved.toString('latin1', 12, 16), saved.readUInt32BE(16), saved.readUInt32BE(20)],
        ['IHDR', 24000, 16000]);
    });

    test('another photo takes the large result and its canvas away', async () => {
      await choosePhoto(page, OTHER_PHOTO);
      assert.deepEqual(await page.evaluate(() => {
        const view = document.getElementById('v2');
        return [view.className, view.hasAttribute('aria-busy'), view.querySelector('canvas').hidden,
          document.getElementById('after').hasAttribute('src'), document.getElementById('dim2').textContent];
      }), ['view', false, true, false, '']);
    });
  });

  describe('look', () => {
    const style = (page, selector, properties) =>
      page.evaluate(([s, list]) => {
        const computed = getComputedStyle(document.querySelector(s));
        return Object.fromEntries(list.map((p) => [p, computed[p]]));
      }, [selector, properties]);

    test('key rules at 1440 × 900', async () => {
      const page = await openLab(browser, app.url);
      const cases = [
        ['body', { backgroundColor: 'rgb(9, 12, 14)', color: 'rgb(239, 245, 242)', fontSize: '14px', margin: '0px' }],
        ['header', { position: 'sticky', backdropFilter: 'blur(16px)', display: 'flex', zIndex: '10' }],
        ['header img', { width: '48px', height: '48px' }],
        ['h1', { fontSize: '18px', fontWeight: '700' }],
        ['.tag', { color: 'rgb(158, 251, 215)', fontSize: '11px', borderTopLeftRadius: '20px' }],
        ['.intro h2', { fontSize: '54px', fontWeight: '750', color: 'rgb(239, 245, 242)' }],
        ['aside h2', { fontSize: '11px', fontWeight: '400', color: 'rgb(158, 251, 215)' }],
        ['.core', { width: '110px', height: '110px', animationName: 'float', animationDuration: '7s' }],
        ['.panel', { borderTopLeftRadius: '10px', padding: '18px', boxShadow: 'none' }],
        ['#run', { backgroundColor: 'rgb(158, 251, 215)', color: 'rgb(7, 20, 17)', opacity: '0.55', cursor: 'default' }],
        ['#probe', { opacity: '1', cursor: 'pointer', marginTop: '8px' }],
        // Out of sight, yet in the page's tab order (see the keyboard test).
        ['#file', { position: 'absolute', width: '1px', height: '1px', opacity: '0', pointerEvents: 'none' }],
        ['#save', { display: 'none' }],
        ['.site-link', { display: 'block', marginTop: '0px' }],
        ['.view', { height: '486px', overflow: 'hidden', touchAction: 'none', backgroundSize: '24px 24px' }],
        ['#before', { display: 'none', position: 'absolute', transformOrigin: '0px 0px', pointerEvents: 'none' }],
        ['.placeholder', { display: 'grid', color: 'rgb(131, 148, 141)' }],
        ['.bar', { width: '0px', height: '5px' }],
        ['pre', { whiteSpace: 'pre-wrap', maxHeight: '170px', fontSize: '11px', color: 'rgb(169, 189, 214)' }],
        ['.foot', { fontSize: '11px', color: 'rgb(160, 171, 169)' }],
      ];
      for (const [selector, expected] of cases) {
        assert.deepEqual(await style(page, selector, Object.keys(expected)), expected, selector);
      }
      const columns = (await style(page, '.layout', ['gridTemplateColumns'])).gridTemplateColumns.split(' ');
      assert.equal(columns.length, 2);
      assert.equal(columns[0], '285px');

      // The sweep: 30 % of the track (reached through the width transition), moving.
      await page.evaluate(() => document.getElementById('bar').classList.add('indeterminate'));
      const track = await page.evaluate(() => document.querySelector('.track').clientWidth);
      await waitUntil(async () =>
        Math.abs(parseFloat((await style(page, '.bar', ['width'])).width) - track * 0.3) < 0.5, 'the sweep width');
      assert.deepEqual(await style(page, '.bar', ['animationName', 'animationDuration', 'transitionDuration']),
        { animationName: 'scan', animationDuration: '1.6s', transitionDuration: '0.25s' });
      await page.close();
    });

    test('the narrow layout starts at 850 px', async () => {
      const page = await openLab(browser, app.url, { width: 851, height: 900 });
      const layout = () => page.evaluate(() => ({
        layout: getComputedStyle(document.querySelector('.layout')).gridTemplateColumns.split(' ').length,
        views: getComputedStyle(document.querySelector('.views')).gridTemplateColumns.split(' ').length,
        view: getComputedStyle(document.querySelector('.view')).height,
        core: getComputedStyle(document.querySelector('.core')).width,
        wrap: getComputedStyle(document.querySelector('header')).flexWrap,
      }));
      assert.deepEqual(await layout(), { layout: 2, views: 2, view: '486px', core: '110px', wrap: 'nowrap' });
      await page.setViewportSize({ width: 850, height: 900 });
      assert.deepEqual(await layout(), { layout: 1, views: 1, view: '342px', core: '80px', wrap: 'wrap' });
      await page.close();
    });

    test('reduced motion stills the emblem and buttons but not the sweep', async () => {
      const page = await openLab(browser, app.url);
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.evaluate(() => document.getElementById('bar').classList.add('indeterminate'));
      assert.deepEqual(await page.evaluate(() => ({
        core: getComputedStyle(document.querySelector('.core')).animationName,
        button: getComputedStyle(document.getElementById('probe')).transitionDuration,
        sweep: getComputedStyle(document.getElementById('bar')).animationName,
        bar: getComputedStyle(document.getElementById('bar')).transitionDuration,
      })), { core: 'none', button: '0s', sweep: 'scan', bar: '0.25s' });
      await page.close();
    });
  });

  test('screenshots of the idle page and of a finished job', { timeout: 60000 }, async () => {
    for (const width of [1440, 800]) {
      const page = await openLab(browser, app.url, { width, height: 900 });
      await page.screenshot({ path: path.join(artifactsDir, `lab-idle-${width}.png`) });
      await choosePhoto(page, PHOTO);
      await runJob(page, app, QUICK_JOB);
      await page.evaluate(() => window.scrollTo(0, 0));
      // Let the bar's width transition reach the full track first.
      await page.waitForFunction(() =>
        document.getElementById('bar').offsetWidth === document.querySelector('.track').clientWidth);
      await page.screenshot({ path: path.join(artifactsDir, `lab-done-${width}.png`), fullPage: true });
      await page.close();
    }
  });
});

describe('render, driven by scripted answers', () => {
  let app;
  let browser;

  before(async () => {
    app = await startApp({ engine: 'fake' });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('snapshots become stage, percent, bar, times, warning and log', { timeout: 60000 }, async () => {
    const page = await openLab(browser, app.url);
    let snapshot = { busy: false, elapsed: 0, idle: 0, logs: null, progress: -1, stage: 'Ожидание', status: '' };
    let upload;
    await page.route('**/status', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify(snapshot) + '\n' }));
    await page.route('**/up', (route) => {
      upload = route;
    });
    await page.route('**/devices', (route) => route.fulfill({ contentType: 'application/json', body: '[]\n' }));
    await choosePhoto(page, PHOTO);
    await page.click('#run');

    // Snapshots of an idle board are not rendered.
    await page.waitForRequest('**/status');
    await page.waitForRequest('**/status');
    assert.deepEqual(await texts(page, ['stage', 'message']), { stage: 'Загрузка', message: 'Подготовка…' });

    const read = () => page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        stage: $('stage').textContent, percent: $('percent').textContent,
        bar: [$('bar').className, $('bar').style.width],
        elapsed: $('elapsed').textContent, eta: $('eta').textContent,
        health: [$('health').textContent, $('health').className], log: $('log').textContent,
        markup: $('stage').children.length + $('message').children.length + $('log').children.length,
      };
    });
    const idleWarning = 'Нет новых сообщений 1 мин 0 с (не обязательно зависание)';
    const cases = [
      [{ stage: 'Подготовка', progress: -1, elapsed: 0.2, idle: 0.2, logs: null }, {
        stage: 'Подготовка', percent: 'В процессе', bar: ['bar indeterminate', ''], elapsed: 'Время: 0 мин 0 с',
        eta: 'Осталось: —', health: ['', ''], log: '',
      }],
      // First snapshot of a stage: no time spent in it yet.
      [{ stage: 'Нейросеть', progress: 5, elapsed: 10, idle: 1, logs: ['a', 'b'] }, {
        stage: 'Нейросеть', percent: '5% этапа', bar: ['bar', '5%'], elapsed: 'Время: 0 мин 10 с',
        eta: 'Осталось на этапе ≈ 0 мин 0 с', health: ['', ''], log: 'a\nb',
      }],
      [{ stage: 'Нейросеть', progress: 25, elapsed: 20, idle: 60, logs: ['a', 'b', 'c'] }, {
        stage: 'Нейросеть', percent: '25% этапа', bar: ['bar', '25%'], elapsed: 'Время: 0 мин 20 с',
        eta: 'Осталось на этапе ≈ 0 мин 30 с', health: ['', ''], log: 'a\nb\nc',
      }],
      [{ stage: 'Нейросеть', progress: 2, elapsed: 75.4, idle: 60.5, logs: null }, {
        stage: 'Нейросеть', percent: '2% этапа', bar: ['bar', '2%'], elapsed: 'Время: 1 мин 15 с',
        eta: 'Осталось: —', health: [idleWarning, 'warn'], log: '',
      }],
      [{ stage: 'Нейросеть', progress: 2.5, elapsed: 30, idle: 1, logs: ['x'] }, {
        stage: 'Нейросеть', percent: '3% этапа', bar: ['bar', '2.5%'], elapsed: 'Время: 0 мин 30 с',
        eta: 'Осталось на этапе ≈ 13 мин 0 с', health: ['', ''], log: 'x',
      }],
      [{ stage: 'Нейросеть', progress: 12.5, elapsed: 5400, idle: 0, logs: ['x'] }, {
        stage: 'Нейросеть', percent: '13% этапа', bar: ['bar', '12.5%'], elapsed: 'Время: 90 мин 0 с',
        eta: 'Осталось на этапе ≈ 628 мин 50 с', health: ['', ''], log: 'x',
      }],
      [{ stage: 'Нейросеть', progress: 100, elapsed: 5401, idle: 0, logs: ['x'] }, {
        stage: 'Нейросеть', percent: '100% этапа', bar: ['bar', '100%'], elapsed: 'Время: 90 мин 1 с',
        eta: 'Осталось: —', health: ['', ''], log: 'x',
      }],
      // Back to no figure: the inline width goes, the sweep returns.
      [{ stage: 'Нейросеть', progress: -1, elapsed: 5402, idle: 0, logs: ['x'] }, {
        stage: 'Нейросеть', percent: 'В процессе', bar: ['bar indeterminate', ''], elapsed: 'Время: 90 мин 2 с',
        eta: 'Осталось: —', health: ['', ''], log: 'x',
      }],
      [{ stage: '<i>этап</i>', progress: 0, elapsed: 5403, idle: 0, logs: ['<b>line</b>', '&amp;'] }, {
        stage: '<i>этап</i>', percent: '0% этапа', bar: ['bar', '0%'], elapsed: 'Время: 90 мин 3 с',
        eta: 'Осталось: —', health: ['', ''], log: '<b>line</b>\n&amp;',
      }],
    ];
    for (const [index, [fields, expected]] of cases.entries()) {
      const marker = `<b>case ${index}</b>`;
      snapshot = { ...fields, busy: true, status: marker };
      await waitText(page, 'message', marker, 5000);
      assert.deepEqual(await read(), { ...expected, markup: 0 }, `case ${index}`);
    }

    // A mode change during a job unlocks the probe; the probe's end locks it and run again.
    await page.selectOption('#mode', 'upscale-tta');
    assert.equal((await disabled(page, ['probe'])).probe, false);
    await page.click('#probe');
    await waitText(page, 'gpuinfo', 'Названия не получены. Используйте Авто или проверьте драйвер.');
    assert.deepEqual(await disabled(page, ['probe', 'run', 'gpu', 'tile', 'mode']),
      { probe: true, run: true, gpu: false, tile: false, mode: false });

    // A plain-text error of several lines ends the job.
    await upload.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'Сбой\nвторая строка\n' });
    await waitText(page, 'stage', 'Ошибка');
    assert.deepEqual(await texts(page, ['message', 'percent', 'eta', 'health', 'gpuinfo']), {
      message: 'Сбой\nвторая строка\n', percent: '—', eta: 'Осталось: —', health: '',
      gpuinfo: 'Авто не требует выбора номера.',
    });
    assert.deepEqual(await disabled(page, ['probe', 'run', 'cancel']), { probe: false, run: false, cancel: true });
    await page.close();
  });

  test('heard: each stage, each tenth of it once, the silence warning once, the outcome', { timeout: 60000 }, async () => {
    const page = await openLab(browser, app.url, {
      init: () => document.addEventListener('DOMContentLoaded', () => {
        const live = document.getElementById('live');
        window.heard = [];
        new MutationObserver(() => window.heard.push(live.textContent))
          .observe(live, { childList: true, characterData: true, subtree: true });
      }),
    });
    let snapshot = { busy: false };
    let upload;
    await page.route('**/status', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify(snapshot) + '\n' }));
    await page.route('**/up', (route) => {
      upload = route;
    });
    await choosePhoto(page, PHOTO);
    await page.click('#run');
    const said = async () => page.evaluate(() => window.heard.splice(0));
    const value = () => page.evaluate(() => document.querySelector('[role=progressbar]').getAttribute('aria-valuenow'));
    assert.deepEqual(await said(), ['Загрузка']);
    assert.equal(await value(), null);

    const silent = (idle) => `Нет новых сообщений ${idle} (не обязательно зависание)`;
    // [stage, progress, idle], what is heard while it lasts (several polls), the bar's value.
    const cases = [
      [['Подготовка', -1, 0], ['Подготовка'], null],
      [['Нейросеть', 4, 0], ['Нейросеть, 4% этапа'], '4'],
      [['Нейросеть', 9.4, 0], [], '9'],
      // The tenth of the figure shown: 9.5 reads 10 %.
      [['Нейросеть', 9.5, 0], ['10% этапа'], '10'],
      [['Нейросеть', 19, 0], [], '19'],
      [['Нейросеть', 35, 0], ['35% этапа'], '35'],
      [['Нейросеть', 35, 60.5], [silent('1 мин 0 с')], '35'],
      [['Нейросеть', 36, 61.5], [], '36'],
      [['Нейросеть', 36, 1], [], '36'],
      [['Нейросеть', 37, 70], [silent('1 мин 10 с')], '37'],
      [['Нейросеть', -1, 0], [], null],
      [['Нейросеть', 12, 0], [], '12'],
      // A new stage brings its figure and any news in one announcement.
      [['Сохранение', 100, 75], [`Сохранение, 100% этапа. ${silent('1 мин 15 с')}`], '100'],
    ];
    for (const [index, [[stage, progress, idle], heard, now]] of cases.entries()) {
      const marker = `case ${index}`;
      snapshot = { busy: true, stage, progress, idle, elapsed: index, logs: [marker], status: marker };
      await waitText(page, 'message', marker, 5000);
      // Two more polls with the same answer, which say nothing new.
      await page.waitForRequest('**/status');
      await page.waitForRequest('**/status');
      assert.deepEqual(await said(), heard, marker);
      assert.equal(await value(), now, marker);
    }

    // The failure by its first line; the bar at 0.
    await upload.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'Сбой\nвторая строка\n' });
    await waitText(page, 'stage', 'Ошибка');
    assert.deepEqual(await said(), ['Ошибка. Сбой']);
    assert.equal(await value(), '0');
    await page.close();
  });

  test('failed connections show the browser text', async () => {
    const page = await openLab(browser, app.url);
    await page.route('**/devices', (route) => route.abort('connectionrefused'));
    await page.route('**/up', (route) => route.abort('connectionrefused'));
    await page.click('#probe');
    await page.waitForFunction(() => !document.getElementById('probe').disabled);
    assert.equal((await texts(page, ['gpuinfo'])).gpuinfo, 'Failed to fetch');
    assert.deepEqual(await page.evaluate(() => [...document.getElementById('gpu').options].map((o) => o.value)),
      ['auto']);
    await choosePhoto(page, PHOTO);
    await page.click('#run');
    await waitText(page, 'stage', 'Ошибка');
    assert.equal((await texts(page, ['message'])).message, 'Failed to fetch');
    await page.close();
  });
});

describe('lab page with our CPU engine beside the fake one', () => {
  let app;
  let browser;

  before(async () => {
    app = await startApp({ engine: 'fake', cpuEngine: true });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the probe lists the processor last, and choosing it runs our engine', { timeout: 60000 }, async () => {
    const page = await openLab(browser, app.url, { init: recordForms });
    await page.click('#probe');
    await waitText(page, 'gpuinfo', 'Обнаружено устройств: 2');
    const list = await page.evaluate(() => [...document.getElementById('gpu').options].map((o) => [o.value, o.text]));
    assert.deepEqual(list.slice(0, 2), [['auto', 'Авто · выбор движка'], ['0', 'Fake Vulkan Device']]);
    assert.equal(list.length, 3);
    assert.equal(list[2][0], 'cpu');
    assert.match(list[2][1], /^Процессор \(\d+ (ядро|ядра|ядер)\)$/);

    // Long enough for a poll to show the running job's log.
    await app.setCpuEngineScript(script('print 40.00%', 'sleep 1500', 'result'));
    await choosePhoto(page, PHOTO);
    await page.selectOption('#gpu', 'cpu');
    await page.click('#run');
    await waitText(page, 'percent', '40% этапа');
    assert.match((await texts(page, ['log'])).log, /^Запуск на процессоре \(\d+ (ядро|ядра|ядер)\), фрагмент 0\n40\.00%$/);
    await page.waitForSelector('#save:not([hidden])', { timeout: 30000 });
    const posted = await page.evaluate(() => window.postedForms.at(-1));
    assert.deepEqual(posted.find(([name]) => name === 'gpu'), ['gpu', 'cpu']);
    await page.close();
  });
});

describe('lab page without an engine', () => {
  let app;
  let browser;

  before(async () => {
    app = await startApp({ engine: 'none' });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the probe reports the engine missing and keeps the list', async () => {
    const page = await openLab(browser, app.url);
    await page.click('#probe');
    await waitText(page, 'gpuinfo', 'Движок не найден');
    assert.deepEqual(await page.evaluate(() => [...document.getElementById('gpu').options].map((o) => o.value)),
      ['auto']);
    assert.deepEqual(await disabled(page, ['probe', 'run']), { probe: false, run: true });
    await page.close();
  });

  test('a job reports the install message', async () => {
    const page = await openLab(browser, app.url);
    await choosePhoto(page, PHOTO);
    const answer = page.waitForResponse('**/up');
    await page.click('#run');
    const body = await (await answer).text();
    await waitText(page, 'stage', 'Ошибка');
    assert.match(body, /^Движок не установлен\. Запустите /);
    assert.equal((await texts(page, ['message'])).message, body);
    await page.close();
  });
});
