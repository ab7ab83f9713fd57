// HTTP file peer on 127.0.0.1: GET serves files of a folder, PUT stores into it,
// "/redirect-same" answers 302 to "/fw.bin", "/redirect-ftp" 302 to an ftp:// location, anything missing is 404.
// Prints "LISTENING <port>", then one JSON event per request:
// {"ev":"request","method":...,"url":...,"authorization":...}.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const root = process.argv[2];
const server = http.createServer((req, res) => {
  console.log(JSON.stringify({ ev: 'request', method: req.method, url: req.url,
                               authorization: req.headers.authorization || '' }));
  const name = path.join(root, path.basename(decodeURIComponent(req.url.split('?')[0])));
  if (req.url.startsWith('/redirect-same')) {
    res.writeHead(302, { Location: '/fw.bin' });
    res.end();
  } else if (req.url.startsWith('/redirect-ftp')) {
    res.writeHead(302, { Location: 'ftp://127.0.0.1:1/firmware.bin' });
    res.end();
  } else if (req.method === 'PUT') {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      fs.writeFileSync(name + '.uploaded', Buffer.concat(chunks));
      res.writeHead(201);
      res.end();
    });
  } else if (req.method === 'GET' && fs.existsSync(name) && fs.statSync(name).isFile()) {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    res.end(fs.readFileSync(name));
  } else {
    res.writeHead(404);
    res.end('not found');
  }
});
server.listen(0, '127.0.0.1', () => console.log('LISTENING ' + server.address().port));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
