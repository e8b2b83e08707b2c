// Terminates TLS in front of a plain-HTTP test server, as the hosted database does.
//
//   node tls-proxy.mjs --cert CERT.pem --key KEY.pem --target http://127.0.0.1:PORT
//
// Listens on a free loopback port, prints "listening https://127.0.0.1:PORT", and
// exits when its standard input closes, so it never outlives the test that started it.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) {
    console.error('usage: tls-proxy.mjs --cert CERT.pem --key KEY.pem --target http://HOST:PORT');
    process.exit(64);
  }
  return process.argv[at + 1];
}
const target = new URL(option('--target'));
const tls = { cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) };

const proxy = https.createServer(tls, (request, response) => {
  const upstream = http.request({
    host: target.hostname,
    port: target.port,
    method: request.method,
    path: request.url,
    headers: { ...request.headers, host: target.host },
  }, (answer) => {
    response.writeHead(answer.statusCode, answer.headers);
    answer.pipe(response);
  });
  upstream.on('error', (error) => {
    console.error(`tls-proxy: ${request.method} upstream failed: ${error.message}`);
    if (!response.headersSent) response.writeHead(502);
    response.end();
  });
  request.pipe(upstream);
});

proxy.listen(0, '127.0.0.1', () => {
  console.log(`listening https://127.0.0.1:${proxy.address().port}`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
