#!/usr/bin/env node
// The core chat flow driven by npm's ws client, a WebSocket implementation
// other than ours and the Python tests': two users log in, one sends to
// all, both receive it pushed, an empty message polls, and both close with
// 1000.
//
// Usage: node ws_interop.js <Server binary> <npm prefix that holds ws>
'use strict';

const assert = require('assert/strict');
const { spawn } = require('child_process');
const net = require('net');
const os = require('os');
const path = require('path');

const PATIENCE_MS = 10000;
const SKIPPED = 77;

const [serverBinary, npmPrefix] = process.argv.slice(2);
if (!serverBinary || !npmPrefix) {
  console.error('usage: node ws_interop.js <Server binary> <npm prefix that holds ws>');
  process.exit(2);
}

let WebSocket;
try {
  WebSocket = require(path.join(npmPrefix, 'node_modules', 'ws'));
} catch (error) {
  console.log(`SKIPPED: npm's ws package is not installed under ${npmPrefix} (${error.code}); ` +
              'the ws_interop.npm_install test leaves it out only when npm cannot reach its registry');
  process.exit(SKIPPED);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Whether port takes a connection. The probe waits for the server to close
// it: a guest's departure is announced to the users logged in, and none must
// be told of a probe.
function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.end(); socket.resume(); });
    socket.once('close', (hadError) => resolve(!hadError));
    socket.once('error', () => {});
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startServer() {
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const webPort = await freePort();
    // Quiet but for warnings, so that standard error tells a failure.
    const child = spawn(serverBinary, ['--headless', '--log-level', 'warn', '--port', String(port), '--web-port', String(webPort)],
                        { stdio: ['ignore', 'ignore', 'pipe'] });
    const server = { child, port, webPort, stderr: '', exit: null };
    // However this script ends, the server does not outlive it.
    process.once('exit', () => { if (server.exit === null) child.kill('SIGKILL'); });
    child.stderr.on('data', (chunk) => { server.stderr += chunk; });
    server.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      server.exit = code ?? 128 + os.constants.signals[signal];
      resolve(server.exit);
    }));
    const deadline = Date.now() + PATIENCE_MS;
    while (server.exit === null && server.stderr === '' && Date.now() < deadline) {
      if (await accepts(port) && await accepts(webPort)) return server;
      await sleep(20);
    }
    child.kill('SIGKILL');
    await server.exited;
    // A port that another process took in the meantime: try others.
    if (!server.stderr.includes("(98), on API 'bind'") || attempt === 5) {
      throw new Error(`the server did not listen on ${port} and ${webPort}: ${server.stderr}`);
    }
  }
}

// A ws client whose messages wait in a queue until the test takes them.
class User {
  constructor(webPort) {
    this.ws = new WebSocket(`ws://127.0.0.1:${webPort}/ws`);
    this.messages = [];
    this.waiting = null;
    this.closed = new Promise((resolve) => this.ws.once('close', (code) => resolve(code)));
    this.ws.on('message', (data, isBinary) => {
      this.messages.push({ binary: isBinary, data: Buffer.from(data) });
      if (this.waiting) this.waiting();
    });
  }

  opened() {
    return new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
  }

  async next() {
    const deadline = Date.now() + PATIENCE_MS;
    while (this.messages.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no message came');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiting = () => { clearTimeout(timer); resolve(); };
      });
      this.waiting = null;
    }
    const message = this.messages.shift();
    assert.ok(!message.data.includes(0x07), `0x07 in a WebSocket message ${JSON.stringify(message.data.toString())}`);
    return message;
  }

  async expectText(text) {
    const message = await this.next();
    assert.deepEqual({ binary: message.binary, data: message.data.toString('utf8') }, { binary: false, data: text });
  }

  async expectBinary(bytes) {
    const message = await this.next();
    assert.equal(message.binary, true);
    assert.deepEqual(message.data, bytes);
  }
}

async function login(webPort, name) {
  const user = new User(webPort);
  await user.opened();
  // The server agrees to no extension and no subprotocol, though ws offers compression.
  assert.equal(user.ws.extensions, '');
  assert.equal(user.ws.protocol, '');
  user.ws.send(`Code=Login\r\nUserID=${name}`);
  await user.expectText(`UserID=${name}\r\nUserName=\r\nCode=OkLogin\r\n`);
  return user;
}

async function main() {
  const server = await startServer();
  try {
    const alice = await login(server.webPort, 'alice');
    const bob = await login(server.webPort, 'bob');
    await alice.expectText('UserID=bob\r\nUserName=\r\nCode=UserIn\r\n');
    console.log('ok: two logins, each pushed its OkLogin and the other its UserIn');

    alice.ws.send('SendTo=All\r\nText=안녕, ws');
    for (const user of [alice, bob]) await user.expectText('SendTo=All\r\nText=안녕, ws\r\n');
    const notUtf8 = Buffer.from('SendTo=Other\r\nText=\xb0\xa1\r\n', 'latin1');
    bob.ws.send(notUtf8);
    await alice.expectBinary(notUtf8);
    console.log('ok: messages to all and to the others pushed, text as text, other bytes as binary');

    for (const user of [alice, bob]) {
      user.ws.send('');
      await user.expectText('');
    }
    console.log('ok: an empty message polls and is answered with an empty one, nothing else queued');

    alice.ws.close(1000);
    assert.equal(await alice.closed, 1000);
    await bob.expectText('Code=UserOut\r\nUserID=alice\r\n');
    bob.ws.close(1000, 'bye');
    assert.equal(await bob.closed, 1000);
    for (const user of [alice, bob]) assert.deepEqual(user.messages, [], 'a message beyond those expected');
    console.log('ok: both close with 1000, and the one left is told of the other');

    server.child.kill('SIGTERM');
    const exit = await Promise.race([server.exited, sleep(PATIENCE_MS).then(() => 'still running')]);
    assert.equal(exit, 0);
    assert.equal(server.stderr, '');
    console.log('ok: the server stops on SIGTERM with exit code 0 and nothing on standard error');
  } finally {
    if (server.exit === null) server.child.kill('SIGKILL');
  }
}

const watchdog = setTimeout(() => {
  console.error('FAILED: the flow did not finish within 60 s');
  process.exit(1);
}, 60000);
watchdog.unref();

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`FAILED: ${error.stack || error}`);
    process.exit(1);
  });
