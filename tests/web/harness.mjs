// Starts the built executable from a temporary app folder (with the fake
// engine, or none) and launches Debian's Chromium through playwright-core.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { copyFile, mkdir, mkdtemp, readFile, rm, stat, writeFile, chmod } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.NALUMIR_BUILD ?? path.resolve(here, '../../build');
export const artifactsDir = path.join(here, 'artifacts');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function exists(file) {
  try {
    await stat(file);
    return true;
  } catch {
    return false;
  }
}

const running = new Set();
process.once('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// engine: 'fake' (the scripted stand-in) or 'none' (no engine installed);
// executable: another build's nalumir beside this build's fake engine.
export async function startApp({ engine = 'fake', executable = path.join(buildDir, 'nalumir') } = {}) {
  const root = await mkdtemp(path.join(tmpdir(), 'nalumir-web-'));
  const appDir = path.join(root, 'app');
  const binDir = path.join(root, 'bin');
  const tempDir = path.join(root, 'tmp');
  const engineDir = path.join(appDir, 'engine');
  await mkdir(path.join(engineDir, 'models'), { recursive: true });
  await mkdir(binDir);
  await mkdir(tempDir);
  await copyFile(executable, path.join(appDir, 'nalumir'));
  await chmod(path.join(appDir, 'nalumir'), 0o755);
  if (engine === 'fake') {
    const fake = path.join(engineDir, 'realesrgan-ncnn-vulkan');
    await copyFile(path.join(buildDir, 'tests', 'fake-engine'), fake);
    await chmod(fake, 0o755);
  }
  const opened = path.join(binDir, 'opened');
  await writeFile(path.join(binDir, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}.tmp' && mv '${opened}.tmp' '${opened}'\n`);
  await chmod(path.join(binDir, 'xdg-open'), 0o755);

  const child = spawn(path.join(appDir, 'nalumir'), [], {
    cwd: appDir,
    env: { ...process.env, PATH: `${binDir}:${process.env.PATH}`, TMPDIR: tempDir },
    stdio: 'ignore',
  });
  // An app a failed hook never stopped must neither keep the runner waiting
  // nor outlive it.
  child.unref();
  running.add(child);
  child.once('exit', () => running.delete(child));
  let url;
  for (let i = 0; i < 200 && !url; i++) {
    if (await exists(opened)) url = (await readFile(opened, 'utf8')).trim();
    else await sleep(25);
  }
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
    setEngineScript: (text) => writeFile(path.join(engineDir, 'fake-script'), text),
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

export async function saveScreenshot(page, name) {
  await mkdir(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, name), fullPage: false });
}

// A PNG of the given RGB bytes, row by row.
export function pngOf(width, height, rgb) {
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
  const raw = Buffer.alloc((width * 3 + 1) * height); // each row opens with filter 0
  for (let y = 0; y < height; y++) rgb.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Pointer and wheel input reach the page on the next frames.
export const settle = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
