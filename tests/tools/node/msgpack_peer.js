// An independent MessagePack peer for the C++ tests.
//
//   node msgpack_peer.js encode '<json>'   prints the hex bytes of the value the JSON describes
//   node msgpack_peer.js decode <hex>      prints the JSON description of the decoded value
//   node msgpack_peer.js decode64 <base64> the same for base64 text (padded or not)
//
// Descriptions are JSON with markers for what JSON cannot say:
//   {"$bin": "0102"}            a byte string
//   {"$ext": [1, "0102"]}       an extension value (type, data)
//   {"$time": [sec, nsec]}      a timestamp (extension -1)
//   {"$big": "123"}             a 64-bit integer beyond the doubles' exact range
// Objects keep their key order, which is the order their entries are written.
"use strict";

const msgpack = require("@msgpack/msgpack");

const codec = new msgpack.ExtensionCodec();
codec.register({
  type: msgpack.EXT_TIMESTAMP,
  encode: () => null,  // timestamps are built explicitly below, with nanoseconds
  decode: (data) => {
    const t = msgpack.decodeTimestampToTimeSpec(data);
    return { $time: [t.sec, t.nsec] };
  },
});

function fromHex(hex) {
  return Uint8Array.from(Buffer.from(hex, "hex"));
}

function toValue(d) {
  if (Array.isArray(d)) return d.map(toValue);
  if (d === null || typeof d !== "object") return d;
  if ("$bin" in d) return fromHex(d.$bin);
  if ("$ext" in d) return new msgpack.ExtData(d.$ext[0], fromHex(d.$ext[1]));
  if ("$time" in d) {
    return new msgpack.ExtData(msgpack.EXT_TIMESTAMP,
                               msgpack.encodeTimeSpecToTimestamp({ sec: d.$time[0], nsec: d.$time[1] }));
  }
  if ("$big" in d) return BigInt(d.$big);
  const out = {};
  for (const [k, v] of Object.entries(d)) out[k] = toValue(v);
  return out;
}

function describe(v) {
  if (v instanceof Uint8Array) return { $bin: Buffer.from(v).toString("hex") };
  if (v instanceof msgpack.ExtData) return { $ext: [v.type, Buffer.from(v.data).toString("hex")] };
  if (typeof v === "bigint") return { $big: v.toString() };
  if (Array.isArray(v)) return v.map(describe);
  if (v !== null && typeof v === "object") {
    if ("$time" in v) return v;
    const out = {};
    for (const [k, e] of Object.entries(v)) out[k] = describe(e);
    return out;
  }
  return v;
}

const [mode, arg] = process.argv.slice(2);
if (mode === "encode") {
  const bytes = msgpack.encode(toValue(JSON.parse(arg)), { extensionCodec: codec, useBigInt64: true });
  process.stdout.write(Buffer.from(bytes).toString("hex") + "\n");
} else if (mode === "decode") {
  const v = msgpack.decode(fromHex(arg), { extensionCodec: codec, useBigInt64: true });
  process.stdout.write(JSON.stringify(describe(v)) + "\n");
} else if (mode === "decode64") {
  const v = msgpack.decode(Uint8Array.from(Buffer.from(arg, "base64")), { extensionCodec: codec, useBigInt64: true });
  process.stdout.write(JSON.stringify(describe(v)) + "\n");
} else {
  process.stderr.write("usage: msgpack_peer.js encode JSON | decode HEX | decode64 BASE64\n");
  process.exit(2);
}
