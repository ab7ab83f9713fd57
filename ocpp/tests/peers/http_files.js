'use strict';
// HTTP file server for transfer tests on 127.0.0.1.
// usage: node http_files.js <folder> [port]   (0 = ephemeral)
// GET /<name> serves <folder>/<name>; PUT and POST bodies are recorded (never written to disk).
// Prints "LISTENING <port>", then one JSON line per request:
//   {ev:'request', method, url, status, size, body (base64 of a PUT/POST body), auth (Authorization header or null)}
// Commands on stdin, one JSON per line (each acknowledged by {ev:'ack', id} when it has an id):
//   {cmd:'fail', path, status, count}   answer the next count requests of path with status (count absent: all)
//   {cmd:'stall', path}                  never answer requests of path (the connection stays open)
//   {cmd:'clear'}                        forget the failures and stalls
const http = require('http');
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const folder = process.argv[2];
const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const failures = new Map();
const stalls = new Set();

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = req.url;
    const pathname = url.split('?')[0];
    const report = (status) =>
      log({ ev: 'request', method: req.method, url, status, size: body.length,
            body: (req.method === 'PUT' || req.method === 'POST') ? body.toString('base64') : null,
            auth: req.headers.authorization ?? null });
    if (stalls.has(pathname)) {
      report(0);
      return;
    }
    const failure = failures.get(pathname);
    if (failure && failure.count !== 0) {
      if (failure.count > 0) failure.count--;
      report(failure.status);
      res.writeHead(failure.status).end();
      return;
    }
    if (req.method === 'GET') {
      const file = path.join(folder, path.normalize(decodeURIComponent(pathname)).replace(/^(\.\.[/\\])+/, ''));
      fs.readFile(file, (err, data) => {
        if (err) {
          report(404);
          res.writeHead(404).end();
        } else {
          report(200);
          res.writeHead(200, { 'Content-Length': data.length }).end(data);
        }
      });
      return;
    }
    report(201);
    res.writeHead(201).end();
  });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === 'fail') failures.set(cmd.path, { status: cmd.status, count: cmd.count ?? -1 });
  else if (cmd.cmd === 'stall') stalls.add(cmd.path);
  else if (cmd.cmd === 'clear') { failures.clear(); stalls.clear(); }
  if (cmd.id !== undefined) log({ ev: 'ack', id: cmd.id });
});

server.listen(Number(process.argv[3] ?? 0), '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
