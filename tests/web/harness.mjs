// Starts the built executable from a temporary app folder (with the fake
// engine, or none), launches Debian's Chromium through playwright-core and
// its Firefox through puppeteer-core, and holds what the page suites share.
import assert from 'node:assert/strict';
import { execFile as execFileCallback, spawn } from 'node:child_process';
import { accessSync, constants, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.NALUMIR_BUILD ?? path.resolve(here, '../../build');
export const artifactsDir = path.join(here, 'artifacts');

const execFile = promisify(execFileCallback);

const running = new Set();
process.once('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// engine: 'fake' (the scripted stand-in) or 'none' (no engine installed);
// cpuEngine: the stand-in also as our CPU engine beside the executable;
// executable: another build's nalumir beside this build's fake engine. The
// folder is laid out, and the opener's record read, by the build's app-folder
// tool (tests/support/app_folder.h says how).
const appFolderTool = path.join(buildDir, 'tests', 'app-folder');

export async function startApp({ engine = 'fake', cpuEngine = false, executable = path.join(buildDir, 'nalumir') } = {}) {
  const root = await mkdtemp(path.join(tmpdir(), 'nalumir-web-'));
  const tempDir = path.join(root, 'tmp');
  await mkdir(tempDir);
  const appDir = path.join(root, 'app');
  const fakeEngine = path.join(buildDir, 'tests', 'fake-engine');
  const engineArg = engine === 'fake' ? [fakeEngine] : [];
  if (cpuEngine) engineArg.push(fakeEngine);
  const { stdout } = await execFile(appFolderTool, [appDir, executable, ...engineArg]);
  const layout = Object.fromEntries(stdout.trim().split('\n').map((line) => {
    const at = line.indexOf('=');
    return [line.slice(0, at), line.slice(at + 1)];
  }));
  const engineDir = layout.engine;

  // Started in `root`, where the opener records.
  const child = spawn(layout.exe, [], {
    cwd: root,
    env: { ...process.env, PATH: `${layout.opener}:${process.env.PATH}`, TMPDIR: tempDir },
    stdio: 'ignore',
  });
  // An app a failed hook never stopped must neither keep the runner waiting
  // nor outlive it.
  child.unref();
  running.add(child);
  child.once('exit', () => running.delete(child));
  const url = await execFile(appFolderTool, ['--opened', root]).then(({ stdout }) => stdout.trim(), () => null);
  if (!url) {
    child.kill('SIGKILL');
    throw new Error('the executable never asked for a browser');
  }
  return {
    url,
    appDir,
    engineDir,
    tempDir,
    // The fake engine's script for its next runs (see tests/fake_engine).
    setEngineScript: (text) => writeFile(layout.engine_script, text),
    // The same for the stand-in run as our CPU engine.
    setCpuEngineScript: (text) => writeFile(layout.cpu_engine_script, text),
    async stop() {
      child.ref();  // waited for here
      child.kill('SIGKILL');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      await rm(root, { recursive: true, force: true });
    },
  };
}

// The browser program: the one the variable names, else the first of `names`
// on PATH. Without one the suite stops at once and says what to install.
export function findBrowser(variable, names, installHint) {
  if (process.env[variable]) return process.env[variable];
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of names) {
      const file = path.join(dir || '.', name);
      try {
        accessSync(file, constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  throw new Error(`none of ${names.join(', ')} is on PATH: ${installHint}, or name the program in ${variable}`);
}

export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A BrowserContext with a fresh profile; `webgl: true` swaps --disable-gpu
// for software WebGL. Open pages with context.newPage().
export async function launchBrowser({ webgl = false } = {}) {
  const args = [...chromiumArgs, ...(webgl ? ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'] : ['--disable-gpu'])];
  const userDataDir = await mkdtemp(path.join(tmpdir(), 'nalumir-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findBrowser('NALUMIR_CHROMIUM', ['chromium', 'chromium-browser'],
      "install Debian's chromium (bash scripts/install-deps.sh --test)"),
    headless: true,
    args,
    viewport: { width: 1440, height: 900 },
  });
  // Each page keeps to its Content-Security-Policy: anything the policy
  // refuses (a script, a style, a request) fails the suite when its browser
  // closes, even where the page copes without it.
  const refusals = [];
  context.on('page', (page) =>
    page.on('console', (message) => {
      if (message.type() === 'error' && message.text().includes('Content Security Policy'))
        refusals.push(`${page.url()}: ${message.text()}`);
    }));
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    await rm(userDataDir, { recursive: true, force: true });
    if (refusals.length) throw new Error(`refused by the page's policy:\n${refusals.join('\n')}`);
  };
  return context;
}

// Firefox with a fresh profile, driven over WebDriver BiDi, that saves
// downloads into `downloads` without asking.
export async function launchFirefox(downloads) {
  return puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: findBrowser('NALUMIR_FIREFOX', ['firefox-esr', 'firefox'],
      "install Debian's firefox-esr (bash scripts/install-deps.sh --test)"),
    headless: true,
    timeout: 120000, // a busy machine starts Firefox slowly
    extraPrefsFirefox: {
      'browser.download.dir': downloads,
      'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false,
      'browser.download.start_downloads_in_tmp_dir': false,
    },
  });
}

export async function saveScreenshot(page, name) {
  await mkdir(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, name), fullPage: false });
}

// PNG's CRC-32 (zlib.crc32 is not in every Node the page tests run on: Debian 12 has 18).
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A PNG of the given RGB bytes, row by row.
export function pngOf(width, height, rgb) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const raw = Buffer.alloc((width * 3 + 1) * height); // each row opens with filter 0
  for (let y = 0; y < height; y++) rgb.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Decodes an 8-bit RGB or RGBA PNG without interlacing, as the browsers' screenshots are.
export function decodePng(png) {
  let width, height, channels;
  const compressed = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      assert.deepEqual([data[8], data[12]], [8, 0], 'an 8-bit picture without interlacing');
      [width, height, channels] = [data.readUInt32BE(0), data.readUInt32BE(4), data[9] === 6 ? 4 : 3];
    }
    if (type === 'IDAT') compressed.push(data);
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(compressed));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? pixels[y * stride + i - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const corner = i >= channels && y > 0 ? pixels[(y - 1) * stride + i - channels] : 0;
      const guess = left + up - corner;
      const [dl, du, dc] = [left, up, corner].map((v) => Math.abs(guess - v));
      const paeth = dl <= du && dl <= dc ? left : du <= dc ? up : corner;
      const predicted = [0, left, up, (left + up) >> 1, paeth][filter];
      pixels[y * stride + i] = (raw[y * (stride + 1) + 1 + i] + predicted) & 255;
    }
  }
  return { width, height, channels, pixels };
}

// Pointer and wheel input reach the page on the next frames.
export const settle = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// Polls `check` until it returns something true, and returns that.
export async function waitUntil(check, what, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`gave up waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// ---- The viewer's geometry, read from the page (playwright or puppeteer) ----

// The two views as the page shows them: sizes, and the offsets and scale of the transform.
export const viewState = (page) =>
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

export function near(actual, expected, what, tolerance = 1e-3) {
  const scale = Math.max(1, Math.abs(expected));
  assert.ok(Math.abs(actual - expected) <= tolerance * scale, `${what}: ${actual} is not ${expected}`);
}

export function assertFitted(v, what) {
  const z = Math.min(v.w / v.pw, v.h / v.ph);
  near(v.z, z, what + ' scale');
  near(v.x, (v.w - v.pw * z) / 2, what + ' x');
  near(v.y, (v.h - v.ph * z) / 2, what + ' y');
}

// With sync on: equal on-screen widths and the same relative point at both centres.
export function assertAligned(from, to) {
  near(to.z * to.pw, from.z * from.pw, 'on-screen width');
  const centre = (v) => [(v.w / 2 - v.x) / (v.z * v.pw), (v.h / 2 - v.y) / (v.z * v.ph)];
  const [fx, fy] = centre(from);
  const [tx, ty] = centre(to);
  near(tx, fx, 'relative centre x');
  near(ty, fy, 'relative centre y');
}

// ---- Accessibility ----

const axeSource = readFileSync(path.join(here, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// axe-core's violations on the page as it stands, each rule with its impact and
// the elements it found. The engine is evaluated by the driver, which the
// page's Content-Security-Policy does not govern, so the policy stays as served.
export async function axeViolations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ['violations'] });
    return violations.map((v) => ({ rule: v.id, impact: v.impact, elements: v.nodes.map((n) => n.target.join(' ')) }));
  });
}

// WCAG's contrast ratio of two sRGB colours given as [r, g, b] bytes.
export function contrast(a, b) {
  const luminance = (rgb) => {
    const [r, g, bl] = rgb.map((c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [la, lb] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (la + 0.05) / (lb + 0.05);
}
