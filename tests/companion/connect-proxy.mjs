// An HTTP proxy that only tunnels (CONNECT), as a corporate proxy does for https.
//
//   node connect-proxy.mjs [--map HOST:PORT=TARGET_HOST:TARGET_PORT ...]
//
// Listens on a free loopback port and prints "listening http://127.0.0.1:PORT". Each
// tunnel asked for prints "CONNECT HOST:PORT" and leads to its mapped target, or to
// HOST:PORT itself: so the proxy reaches names that only it resolves. Anything but
// CONNECT prints its request line and is answered 405. Exits when its standard input
// closes, so it never outlives the test that started it.
import http from 'node:http';
import net from 'node:net';

const targets = new Map();
for (let at = 2; at < process.argv.length; at++) {
  const [from, to] = process.argv[at] === '--map' ? (process.argv[++at] ?? '').split('=') : [];
  if (!from || !to) {
    console.error('usage: connect-proxy.mjs [--map HOST:PORT=TARGET_HOST:TARGET_PORT ...]');
    process.exit(64);
  }
  targets.set(from.toLowerCase(), to);
}

const proxy = http.createServer((request, response) => {
  console.log(`${request.method} ${request.url}`);
  response.writeHead(405);
  response.end();
});

proxy.on('connect', (request, client, head) => {
  console.log(`CONNECT ${request.url}`);
  const target = targets.get(request.url.toLowerCase()) ?? request.url;
  const colon = target.lastIndexOf(':');
  const upstream = net.connect(Number(target.slice(colon + 1)), target.slice(0, colon), () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.end('HTTP/1.1 502 Bad Gateway\r\n\r\n'));
  client.on('error', () => upstream.destroy());
});

proxy.listen(0, '127.0.0.1', () => {
  console.log(`listening http://127.0.0.1:${proxy.address().port}`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
