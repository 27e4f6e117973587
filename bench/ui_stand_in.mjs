// The stand-in of the bridge that the page benchmarks serve ui/ through: each command in `answers`
// is answered by its function, any other fails as the bridge fails an unknown command; the event
// stream stays open and silent; /media/ serves the one file `media` with byte ranges, as the
// program's media server does, so a video can seek.
import http from 'node:http';
import { readFileSync, statSync, createReadStream } from 'node:fs';
import { join, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..', 'ui');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

function serveMedia(req, res, file) {
  const size = statSync(file).size;
  const m = /bytes=(\d*)-(\d*)/.exec(req.headers.range || '');
  const start = m && m[1] ? Number(m[1]) : 0;
  const end = m && m[2] ? Number(m[2]) : size - 1;
  res.writeHead(m ? 206 : 200, {
    'content-type': 'video/mp4', 'accept-ranges': 'bytes', 'content-length': end - start + 1,
    ...(m ? { 'content-range': `bytes ${start}-${end}/${size}` } : {}),
    'cross-origin-resource-policy': 'same-origin',
  });
  createReadStream(file, { start, end }).pipe(res);
}

// Answers the server, listening on a free loopback port.
export async function standInBridge({ answers = {}, media = null } = {}) {
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/ipc/')) {
      const cmd = req.url.slice(5);
      const ok = Object.hasOwn(answers, cmd);
      res.writeHead(ok ? 200 : 400, { 'content-type': 'application/json' });
      return res.end(JSON.stringify(ok ? answers[cmd]() : { error: `Command ${cmd} not found` }));
    }
    if (req.url.startsWith('/events')) {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      return undefined;
    }
    if (media && req.url.startsWith('/media/')) return serveMedia(req, res, media);
    try {
      const body = readFileSync(join(ui, req.url.split('?')[0]));
      // Cross-origin isolation gives the page a fine clock (5 us instead of 100 us).
      res.writeHead(200, {
        'content-type': types[extname(req.url)] || 'application/octet-stream',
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
  return server;
}
