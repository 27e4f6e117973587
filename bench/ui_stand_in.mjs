// What the UI benchmarks share: a small stand-in of the loopback bridge that serves ui/ as files,
// keeps /events open and answers /ipc/<command> through the benchmark's own function, serves
// /media/ with byte ranges as the program's media server does (so a video can seek), and headless
// Chromium on the main page it serves.
import http from 'node:http';
import { readFileSync, statSync, createReadStream } from 'node:fs';
import { join, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'tests', 'ui', 'package.json'));
const { chromium } = require('playwright-core');
const ui = join(here, '..', 'ui');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

function serveFile(req, res, file, type) {
  const size = statSync(file).size;
  const m = /bytes=(\d*)-(\d*)/.exec(req.headers.range || '');
  const start = m && m[1] ? Number(m[1]) : 0;
  const end = m && m[2] ? Number(m[2]) : size - 1;
  res.writeHead(m ? 206 : 200, {
    'content-type': type, 'accept-ranges': 'bytes', 'content-length': end - start + 1,
    ...(m ? { 'content-range': `bytes ${start}-${end}/${size}` } : {}),
    'cross-origin-resource-policy': 'same-origin',
  });
  createReadStream(file, { start, end }).pipe(res);
}

// `answer(command, body)` gives the reply's value, or undefined for a command the stand-in does
// not know; `media(path)`, when given, the local file (a path) or the bytes served for /media/<path>. `args` are extra
// Chromium switches, `init` a script run in the page before its own.
export async function openStandIn(answer, { media = null, args = [], init = null } = {}) {
  const server = http.createServer((req, res) => {
    const path = req.url.split('?')[0];
    if (path.startsWith('/ipc/')) {
      const cmd = path.slice(5);
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        const value = answer(cmd, body ? JSON.parse(body) : {});
        res.writeHead(value === undefined ? 400 : 200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value === undefined ? { error: `Command ${cmd} not found` } : value));
      });
      return undefined;
    }
    if (path.startsWith('/events')) {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      return undefined;
    }
    if (media && path.startsWith('/media/')) {
      const got = media(path.slice(6));
      if (typeof got === 'string') return serveFile(req, res, got, 'application/octet-stream');
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'cross-origin-resource-policy': 'same-origin' });
      return res.end(got);
    }
    try {
      const body = readFileSync(join(ui, path));
      // Cross-origin isolation gives the page a fine clock (5 us instead of 100 us).
      res.writeHead(200, {
        'content-type': types[extname(path)] || 'application/octet-stream',
        'cross-origin-opener-policy': 'same-origin',
        'cross-origin-embedder-policy': 'require-corp',
      });
      return res.end(body);
    } catch {
      res.writeHead(404);
      return res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--headless', ...args] });
  const page = await browser.newPage({ viewport: { width: 1240, height: 820 } });
  if (init) await page.addInitScript(init);
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await page.waitForFunction(() => window.__BRENX_PAGE__);
  return {
    page,
    close: async () => {
      await browser.close();
      server.close();
    },
  };
}

// A page script (for `init`): every animation-frame callback is timed while a run is on, into
// window.__frames {on, n, total}.
export const timeFrames = () => {
  const raw = window.requestAnimationFrame.bind(window);
  window.__frames = { on: false, n: 0, total: 0 };
  window.requestAnimationFrame = (cb) => raw((ts) => {
    const t0 = performance.now();
    try {
      cb(ts);
    } finally {
      if (window.__frames.on) {
        window.__frames.n += 1;
        window.__frames.total += performance.now() - t0;
      }
    }
  });
};
