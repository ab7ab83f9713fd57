'use strict';
// Validates OCPP 1.6 payloads with ocpp-rpc's own validator (ajv with formats).
// usage: node validate16.js
// Prints "READY", then for each stdin line {"action", "kind": "req"|"conf", "payload"} one line
// {"ev": "validated", "action", "kind", "ok", "error"} in the same order.
const readline = require('readline');
const { createValidator } = require('ocpp-rpc');

const validator = createValidator('ocpp1.6', require('ocpp-rpc/lib/schemas/ocpp1_6.json'));
const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const { action, kind, payload } = JSON.parse(line);
  let error = null;
  try {
    validator.validate(`urn:${action}.${kind}`, payload);
  } catch (e) {
    error = `${e.rpcErrorCode || ''} ${e.message}`;
  }
  log({ ev: 'validated', action, kind, ok: error === null, error });
});
process.stdout.write('READY\n');
