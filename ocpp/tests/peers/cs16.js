'use strict';
// Scriptable OCPP 1.6 central system: ocpp-rpc in strict mode.
// usage: node cs16.js [port]   (0 = ephemeral)
// Env: CS16_TLS_CERT / CS16_TLS_KEY (PEM files): serve wss through an https server;
//      CS16_TLS_CLIENT_CA: also require a client certificate signed by that CA;
//      CS16_PASSWORD_HEX: only that basic-auth password (hex of its bytes) is accepted.
// Prints "LISTENING <port>", then one JSON line per event:
//   {ev:'auth', identity, url (request path as sent), password (hex or null), protocols, clientCert (subject CN or null)}
//   {ev:'connected', identity, protocol, link}, {ev:'closed', code, link}
//                                                link: the connection's number, 1 for the first one
//   {ev:'call', method, params, id, link, t}    a CALL of the charge point (after its answer is chosen; id: its
//                                                message id, t: ms epoch)
//   {ev:'callResult', method, result, t} / {ev:'callError', method, code, message, t}   answers to our calls
//   {ev:'unmatched', frame}                     an answer to a frame sent raw (no call of ours waits for it)
//   {ev:'answer', method, params, result, id, link, open, t}
//                                                with CS16_LOG_ANSWERS=1: the result a CALL of the charge point is
//                                                answered with, as it goes out (open: the connection was still up)
// Commands on stdin, one JSON per line:
//   {cmd:'reply', method, result}               answer every later CALL of method with result
//                                                (each reply command is acknowledged by {ev:'replySet', method})
//   {cmd:'reply', method, error:{code,message}} answer with a CALLERROR
//   {cmd:'reply', method, raw:<payload>}         answer with this payload unchecked (sendRaw)
//   {cmd:'reply', method, none:true}            never answer
//   {cmd:'reply', method, delayMs}              delay the answer (with any of the above)
//   {cmd:'reply', method, afterCalls}           hold the answers until that many CALLs of method came,
//                                                then answer them in the order they came
//   {cmd:'reply', method, hold:true}             hold the answers until a release command
//   {cmd:'release', method[, key, value]}        answer the held CALLs of method now (those whose params[key]
//                                                is value), in the order they came
//                                                (acknowledged by {ev:'released', method, count})
//   {cmd:'reply', method, key, results:{<value>: result}, result}
//                                                answer by the request's member key, else result
//   {cmd:'reply', method, result, seq:'field'}  result whose numeric field grows by 1 per answer
//   {cmd:'reply', method, result, twice:true}   answer each CALL twice with its message id (with seq: the
//                                                second answer with the next value)
//   {cmd:'reply', method, each:[{...}, ...]}     the nth CALL of method as the nth member says (any of the
//                                                above), the calls after the last as the last one
//   {cmd:'reply', method, result, before:{method, params}}
//                                                before the next answer only, CALL the charge point
//                                                and await its answer (logged as callResult/callError)
//   {cmd:'call', method, params}                send a CALL to the charge point
//   {cmd:'sendRaw', data}                        send a raw text frame
//   {cmd:'close', code}                          close the connection
//   {cmd:'refuse', on}                           refuse (401) or accept again new connections
//   {cmd:'session', connector, idTag, meterValues}
//                                                once the connector reports Preparing, CALL RemoteStartTransaction;
//                                                after that many MeterValues of its transaction while it reports
//                                                Charging, RemoteStopTransaction
//   any command with an id: {ev:'ack', id} once it took effect
// Env CS16_STATION=1: also answer every other call of a station (StartTransaction with ids 1, 2, ...
// counted from CS16_FIRST_TX_ID, StopTransaction, MeterValues, notifications, DataTransfer).
const { RPCServer, createRPCError } = require('ocpp-rpc');
const readline = require('readline');
const fs = require('fs');
const https = require('https');

const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const expectedPassword = process.env.CS16_PASSWORD_HEX;
const logAnswers = process.env.CS16_LOG_ANSWERS === '1';

const callChargePoint = async (client, method, params) => {
  try {
    const result = await client.call(method, params, { callTimeoutMs: 20000 });
    log({ ev: 'callResult', method, result, t: Date.now() });
  } catch (err) {
    log({ ev: 'callError', method, code: err.rpcErrorCode ?? null, message: err.message, t: Date.now() });
  }
};

const replies = {
  BootNotification: { result: () => ({ status: 'Accepted', interval: 300, currentTime: new Date().toISOString() }) },
  Heartbeat: { result: () => ({ currentTime: new Date().toISOString() }) },
  StatusNotification: { result: () => ({}) },
  Authorize: { result: () => ({ idTagInfo: { status: 'Accepted' } }) },
};

if (process.env.CS16_STATION === '1') {
  let nextTxId = Number(process.env.CS16_FIRST_TX_ID ?? 1);
  Object.assign(replies, {
    StartTransaction: { result: () => ({ transactionId: nextTxId++, idTagInfo: { status: 'Accepted' } }) },
    StopTransaction: { result: () => ({ idTagInfo: { status: 'Accepted' } }) },
    MeterValues: { result: () => ({}) },
    DataTransfer: { result: () => ({ status: 'Accepted' }) },
    DiagnosticsStatusNotification: { result: () => ({}) },
    FirmwareStatusNotification: { result: () => ({}) },
    SecurityEventNotification: { result: () => ({}) },
    LogStatusNotification: { result: () => ({}) },
    SignedFirmwareStatusNotification: { result: () => ({}) },
  });
}

const server = new RPCServer({ protocols: ['ocpp1.6'], strictMode: true });
let current = null;
let refusing = false;
let links = 0;
// The scripted session: {connector, idTag, meterValues, started, transactionId, seen, stopped}
let session = null;

const followSession = (client, method, params) => {
  if (!session) return;
  if (!session.started && method === 'StatusNotification' && params.connectorId === session.connector &&
      params.status === 'Preparing') {
    session.started = true;
    setImmediate(() => callChargePoint(client, 'RemoteStartTransaction',
                                       { connectorId: session.connector, idTag: session.idTag }));
  } else if (method === 'StatusNotification' && params.connectorId === session.connector) {
    session.charging = params.status === 'Charging';
  } else if (method === 'MeterValues' && session.charging && !session.stopped && params.transactionId > 0 &&
             params.connectorId === session.connector) {
    session.seen += 1;
    if (session.seen >= session.meterValues) {
      session.stopped = true;
      setImmediate(() => callChargePoint(client, 'RemoteStopTransaction', { transactionId: params.transactionId }));
    }
  }
};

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
  client.handle(async ({ method, params, messageId }) => {
    const answered = (result) => {
      if (logAnswers) {
        log({ ev: 'answer', method, params, result, id: messageId, link, open: client.state === client.constructor.OPEN,
              t: Date.now() });
      }
      return result;
    };
    log({ ev: 'call', method, params, id: messageId, link, t: Date.now() });
    followSession(client, method, params);
    const set = replies[method];
    if (!set) throw createRPCError('NotImplemented', `no reply for ${method}`);
    const r = set.each ? set.each[Math.min((set.nth = (set.nth ?? 0) + 1), set.each.length) - 1] : set;
    if (r.before) {
      const before = r.before;
      delete r.before;
      await callChargePoint(client, before.method, before.params);
    }
    if (r.afterCalls) {
      r.calls = (r.calls ?? 0) + 1;
      await new Promise((resolve) => {
        (r.held = r.held ?? []).push(resolve);
        if (r.calls >= r.afterCalls) r.held.splice(0).forEach((release) => release());
      });
    }
    if (r.hold) await new Promise((resolve) => (r.held = r.held ?? []).push(Object.assign(resolve, { params })));
    if (r.delayMs) await sleep(r.delayMs);
    if (r.none) return new Promise(() => {});
    if (r.raw !== undefined) {
      client.sendRaw(JSON.stringify([3, messageId, r.raw]));
      return new Promise(() => {});
    }
    if (r.error) throw createRPCError(r.error.code, r.error.message || '');
    if (r.key && r.results && Object.prototype.hasOwnProperty.call(r.results, String(params[r.key]))) {
      return answered(r.results[String(params[r.key])]);
    }
    const next = () => ({ ...r.result, [r.seq]: r.result[r.seq] + (r.answered = (r.answered ?? -1) + 1) });
    if (r.twice) {
      client.sendRaw(JSON.stringify([3, messageId, answered(r.seq ? next() : r.result)]));
      client.sendRaw(JSON.stringify([3, messageId, answered(r.seq ? next() : r.result)]));
      return new Promise(() => {});
    }
    if (r.seq) return answered(next());
    return answered(typeof r.result === 'function' ? r.result(params) : r.result);
  });
  client.on('badMessage', ({ buffer }) => log({ ev: 'unmatched', frame: buffer.toString() }));
  client.on('close', ({ code }) => {
    log({ ev: 'closed', identity: client.identity, code, link });
    if (current === client) current = null;
  });
});

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === 'reply') {
    const { cmd: _c, method, ...rest } = cmd;
    replies[method] = rest;
    log({ ev: 'replySet', method });
  } else if (cmd.cmd === 'release') {
    const r = replies[cmd.method] || {};
    const picked = (r.held || []).filter((release) => cmd.key === undefined || (release.params || {})[cmd.key] === cmd.value);
    r.held = (r.held || []).filter((release) => !picked.includes(release));
    log({ ev: 'released', method: cmd.method, count: picked.length });
    picked.forEach((release) => release());
  } else if (cmd.cmd === 'call' && current) {
    await callChargePoint(current, cmd.method, cmd.params);
  } else if (cmd.cmd === 'sendRaw' && current) {
    current.sendRaw(cmd.data);
  } else if (cmd.cmd === 'refuse') {
    refusing = !!cmd.on;
  } else if (cmd.cmd === 'session') {
    session = { connector: cmd.connector, idTag: cmd.idTag, meterValues: cmd.meterValues ?? 3, started: false, charging: false, seen: 0, stopped: false };
  } else if (cmd.cmd === 'close' && current) {
    await current.close({ code: cmd.code, force: true });
  }
  if (cmd.id !== undefined) log({ ev: 'ack', id: cmd.id });
});

const port = Number(process.argv[2] ?? 0);
if (process.env.CS16_TLS_CERT) {
  const clientCa = process.env.CS16_TLS_CLIENT_CA;
  const httpsServer = https.createServer({
    cert: fs.readFileSync(process.env.CS16_TLS_CERT),
    key: fs.readFileSync(process.env.CS16_TLS_KEY),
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
