#!/usr/bin/env node
// Prints the Subresource Integrity hash of every CDN file that the product page names, computed
// from the same files in the npm packages under tests/web/node_modules, and checks that the page
// carries that hash. The CDN paths mirror the packages: .../npm/<name>@<version>/<path>.
//
// Usage: node scripts/sri-hashes.mjs [page]   (default web/about/index.html)
// Exit status 1 when a package is missing, has another version, or a hash in the page differs.

import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const modules = join(root, 'tests/web/node_modules');
const page = process.argv[2] ?? join(root, 'web/about/index.html');
const html = readFileSync(page, 'utf8');

// Files only: the add-on folder's prefix ends in "/" and is not a file.
const cdnFile = /https:\/\/cdn\.jsdelivr\.net\/npm\/([a-z0-9.-]+)@([0-9][^/]*)\/([^"\s]*[^/"\s])"/g;

function pinnedHashes(url) {
  const escaped = url.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const found = new Set();
  for (const pattern of [
    new RegExp(`src="${escaped}" integrity="(sha384-[^"]+)"`, 'g'), // classic script
    new RegExp(`"${escaped}": "(sha384-[^"]+)"`, 'g'), // import map entry
  ]) {
    for (const match of html.matchAll(pattern)) found.add(match[1]);
  }
  return [...found];
}

// A module file's relative imports are fetched from the CDN too, so they need a pin as well.
function relativeImports(url, source) {
  const found = source.matchAll(/(?:\bfrom|\bimport)\s*\(?\s*['"](\.{1,2}\/[^'"]+)['"]/g);
  return [...found].map((match) => new URL(match[1], url).href);
}

let failed = false;
const queue = [...html.matchAll(cdnFile)].map(([, name, version, path]) =>
  `https://cdn.jsdelivr.net/npm/${name}@${version}/${path}`);
const seen = new Set();
while (queue.length > 0) {
  const url = queue.shift();
  if (seen.has(url)) continue;
  seen.add(url);
  const [, name, version, path] = /\/npm\/([^@]+)@([^/]+)\/(.+)$/.exec(url);
  const installed = JSON.parse(readFileSync(join(modules, name, 'package.json'), 'utf8')).version;
  if (installed !== version) {
    console.log(`${url}\n  npm copy is ${name}@${installed}, not ${version}`);
    failed = true;
    continue;
  }
  const bytes = readFileSync(join(modules, name, path));
  const hash = `sha384-${createHash('sha384').update(bytes).digest('base64')}`;
  const pinned = pinnedHashes(url);
  const matches = pinned.length === 1 && pinned[0] === hash;
  if (!matches) failed = true;
  const verdict = matches ? 'matches the page' : `page has ${pinned.join(', ') || 'no hash'}`;
  console.log(`${url}\n  ${hash}  ${verdict}`);
  if (path.endsWith('.js')) queue.push(...relativeImports(url, bytes.toString('utf8')));
}
if (seen.size === 0) {
  console.log(`no CDN files found in ${page}`);
  failed = true;
}
process.exit(failed ? 1 : 0);
