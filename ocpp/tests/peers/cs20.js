'use strict';
// Scriptable OCPP 2.0.1 central system: ocpp-rpc in strict mode.
// usage: node cs20.js [port]   (0 = ephemeral)
// Env: CS20_TLS_CERT / CS20_TLS_KEY (PEM files): serve wss through an https server;
//      CS20_TLS_CLIENT_CA: also require a client certificate signed by that CA;
//      CS20_PASSWORD_HEX: only that basic-auth password (hex of its bytes) is accepted;
//      CS20_SCHEMAS: folder of the 2.0.1 schema files (default: schemas/ocpp20 of the repository).
// Prints "LISTENING <port>", then one JSON line per event:
//   {ev:'auth', identity, url (request path as sent), password (hex or null), protocols, clientCert (CN or null)}
//   {ev:'connected', identity, protocol, link}, {ev:'closed', code, link}
//                                               link: the connection's number, 1 for the first one
//   {ev:'call', method, params, id, link}       a CALL of the station (before its answer goes out; id: its
//                                               message id)
//   {ev:'callResult', method, params, result} / {ev:'callError', method, params, code, message}
//                                               answers to our calls
//   {ev:'ping'}                                 a websocket ping of the station
//   {ev:'unmatched', frame}                     an answer to a frame sent raw (no call of ours waits for it)
//   {ev:'strictValidationFailure', method, outbound, isCall, error}
//                                               a frame that failed ocpp-rpc's schema check
//   {ev:'answer', method, params, result}       with CS20_LOG_ANSWERS=1: the result a CALL of the station is
//                                               answered with, as it goes out
// Every CALL of the station is answered by its reply: by default the payload made of the required
// members of the action's response schema (first value of each enumeration), BootNotification
// Accepted with the current time and interval 300.
// Commands on stdin, one JSON per line:
//   {cmd:'reply', method, result}               answer every later CALL of method with result
//   {cmd:'reply', method, error:{code,message}} answer with a CALLERROR
//   {cmd:'reply', method, raw:<payload>}         answer with this payload unchecked
//   {cmd:'reply', method, none:true}            never answer
//   {cmd:'reply', method, close:true}           close the connection instead of answering the next CALL of
//                                               method; the later ones get the default answer
//   {cmd:'reply', method, delayMs}              delay the answer (with any of the above)
//   {cmd:'reply', method, result, seq:'field'}  result whose numeric field grows by 1 per answer
//   {cmd:'reply', method, hold:true}            hold the answers until a release command
//   {cmd:'reply', method, key, rules:{<value>: rule}, ...}
//                                               a CALL whose params member key (a dotted path, e.g.
//                                               'idToken.idToken') has one of the values as that value's rule
//                                               says (any of the above), the others as the rest of the command
//   A rule without a result answers with the default payload.
//   {cmd:'release', method}                     answer the held CALLs of method now, in the order they came
//   {cmd:'call', method, params}                CALL the station
//   {cmd:'callMinimal', method}                 CALL the station with the required members of the request schema
//   {cmd:'sendRaw', data}                        send a raw text frame
//   {cmd:'close', code}                          close the connection
//   {cmd:'refuse', on}                           refuse (401) or accept again new connections
//   any command with an id: {ev:'ack', id} once it took effect
const { RPCServer, createRPCError } = require('ocpp-rpc');
const readline = require('readline');
const fs = require('fs');
const https = require('https');
const path = require('path');

const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const expectedPassword = process.env.CS20_PASSWORD_HEX;
const schemas = process.env.CS20_SCHEMAS || path.join(__dirname, '..', '..', '..', 'schemas', 'ocpp20');

// The required members of a schema, in the order of its properties; a distinct number per member
const minimal = (action, kind) => {
  const schema = JSON.parse(fs.readFileSync(path.join(schemas, `${action}${kind}.json`), 'utf8'));
  const definitions = schema.definitions || {};
  let n = 0;
  const object = (s) => {
    const result = {};
    const required = s.required || [];
    for (const key of Object.keys(s.properties || {})) {
      if (required.includes(key)) result[key] = value(s.properties[key]);
    }
    return result;
  };
  const value = (p) => {
    n += 1;
    if (p.$ref) {
      const definition = definitions[p.$ref.split('/').pop()];
      return definition.enum ? definition.enum[0] : object(definition);
    }
    switch (p.type) {
      case 'array': return [value(p.items)];
      case 'object': return object(p);
      case 'integer': return Math.max(p.minimum ?? -Infinity, Math.min(n, p.maximum ?? Infinity));
      case 'number': return n + 0.5;
      case 'boolean': return true;
      default: break;
    }
    if (p.format === 'date-time') return new Date(Date.UTC(2024, 0, 31, 0, 0, n)).toISOString().replace('.000', '');
    return `s${n}`;
  };
  return object(schema);
};

const callStation = async (client, method, params) => {
  try {
    const result = await client.call(method, params, { callTimeoutMs: 20000 });
    log({ ev: 'callResult', method, params, result });
  } catch (err) {
    log({ ev: 'callError', method, params, code: err.rpcErrorCode ?? null, message: err.message });
  }
};

const replies = {
  BootNotification: { result: () => ({ currentTime: new Date().toISOString(), interval: 300, status: 'Accepted' }) },
  Heartbeat: { result: () => ({ currentTime: new Date().toISOString() }) },
};

const server = new RPCServer({ protocols: ['ocpp2.0.1'], strictMode: true });
let current = null;
let refusing = false;
let links = 0;

server.auth((accept, reject, hs) => {
  const password = hs.password === undefined ? null : hs.password.toString('hex');
  let clientCert = null;
  const socket = hs.request && hs.request.socket;
  if (socket && typeof socket.getPeerCertificate === 'function') {
    const cert = socket.getPeerCertificate();
    clientCert = cert && cert.subject ? cert.subject.CN : null;
  }
  log({ ev: 'auth', identity: hs.identity, url: hs.request ? hs.request.url : null, protocols: [...hs.protocols], password, clientCert });
  if (refusing || (expectedPassword !== undefined && password !== expectedPassword)) {
    return reject(401, 'Unauthorized');
  }
  accept({ identity: hs.identity });
});

server.on('client', (client) => {
  current = client;
  const link = ++links;
  log({ ev: 'connected', identity: client.identity, protocol: client.protocol, link });
  client.on('strictValidationFailure', ({ method, outbound, isCall, error }) => {
    log({ ev: 'strictValidationFailure', method, outbound, isCall, error: String(error && error.message) });
  });
  client.on('badMessage', ({ buffer }) => log({ ev: 'unmatched', frame: buffer.toString() }));
  // Websocket pings of the station (the library answers them)
  if (client._ws) client._ws.on('ping', () => log({ ev: 'ping' }));
  client.handle(async ({ method, params, messageId }) => {
    log({ ev: 'call', method, params, id: messageId, link });
    let r = replies[method] || {};
    if (r.key && r.rules) {
      const value = r.key.split('.').reduce((o, k) => (o === null || o === undefined ? undefined : o[k]), params);
      if (value !== undefined && Object.prototype.hasOwnProperty.call(r.rules, String(value))) r = r.rules[String(value)];
    }
    if (r.hold) await new Promise((resolve) => (r.held = r.held ?? []).push(resolve));
    if (r.delayMs) await sleep(r.delayMs);
    if (r.close) {
      delete replies[method];
      client.close({ code: 1000, force: true });
      return new Promise(() => {});
    }
    if (r.none) return new Promise(() => {});
    if (r.raw !== undefined) {
      client.sendRaw(JSON.stringify([3, messageId, r.raw]));
      return new Promise(() => {});
    }
    if (r.error) throw createRPCError(r.error.code, r.error.message || '');
    let result = r.result === undefined ? minimal(method, 'Response')
      : typeof r.result === 'function' ? r.result(params) : r.result;
    if (r.seq) result = { ...result, [r.seq]: result[r.seq] + (r.answered = (r.answered ?? -1) + 1) };
    if (process.env.CS20_LOG_ANSWERS === '1') log({ ev: 'answer', method, params, result });
    return result;
  });
  client.on('close', ({ code }) => {
    log({ ev: 'closed', identity: client.identity, code, link });
    if (current === client) current = null;
  });
});

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === 'reply') {
    const { cmd: _c, id: _i, method, ...rest } = cmd;
    replies[method] = rest;
  } else if (cmd.cmd === 'release') {
    const held = (replies[cmd.method] && replies[cmd.method].held) || [];
    held.splice(0).forEach((release) => release());
  } else if (cmd.cmd === 'call' && current) {
    callStation(current, cmd.method, cmd.params);
  } else if (cmd.cmd === 'callMinimal' && current) {
    callStation(current, cmd.method, minimal(cmd.method, 'Request'));
  } else if (cmd.cmd === 'sendRaw' && current) {
    current.sendRaw(cmd.data);
  } else if (cmd.cmd === 'refuse') {
    refusing = !!cmd.on;
  } else if (cmd.cmd === 'close' && current) {
    await current.close({ code: cmd.code, force: true });
  }
  if (cmd.id !== undefined) log({ ev: 'ack', id: cmd.id });
});

const port = Number(process.argv[2] ?? 0);
if (process.env.CS20_TLS_CERT) {
  const clientCa = process.env.CS20_TLS_CLIENT_CA;
  const httpsServer = https.createServer({
    cert: fs.readFileSync(process.env.CS20_TLS_CERT),
    key: fs.readFileSync(process.env.CS20_TLS_KEY),
    ca: clientCa ? fs.readFileSync(clientCa) : undefined,
    requestCert: !!clientCa,
    rejectUnauthorized: !!clientCa,
  });
  httpsServer.on('upgrade', server.handleUpgrade);
  httpsServer.on('tlsClientError', (err) => log({ ev: 'tlsError', message: err.message }));
  httpsServer.listen(port, '127.0.0.1', () => {
    process.stdout.write(`LISTENING ${httpsServer.address().port}\n`);
  });
} else {
  server.listen(port, '127.0.0.1').then((http) => {
    process.stdout.write(`LISTENING ${http.address().port}\n`);
  });
}

process.on('SIGTERM', async () => {
  await server.close({ code: 1001, force: true });
  process.exit(0);
});
