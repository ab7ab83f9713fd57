'use strict';
// Central system for the transport tests: ocpp-rpc in strict mode.
// usage: node csms.js [port]   (0 = ephemeral)
// Prints "LISTENING <port>", then one JSON line per event; reads one JSON command per line on stdin.
// CSMS_PASSWORD_HEX set: only that basic-auth password (hex of its bytes) is accepted.
const { RPCServer, createRPCError } = require('ocpp-rpc');
const readline = require('readline');

const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const expectedPassword = process.env.CSMS_PASSWORD_HEX;

const server = new RPCServer({ protocols: ['ocpp1.6', 'ocpp2.0.1'], strictMode: true });
let current = null;

server.auth((accept, reject, hs) => {
  const password = hs.password === undefined ? null : hs.password.toString('hex');
  log({ ev: 'auth', identity: hs.identity, protocols: [...hs.protocols], password });
  if (expectedPassword !== undefined && password !== expectedPassword) {
    return reject(401, 'Unauthorized');
  }
  accept({ identity: hs.identity });
});

server.on('client', (client) => {
  current = client;
  log({ ev: 'connected', identity: client.identity, protocol: client.protocol });
  client.handle('BootNotification', () => {
    log({ ev: 'call', method: 'BootNotification' });
    return { status: 'Accepted', interval: 300, currentTime: new Date().toISOString() };
  });
  client.handle('Heartbeat', () => {
    log({ ev: 'call', method: 'Heartbeat' });
    return { currentTime: new Date().toISOString() };
  });
  // messageId selects the behaviour: "delay" answers after data ms, "large" answers data bytes
  client.handle('DataTransfer', async ({ params }) => {
    log({ ev: 'call', method: 'DataTransfer', messageId: params.messageId, size: JSON.stringify(params).length });
    if (params.messageId === 'delay') {
      await sleep(Number(params.data));
      log({ ev: 'delayedReply' });
      return { status: 'Accepted' };
    }
    if (params.messageId === 'large') {
      return { status: 'Accepted', data: 'x'.repeat(Number(params.data)) };
    }
    throw createRPCError('NotSupported', 'unknown messageId');
  });
  // Station-sent 2.0.1 reports and notifications: answered with an empty payload
  for (const method of ['NotifyReport', 'NotifyMonitoringReport', 'NotifyEvent', 'LogStatusNotification',
    'NotifyCustomerInformation']) {
    client.handle(method, ({ params }) => {
      log({ ev: 'call', method, params });
      return {};
    });
  }
  client.on('close', ({ code }) => {
    log({ ev: 'closed', identity: client.identity, code });
    if (current === client) current = null;
  });
});

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === 'call' && current) {
    try {
      const result = await current.call(cmd.method, cmd.params, { callTimeoutMs: 20000 });
      log({ ev: 'callResult', method: cmd.method, result });
    } catch (err) {
      log({ ev: 'callError', method: cmd.method, code: err.rpcErrorCode ?? null, message: err.message });
    }
  } else if (cmd.cmd === 'close' && current) {
    await current.close({ code: cmd.code, force: true });
  }
});

server.listen(Number(process.argv[2] ?? 0), '127.0.0.1').then((http) => {
  process.stdout.write(`LISTENING ${http.address().port}\n`);
});

process.on('SIGTERM', async () => {
  await server.close({ code: 1001, force: true });
  process.exit(0);
});
