// Seals key envelopes with @hpke/core, an HPKE implementation independent of ours.
// Usage: node seal.mjs <recipient's uncompressed point, hex> < JSON array of plaintext texts
// Prints a JSON array of {"enc","ciphertext"}, base64url without padding.
import { readFileSync } from "node:fs";
import { Aes256Gcm, CipherSuite, DhkemP256HkdfSha256, HkdfSha256 } from "@hpke/core";

const suite = new CipherSuite({ kem: new DhkemP256HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });
const recipient = await suite.kem.importKey("raw", Buffer.from(process.argv[2], "hex"), true);
const info = new TextEncoder().encode("varnelo-mail-keys-v1");
const out = [];
for (const text of JSON.parse(readFileSync(0, "utf8"))) {
  const sender = await suite.createSenderContext({ recipientPublicKey: recipient, info });
  const ciphertext = await sender.seal(new TextEncoder().encode(text));
  out.push({
    enc: Buffer.from(sender.enc).toString("base64url"),
    ciphertext: Buffer.from(ciphertext).toString("base64url"),
  });
}
process.stdout.write(JSON.stringify(out));
