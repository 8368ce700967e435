// The pages for everyone, in Chromium (playwright-core) and Firefox (puppeteer-core over
// WebDriver BiDi): axe-core finds nothing on the lab page in any state of a job nor on the
// product page, and a whole job is done with the keyboard alone while a screen reader hears
// its stage, its progress by tenths and its outcome.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  assertAligned, assertFitted, axeViolations, contrast, decodePng, launchBrowser, launchFirefox, near, pngOf, settle,
  startApp, viewState, waitUntil,
} from './harness.mjs';

const script = (...lines) => lines.join('\n') + '\n';
const DEVICE_LINE = 'print [0 Fake Vulkan Device]  queueC=0[1]  queueG=0[1]  queueT=0[1]';
const QUICK_JOB = script(DEVICE_LINE, 'print 50.00%', 'result', 'exit 0');
const ENDLESS_JOB = script(DEVICE_LINE, 'print 10.00%', 'sleep 600000', 'result');
const FAILING_JOB = script(DEVICE_LINE, 'print <b>boom</b> & more', 'exit 3');
// Many lines in small steps, each long enough for a poll (every 500 ms) to see it; the two
// that the test looks for, twice as long.
const STEADY_JOB = script(DEVICE_LINE, 'sleep 700',
  ...[0, 4, 8, 12, 23, 27, 35].flatMap((p) => [`print ${p}.00%`, 'sleep 700']),
  'print 64.00%', 'sleep 1400', 'print 66.00%', 'sleep 700', 'print 98.00%', 'sleep 1400',
  'result', 'exit 0');

// Each browser behind the few calls whose names differ between the two drivers.
const browsers = {
  Chromium: async () => {
    const context = await launchBrowser();
    const choosers = new Map();
    return {
      space: 'Space',
      shiftTab: (page) => page.keyboard.press('Shift+Tab'),
      open: async (url, { height = 900 } = {}) => {
        const page = await context.newPage();
        await page.setViewportSize({ width: 1440, height });
        // Taken from the start: a listener added just before the key may come too late.
        choosers.set(page, []);
        page.on('filechooser', (chooser) => choosers.get(page).push(chooser));
        await page.goto(url);
        return page;
      },
      // Sends `key` and gives the file to the chooser that it opens.
      chooseWith: async (page, key, file) => {
        const opened = choosers.get(page);
        const count = opened.length;
        await page.keyboard.press(key);
        await waitUntil(() => opened.length > count, `a file chooser after ${key}`, 5000);
        await opened.at(-1).setFiles(file);
      },
      // Sends `key` and returns the bytes of the download that it starts.
      downloadWith: async (page, key) => {
        const download = page.waitForEvent('download', { timeout: 10000 });
        await page.keyboard.press(key);
        return readFile(await (await download).path());
      },
      close: () => context.close(),
    };
  },
  Firefox: async () => {
    const downloads = await mkdtemp(path.join(tmpdir(), 'nalumir-downloads-'));
    const browser = await launchFirefox(downloads);
    return {
      space: ' ',
      shiftTab: async (page) => {
        await page.keyboard.down('Shift');
        await page.keyboard.press('Tab');
        await page.keyboard.up('Shift');
      },
      open: async (url, { height = 900 } = {}) => {
        const page = await browser.newPage();
        await page.setViewport({ width: 1440, height });
        await page.goto(url);
        return page;
      },
      chooseWith: async (page, key, file) => {
        const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: 5000 }), page.keyboard.press(key)]);
        await chooser.accept([file]);
      },
      downloadWith: async (page, key) => {
        await page.keyboard.press(key);
        const saved = path.join(downloads, 'nalumir-restored.png');
        await waitUntil(async () => (await readdir(downloads)).includes('nalumir-restored.png'), 'the saved file');
        let bytes = Buffer.alloc(0);
        await waitUntil(async () => {
          const now = await readFile(saved);
          const whole = now.length > 0 && now.length === bytes.length;
          bytes = now;
          return whole;
        }, 'the whole saved file');
        return bytes;
      },
      close: async () => {
        await browser.close();
        await rm(downloads, { recursive: true, force: true });
      },
    };
  },
};

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const waitText = (page, id, expected, timeout = 30000) =>
  waitUntil(async () => (await text(page, id)) === expected, () => `#${id} to read ${expected}`, timeout);
const focused = (page) => page.evaluate(() => {
  const e = document.activeElement;
  return e.id || (e.className ? `${e.tagName.toLowerCase()}.${e.className}` : e.tagName.toLowerCase());
});

// Keeps what the live region says, in order, in window.heard.
const listen = (page) => page.evaluate(() => {
  const live = document.getElementById('live');
  window.heard = [];
  new MutationObserver(() => live.textContent && window.heard.push(live.textContent))
    .observe(live, { childList: true, characterData: true, subtree: true });
});

let folder;
const photo = () => path.join(folder, 'снимок.png');
const PHOTO_SIZE = [96, 64];

before(async () => {
  folder = await mkdtemp(path.join(tmpdir(), 'nalumir-access-'));
  const [w, h] = PHOTO_SIZE;
  const rgb = Buffer.alloc(w * h * 3);
  for (let i = 0; i < rgb.length; i++) rgb[i] = (i * 37) % 251;
  await writeFile(photo(), pngOf(w, h, rgb));
});

after(async () => {
  if (folder) await rm(folder, { recursive: true, force: true });
});

for (const [name, launch] of Object.entries(browsers)) {
  describe(`accessibility in ${name}`, () => {
    let app;
    let browser;

    before(async () => {
      app = await startApp({ engine: 'fake' });
      browser = await launch();
    });

    after(async () => {
      await browser?.close();
      await app?.stop();
    });

    test('axe finds nothing on the lab page in any state of a job, nor on the product page', { timeout: 120000 }, async () => {
      const page = await browser.open(app.url);
      const found = {};
      const check = async (state, on = page) => {
        found[state] = await axeViolations(on);
      };
      await check('fresh');
      await listen(page);
      await page.focus('#file');
      await browser.chooseWith(page, 'Enter', photo());
      await waitUntil(() => page.evaluate(() => document.getElementById('before').naturalWidth > 0), 'the photo');
      await check('photo chosen');

      await app.setEngineScript(ENDLESS_JOB);
      await page.click('#run');
      await waitText(page, 'percent', '10% этапа');
      await check('running');
      await page.click('#cancel');
      await waitText(page, 'stage', 'Отменено');
      await check('cancelled');
      await waitUntil(async () => !(await (await fetch(`${app.url}/status`)).json()).busy, 'the board to come free');

      await app.setEngineScript(QUICK_JOB);
      await page.click('#run');
      await waitUntil(() => page.evaluate(() => document.getElementById('after').naturalWidth > 0), 'the result');
      await check('done');

      await app.setEngineScript(FAILING_JOB);
      await page.click('#run');
      await waitText(page, 'stage', 'Ошибка');
      await check('error');
      // The failure is heard by its first line; the engine's lines after it are the log's.
      assert.equal((await page.evaluate(() => window.heard)).at(-1), 'Ошибка. exit status 3');
      await page.close();

      const about = await browser.open(`${app.url}/about`);
      await check('product page', about);
      await about.close();

      const empty = Object.fromEntries(Object.keys(found).map((state) => [state, []]));
      assert.deepEqual(found, empty);
    });

    // axe leaves disabled controls out, and gives up on text over the panels' gradient;
    // both are measured here as drawn, from the screen: the background is the commonest
    // colour inside the box (a button's within its border), the text the colour furthest
    // from it.
    test('text keeps 4.5:1 on the panels and on buttons enabled or disabled, idle or busy', { timeout: 60000 }, async () => {
      // Tall enough to hold every button and caption measured in sight.
      const page = await browser.open(app.url, { height: 1200 });
      const measure = async (state) => {
        const boxes = await page.evaluate(() => {
          window.scrollTo(0, 0);
          const texts = ['#sourcehead', '#labhead', '#filename', 'label[for=mode]', '#gpuinfo',
            '.flush', '#v2 .placeholder'];
          return ['#probe', '#run', '#cancel', '#fit', '#actual', ...texts].map((id) => {
            const e = document.querySelector(id);
            const r = e.getBoundingClientRect();
            // A button's box within its border; a text's, of its own glyphs.
            const inset = e.tagName === 'BUTTON' ? 2 : 0;
            let box = { x: r.x + inset, y: r.y + inset, width: r.width - 2 * inset, height: r.height - 2 * inset };
            if (e.classList.contains('placeholder')) {
              const range = document.createRange();
              range.selectNodeContents(e);
              const t = range.getBoundingClientRect();
              box = { x: t.x, y: t.y, width: t.width, height: t.height };
            }
            const kind = e.tagName !== 'BUTTON' ? 'text' : e.disabled ? 'disabled' : 'enabled';
            return { id, kind, bottom: r.bottom, box };
          });
        });
        const found = [];
        for (const { id, kind, bottom, box } of boxes) {
          assert.ok(bottom < 1200, `${id} is in sight`);
          const { channels, pixels } = decodePng(await page.screenshot({ clip: box }));
          const counts = new Map();
          for (let i = 0; i < pixels.length; i += channels) {
            const key = `${pixels[i]},${pixels[i + 1]},${pixels[i + 2]}`;
            counts.set(key, (counts.get(key) ?? 0) + 1);
          }
          const colours = [...counts.keys()].map((key) => key.split(',').map(Number));
          const background = colours[[...counts.values()].indexOf(Math.max(...counts.values()))];
          const ratio = Math.max(...colours.map((c) => contrast(c, background)));
          found.push([state, id, kind, ratio >= 4.5 || ratio.toFixed(2)]);
        }
        return found;
      };
      const found = await measure('fresh');
      await page.focus('#file');
      await browser.chooseWith(page, 'Enter', photo());
      await waitText(page, 'dim1', PHOTO_SIZE.join(' × '));
      await app.setEngineScript(ENDLESS_JOB);
      await page.click('#run');
      await waitText(page, 'percent', '10% этапа');
      found.push(...await measure('busy'));
      await page.click('#cancel');
      await waitText(page, 'stage', 'Отменено');
      await waitUntil(async () => !(await (await fetch(`${app.url}/status`)).json()).busy, 'the board to come free');
      await page.close();
      assert.deepEqual(found.map(([state, id, kind]) => [state, id, kind, true]), found);
      assert.deepEqual(new Set(found.map((f) => f[2])), new Set(['enabled', 'disabled', 'text']));
    });

    test('a whole job by keyboard alone, heard as it goes', { timeout: 120000 }, async () => {
      const page = await browser.open(app.url);
      await listen(page);
      const order = [];
      // Each stop shows where it is: an outline of 2 px or more (the file area's for its input).
      const tab = async (expected) => {
        await page.keyboard.press('Tab');
        order.push(await focused(page));
        assert.equal(order.at(-1), expected, `Tab after ${order.at(-2)}`);
        const outline = await page.evaluate(() => {
          const e = document.activeElement.id === 'file' ? document.getElementById('drop') : document.activeElement;
          const style = getComputedStyle(e);
          return style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
        });
        assert.ok(outline, `the focus on ${expected} is seen`);
      };
      const back = async (expected) => {
        await browser.shiftTab(page);
        assert.equal(await focused(page), expected, 'Shift+Tab');
      };
      const press = async (key) => {
        await page.keyboard.press(key);
        await settle(page);
      };

      // The file area comes right after the header's link; Enter opens the chooser.
      await tab('a.site-link');
      await tab('file');
      await browser.chooseWith(page, 'Enter', photo());
      await waitText(page, 'dim1', PHOTO_SIZE.join(' × '));

      // Mode and tile by arrow keys; the GPU from the list that the probe brings.
      await tab('mode');
      await press('ArrowDown');
      await tab('gpu');
      await tab('probe');
      await app.setEngineScript(script(DEVICE_LINE));
      await page.keyboard.press('Enter');
      await waitText(page, 'gpuinfo', 'Обнаружено устройств: 1');
      assert.equal(await focused(page), 'probe', 'the probe gives the focus back');
      await back('gpu');
      await press('ArrowDown');
      await tab('probe');
      await tab('tile');
      await press('ArrowDown');
      await press('ArrowDown');
      assert.deepEqual(await page.evaluate(() => ['mode', 'gpu', 'tile'].map((id) => document.getElementById(id).value)),
        ['upscale-tta', '0', '64']);

      // Run, and cancel: the focus goes to the cancel button and back; the outcome is heard.
      await tab('run');
      await app.setEngineScript(ENDLESS_JOB);
      await page.keyboard.press('Enter');
      assert.equal(await focused(page), 'cancel');
      await waitText(page, 'percent', '10% этапа');
      await page.keyboard.press('Enter');
      await waitText(page, 'stage', 'Отменено');
      assert.equal(await focused(page), 'run');
      assert.equal((await page.evaluate(() => window.heard)).at(-1), 'Отменено. Запрошена отмена обработки.');
      await waitUntil(async () => !(await (await fetch(`${app.url}/status`)).json()).busy, 'the board to come free');

      // Run to the end; the save link takes the focus from the cancel button that the end locks.
      await app.setEngineScript(STEADY_JOB);
      await page.evaluate(() => {
        window.heard = [];
      });
      const answer = page.waitForResponse((response) => response.url() === `${app.url}/up`);
      await page.keyboard.press('Enter');
      assert.equal(await focused(page), 'cancel');
      await waitUntil(() => page.evaluate(() => !document.getElementById('save').hidden), 'the result', 60000);
      assert.equal(await focused(page), 'save');
      await waitUntil(() => page.evaluate(() => document.getElementById('after').naturalWidth > 0), 'the result');

      // Heard: the stage, each tenth of it once, and the outcome; never an engine line.
      const heard = await page.evaluate(() => window.heard);
      assert.equal(heard[0], 'Загрузка');
      assert.equal(heard.at(-1), `Готово. ${await text(page, 'message')}`);
      const during = heard.slice(1, -1);
      assert.match(during[0], /^Нейросеть(, \d+% этапа)?$/);
      const tenths = during.map((t) => /(\d+)% этапа$/.exec(t)?.[1]).filter(Boolean).map((p) => Math.floor(p / 10));
      assert.deepEqual(tenths, [...new Set(tenths)].sort((x, y) => x - y), `one announcement a tenth: ${heard}`);
      assert.ok(tenths.includes(6) && tenths.includes(9), `the late tenths are heard: ${heard}`);
      assert.ok(during.every((t) => !/Fake|Запуск|queue/.test(t)), `no engine line is heard: ${heard}`);
      assert.ok(heard.length <= 12, `${heard.length} announcements for a job of ${during.length} steps`);

      // The toolbar acts on the photo view, the one selected until another is focused.
      for (const id of ['fit', 'actual', 'minus', 'plus']) await tab(id);
      const unzoomed = (await viewState(page))[0].z;
      await press('Enter');
      let views = await viewState(page);
      near(views[0].z, unzoomed * 1.25, 'the photo after Enter on +');
      assertAligned(views[0], views[1]);
      await tab('sync');

      // Each view by keys once it has the focus: + and − zoom about the centre, the arrows
      // pan by a tenth of the view, 0 fits; the other view follows, the page does not scroll.
      const about = (k) => (v) => ({ z: v.z * k, x: v.w / 2 - (v.w / 2 - v.x) * k, y: v.h / 2 - (v.h / 2 - v.y) * k });
      const steps = [
        ['+', about(1.25)], ['-', about(0.8)], ['+', about(1.25)],
        ['ArrowRight', (v) => ({ ...v, x: v.x - v.w / 10 })],
        ['ArrowDown', (v) => ({ ...v, y: v.y - v.h / 10 })],
        ['ArrowLeft', (v) => ({ ...v, x: v.x + v.w / 10 })],
        ['ArrowUp', (v) => ({ ...v, y: v.y + v.h / 10 })],
        ['ArrowUp', (v) => ({ ...v, y: v.y + v.h / 10 })],
      ];
      for (const index of [0, 1]) {
        const id = `v${index + 1}`;
        await tab(id);
        for (const [key, expected] of steps) {
          const before = (await viewState(page))[index];
          const scrolled = await page.evaluate(() => window.scrollY);
          await press(key);
          views = await viewState(page);
          const want = expected(before);
          for (const field of ['z', 'x', 'y']) near(views[index][field], want[field], `${id} ${field} after ${key}`);
          assertAligned(views[index], views[1 - index]);
          assert.equal(await page.evaluate(() => window.scrollY), scrolled, `${key} leaves the page where it is`);
        }
        // Its zoom, as the readout shows it, is part of what the view says of itself.
        const described = await page.evaluate((i) => document.getElementById(i).getAttribute('aria-description'), id);
        assert.equal(described, `Масштаб ${await text(page, 'zoom')}`);
        await press('0');
        assertFitted((await viewState(page))[index], `${id} after 0`);
      }
      assert.deepEqual(order, ['a.site-link', 'file', 'mode', 'gpu', 'probe', 'probe', 'tile', 'run',
        'fit', 'actual', 'minus', 'plus', 'sync', 'v1', 'v2']);

      // Back to the toolbar through the photo view, which its focus selects again.
      for (const id of ['v1', 'sync', 'plus', 'minus', 'actual']) await back(id);
      await press('Enter');
      views = await viewState(page);
      near(views[0].z, 1, 'the photo after Enter on 100%');
      assertAligned(views[0], views[1]);
      await back('fit');
      await press(browser.space);
      views = await viewState(page);
      assertFitted(views[0], 'photo view');
      assertFitted(views[1], 'result view');

      // Save with Enter, last: in Firefox the download takes the focus from the page.
      await back('save');
      const length = Number((await (await answer).headers())['content-length']);
      const saved = await browser.downloadWith(page, 'Enter');
      assert.equal(saved.length, length, 'the saved PNG is the answer, whole');
      assert.deepEqual([saved.readUInt32BE(16), saved.readUInt32BE(20)], PHOTO_SIZE.map((n) => n * 4));
      await page.close();
    });
  });
}
