// Starts the built executable from a temporary app folder (with the fake
// engine, or none) and launches Debian's Chromium through playwright-core.
import { execFile as execFileCallback, spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.NALUMIR_BUILD ?? path.resolve(here, '../../build');
export const artifactsDir = path.join(here, 'artifacts');

const execFile = promisify(execFileCallback);

const running = new Set();
process.once('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// engine: 'fake' (the scripted stand-in) or 'none' (no engine installed);
// executable: another build's nalumir beside this build's fake engine. The
// folder is laid out, and the opener's record read, by the build's app-folder
// tool (tests/support/app_folder.h says how).
const appFolderTool = path.join(buildDir, 'tests', 'app-folder');

export async function startApp({ engine = 'fake', executable = path.join(buildDir, 'nalumir') } = {}) {
  const root = await mkdtemp(path.join(tmpdir(), 'nalumir-web-'));
  const tempDir = path.join(root, 'tmp');
  await mkdir(tempDir);
  const appDir = path.join(root, 'app');
  const engineArg = engine === 'fake' ? [path.join(buildDir, 'tests', 'fake-engine')] : [];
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
