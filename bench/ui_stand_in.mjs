// What the UI benchmarks share: a small stand-in of the loopback bridge that serves ui/ as files,
// keeps /events open and answers /ipc/<command> through the benchmark's own function, and
// headless Chromium on the main page it serves.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { join, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'tests', 'ui', 'package.json'));
const { chromium } = require('playwright-core');
const ui = join(here, '..', 'ui');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

// `answer(command, body)` gives the reply's value, or undefined for a command the stand-in does
// not know; `media(path)`, when given, the bytes of a local file the page asks for.
export async function openStandIn(answer, { media = null } = {}) {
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
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      return res.end(media(path.slice(6)));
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
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--headless'] });
  const page = await browser.newPage({ viewport: { width: 1240, height: 820 } });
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
