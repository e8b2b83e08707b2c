// Serves a built companion folder on loopback, for trying it on this machine and for the
// browser tests. Only node's own modules.
//
//   node serve.mjs [--root DIR] [--port 8080] [--address 127.0.0.1]
//
// Prints "serving http://ADDRESS:PORT/" once it listens. As a module, startServer()
// does the same and can answer config.json with settings of its own.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.webmanifest': 'application/manifest+json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.map': 'application/json; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
};

// { root, port = 0, address = '127.0.0.1', config } -> Promise<{ url, close() }>
// config: an object served as config.json instead of the folder's own.
export function startServer({ root, port = 0, address = '127.0.0.1', config } = {}) {
  const base = path.resolve(root);
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://localhost');
    let name;
    try {
      name = decodeURIComponent(url.pathname);
    } catch {
      response.writeHead(400).end();
      return;
    }
    if (name.endsWith('/')) name += 'index.html';
    if (config && name === '/config.json') {
      const body = JSON.stringify(config);
      response.writeHead(200, { 'Content-Type': TYPES['.json'], 'Cache-Control': 'no-store' });
      response.end(body);
      return;
    }
    const file = path.join(base, path.normalize(name));
    if (!file.startsWith(base + path.sep)) {
      response.writeHead(403).end();
      return;
    }
    fs.readFile(file, (error, data) => {
      if (error) {
        response.writeHead(404, { 'Content-Type': 'text/plain' }).end('Not found');
        return;
      }
      response.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-cache',
      });
      response.end(data);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, address, () => {
      const { port: actual } = server.address();
      resolve({
        url: `http://${address}:${actual}/`,
        close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
      });
    });
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const option = (name, fallback) => {
    const at = process.argv.indexOf(name);
    return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
  };
  const here = path.dirname(fileURLToPath(import.meta.url));
  const { url } = await startServer({
    root: option('--root', path.join(here, '..', 'build', 'companion')),
    port: Number(option('--port', '8080')),
    address: option('--address', '127.0.0.1'),
  });
  console.log(`serving ${url}`);
}
