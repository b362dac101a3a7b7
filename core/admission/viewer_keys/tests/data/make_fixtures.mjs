// An independent viewer: makes device keys, key cards, proofs and signed
// statements from the byte layouts alone (WebCrypto P-256, node:crypto
// Ed25519 standing in for Telegram), and prints them as one JSON object.
//
//   node make_fixtures.mjs <domain_tags.json>
import { readFileSync } from "node:fs";
import { webcrypto, generateKeyPairSync, sign as edSign, randomBytes } from "node:crypto";

const subtle = webcrypto.subtle;
const tags = JSON.parse(readFileSync(process.argv[2], "utf8"));
const enc = new TextEncoder();

const b64url = (bytes) => Buffer.from(bytes).toString("base64url");
const be32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const be64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };
const bytesOf = (x) => (typeof x === "string" ? Buffer.from(enc.encode(x)) : Buffer.from(x));
// Each piece as its 4-byte big-endian length and its bytes, the tag first.
const message = (...pieces) => Buffer.concat(pieces.flatMap((p) => { const b = bytesOf(p); return [be32(b.length), b]; }));

async function deviceKey() {
  const pair = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
  const spki = Buffer.from(await subtle.exportKey("spki", pair.publicKey));
  const id = Buffer.from(await subtle.digest("SHA-256", Buffer.concat([bytesOf(tags.key_id), Buffer.from([0]), spki])));
  return {
    spki,
    id,
    kid: b64url(id),
    // WebCrypto gives r then s, 32 bytes each.
    sign: async (m) => b64url(new Uint8Array(await subtle.sign({ name: "ECDSA", hash: "SHA-256" }, pair.privateKey, m))),
  };
}

const device = await deviceKey();
const recovery = await deviceKey();
const owner = await deviceKey();

const card = {
  spki: b64url(device.spki), kind: "browser", platform: "linux", rpk: b64url(recovery.spki),
  sig: await device.sign(message(tags.key_reg, device.id, "browser", "linux", recovery.spki)),
};
const plainCard = {
  spki: b64url(owner.spki), kind: "phone", platform: "android",
  sig: await owner.sign(message(tags.key_reg, owner.id, "phone", "android", Buffer.alloc(0))),
};

const session = "sess-" + b64url(randomBytes(6));
const pcDevice = "pc-device-1";
const nonce = randomBytes(16);
const fingerprint = randomBytes(32);
const offerSig = await device.sign(message(tags.offer, session, pcDevice, device.id, nonce, fingerprint));

const endorseId = randomBytes(16);
const endorse = {
  v: 1, key_id: device.kid, by: owner.kid, endorse_id: b64url(endorseId), issued_at: 1700000000123,
  sig: await owner.sign(message(tags.endorse, device.id, owner.id, endorseId, be64(1700000000123))),
};
const invId = randomBytes(16);
const invite = {
  v: 1, device_id: pcDevice, inv_id: b64url(invId), issued_at: 1700000000456, by: owner.kid,
  sig: await owner.sign(message(tags.invitation, pcDevice, invId, be64(1700000000456), owner.id)),
};
const grantId = randomBytes(16);
const grantToken = randomBytes(16);
const grant = {
  v: 1, inv_id: b64url(invId), device_id: pcDevice, key_id: device.kid, telegram_user_id: 4242, name: null,
  username: "guest_one", role: "guest", grant_id: b64url(grantId), grant_token: b64url(grantToken),
  issued_at: 1700000000789, by: owner.kid,
  sig: await owner.sign(message(tags.grant, pcDevice, device.id, "4242", "", "guest_one", "guest", invId,
                                grantId, grantToken, be64(1700000000789), owner.id)),
};
// A party leader's grant: the guest grant's fields with the party's id in
// the invitation's place, under its own tag.
const leader = await deviceKey();
const partyId = randomBytes(16);
const partyGrantId = randomBytes(16);
const partyGrant = {
  v: 1, device_id: pcDevice, key_id: device.kid, telegram_user_id: 4243, name: "Ben", username: null,
  role: "guest", party_id: b64url(partyId), grant_id: b64url(partyGrantId), grant_token: b64url(grantToken),
  issued_at: 1700000000999, by: leader.kid,
  sig: await leader.sign(message(tags.party_grant, pcDevice, device.id, "4243", "Ben", "", "guest", partyId,
                                 partyGrantId, grantToken, be64(1700000000999), leader.id)),
};
const firstUse = { kind: "first_use", uid: 4242, sig: await device.sign(message(tags.first_use, pcDevice, device.id, "4242")) };

// Telegram's side: Ed25519 over the bot id and the sorted decoded fields.
const tg = generateKeyPairSync("ed25519");
const tgRaw = tg.publicKey.export({ format: "der", type: "spki" }).subarray(-32);
const botId = "7000000001";
const fields = {
  auth_date: "1700000000",
  query_id: "AAHdF6IQAAAAAN0XohDhrOrc",
  start_param: "k_" + device.kid,
  user: JSON.stringify({ id: 4242, first_name: "Ann\u200b ", last_name: null, username: "ann" }),
};
const check = [botId + ":WebAppData", ...Object.keys(fields).sort().map((k) => k + "=" + fields[k])].join("\n");
const tgSig = edSign(null, Buffer.from(check), tg.privateKey);
const initData = new URLSearchParams({ ...fields, signature: b64url(tgSig) }).toString();

const proof = {
  v: 1, key_id: device.kid, nonce_pc: b64url(nonce), sig: offerSig, key_reg: card,
  admit: [{ kind: "endorse", endorse }, { kind: "grant", grant, invite }, firstUse,
          { kind: "recover", attest: { init_data: initData },
            rsig: await recovery.sign(message(tags.recovery, pcDevice, session, device.id, nonce)) }],
};

process.stdout.write(JSON.stringify({
  device: { kid: device.kid, spki: b64url(device.spki) },
  owner: { kid: owner.kid, spki: b64url(owner.spki) },
  recovery_kid: recovery.kid,
  recovery: { kid: recovery.kid, spki: b64url(recovery.spki) },
  leader: { kid: leader.kid, spki: b64url(leader.spki) },
  card, plain_card: plainCard,
  offer: { session, device_id: pcDevice, nonce: b64url(nonce), fingerprint: b64url(fingerprint), sig: offerSig },
  proof,
  endorse, invite, grant, first_use: firstUse, party_grant: partyGrant,
  grant_token: b64url(grantToken),
  telegram: { bot_id: botId, public_key: tgRaw.toString("hex"), init_data: initData },
}));
