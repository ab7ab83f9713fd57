'use strict';
// Validates an OCPP 2.0.1 record against the definition of the same name in the installed
// schemas, with ocpp-rpc's own validator (ajv with formats). The schema validated against holds
// the official file's definitions and a $ref to the one named.
// A line naming an action instead ({"id", "action", "kind": "req" or "conf", "payload"}) is checked
// by ocpp-rpc's standard 2.0.1 validator under urn:<action>.<kind>, as its strict mode does.
// usage: node validate20.js <schemas/ocpp20 folder>
// Prints "READY", then for each stdin line {"id", "definition", "payload"} one line
// {"ev": "validated", "id", "ok", "error"}.
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { createValidator } = require('ocpp-rpc');
const standard = require('ocpp-rpc/lib/standard-validators').find((v) => v.subprotocol === 'ocpp2.0.1');

const folder = process.argv[2];
const definitions = {};  // name -> definitions of the first file that holds it
for (const file of fs.readdirSync(folder).filter((f) => f.endsWith('.json')).sort()) {
  const schema = JSON.parse(fs.readFileSync(path.join(folder, file), 'utf8'));
  for (const name of Object.keys(schema.definitions || {})) {
    if (!(name in definitions)) {
      definitions[name] = schema.definitions;
    }
  }
}
const validators = {};
const validatorOf = (name) => {
  if (!(name in validators)) {
    const id = `urn:${name}`;
    validators[name] = createValidator('ocpp2.0.1', [{ $id: id, definitions: definitions[name], $ref: `#/definitions/${name}` }]);
  }
  return validators[name];
};
const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const { id, definition, action, kind, payload } = JSON.parse(line);
  let error = null;
  try {
    if (action !== undefined) {
      standard.validate(`urn:${action}.${kind}`, payload);
    } else if (!(definition in definitions)) {
      throw new Error(`no definition ${definition}`);
    } else {
      validatorOf(definition).validate(`urn:${definition}`, payload);
    }
  } catch (e) {
    error = `${e.rpcErrorCode || ''} ${e.message}`;
  }
  log({ ev: 'validated', id, ok: error === null, error });
});
process.stdout.write('READY\n');
