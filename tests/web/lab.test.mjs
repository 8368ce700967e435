// Browser tests of the lab page, served by the built executable with the fake engine.
// Run with `node --test` from tests/web after building nalumir and fake_engine.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { startApp, launchBrowser, artifactsDir } from './harness.mjs';


// ---- Fixtures ----

// An RGB noise picture, so that its PNG is not trivially small.
function makePng(width, height, seed) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let state = seed;
  for (let y = 0; y < height; y++) {
    for (let i = 1; i <= width * 3; i++) {
      state = (Math.imul(state, 1103515245) + 12345) >>> 0;
      raw[y * (width * 3 + 1) + i] = state >>> 24;
    }
  }
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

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
  if (init) await page.addInitScript(init);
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

// Pointer and wheel input reach the page on the next frames.
const settle = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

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

async function waitUntil(check, what, timeout = 15000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) assert.fail('gave up waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const megabytes = (bytes) => (bytes / 1048576).toFixed(2);

// The two view records as the page shows them: sizes, and the offsets and scale of the transform.
const viewState = (page) =>
  page.evaluate(() => ['v1', 'v2'].map((id) => {
    const el = document.getElementById(id);
    const im = el.querySelector('img');
    const number = '([-+0-9.e]+)';
    const m = new RegExp(`translate\\(${number}px, ${number}px\\) scale\\(${number}\\)`)
      .exec(im.style.transform) || [];
    const box = el.getBoundingClientRect();
    return {
      w: el.clientWidth, h: el.clientHeight, pw: im.naturalWidth, ph: im.naturalHeight,
      x: Number(m[1] ?? 0), y: Number(m[2] ?? 0), z: Number(m[3]), left: box.left, top: box.top,
    };
  }));

function near(actual, expected, what, tolerance = 1e-3) {
  const scale = Math.max(1, Math.abs(expected));
  assert.ok(Math.abs(actual - expected) <= tolerance * scale, `${what}: ${actual} is not ${expected}`);
}

function assertFitted(v, what) {
  const z = Math.min(v.w / v.pw, v.h / v.ph);
  near(v.z, z, what + ' scale');
  near(v.x, (v.w - v.pw * z) / 2, what + ' x');
  near(v.y, (v.h - v.ph * z) / 2, what + ' y');
}

// With sync on: equal on-screen widths and the same relative point at both centres.
function assertAligned(from, to) {
  near(to.z * to.pw, from.z * from.pw, 'on-screen width');
  const centre = (v) => [(v.w / 2 - v.x) / (v.z * v.pw), (v.h / 2 - v.y) / (v.z * v.ph)];
  const [fx, fy] = centre(from);
  const [tx, ty] = centre(to);
  near(tx, fx, 'relative centre x');
  near(ty, fy, 'relative centre y');
}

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
    assert.deepEqual(ids, [
      'drop', 'file', 'filename', 'mode', 'gpu', 'probe', 'gpuinfo', 'tile', 'preset',
      'cv', 'clean', 'dv', 'deblur', 'sv', 'strength', 'shv', 'sharp', 'run', 'cancel', 'save',
      'fit', 'actual', 'minus', 'plus', 'sync', 'zoom', 'dim1', 'v1', 'before', 'dim2', 'v2', 'after',
      'stage', 'percent', 'bar', 'elapsed', 'eta', 'health', 'message', 'log',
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
      tiles: [['0', 'Авто · по видеопамяти'], ['32', '32'], ['64', '64'], ['128', '128'], ['256', '256']],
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
      const result = await page.evaluate(async (url) => (await (await fetch(url)).blob()).size, resultUrl);
      assert.equal(state.message,
        `Результат: ${megabytes(result)} МБ · исходник: ${megabytes(PHOTO.buffer.length)} МБ`);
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

    test('another photo drops the result and revokes both object URLs', async () => {
      const photoUrl = await page.evaluate(() => document.getElementById('before').src);
      await choosePhoto(page, OTHER_PHOTO);
      const state = await page.evaluate(async (urls) => {
        const $ = (id) => document.getElementById(id);
        const revoked = await Promise.all(urls.map((url) => fetch(url).then(() => false, () => true)));
        return {
          revoked, afterSrc: $('after').hasAttribute('src'), saveHidden: $('save').hidden,
          texts: ['filename', 'dim1', 'dim2'].map((id) => $(id).textContent), run: $('run').disabled,
        };
      }, [photoUrl, resultUrl]);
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
        ['#run', { backgroundColor: 'rgb(158, 251, 215)', color: 'rgb(7, 20, 17)', opacity: '0.38', cursor: 'default' }],
        ['#probe', { opacity: '1', cursor: 'pointer', marginTop: '8px' }],
        ['#file', { display: 'none' }],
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
