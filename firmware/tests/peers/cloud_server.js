'use strict';
// Stand-in cloud stream server for the tests (npm ws over https, client certificates required).
// usage: node cloud_server.js --cert server.crt --key server.key --ca client-ca.crt
// Prints "LISTENING <port>", then one JSON event per line; reads one JSON command per line on stdin.
// Frames are built and checked here with an own table-driven CRC-32C and node's zlib.
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const zlib = require('zlib');
const { WebSocketServer } = require('ws');

const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i < 0 ? null : args[i + 1];
};

const F = { Request: 0x01, Response: 0x02, Chunked: 0x04, Final: 0x08, File: 0x10, Notification: 0x40, Compressed: 0x80 };
const CHUNK = 65536;

const TABLE = new Uint32Array(256);
for (let i = 0; i < 256; i++) {
  let c = i;
  for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0x82f63b78 : c >>> 1;
  TABLE[i] = c >>> 0;
}
const crc32c = (buf) => {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

const header = (h) => {
  const b = Buffer.alloc(40);
  b.writeUInt32BE(h.version ?? 1, 0);
  b.writeUInt32BE(h.stream >>> 0, 4);
  b.writeUInt32BE(h.sequence >>> 0, 8);
  b.writeUInt32BE(h.totalChunks >>> 0, 12);
  b.writeUInt32BE(h.chunkIndex ?? h.sequence, 16);
  b.writeUInt32BE(h.chunkLength >>> 0, 20);
  b.writeUInt32BE(h.totalSize >>> 0, 24);
  b.writeUInt16BE(h.flags & 0xffff, 28);
  b[30] = h.dataType;
  b[31] = h.priority ?? 128;
  b.writeUInt32BE(h.status >>> 0, 32);
  b.writeUInt32BE(crc32c(b.subarray(0, 36)), 36);
  return b;
};

const parseHeader = (b) => ({
  stream: b.readUInt32BE(4), sequence: b.readUInt32BE(8), totalChunks: b.readUInt32BE(12),
  chunkLength: b.readUInt32BE(20), totalSize: b.readUInt32BE(24), flags: b.readUInt16BE(28),
  dataType: b[30], priority: b[31], status: b.readUInt32BE(32), crcOk: crc32c(b.subarray(0, 36)) === b.readUInt32BE(36),
});

// Frames of one message: a JSON part (compressed on request) and an optional binary tail.
const buildMessage = (m) => {
  let json = Buffer.from(m.text !== undefined ? m.text : JSON.stringify(m.json ?? {}));
  let flags = m.flags;
  if (m.compress) {
    const packed = zlib.deflateSync(json);
    const prefix = Buffer.alloc(4);
    prefix.writeUInt32LE(m.inflatedLength ?? json.length, 0);
    json = Buffer.concat([prefix, packed]);
    flags |= F.Compressed;
  }
  const binary = m.binary ? Buffer.from(m.binary, 'base64') : m.binarySize ? Buffer.alloc(m.binarySize, 0x5a) : null;
  const chunk = m.chunk ?? CHUNK;
  const parts = [];
  for (let o = 0; o < json.length || (o === 0 && json.length === 0); o += chunk) parts.push([json.subarray(o, o + chunk), 1]);
  if (binary) for (let o = 0; o < binary.length; o += chunk) parts.push([binary.subarray(o, o + chunk), 2]);
  const totalSize = m.totalSize ?? json.length + (binary ? binary.length : 0);
  const totalChunks = m.totalChunks ?? parts.length;
  return parts.map(([payload, dataType], i) => {
    const last = i === parts.length - 1;
    const h = {
      stream: m.stream, sequence: i, totalChunks, chunkLength: payload.length, totalSize,
      flags: flags | F.Chunked | (last && !m.noFinal ? F.Final : 0), dataType, status: i === 0 ? m.status ?? 0 : 0,
    };
    return Buffer.concat([header(h), payload]);
  });
};

const rules = new Map();
const defaults = {
  identify: { status: 0, body: { data: { accepted: true } } },
  'device.keep_alive': { status: 0, body: {} },
  incident_report: { status: 0, body: {} },
};
// A rule for "<cmd>/<args.step>" comes before one for the command alone.
const ruleFor = (doc) => {
  const cmd = doc && doc.cmd;
  const step = doc && doc.args && typeof doc.args.step === 'string' ? `${cmd}/${doc.args.step}` : null;
  const live = (key) => (rules.get(key) ?? []).some((r) => r.times !== 0);
  const list = rules.get(step && live(step) ? step : cmd) ?? [];
  while (list.length && list[list.length - 1].times === 0) list.pop();
  if (list.length) {
    const rule = list[list.length - 1];
    if (rule.times > 0) rule.times--;
    return rule;
  }
  return defaults[cmd] ?? { status: 0, body: {} };
};

const options = { cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')), minVersion: 'TLSv1.2' };
if (option('--ca')) {
  options.ca = fs.readFileSync(option('--ca'));
  options.requestCert = true;
  options.rejectUnauthorized = true;
}
const server = https.createServer(options);
server.on('tlsClientError', (err) => log({ ev: 'tls_error', message: err.message }));
const wss = new WebSocketServer({
  server,
  maxPayload: 256 * 1024 * 1024,
  handleProtocols: (protocols) => (protocols.has('kesl-cloud-stream') ? 'kesl-cloud-stream' : false),
});
let current = null;

const sendFrames = (ws, frames, how) => {
  if (!ws) return;
  const t = process.hrtime.bigint().toString();
  if (how.garbage) frames = [Buffer.concat([Buffer.alloc(how.garbage, how.garbageByte ?? 0xa5), frames[0]]), ...frames.slice(1)];
  if (how.order) frames = how.order.map((i) => frames[i]);
  if (how.together) {
    ws.send(Buffer.concat(frames));
  } else if (how.split) {
    const all = Buffer.concat(frames);
    const step = Math.ceil(all.length / how.split);
    for (let o = 0; o < all.length; o += step) ws.send(all.subarray(o, o + step));
  } else {
    for (const f of frames) ws.send(f);
  }
  log({ ev: 'sent', stream: how.stream ?? null, t });
};

wss.on('connection', (ws, request) => {
  current = ws;
  const cert = request.socket.getPeerCertificate ? request.socket.getPeerCertificate() : null;
  log({
    ev: 'connected', protocol: ws.protocol, host: request.headers.host ?? null, origin: request.headers.origin ?? null,
    clientCn: cert && cert.subject ? cert.subject.CN : null, tls: request.socket.getProtocol ? request.socket.getProtocol() : null,
  });
  let buffer = Buffer.alloc(0);
  const messages = new Map();
  const complete = (m) => {
    let payload = Buffer.concat(m.parts);
    const compressed = (m.flags & F.Compressed) !== 0;
    if (compressed) payload = zlib.inflateSync(payload.subarray(4));
    if (m.flags & F.Request) {
      let doc = null;
      try { doc = JSON.parse(payload.toString()); } catch (e) { doc = null; }
      const rule = ruleFor(doc);
      // "answer": how the request is answered (its status, "silent" or "delayed").
      log({ ev: 'request', stream: m.stream, cmd: doc && doc.cmd, doc, compressed, frames: m.frames, status: m.status,
        answer: rule.silent ? 'silent' : rule.delayMs ? 'delayed' : rule.status });
      if (rule.silent) return;
      const answer = () => sendFrames(ws, buildMessage({ stream: m.stream, flags: F.Response, json: rule.body, status: rule.status }), {});
      if (rule.delayMs) setTimeout(answer, rule.delayMs); else answer();
    } else {
      const event = { ev: 'response', stream: m.stream, status: m.status, file: (m.flags & F.File) !== 0, size: payload.length,
        crc: crc32c(payload), frames: m.frames, laterStatus: m.laterStatus, finals: m.finals, dataType: m.dataType };
      if (!event.file) { try { event.doc = JSON.parse(payload.toString()); } catch (e) { event.doc = null; } }
      log(event);
    }
  };
  ws.on('message', (data) => {
    buffer = Buffer.concat([buffer, data]);
    while (buffer.length >= 40) {
      const h = parseHeader(buffer);
      if (!h.crcOk) { log({ ev: 'bad_crc' }); buffer = buffer.subarray(1); continue; }
      if (buffer.length < 40 + h.chunkLength) break;
      const payload = Buffer.from(buffer.subarray(40, 40 + h.chunkLength));
      buffer = buffer.subarray(40 + h.chunkLength);
      let m = messages.get(h.stream);
      if (!m) {
        m = { stream: h.stream, flags: h.flags, status: h.status, parts: [], frames: 0, laterStatus: 0, finals: 0, dataType: h.dataType };
        messages.set(h.stream, m);
      } else if (h.status !== 0) m.laterStatus++;
      m.parts.push(payload);
      m.frames++;
      if (h.flags & F.Final) {
        m.finals++;
        messages.delete(h.stream);
        complete(m);
      }
    }
  });
  ws.on('close', (code) => {
    log({ ev: 'closed', code });
    if (current === ws) current = null;
  });
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let c;
  try { c = JSON.parse(line); } catch (e) { log({ ev: 'bad_command', line }); return; }
  switch (c.op) {
    case 'reply': {
      const key = c.step ? `${c.cmd}/${c.step}` : c.cmd;
      if (!rules.has(key)) rules.set(key, []);
      rules.get(key).push({ status: c.status ?? 0, body: c.body ?? {}, silent: !!c.silent, delayMs: c.delayMs ?? 0, times: c.times ?? -1 });
      log({ ev: 'ok', op: c.op });
      break;
    }
    case 'request':
      sendFrames(current, buildMessage({ ...c, flags: F.Request | (c.notification ? F.Notification : 0) }), c);
      break;
    case 'frames':
      sendFrames(current, c.frames.map((f) => {
        const payload = f.payloadB64 ? Buffer.from(f.payloadB64, 'base64') : Buffer.from(f.payload ?? '');
        return Buffer.concat([header({ chunkLength: payload.length, totalSize: payload.length, totalChunks: 1, sequence: 0, status: 0, dataType: 1, ...f }), payload]);
      }), c);
      break;
    case 'close':
      if (current) current.terminate();
      break;
    case 'pause':
      if (current) current._socket.pause();
      log({ ev: 'ok', op: c.op });
      break;
    case 'resume':
      if (current) current._socket.resume();
      log({ ev: 'ok', op: c.op });
      break;
    default:
      log({ ev: 'bad_command', line });
  }
});
rl.on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
