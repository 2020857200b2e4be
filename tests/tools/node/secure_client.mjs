// An independent client of the secure channel, written from the protocol alone: node's
// crypto, @msgpack/msgpack and ws. Runs one scenario against a server and prints "ok" (exit
// 0) or "FAIL: why" (exit 1).
//
//   node secure_client.mjs SCENARIO --url ws://127.0.0.1:PORT/ --server-key BASE64-SPKI
//                          --user ID --key user-private.pem
//
// Scenarios: echo, stream, fail, guarded, rewrite, denied, iterations, replybytes, drop, script.
//
// "script" reads one JSON request per line from standard input, {"type": "ns:method",
// "payload": <any JSON, sent as MessagePack, where {"$bytes": base64} is a byte string>}, and
// prints one JSON line per reply, {"rid", "isError", "payload": <the decoded payload>} (byte
// strings as {"$bytes": base64}, times as their ISO text), with "stream": the decoded data
// messages that the request's streams carried before the reply, in arrival order, when there
// were any. The line {"await": "close"} waits for the server to end the connection and
// prints {"closed": code}. The line {"flood": {"type", "payload", "count"}} sends that many
// requests at once, then stops reading the connection for good (a peer whose replies back up)
// and prints {"sent": count}. The end of the input closes the connection normally.
import crypto from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';
import { encode, decode } from '@msgpack/msgpack';
import WebSocket from 'ws';

const args = { scenario: process.argv[2] };
for (let i = 3; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

function fail(why) {
  console.log('FAIL: ' + why);
  process.exit(1);
}
function check(cond, why) {
  if (!cond) fail(why);
}
const pss = (key) => ({ key, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 32 });
const hex = (b) => Buffer.from(b).toString('hex');

// A 96-bit big-endian counter.
function increment(nonce) {
  for (let i = nonce.length - 1; i >= 0; i--) {
    nonce[i] = (nonce[i] + 1) & 0xff;
    if (nonce[i] !== 0) return;
  }
  throw new Error('exhausted nonce');
}

// Messages in arrival order, awaited one at a time.
class Inbox {
  constructor(ws) {
    this.items = [];
    this.waiters = [];
    ws.on('message', (data, isBinary) => this.push({ data: Buffer.from(data), isBinary }));
    ws.on('close', (code) => this.push({ closed: code }));
    ws.on('error', (err) => this.push({ closed: 'error ' + err.message }));
  }
  push(m) {
    if (this.waiters.length) this.waiters.shift()(m);
    else this.items.push(m);
  }
  next() {
    if (this.items.length) return Promise.resolve(this.items.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }
}

async function connect() {
  const ws = new WebSocket(args.url);
  const inbox = new Inbox(ws);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const userKey = crypto.createPrivateKey(fs.readFileSync(args.key));
  const eph = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const keyDer = eph.publicKey.export({ type: 'spki', format: 'der' });
  const clientNonce = crypto.randomBytes(12);
  const hello = {
    auth: {
      version: 0,
      key: new Uint8Array(keyDer),
      sig: new Uint8Array(crypto.sign('sha256', keyDer, pss(userKey))),
      saltLen: 32,
      nonce: new Uint8Array(clientNonce),
    },
    user: args.user,
    proxyUser: null,
  };
  ws.send(encode(hello));
  const first = await inbox.next();
  check(!first.closed && first.isBinary, 'no binary server handshake: ' + JSON.stringify(first.closed));
  const raw = first.data;
  const answer = decode(raw);
  const serverKey = crypto.createPublicKey({ key: Buffer.from(args['server-key'], 'base64'), format: 'der', type: 'spki' });
  check(crypto.verify('sha256', Buffer.from(answer.auth.key), pss(serverKey), Buffer.from(answer.auth.sig)),
        'server signature does not verify');
  check(answer.auth.version === 0 && answer.auth.saltLen === 0, 'server handshake fields');
  check(hex(answer.auth.nonce) === '00'.repeat(12), 'server nonce not zero');
  const peer = crypto.createPublicKey({ key: Buffer.from(answer.auth.key), format: 'der', type: 'spki' });
  let secret = crypto.diffieHellman({ privateKey: eph.privateKey, publicKey: peer });
  let z = 0;
  while (z < secret.length && secret[z] === 0) z++;
  secret = secret.subarray(z);  // the secret enters the derivation without leading zeros
  const material = crypto.pbkdf2Sync(secret, Buffer.from(answer.salt), answer.iterations, 64, 'sha256');
  const conn = {
    ws,
    inbox,
    raw,
    sendKey: material.subarray(32, 64),
    sendNonce: Buffer.from(clientNonce),
    recvKey: material.subarray(0, 32),
    recvNonce: Buffer.from(answer.auth.nonce),
    nextId: 0,
  };
  return conn;
}

function sendFrame(conn, tag, record) {
  const plain = Buffer.concat([Buffer.from([tag]), Buffer.from(encode(record))]);
  const c = crypto.createCipheriv('aes-256-gcm', conn.sendKey, conn.sendNonce);
  const ct = Buffer.concat([c.update(plain), c.final()]);
  increment(conn.sendNonce);
  conn.ws.send(encode({ cipherText: new Uint8Array(ct), tag: new Uint8Array(c.getAuthTag()) }));
}

async function readFrame(conn) {
  const m = await conn.inbox.next();
  if (m.closed) fail('connection ended: ' + m.closed);
  check(m.isBinary, 'text frame');
  const sealed = decode(m.data);
  const d = crypto.createDecipheriv('aes-256-gcm', conn.recvKey, conn.recvNonce);
  d.setAuthTag(Buffer.from(sealed.tag));
  const plain = Buffer.concat([d.update(Buffer.from(sealed.cipherText)), d.final()]);
  increment(conn.recvNonce);
  return { tag: plain[0], record: decode(plain.subarray(1)), bytes: plain.subarray(1) };
}

// Sends a request; the frames before its reply, and the reply.
async function call(conn, type, payload) {
  const id = ++conn.nextId;
  sendFrame(conn, 0, { id, type, payload: new Uint8Array(payload), Conn: null });
  const before = [];
  for (;;) {
    const f = await readFrame(conn);
    if (f.tag === 1 && f.record.rid === id) return { before, reply: f.record, bytes: f.bytes };
    before.push(f);
  }
}

function errorOf(reply) {
  check(reply.isError === true, 'expected an error reply');
  return decode(reply.payload);
}

const scenarios = {
  async echo(conn) {
    const payload = encode({ text: 'héllo', n: 123456, bytes: new Uint8Array([0, 1, 2, 255]) });
    const { reply } = await call(conn, 'example:echo', payload);
    check(reply.isError === false, 'echo failed');
    check(hex(reply.payload) === hex(payload), 'echo changed the bytes: ' + hex(reply.payload));
  },
  async stream(conn) {
    const { before, reply } = await call(conn, 'example:stream', encode({ count: 3, size: 4 }));
    const chunks = before.filter((f) => f.tag === 2).map((f) => f.record);
    check(chunks.length === 5, 'expected 5 chunks, got ' + chunks.length);
    check(chunks[0].s === 8 && /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(
      Buffer.from(chunks[0].c).toString()), 'open chunk without a UUID');
    for (let i = 0; i < 3; i++) {
      const item = decode(chunks[1 + i].c);
      check(chunks[1 + i].s === 1 && item.seq === i && hex(item.data) === '00010203', 'data chunk ' + i);
    }
    check(chunks[4].s === 4, 'no close chunk');
    check(chunks.every((c) => c.i === conn.nextId), 'stream id is not the request id');
    check(reply.isError === false && decode(reply.payload).count === 3, 'stream reply');
  },
  async fail(conn) {
    const e = errorOf((await call(conn, 'example:fail', encode({ text: 'x' }))).reply);
    check(e.code === 'example-failure' && e.message === '[example-failure]: example failure: x',
          'error ' + JSON.stringify(e));
    check(e.cause && e.cause.code === 'unknown' && e.cause.message === 'example failure: x',
          'cause ' + JSON.stringify(e.cause));
  },
  async guarded(conn) {
    const e = errorOf((await call(conn, 'example:guarded', new Uint8Array())).reply);
    check(e.message === '[permission-denied]: example:guarded: missing permission: {PermSudo}',
          'error ' + JSON.stringify(e));
  },
  async rewrite(conn) {
    const { reply } = await call(conn, 'fs:drive_satuts', new Uint8Array());
    check(reply.isError === false && decode(reply.payload) === 'drives:status', 'rewrite ' + JSON.stringify(reply));
  },
  async denied(conn) {
    const e = errorOf((await call(conn, 'fs:drive_satuts', new Uint8Array())).reply);
    check(e.code === 'request-disabled', 'error ' + JSON.stringify(e));
  },
  async iterations(conn) {
    const key = Buffer.concat([Buffer.from([0xaa]), Buffer.from('iterations')]);
    const at = conn.raw.indexOf(key);
    check(at >= 0, 'no iterations key');
    const value = conn.raw.subarray(at + key.length, at + key.length + 5);
    check(hex(value) === 'd2000186a0', 'iterations encoded as ' + hex(value));
  },
  // Prints the reply records as they came off the wire, in hex, one line each.
  async replybytes(conn) {
    console.log('success ' + hex((await call(conn, 'example:echo', encode('hi'))).bytes));
    console.log('error ' + hex((await call(conn, 'example:guarded', new Uint8Array())).bytes));
  },
  async drop(conn) {
    conn.ws.terminate();
  },
};

// JSON for decoded MessagePack values.
function plain(value) {
  return JSON.parse(JSON.stringify(value, (key, v) => {
    if (v instanceof Uint8Array || (v && v.type === 'Buffer' && Array.isArray(v.data))) {
      return { $bytes: Buffer.from(v.data || v).toString('base64') };
    }
    if (typeof v === 'bigint') return v.toString();
    return v;
  }));
}

// The reverse of plain(): {"$bytes": base64} objects become byte strings.
function revive(value) {
  if (Array.isArray(value)) return value.map(revive);
  if (value && typeof value === 'object') {
    const keys = Object.keys(value);
    if (keys.length === 1 && keys[0] === '$bytes') return new Uint8Array(Buffer.from(value.$bytes, 'base64'));
    return Object.fromEntries(keys.map((k) => [k, revive(value[k])]));
  }
  return value;
}

scenarios.script = async (conn) => {
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    const step = JSON.parse(line);
    if (step.await === 'close') {
      const m = await conn.inbox.next();
      check(m.closed !== undefined, 'a frame instead of the close');
      console.log(JSON.stringify({ closed: m.closed }));
      process.exit(0);
    }
    if (step.flood) {
      const body = encode(step.flood.payload === undefined ? null : revive(step.flood.payload));
      for (let i = 0; i < step.flood.count; i++) {
        sendFrame(conn, 0, { id: ++conn.nextId, type: step.flood.type, payload: new Uint8Array(body), Conn: null });
      }
      conn.ws._socket.pause();
      console.log(JSON.stringify({ sent: step.flood.count }));
      continue;
    }
    const { before, reply } = await call(conn, step.type, encode(step.payload === undefined ? null : revive(step.payload)));
    const payload = reply.payload && reply.payload.length ? decode(reply.payload) : null;
    const out = { rid: reply.rid, isError: reply.isError, payload: plain(payload) };
    const stream = before.filter((f) => f.tag === 2 && f.record.s === 1).map((f) => plain(decode(f.record.c)));
    if (stream.length) out.stream = stream;
    console.log(JSON.stringify(out));
  }
};

const run = scenarios[args.scenario];
if (!run) fail('unknown scenario ' + args.scenario);
try {
  const conn = await connect();
  await run(conn);
  if (args.scenario !== 'drop') conn.ws.close(1000);
  console.log('ok');
  process.exit(0);
} catch (err) {
  fail(err && err.stack ? err.stack : String(err));
}
