'use strict';
// Raw websocket server for the transport tests (npm ws), sending the frames the test asks for.
// usage: node raw_ws.js [--tls cert.pem key.pem] [--client-ca ca.pem] [--no-protocol]
// Prints "LISTENING <port>", then one JSON line per event; reads one JSON command per line on stdin.
const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const args = process.argv.slice(2);
const option = (name, count) => {
  const i = args.indexOf(name);
  return i < 0 ? null : args.slice(i + 1, i + 1 + count);
};

const tls = option('--tls', 2);
const clientCa = option('--client-ca', 1);
const selectProtocol = option('--no-protocol', 0) === null;

let server;
if (tls) {
  const options = { cert: fs.readFileSync(tls[0]), key: fs.readFileSync(tls[1]) };
  if (clientCa) {
    options.ca = fs.readFileSync(clientCa[0]);
    options.requestCert = true;
    options.rejectUnauthorized = true;
  }
  server = https.createServer(options);
} else {
  server = http.createServer();
}

const wss = new WebSocketServer({
  server,
  maxPayload: 64 * 1024 * 1024,
  handleProtocols: (protocols) => (selectProtocol ? [...protocols][0] ?? false : false),
});
let current = null;

wss.on('connection', (ws, request) => {
  current = ws;
  const cert = request.socket.getPeerCertificate ? request.socket.getPeerCertificate() : null;
  log({
    ev: 'connected',
    path: request.url,
    protocol: ws.protocol,
    requested: request.headers['sec-websocket-protocol'] ?? null,
    authorization: request.headers.authorization ?? null,
    clientCn: cert && cert.subject ? cert.subject.CN : null,
  });
  ws.on('message', (data, isBinary) => {
    const text = data.toString();
    log({ ev: 'message', size: data.length, binary: isBinary, data: text.length <= 4096 ? text : null });
  });
  ws.on('ping', () => log({ ev: 'ping' }));
  ws.on('close', (code) => {
    log({ ev: 'closed', code });
    if (current === ws) current = null;
  });
});

// A CALL frame of exactly size bytes: [2,"big","DataTransfer",{"vendorId":"v","data":"xxx..."}]
const largeCall = (size) => {
  const head = '[2,"big","DataTransfer",{"vendorId":"v","data":"';
  const tail = '"}]';
  return head + 'x'.repeat(size - head.length - tail.length) + tail;
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  if (!current) {
    log({ ev: 'noClient', cmd: cmd.cmd });
    return;
  }
  if (cmd.cmd === 'send') {
    current.send(cmd.data, { binary: !!cmd.binary });
  } else if (cmd.cmd === 'sendLarge') {
    // size bytes in fragments of cmd.fragment bytes (one frame when fragment is 0)
    const text = Buffer.from(largeCall(cmd.size));
    const step = cmd.fragment || text.length;
    for (let offset = 0; offset < text.length; offset += step) {
      current.send(text.subarray(offset, offset + step), { binary: false, fin: offset + step >= text.length });
    }
  } else if (cmd.cmd === 'close') {
    current.close(cmd.code);
  } else if (cmd.cmd === 'terminate') {
    current.terminate();
  }
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});

process.on('SIGTERM', () => process.exit(0));
