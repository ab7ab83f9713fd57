'use strict';
// Frames per second of ocpp-rpc's own receive checks on one CALL: JSON.parse of the frame, then
// the strict-mode validator (ajv, with the "date-time" format checked through ajv-formats) on its
// payload, as the peer does for each message.
// usage: node ocpp_rpc_validator.js [seconds [subprotocol frame]]   prints "<frames per second>"
//   (default: an OCPP 1.6 MeterValues CALL)
const validators = require('ocpp-rpc/lib/standard-validators');

const FRAME = process.argv[4] || require('./frames.json').MeterValues16.frame;

const validator = validators.find((v) => v.subprotocol === (process.argv[3] || 'ocpp1.6'));
const seconds = Number(process.argv[2] || 2);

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
