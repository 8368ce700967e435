// Browser tests of the product page "/about" as the executable serves it: the document, its look,
// and the 3D emblem scene with the CDN cut off, answered from the npm copies, or tampered with.

import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { artifactsDir, launchBrowser, startApp } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const cdn = 'https://cdn.jsdelivr.net/npm/';
const fallback = 'Static scene fallback';

let app;
let pageUrl;
before(async () => {
  app = await startApp({ engine: 'none' }); // this page never runs the engine
  pageUrl = `${app.url}/about`;
});
after(async () => {
  await app?.stop();
});

async function waitFor(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) {
      assert.fail(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Nothing may leave the machine: every address but the app's is refused unless routed later.
async function isolate(page) {
  await page.route((url) => !url.href.startsWith(app.url),
    (route) => route.abort('internetdisconnected'));
}

function npmPath(url) {
  const [, name, version, path] = /\/npm\/([^@]+)@([^/]+)\/(.+)$/.exec(url);
  return { file: join(here, 'node_modules', name, path), name, version };
}

// Answers the CDN from the npm packages; `tamper` names a file to serve with one byte changed
// (a letter inside its leading comment, so the code itself would still run).
async function serveCdn(page, { tamper } = {}) {
  const requests = [];
  await page.route(`${cdn}**`, async (route) => {
    const url = route.request().url();
    requests.push(url);
    const { file, name, version } = npmPath(url);
    const installed = JSON.parse(await readFile(join(here, 'node_modules', name, 'package.json')));
    assert.equal(installed.version, version, `npm copy of ${name}`);
    const body = Buffer.from(await readFile(file));
    if (tamper && url.endsWith(`/${tamper}`)) {
      const letter = body.findIndex((byte) => /[a-z]/i.test(String.fromCharCode(byte)));
      body[letter] ^= 0x20;
    }
    await route.fulfill({
      status: 200,
      headers: {
        'content-type': 'text/javascript; charset=utf-8',
        'access-control-allow-origin': '*',
      },
      body,
    });
  });
  return requests;
}

function collectInfo(page) {
  const infos = [];
  page.on('console', (message) => {
    if (message.type() === 'info') infos.push(message.text());
  });
  return infos;
}

const defaultWindow = { width: 1280, height: 720 };

// A new page in the shared browser context, with its own window size and motion preference.
async function openPage(context, { viewport = defaultWindow, reducedMotion = 'no-preference',
  cdnMode = 'cut', tamper, beforeLoad } = {}) {
  const page = await context.newPage();
  const infos = collectInfo(page);
  await page.setViewportSize(viewport);
  await page.emulateMedia({ reducedMotion });
  await isolate(page);
  const requests = cdnMode === 'serve' ? await serveCdn(page, { tamper }) : [];
  await beforeLoad?.(page);
  await page.goto(pageUrl);
  return { page, infos, requests };
}

function scrollTo(page, y) {
  return page.evaluate((top) => window.scrollTo({ top, behavior: 'instant' }), y);
}

// Scrolls so that the element's top sits at `fraction` of the viewport height.
function scrollElementTo(page, selector, fraction) {
  return page.evaluate(
    ([sel, f]) => {
      const box = document.querySelector(sel).getBoundingClientRect();
      window.scrollTo({ top: window.scrollY + box.top - innerHeight * f, behavior: 'instant' });
    },
    [selector, fraction],
  );
}

async function stageState(page, id) {
  return page.evaluate((stageId) => {
    const stage = document.getElementById(stageId);
    const canvas = stage.querySelector('canvas');
    return {
      ready: stage.classList.contains('ready'),
      canvases: stage.querySelectorAll('canvas').length,
      canvasShown: canvas ? getComputedStyle(canvas).display !== 'none' : false,
      posterOpacity: getComputedStyle(stage.querySelector('.poster')).opacity,
    };
  }, id);
}

// Share of the stage's pixels that are bright, taken from a screenshot with the poster hidden, so
// only the canvas and the dark backdrop can contribute.
async function brightShare(page, id) {
  await page.evaluate((stageId) => {
    document.querySelector(`#${stageId} .poster`).style.visibility = 'hidden';
  }, id);
  const shot = await page.locator(`#${id}`).screenshot();
  await page.evaluate((stageId) => {
    document.querySelector(`#${stageId} .poster`).style.visibility = '';
  }, id);
  return page.evaluate(async (base64) => {
    // Decoded here, not fetched: the page's policy lets it fetch nothing but its own address.
    const png = new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], { type: 'image/png' });
    const bitmap = await createImageBitmap(png);
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    const { data } = context.getImageData(0, 0, bitmap.width, bitmap.height);
    let bright = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.max(data[i], data[i + 1], data[i + 2]) > 120) bright++;
    }
    return bright / (data.length / 4);
  }, shot.toString('base64'));
}

// The story stage's pose object, found through the scroll timeline that animates it.
function storyPose(page) {
  return page.evaluate(() => {
    const engine = document.getElementById('engine');
    const trigger = ScrollTrigger.getAll().find((t) => t.trigger === engine);
    const pose = trigger.animation.getChildren()[0].targets()[0];
    return { x: pose.x, y: pose.y, scale: pose.scale };
  });
}

function stepOpacities(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('.step')].map((step) =>
      [...step.children].map((child) => Number(getComputedStyle(child).opacity))));
}

// Everything the page says, gathered in one pass.
function documentSnapshot(page) {
  return page.evaluate(() => {
    const text = (el) => el?.textContent.replace(/\s+/g, ' ').trim();
    const at = (sel) => text(document.querySelector(sel));
    const all = (sel, map) => [...document.querySelectorAll(sel)].map(map);
    const inside = (el, ...sels) => sels.map((sel) => text(el.querySelector(sel)));
    const img = document.querySelector('main img');
    const tail = [...document.body.children].slice(-4);
    const importMap = JSON.parse(tail[2].textContent);
    return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]')?.content,
      title: document.title,
      icons: all('link[rel=icon]', (l) => [l.getAttribute('href'), l.getAttribute('sizes'),
        l.type]),
      brand: [at('header .brand'), document.querySelector('.brand').hash, at('.brand b')],
      nav: all('header nav a', (a) => [text(a), a.getAttribute('href')]),
      ctas: all('.cta', (a) => [text(a), a.getAttribute('href')]),
      hero: [at('.hero .eyebrow'), at('h1 span'),
        document.querySelector('h1').firstChild.textContent, at('.hero p'), at('.hero .meta')],
      steps: all('#engine .step', (s) =>
        [...s.children].map((c) => [c.className || c.tagName, text(c)])),
      features: [at('#features .eyebrow'), at('#features h2'),
        ...all('#features .feature', (f) => inside(f, '.num', 'h3', 'p'))],
      study: all('main > section:nth-of-type(4) > *',
        (c) => (c.tagName === 'IMG' ? 'IMG' : text(c))),
      picture: [img.alt, img.naturalWidth, img.naturalHeight, img.complete,
        img.src.startsWith('data:image/png;base64,'), getComputedStyle(img).display],
      figures: [at('#specs .eyebrow'), at('#specs h2'),
        all('.specs .spec', (s) => inside(s, 'span', 'strong')), at('#specs > p')],
      final: [at('#download .eyebrow'), document.querySelector('#download h2').innerHTML,
        ...all('#download p', (p) => [p.className, text(p)])],
      footer: [at('footer span'), ...all('footer a', (a) => [text(a), a.getAttribute('href')])],
      posters: all('.stage', (s) => [s.id,
        s.querySelectorAll('.poster svg[aria-hidden="true"]').length,
        s.querySelector('svg').getAttribute('viewBox'), s.querySelectorAll('circle').length]),
      libraries: tail.map((el) => [el.tagName, el.type, el.defer, el.getAttribute('src'),
        el.integrity?.startsWith('sha384-'), el.crossOrigin ?? null]),
      importMap: importMap.imports,
      pinnedModules: Object.keys(importMap.integrity ?? {}),
    };
  });
}

const lab = ['Открыть лабораторию →', '/'];
const expectedDocument = {
  lang: 'ru',
  charset: 'UTF-8',
  viewport: 'width=device-width,initial-scale=1',
  title: 'NALUMIR / VERODOR 7.0',
  icons: [['/icon.png', 'any', ''], ['/icon.png', '256x256', 'image/png']],
  brand: ['✳ NALUMIR / 07', '#top', '/ 07'],
  nav: [['Движок', '#engine'], ['Возможности', '#features'], ['Характеристики', '#specs']],
  ctas: [lab, lab, lab],
  hero: [
    'LOCAL IMAGE INTELLIGENCE / AI ×4 PRO / PREVIEW', 'VERODOR 7.0', 'NALUMIR',
    'Верни изображению чёткость. Восстанавливай фактуру, очищай контуры и увеличивай разрешение с локальным нейросетевым движком.',
    'WINDOWS x64 · OFFLINE PROCESSING · REAL-ESRGAN',
  ],
  steps: [
    [['eyebrow', '01 / RECONSTRUCT'], ['H2', 'Детали снова в фокусе.'],
      ['P', 'Real-ESRGAN реконструирует вероятные текстуры. Основной режим — прямой AI ×4 без дополнительной резкости. TTA — экспериментальный вариант той же модели.']],
    [['eyebrow', '02 / REFINE'], ['H2', 'Чистые края. Меньше мыла.'],
      ['P', 'Никаких принудительных фильтров после нейросети.']],
    [['eyebrow', '03 / CONTROL'], ['H2', 'Всё под контролем.'],
      ['P', 'Синхронный просмотр до и после, масштабирование колёсиком, выбор GPU и журнал обработки. Увеличение ×4 можно сохранить.']],
  ],
  features: [
    'THE TOOLKIT / 02 MODES', 'Твой кадр. Твои правила.',
    ['01 / MAX', 'AI ×4', 'Прямой результат нейросети.'],
    ['02 / CLEAN', 'AI ×4 TTA', 'Экспериментальный режим. Качество ещё не подтверждено.'],
  ],
  study: [
    'INTERACTIVE / DETAIL STUDY', 'Разница в деталях.',
    'Контрольный тест старых CPU-движков (не AI ×4).',
    'IMG', 'Пять контрольных кадров с синтетическим размытием. AI ×4 и TTA ещё не протестированы.',
  ],
  picture: ['Контрольный тест старых CPU-движков', 920, 1161, true, true, 'block'],
  figures: [
    'SYSTEM / SPECIFICATIONS', 'Без облака.',
    [['Платформа', 'Windows x64'], ['Движок', 'Real-ESRGAN ×4plus'], ['Апскейл', '×4'],
      ['Восстановление', 'Увеличение ×4'], ['Ускорение', 'Vulkan GPU или процессор'], ['Экспорт', 'PNG'],
      ['Подключение', 'Локально после установки']],
    'Результат зависит от исходника. Реконструированные детали могут отличаться от реальных. Совместимость и скорость зависят от оборудования.',
  ],
  final: [
    'NALUMIR / VERSION 07', 'Восстанови<br>больше.', ['', 'AI ×4 PRO / PREVIEW · Windows x64'],
    ['meta', 'Движок устанавливается отдельно через Install-engine.cmd. Windows/GPU не проверены.'],
  ],
  footer: ['NALUMIR / VERODOR', ['Наверх ↑', '#top']],
  posters: [['heroStage', 1, '0 0 300 300', 9], ['storyStage', 1, '0 0 300 300', 4]],
  libraries: [
    ['SCRIPT', '', true, `${cdn}gsap@3.12.5/dist/gsap.min.js`, true, 'anonymous'],
    ['SCRIPT', '', true, `${cdn}gsap@3.12.5/dist/ScrollTrigger.min.js`, true, 'anonymous'],
    ['SCRIPT', 'importmap', false, null, false, null],
    ['SCRIPT', 'module', false, null, false, null],
  ],
  importMap: {
    three: `${cdn}three@0.160.1/build/three.module.js`,
    'three/addons/': `${cdn}three@0.160.1/examples/jsm/`,
  },
  pinnedModules: [
    `${cdn}three@0.160.1/build/three.module.js`,
    `${cdn}three@0.160.1/examples/jsm/environments/RoomEnvironment.js`,
  ],
};

describe('product page without the CDN', () => {
  let context;
  before(async () => {
    context = await launchBrowser();
  });
  after(async () => {
    await context?.close();
  });

  test('serves the whole document: texts, links, posters, picture and library tags', async () => {
    const { page } = await openPage(context);
    try {
      assert.deepEqual(await documentSnapshot(page), expectedDocument);
    } finally {
      await page.close();
    }
  });

  test('both stages keep their posters, each logging the fallback once it comes near', async () => {
    const { page, infos } = await openPage(context);
    try {
      await waitFor(() => infos.length >= 1, 'the hero stage fallback');
      const storyTop = await page.evaluate(() =>
        document.getElementById('storyStage').getBoundingClientRect().top - innerHeight);
      assert.ok(storyTop > 80, `story stage starts ${storyTop}px below the viewport`);
      await page.waitForTimeout(500); // a wrongly started story stage would have failed by now
      assert.equal(infos.length, 1);

      await scrollElementTo(page, '#storyStage', 1.05); // 5% of the height below the fold
      await waitFor(() => infos.length >= 2, 'the story stage fallback');
      assert.equal(infos.length, 2);
      for (const info of infos) assert.ok(info.startsWith(fallback), info);

      for (const id of ['heroStage', 'storyStage']) {
        assert.deepEqual(await stageState(page, id),
          { ready: false, canvases: 0, canvasShown: false, posterOpacity: '1' }, id);
      }
      // Without ScrollTrigger the steps show plainly.
      assert.deepEqual(await stepOpacities(page), [[1, 1, 1], [1, 1, 1], [1, 1, 1]]);
    } finally {
      await page.close();
    }
  });

  const looks = [
    // [case, selector, property, at 1280px, at 600px]
    ['navigation', 'header nav', 'display', 'flex', 'none'],
    ['final section bottom padding', '#download', 'padding-bottom', '120px', '65px'],
    ['section side padding', '#features', 'padding-left', '64px', '36px'],
    ['section top padding', '#features', 'padding-top', '100px', '65px'],
    ['story columns', '.story', 'grid-template-columns', /^\S+ \S+$/, /^\S+$/],
    ['story gap', '.story', 'row-gap', /px$/, '12px'],
    ['sticky panel offset', '.sticky', 'top', '100px', '65px'],
    ['sticky panel height', '.sticky', 'height', '585px', '324px'],
    ['sticky panel layer', '.sticky', 'z-index', 'auto', '2'],
    ['step height', '.step', 'min-height', '513px', '432px'],
    ['feature columns', '.grid', 'grid-template-columns', /^\S+ \S+$/, /^\S+$/],
    ['figure columns', '.specs', 'grid-template-columns', /^\S+ \S+$/, /^\S+$/],
    ['feature height', '.feature', 'min-height', '220px', '0px'],
    ['feature padding', '.feature', 'padding-top', '32px', '25px'],
    ['hero top padding', '.hero', 'padding-top', '55px', '48px'],
    ['figure text', '.spec', 'font-size', '16px', '14px'],
    ['links glide', 'html', 'scroll-behavior', 'smooth', 'smooth'],
  ];

  for (const [width, column] of [[1280, 0], [600, 1]]) {
    test(`look at ${width}px wide`, async () => {
      const { page } = await openPage(context, { viewport: { width, height: 900 } });
      try {
        for (const [name, selector, property, ...expected] of looks) {
          const want = expected[column];
          const got = await page.evaluate(
            ([sel, prop]) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop),
            [selector, property],
          );
          if (want instanceof RegExp) assert.match(got, want, name);
          else assert.equal(got, want, name);
        }
        // The sticky panel sits above the steps when the story is one column.
        const [panel, firstStep] = await page.evaluate(() =>
          ['.sticky', '.step'].map((s) => document.querySelector(s).getBoundingClientRect()));
        if (width === 600) assert.ok(panel.bottom <= firstStep.top, 'panel above the steps');
        else assert.ok(panel.right <= firstStep.left, 'panel beside the steps');
      } finally {
        await page.close();
      }
    });
  }

  test('reduced motion: links jump and nothing transitions', async () => {
    const { page } = await openPage(context, { reducedMotion: 'reduce' });
    try {
      const styles = await page.evaluate(() => ({
        scroll: getComputedStyle(document.documentElement).scrollBehavior,
        transitions: [...document.querySelectorAll('.cta, .poster')].map((el) =>
          getComputedStyle(el).transitionDuration),
      }));
      assert.deepEqual(styles, { scroll: 'auto', transitions: ['0s', '0s', '0s', '0s', '0s'] });
    } finally {
      await page.close();
    }
  });
});

describe('product page with the libraries', () => {
  // Software WebGL draws slowly on a small machine; a smaller window keeps the stages small.
  const small = { width: 800, height: 600 };
  let context;
  before(async () => {
    context = await launchBrowser({ webgl: true });
    await mkdir(artifactsDir, { recursive: true });
  });
  after(async () => {
    await context?.close();
  });

  test('both stages run the scene; scrolling turns the story emblem', async () => {
    const { page, requests, infos } =
      await openPage(context, { viewport: small, cdnMode: 'serve' });
    try {
      await page.waitForSelector('#heroStage.ready canvas', { timeout: 60000 });
      const posterIs = (opacity) => async () =>
        (await stageState(page, 'heroStage')).posterOpacity === opacity;
      await waitFor(posterIs('0'), 'the poster to fade');
      assert.ok(await brightShare(page, 'heroStage') > 0.02, 'hero canvas draws the emblem');
      // Idle motion: the picture changes from one moment to the next.
      const hero = page.locator('#heroStage');
      const first = await hero.screenshot();
      await waitFor(async () => !first.equals(await hero.screenshot()), 'idle motion');
      await writeFile(join(artifactsDir, 'about-hero.png'), await page.screenshot());

      await scrollElementTo(page, '#engine', 0.5); // the timeline's start
      await page.waitForSelector('#storyStage.ready canvas', { timeout: 60000 });
      // Frames of seconds would otherwise make the library slow its clock down, and the scrub's
      // one second of catching up would take minutes.
      await page.evaluate(() => gsap.ticker.lagSmoothing(0));
      let pose;
      const poseIs = (y, x, scale) => async () => {
        pose = await storyPose(page);
        return Math.abs(pose.y - y) < 0.02 && Math.abs(pose.x - x) < 0.02
          && Math.abs(pose.scale - scale) < 0.01;
      };
      const lastPose = () => `a pose, last ${JSON.stringify(pose)}`;
      await waitFor(poseIs(0.35, -0.18, 1), lastPose);

      // The middle of the story: the first tween's end, turned and grown.
      await page.evaluate(() => {
        const section = document.getElementById('engine');
        const begin = section.offsetTop - innerHeight / 2;
        const end = section.offsetTop + section.offsetHeight - innerHeight;
        window.scrollTo({ top: (begin + end) / 2, behavior: 'instant' });
      });
      await waitFor(poseIs(1.3, 0.18, 1.12), lastPose);
      await writeFile(join(artifactsDir, 'about-story.png'), await page.screenshot());
      assert.ok(await brightShare(page, 'storyStage') > 0.02, 'story canvas draws the emblem');

      await scrollElementTo(page, 'footer', 0); // past the section's end
      await waitFor(poseIs(-0.4, -0.3, 0.88), lastPose);

      // The libraries came once each, for both stages; nothing fell back.
      assert.deepEqual([...requests].sort(), [
        `${cdn}gsap@3.12.5/dist/ScrollTrigger.min.js`,
        `${cdn}gsap@3.12.5/dist/gsap.min.js`,
        `${cdn}three@0.160.1/build/three.module.js`,
        `${cdn}three@0.160.1/examples/jsm/environments/RoomEnvironment.js`,
      ]);
      assert.deepEqual(infos.filter((i) => i.startsWith(fallback)), []);

      // Scrolled away and back, a stage is not set up again.
      await scrollTo(page, 0);
      await page.waitForTimeout(300);
      for (const id of ['heroStage', 'storyStage']) {
        assert.equal((await stageState(page, id)).canvases, 1, id);
      }
    } finally {
      await page.close();
    }
  });

  test('steps are revealed by scrolling', async () => {
    const { page } = await openPage(context, { viewport: small, cdnMode: 'serve' });
    try {
      await scrollElementTo(page, '#engine', 0.5);
      await page.waitForSelector('#storyStage.ready canvas', { timeout: 60000 });
      const lastStepWaiting = (await stepOpacities(page))[2];
      assert.deepEqual(lastStepWaiting, [0.25, 0.25, 0.25]);
      await scrollElementTo(page, '.step:last-child', 0.2); // above its end mark at 40%
      await waitFor(async () => (await stepOpacities(page))[2].every((o) => o === 1), 'the reveal');
    } finally {
      await page.close();
    }
  });

  test('reduced motion draws each stage once, at rest', async () => {
    const { page } = await openPage(context,
      { viewport: small, reducedMotion: 'reduce', cdnMode: 'serve' });
    try {
      await page.waitForSelector('#heroStage.ready canvas', { timeout: 60000 });
      assert.ok(await brightShare(page, 'heroStage') > 0.02, 'hero canvas draws the emblem');
      const hero = page.locator('#heroStage');
      // Set-up may draw once more (a late resize on a busy machine): let it
      // settle first. Idle motion never settles, so the check below still bites.
      let first = await hero.screenshot();
      for (let i = 0; i < 10; i++) {
        await page.waitForTimeout(200);
        const next = await hero.screenshot();
        if (next.equals(first)) break;
        first = next;
      }
      await page.waitForTimeout(700); // idle motion would move the emblem visibly in this time
      assert.ok(first.equals(await hero.screenshot()), 'the hero stands still');

      await scrollElementTo(page, '#engine', 0.5);
      await page.waitForSelector('#storyStage.ready canvas', { timeout: 60000 });
      assert.ok(await brightShare(page, 'storyStage') > 0.02, 'story canvas draws the emblem');
      assert.equal(await page.evaluate(() => ScrollTrigger.getAll().length), 0, 'no choreography');
      assert.deepEqual(await stepOpacities(page), [[1, 1, 1], [1, 1, 1], [1, 1, 1]]);
    } finally {
      await page.close();
    }
  });

  test('pixel ratio is capped, and at 1.25 for a stage set up in a narrow window', async () => {
    for (const [width, ratio] of [[1280, 2], [600, 1.25]]) {
      // A screen of three device pixels per CSS pixel, so that both caps show.
      let screen;
      const emulate = (w) => screen.send('Emulation.setDeviceMetricsOverride',
        { width: w, height: 800, deviceScaleFactor: 3, mobile: false });
      const { page } = await openPage(context, {
        viewport: { width, height: 800 },
        cdnMode: 'serve',
        beforeLoad: async (p) => {
          screen = await context.newCDPSession(p);
          await emulate(width);
        },
      });
      try {
        await page.waitForSelector('#heroStage.ready canvas', { timeout: 60000 });
        assert.equal(await page.evaluate(() => devicePixelRatio), 3);
        await emulate(1280);
        const measured = await waitFor(async () => {
          const [canvas, stage] = await page.evaluate(() => {
            const s = document.getElementById('heroStage');
            return [s.querySelector('canvas').width, s.clientWidth];
          });
          return stage === 900 && canvas >= stage && canvas / stage;
        }, 'the widened stage');
        assert.ok(Math.abs(measured - ratio) < 0.01, `${width}px: ${measured}`);
      } finally {
        await page.close();
      }
    }
  });

  test('a lost WebGL context brings the poster back for good', async () => {
    const { page } = await openPage(context, { viewport: small, cdnMode: 'serve' });
    try {
      await page.waitForSelector('#heroStage.ready canvas', { timeout: 60000 });
      await page.evaluate(() => document.querySelector('#heroStage canvas').getContext('webgl2')
        .getExtension('WEBGL_lose_context').loseContext());
      await waitFor(async () => (await stageState(page, 'heroStage')).posterOpacity === '1',
        'the poster');
      assert.deepEqual(await stageState(page, 'heroStage'),
        { ready: false, canvases: 1, canvasShown: false, posterOpacity: '1' });
    } finally {
      await page.close();
    }
  });

  const tampered = [
    // [file changed by one byte, what still runs]
    ['three.module.js', { scene: false, gsap: true, scrollTrigger: true }],
    ['RoomEnvironment.js', { scene: false, gsap: true, scrollTrigger: true }],
    ['gsap.min.js', { scene: true, gsap: false, scrollTrigger: true }],
    ['ScrollTrigger.min.js', { scene: true, gsap: true, scrollTrigger: false }],
  ];
  for (const [file, runs] of tampered) {
    test(`a ${file} that differs by one byte is refused`, async () => {
      const { page, infos } = await openPage(context,
        { viewport: small, cdnMode: 'serve', tamper: file });
      try {
        await scrollElementTo(page, '#engine', 0.5);
        if (runs.scene) {
          await page.waitForSelector('#storyStage.ready canvas', { timeout: 60000 });
          // The story runs at rest, without choreography; its steps show plainly.
          assert.deepEqual(await stepOpacities(page), [[1, 1, 1], [1, 1, 1], [1, 1, 1]]);
        } else {
          await waitFor(() => infos.length >= 2, 'both fallbacks');
          assert.ok(infos.every((info) => info.startsWith(fallback)), infos.join('\n'));
          for (const id of ['heroStage', 'storyStage']) {
            assert.deepEqual(await stageState(page, id),
              { ready: false, canvases: 0, canvasShown: false, posterOpacity: '1' }, id);
          }
        }
        const globals = await page.evaluate(() => ({
          gsap: typeof gsap !== 'undefined',
          scrollTrigger: typeof ScrollTrigger !== 'undefined',
        }));
        assert.deepEqual(globals, { gsap: runs.gsap, scrollTrigger: runs.scrollTrigger });
      } finally {
        await page.close();
      }
    });
  }
});
