// Local websocket clients for the service tests. Commands on stdin, one JSON object a line:
//   {"cmd":"connect","id":"a","url":"ws://127.0.0.1:p/","origin":"http://x","from":"127.0.0.2",
//    "authorization":"Bearer t"}   (origin, from (the local address) and authorization optional)
//   {"cmd":"send","id":"a","text":"..."}   {"cmd":"close","id":"a"}
// Events on stdout: {"ev":"handshake","id","status"} (101 when open, else the HTTP status of
// the refusal), {"ev":"message","id","binary","text"}, {"ev":"close","id","code"},
// {"ev":"error","id","message"}, {"ev":"sent","id"} after a send was written.
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

const clients = new Map();
const out = (event) => process.stdout.write(JSON.stringify(event) + '\n');

function connect(cmd) {
  const options = { perMessageDeflate: false };
  if (cmd.origin) options.origin = cmd.origin;
  if (cmd.from) options.localAddress = cmd.from;
  if (cmd.authorization) options.headers = { Authorization: cmd.authorization };
  const socket = new WebSocket(cmd.url, options);
  clients.set(cmd.id, socket);
  socket.on('open', () => out({ ev: 'handshake', id: cmd.id, status: 101 }));
  socket.on('message', (data, isBinary) => out({ ev: 'message', id: cmd.id, binary: isBinary, text: data.toString() }));
  socket.on('unexpected-response', (req, res) => {
    out({ ev: 'handshake', id: cmd.id, status: res.statusCode });
    req.destroy();
  });
  socket.on('close', (code) => out({ ev: 'close', id: cmd.id, code }));
  socket.on('error', (err) => out({ ev: 'error', id: cmd.id, message: String(err.message) }));
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  const socket = clients.get(cmd.id);
  if (cmd.cmd === 'connect') connect(cmd);
  else if (cmd.cmd === 'send' && socket) socket.send(cmd.text, () => out({ ev: 'sent', id: cmd.id }));
  else if (cmd.cmd === 'close' && socket) socket.close();
}).on('close', () => process.exit(0));

process.stdout.write('READY\n');
