'use strict';
// Frames per second of ocpp-rpc's own receive checks on one OCPP 2.0.1 CALL: JSON.parse of the
// frame, then its strict-mode validator (ajv with formats) on the payload, as the peer does for
// each message.
// usage: node ocpp_rpc_meter_values20.js <node_modules folder> <frame> [seconds]
//   prints "<frames per second>"
const path = require('path');

const validators = require(path.join(process.argv[2], 'ocpp-rpc/lib/standard-validators'));
const FRAME = process.argv[3];
const seconds = Number(process.argv[4] || 2);
const validator = validators.find((v) => v.subprotocol === 'ocpp2.0.1');

function frame() {
  const message = JSON.parse(FRAME);
  if (!Array.isArray(message) || message.length !== 4 || message[0] !== 2) {
    throw new Error('frame rejected');
  }
  return validator.validate(`urn:${message[2]}.req`, message[3]);
}

function run(limit_ms) {
  let count = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < limit_ms) {
    for (let i = 0; i < 1000; i++) {
      if (!frame()) {
        throw new Error('payload rejected');
      }
    }
    count += 1000;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  }
  return (count * 1000) / elapsed;
}

run(500); // warm-up: the JIT compiles the parse and validation paths
process.stdout.write(`${Math.round(run(seconds * 1000))}\n`);
