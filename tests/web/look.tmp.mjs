import puppeteer from 'puppeteer-core';
import { startApp } from './harness.mjs';
const app = await startApp({ engine: 'fake' });
const ff = await puppeteer.launch({ browser: 'firefox', executablePath: '/usr/bin/firefox-esr', protocol: 'webDriverBiDi', headless: true });
const page = await ff.newPage(); await page.setViewport({ width: 1440, height: 900 }); await page.goto(app.url);
const cases = [
  ['body', { backgroundColor: 'rgb(9, 12, 14)', color: 'rgb(239, 245, 242)', fontSize: '14px', margin: '0px' }],
  ['header', { position: 'sticky', backdropFilter: 'blur(16px)', display: 'flex', zIndex: '10' }],
  ['header img', { width: '48px', height: '48px' }],
  ['h1', { fontSize: '18px', fontWeight: '700' }],
  ['.tag', { color: 'rgb(158, 251, 215)', fontSize: '11px', borderTopLeftRadius: '20px' }],
  ['.intro h2', { fontSize: '54px', fontWeight: '750', color: 'rgb(239, 245, 242)' }],
  ['.core', { width: '110px', height: '110px', animationName: 'float', animationDuration: '7s' }],
  ['.panel', { borderTopLeftRadius: '10px', padding: '18px', boxShadow: 'none' }],
  ['#run', { backgroundColor: 'rgb(158, 251, 215)', color: 'rgb(7, 20, 17)', opacity: '0.38', cursor: 'default' }],
  ['#probe', { opacity: '1', cursor: 'pointer', marginTop: '8px' }],
  ['#file', { position: 'absolute', width: '1px', height: '1px', opacity: '0', pointerEvents: 'none' }],
  ['#save', { display: 'none' }],
  ['.view', { height: '486px', overflow: 'hidden', touchAction: 'none', backgroundSize: '24px 24px' }],
  ['#before', { display: 'none', position: 'absolute', transformOrigin: '0px 0px', pointerEvents: 'none' }],
  ['.placeholder', { display: 'grid', color: 'rgb(131, 148, 141)' }],
  ['.bar', { width: '0px', height: '5px' }],
  ['pre', { whiteSpace: 'pre-wrap', maxHeight: '170px', fontSize: '11px', color: 'rgb(169, 189, 214)' }],
];
for (const [sel, exp] of cases) {
  const got = await page.evaluate(([s, list]) => { const c = getComputedStyle(document.querySelector(s)); return Object.fromEntries(list.map((p) => [p, c[p]])); }, [sel, Object.keys(exp)]);
  for (const k of Object.keys(exp)) if (got[k] !== exp[k]) console.log('DIFF', sel, k, JSON.stringify(got[k]), 'chromium:', exp[k]);
}
// keyboard focus on the chooser
for (let i = 0; i < 6; i++) { await page.keyboard.press('Tab'); if (await page.evaluate(() => document.activeElement.id) === 'file') break; }
console.log('focus', await page.evaluate(() => [document.activeElement.id, getComputedStyle(document.getElementById('drop')).outlineStyle]));
// sweep
await page.evaluate(() => document.getElementById('bar').classList.add('indeterminate'));
await new Promise(r => setTimeout(r, 600));
console.log('sweep', await page.evaluate(() => { const c = getComputedStyle(document.getElementById('bar')); return [c.width, document.querySelector('.track').clientWidth, c.animationName, c.animationDuration, c.transitionDuration]; }));
// crisp
const input = await page.$('#file'); await input.uploadFile('/tmp/ffphoto.jpg');
await new Promise(r => setTimeout(r, 800));
console.log('crisp', await page.evaluate(() => [getComputedStyle(document.getElementById('before')).imageRendering, document.getElementById('before').className, getComputedStyle(document.getElementById('before')).display]));
await ff.close(); await app.stop();
