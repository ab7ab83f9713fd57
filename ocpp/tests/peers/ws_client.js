'use strict';
// Raw websocket client for the server tests (npm ws).
// usage: node ws_client.js <url> <subprotocol> [<Authorization header value>]
// Prints "READY", then one JSON line per event; reads one JSON command per line on stdin.
const readline = require('readline');
const WebSocket = require('ws');

const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const [url, protocol, authorization] = process.argv.slice(2);

process.stdout.write('READY\n');
const headers = authorization ? { Authorization: authorization } : {};
const ws = new WebSocket(url, protocol, { headers });
ws.on('open', () => log({ ev: 'open', protocol: ws.protocol }));
ws.on('unexpected-response', (request, response) => {
  log({ ev: 'unexpected', status: response.statusCode, authenticate: response.headers['www-authenticate'] ?? null });
  request.destroy();
});
ws.on('error', (err) => log({ ev: 'error', message: err.message }));
ws.on('message', (data) => log({ ev: 'message', data: data.toString() }));
ws.on('close', (code) => log({ ev: 'closed', code }));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === 'send') ws.send(cmd.data);
  if (cmd.cmd === 'sendLarge') ws.send('x'.repeat(cmd.size));
  if (cmd.cmd === 'close') ws.close(cmd.code);
});

process.on('SIGTERM', () => process.exit(0));
