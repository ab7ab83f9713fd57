// ML-DSA-65 oracle on @noble/post-quantum. Usage: node mldsa_oracle.mjs <tools/node_modules> <request file>.
// The request is one JSON array of cases: {"seed": hex, "msg": hex, "sig": hex of the other
// side's deterministic signature, "hedged": hex of the other side's hedged signature}; the answer on
// stdout is one JSON array: {"pk", "sig" (deterministic), "hedged" (random), "verifiesSig",
// "verifiesHedged", "verifiesTampered"} per case (hex texts, booleans).
import { pathToFileURL } from 'node:url';
import path from 'node:path';
import fs from 'node:fs';

const modules = process.argv[2];
const { ml_dsa65 } = await import(pathToFileURL(path.join(modules, '@noble/post-quantum/ml-dsa.js')).href);

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bin = (text) => new Uint8Array(Buffer.from(text, 'hex'));

const out = JSON.parse(fs.readFileSync(process.argv[3], 'utf8')).map((c) => {
  const { publicKey, secretKey } = ml_dsa65.keygen(bin(c.seed));
  const msg = bin(c.msg);
  const tampered = new Uint8Array(msg.length === 0 ? [1] : msg);
  tampered[0] ^= 1;
  return {
    pk: hex(publicKey),
    sig: hex(ml_dsa65.sign(msg, secretKey, { extraEntropy: false })),
    hedged: hex(ml_dsa65.sign(msg, secretKey)),
    verifiesSig: ml_dsa65.verify(bin(c.sig), msg, publicKey),
    verifiesHedged: ml_dsa65.verify(bin(c.hedged), msg, publicKey),
    verifiesTampered: ml_dsa65.verify(bin(c.sig), tampered, publicKey),
  };
});
process.stdout.write(JSON.stringify(out));
