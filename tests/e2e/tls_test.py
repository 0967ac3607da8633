#!/usr/bin/env python3
"""The TLS listeners, black box: the chat port over TLS (--tls-port) and the
web listener over TLS (--web-tls-port), against certificates of a test CA.

- Handshakes: the versions taken and refused, the key exchange groups,
  plaintext on a TLS port, renegotiation, key updates, session resumption
  (openssl s_client).
- Chat: TLS, plain TCP and WSS users relay to each other; the page over
  HTTPS, with or without a plain web port; close_notify both ways, and ends
  without it or mid-record.
- Records: bytes one at a time through a proxy, data in the segment of the
  client's Finished, many packets in one record, many records in one
  segment, packets and WSS messages over many records, large answers and
  pushes to slow readers.
- Reload: SIGHUP takes new certificate files, and keeps the old ones when
  the new ones do not load.
- Deadline: a handshake not finished in 10 s is closed; clients that reset
  mid-handshake harm nothing; handshakes are no chat connections.
- Starvation: a key update flood on either TLS port is cut off, and full
  handshakes back to back leave a TCP user's polls answered promptly.
- Startup: missing and bad files, and TLS ports without them.
- Metrics: TLS connections counted under their listeners.

Usage: tls_test.py <Server binary> [unittest arguments, e.g. a class name]
"""

import asyncio
import ctypes
import ctypes.util
import multiprocessing
import os
import re
import select
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

import websockets

import test_ca
from relay_process import (END, GREETING, ID_IN_USE, PATIENCE, Server, TcpUser, TlsUser, ending, free_port, get,
                           logged_in, login, notice_ok_login, notice_user_in, notice_user_out, scrape, tls_context,
                           value, wait_for)

SERVER = None
CERTS = None
# The openssl command without this machine's configuration, so that what it
# offers is what its options say.
OPENSSL_ENV = {**os.environ, "OPENSSL_CONF": os.devnull}
# The longest a handshake may take before the server closes it.
HANDSHAKE_DEADLINE = 10.0
# What the users logged in are told when a connection that never logged in
# goes: a TLS connection counts once its handshake is done.
GUEST_OUT = b"Code=UserOut\r\n"


def first_context():
    return tls_context(CERTS.first.ca)


def second_context():
    return tls_context(CERTS.second.ca)


def relay(to, text):
    """A packet for one user, and what that user receives of it."""
    body = f"SendTo=UserID\r\nSendTo.UserID={to}\r\nText={text}".encode()
    return body, body + b"\r\n"


def s_client(port, *options, send=b"Code=Logout" + END):
    """openssl s_client against port: once connected it sends send (by
    default a logout, so that the server ends the session); its exit code and
    what it printed, standard error included, once it has ended."""
    args = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", CERTS.first.ca,
            "-verify_return_error", "-verify_hostname", "localhost", "-ign_eof", *options]
    done = subprocess.run(args, input=send, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=PATIENCE * 2, env=OPENSSL_ENV)
    return done.returncode, done.stdout


def handshake_verifies(port, context, hostname="localhost"):
    """Whether a TLS handshake on port verifies with context. The client
    then ends with close_notify and waits for the server to close, so that
    on the chat port the guest's departure is queued on return."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as raw:
        with context.wrap_socket(raw, server_hostname=hostname, do_handshake_on_connect=False) as tls:
            try:
                tls.do_handshake()
            except ssl.SSLCertVerificationError:
                return False
            try:
                read_to_end(tls.unwrap())
            except ssl.SSLError:
                read_to_end(tls)  # the server closed without answering close_notify
    return True


def comes_up(port, context):
    """Whether port takes connections and its handshake verifies, soon."""
    def verifies():
        try:
            return handshake_verifies(port, context)
        except ConnectionRefusedError:
            return False

    return wait_for(verifies)


def news(user, count):
    """The next count packets for user, less the departures of guests (the
    probes of the TLS chat port)."""
    packets = []
    deadline = time.monotonic() + PATIENCE
    while len(packets) < count:
        if time.monotonic() > deadline:
            raise AssertionError(f"{len(packets)} of {count} packets came: {packets!r}")
        answer = [p for p in user.poll() if p != GUEST_OUT]
        if not answer:
            time.sleep(0.01)
        packets += answer
    return packets


def https_get(port, path, context=None):
    status, _, body = get(port, path, host="localhost", context=context or first_context())
    return status, body


def http_get(port, path):
    status, _, body = get(port, path)
    return status, body


def read_to_end(sock, limit=PATIENCE):
    """Whatever sock receives until the peer ends the connection: (bytes,
    how it ended: "eof", "reset", or for TLS, "eof without close_notify").
    Fails past limit seconds."""
    data, end = ending(sock, limit)
    if end == "open":
        raise AssertionError(f"still open after {limit} s, with {data!r}")
    return data, end


def client_hello():
    """The bytes of a TLS ClientHello as Python's client sends it."""
    tls = first_context().wrap_bio(ssl.MemoryBIO(), outgoing := ssl.MemoryBIO(), server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    assert hello[0] == 0x16 and len(hello) > 100, hello
    return hello


def reset(sock):
    """Closes sock with a RST instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()


class InteractiveClient:
    """openssl s_client -msg on a TLS port, typed to on its standard input
    (where R asks for a renegotiation, K and k for key updates), with all it
    prints kept; it is killed at the end of the with block."""

    def __init__(self, port, *options):
        args = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", CERTS.first.ca,
                "-verify_return_error", "-msg", *options]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=OPENSSL_ENV)
        self.output = bytearray()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while chunk := self.process.stdout.read1(65536):
            self.output.extend(chunk)

    def __enter__(self):
        if not self.shows(GREETING):
            self.__exit__()
            raise AssertionError(f"no greeting: {self.said()!r}")
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(PATIENCE)
        self.reader.join(PATIENCE)
        self.process.stdin.close()
        self.process.stdout.close()

    def type(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def shows(self, text, times=1):
        return wait_for(lambda: self.output.count(text) >= times)

    def said(self):
        return bytes(self.output)


class RecordSocket:
    """A TLS client over a plain socket, for TlsUser, whose records it makes
    itself through memory buffers: what one write() call is given becomes
    its own records, and nothing goes out until flush(), so that several
    records share one send."""

    def __init__(self, raw, context, hostname, with_finished=b""):
        """with_finished goes in the segment of the client's last handshake
        message (in TLS 1.3, its Finished)."""
        self.raw = raw
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname=hostname)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                if not self._feed():
                    raise AssertionError("the server closed during the handshake")
        if with_finished:
            self.write(with_finished)
        self.flush()

    def _feed(self):
        data = self.raw.recv(65536)
        if data:
            self.incoming.write(data)
        else:
            self.incoming.write_eof()
        return data

    def settimeout(self, seconds):
        self.raw.settimeout(seconds)

    def recv(self, size):
        while True:
            try:
                return self.tls.read(size)
            except ssl.SSLWantReadError:
                if not self._feed():
                    return b""
            except ssl.SSLZeroReturnError:
                return b""

    def write(self, data):
        self.tls.write(data)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.raw.sendall(data)

    def sendall(self, data):
        self.write(data)
        self.flush()

    def write_close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass

    def close(self):
        self.raw.close()


class RecordUser(TlsUser):
    """A TlsUser whose socket is a RecordSocket."""

    def connect(self, port):
        raw = TcpUser.connect(self, port)
        try:
            return RecordSocket(raw, self.context, self.hostname)
        except BaseException:
            raw.close()
            raise


class SlowTlsUser(TlsUser):
    """A TlsUser with a small receive buffer, so that the server's socket
    fills while it reads slowly."""

    RECEIVE_BUFFER = 4096

    def connect(self, port):
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.RECEIVE_BUFFER)
        raw.settimeout(PATIENCE)
        raw.connect(("127.0.0.1", port))
        try:
            return self.context.wrap_socket(raw, server_hostname=self.hostname)
        except BaseException:
            raw.close()
            raise


class ByteProxy:
    """Takes one connection on a port of its own and forwards it to target
    one byte per send, each way, with Nagle's algorithm off on both sides, so
    that the server reads records a few bytes at a time."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.forwarded = {"up": 0, "down": 0}
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(PATIENCE)
        client, _ = self.listener.accept()
        upstream = socket.create_connection(("127.0.0.1", self.target), timeout=PATIENCE)
        self.sockets += [client, upstream]
        for s in self.sockets:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.settimeout(None)
        down = threading.Thread(target=self._pump, args=(upstream, client, "down"), daemon=True)
        down.start()
        self._pump(client, upstream, "up")
        down.join()

    def _pump(self, source, sink, direction):
        try:
            while True:
                byte = source.recv(1)
                if not byte:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(byte)
                self.forwarded[direction] += 1
        except OSError:
            return

    def close(self):
        self.listener.close()
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(PATIENCE)
        for s in self.sockets:
            s.close()


class TlsServerCase(unittest.TestCase):
    """A server with TLS ports of its own for each test, stopped after it
    with exit code 0 and nothing on standard error."""

    server_options = {}
    expect_quiet = True

    def setUp(self):
        self.server = Server(SERVER, tls=True, **self.server_options)
        self.addCleanup(self.stop_server)

    def stop_server(self):
        code, said = self.server.finish()
        self.assertEqual(code, 0, said)
        if self.expect_quiet:
            self.assertEqual(said, "")

    def tls_login(self, name, user_class=TlsUser, port=None, **options):
        user = logged_in(user_class(port or self.server.tls_port, **options), name)
        self.addCleanup(user.close)
        return user

    def tcp_login(self, name):
        user = logged_in(TcpUser(self.server.port), name)
        self.addCleanup(user.close)
        return user


class Handshakes(TlsServerCase):
    def test_versions_below_tls_1_2_are_refused(self):
        # The same command against a server that takes TLS 1.1 shows that
        # the client does offer it.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            permissive = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            permissive.minimum_version = ssl.TLSVersion.TLSv1_1
        permissive.set_ciphers("DEFAULT:@SECLEVEL=0")
        permissive.load_cert_chain(*CERTS.first.pair)
        old = ("-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0")
        with socket.create_server(("127.0.0.1", 0)) as listener:
            def serve():
                listener.settimeout(PATIENCE)
                conn, _ = listener.accept()
                with permissive.wrap_socket(conn, server_side=True) as tls:
                    tls.sendall(GREETING)
                    tls.recv(100)
                    tls.unwrap()

            control = threading.Thread(target=serve, daemon=True)
            control.start()
            _, said = s_client(listener.getsockname()[1], *old)
            control.join(PATIENCE)
        self.assertIn(b"Protocol  : TLSv1.1", said)
        self.assertIn(GREETING, said)

        code, said = s_client(self.server.tls_port, *old)
        self.assertNotEqual(code, 0)
        self.assertNotIn(GREETING, said)
        self.assertIn(b"Cipher is (NONE)", said)
        self.assertRegex(said, rb"has read \d+ bytes and written [1-9]\d* bytes", "no ClientHello went out")
        self.assertTrue(handshake_verifies(self.server.tls_port, first_context()), "the server goes on")

    def test_tls_1_2_and_1_3_give_the_greeting(self):
        for version in ("1.2", "1.3"):
            with self.subTest(version=version):
                code, said = s_client(self.server.tls_port, "-tls" + version.replace(".", "_"))
                self.assertIn(f"Protocol  : TLSv{version}".encode(), said)
                self.assertIn(b"Verify return code: 0 (ok)", said)
                self.assertIn(GREETING, said)
                # The logout ends the session with close_notify, which the
                # client takes as an orderly end.
                self.assertEqual(code, 0, said)

    def test_x25519_is_taken_before_p_256_and_dearer_groups_not_at_all(self):
        """The group that each offer gets, whatever the client lists first:
        a client whose first key share is refused is asked for another."""
        for version, offered, taken in (("1.3", "P-384:X25519", "X25519"),
                                        ("1.3", "P-521:P-256", "ECDH, prime256v1"),
                                        ("1.3", "P-256:X25519", "ECDH, prime256v1"),
                                        ("1.2", "P-384:P-256:X25519", "X25519"),
                                        ("1.2", "P-384:P-256", "ECDH, prime256v1"),
                                        ("1.3", "P-384:P-521", None)):
            with self.subTest(version=version, offered=offered):
                code, said = s_client(self.server.tls_port, "-tls" + version.replace(".", "_"), "-groups", offered)
                if taken is None:
                    self.assertNotEqual(code, 0, said)
                    self.assertNotIn(GREETING, said)
                else:
                    self.assertIn(f"Server Temp Key: {taken},".encode(), said)
                    self.assertIn(GREETING, said)

    def test_the_chain_after_the_certificate_is_sent_with_it(self):
        with tempfile.TemporaryDirectory() as folder:
            chain = os.path.join(folder, "chain.pem")
            with open(chain, "wb") as out:
                for part in (CERTS.first.cert, CERTS.first.ca):
                    with open(part, "rb") as f:
                        out.write(f.read())
            server = Server(SERVER, tls=(chain, CERTS.first.key))
            try:
                _, said = s_client(server.tls_port, "-showcerts")
            finally:
                code, err = server.finish()
            self.assertEqual((code, err), (0, ""))
        self.assertEqual(said.count(b"-----BEGIN CERTIFICATE-----"), 2, said)
        self.assertIn(b" 1 s:CN = Relay test CA first", said)
        self.assertIn(b"Verify return code: 0 (ok)", said)

    def test_plaintext_on_a_tls_port_is_closed_without_an_answer(self):
        watcher = self.tls_login("watcher")
        for name, port, sent in (("chat", self.server.tls_port, login("plain") + END + END),
                                 ("web", self.server.web_tls_port, b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")):
            with self.subTest(listener=name):
                started = time.monotonic()
                with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as raw:
                    raw.sendall(sent)
                    data, _ = read_to_end(raw)
                self.assertLess(time.monotonic() - started, HANDSHAKE_DEADLINE / 2,
                                "closed at once, not at the deadline")
                self.assertNotIn(b"cross-domain", data)
                self.assertNotIn(b"HTTP/", data)
                # Nothing, or a TLS alert record.
                self.assertTrue(data == b"" or data[:2] == b"\x15\x03", data)
        self.assertEqual(watcher.poll(), [], "a refused handshake is no chat connection")

    def test_renegotiation_is_not_done(self):
        """s_client's R command asks for a renegotiation of a TLS 1.2
        session; the server must answer no second ServerHello. The session
        may then end or go on as it was."""
        with InteractiveClient(self.server.tls_port, "-tls1_2") as client:
            client.type(b"R\n")
            self.assertTrue(client.shows(b"RENEGOTIATING"), client.said())
            # The second ClientHello has gone out; give the server its turn.
            client.shows(b"], ClientHello\n", times=2)
            ended = wait_for(lambda: client.process.poll() is not None, limit=1.0)
            if not ended:
                # Still open: it must still carry the chat, in the first session.
                client.type(b"Code=AskUserList" + END + END)
                self.assertTrue(wait_for(lambda: b"Code=UserList" in client.output
                                         or client.process.poll() is not None), client.said())
        said = client.said()
        self.assertEqual(said.count(b"], ClientHello\n"), 2, said)
        self.assertEqual(said.count(b"], ServerHello\n"), 1, said)
        print(f"\nrenegotiation: the session {'ended' if ended else 'went on'}; the last lines: "
              f"{said.splitlines()[-4:]!r}", file=sys.stderr)
        self.assertTrue(handshake_verifies(self.server.tls_port, first_context()))

    def test_key_updates_keep_the_session(self):
        """TLS 1.3 key updates from the client (s_client's K asks the server
        to update its keys too, k does not): the chat goes on after each."""
        with InteractiveClient(self.server.tls_port, "-tls1_3") as client:
            client.type(login("keys") + END + END)
            self.assertTrue(client.shows(b"Code=OkLogin"), client.said())
            for turn, (command, server_updates) in enumerate(((b"K\n", 1), (b"k\n", 1), (b"K\n", 2))):
                client.type(command)
                self.assertTrue(client.shows(b"KEYUPDATE", times=turn + 1))
                text = f"Text=after update {turn}".encode()
                client.type(b"SendTo=All\r\n" + text + END + END)
                self.assertTrue(client.shows(text), client.said())
                self.assertEqual(client.said().count(b"<<< TLS 1.3, Handshake [length 0005], KeyUpdate"),
                                 server_updates, client.said())

    def test_sessions_are_resumed(self):
        with tempfile.TemporaryDirectory() as folder:
            for version in ("1.2", "1.3"):
                with self.subTest(version=version):
                    session = os.path.join(folder, f"session-{version}")
                    flag = "-tls" + version.replace(".", "_")
                    _, first = s_client(self.server.tls_port, flag, "-sess_out", session)
                    self.assertIn(f"New, TLSv{version}".encode(), first)
                    self.assertIn(GREETING, first)
                    _, again = s_client(self.server.tls_port, flag, "-sess_in", session)
                    self.assertIn(f"Reused, TLSv{version}".encode(), again)
                    self.assertIn(GREETING, again)


class WssUser:
    """A WebSocket client of the web TLS port, by the websockets library."""

    def __init__(self, ws):
        self.ws = ws

    @classmethod
    async def connect(cls, port, context=None):
        ws = await websockets.connect(f"wss://localhost:{port}/ws", ssl=context or first_context(),
                                      ping_interval=None, max_size=None, open_timeout=PATIENCE,
                                      close_timeout=PATIENCE)
        return cls(ws)

    async def send(self, packet):
        await self.ws.send(packet.decode())

    async def next(self):
        message = await asyncio.wait_for(self.ws.recv(), PATIENCE)
        return message.encode() if isinstance(message, str) else message

    async def take(self, count):
        return [await self.next() for _ in range(count)]


class Chat(TlsServerCase):
    def test_tls_tcp_and_wss_users_reach_each_other(self):
        asyncio.run(self.chat())

    async def chat(self):
        tls = self.tls_login("tls-user", hostname="127.0.0.1")
        tcp = self.tcp_login("tcp-user")
        wss = await WssUser.connect(self.server.web_tls_port)
        try:
            await wss.send(login("wss-user"))
            self.assertEqual(await wss.next(), notice_ok_login("wss-user"))
            self.assertEqual(tls.poll(), [notice_user_in("tcp-user"), notice_user_in("wss-user")])
            self.assertEqual(tcp.poll(), [notice_user_in("wss-user")])

            names = {"tls-user": tls, "tcp-user": tcp, "wss-user": wss}

            async def send(user, packet):
                if user is wss:
                    await wss.send(packet)
                else:
                    user.send_packet(packet)

            async def received(user, count):
                return await wss.take(count) if user is wss else user.poll_for(count)

            # To all, from each kind; then from each to each other.
            for sender, user in names.items():
                packet = f"SendTo=All\r\nText=from {sender} to all".encode()
                await send(user, packet)
                for name, receiver in names.items():
                    self.assertEqual(await received(receiver, 1), [packet + b"\r\n"], f"{sender} to {name}")
            direct = {name: [] for name in names}
            for sender, user in names.items():
                for to in names:
                    if to != sender:
                        packet, arrives = relay(to, f"from {sender}")
                        await send(user, packet)
                        direct[to].append(arrives)
            for name, user in names.items():
                got = await received(user, 2)
                self.assertCountEqual(got, direct[name], name)

            # A departure over each kind is news on the others.
            await wss.ws.close()
            self.assertEqual(tls.poll_for(1), [notice_user_out("wss-user")])
            self.assertEqual(tcp.poll_for(1), [notice_user_out("wss-user")])
        finally:
            await wss.ws.close()
        self.assertEqual(tls.poll(), [])
        self.assertEqual(tcp.poll(), [])

    def test_the_page_over_https_is_the_page_over_http(self):
        for path in ("/", "/chat.js", "/chat.css"):
            with self.subTest(path=path):
                plain = http_get(self.server.web_port, path)
                self.assertEqual(plain[0], 200)
                self.assertEqual(https_get(self.server.web_tls_port, path), plain)
        self.assertEqual(https_get(self.server.web_tls_port, "/nothing")[0], 404)

    def test_an_https_only_web_port_serves_the_page(self):
        only = Server(SERVER, tls=True, plain_web=False)
        self.addCleanup(only.kill)
        for path in ("/", "/chat.js", "/chat.css"):
            with self.subTest(path=path):
                plain = http_get(self.server.web_port, path)
                self.assertEqual(plain[0], 200)
                self.assertEqual(https_get(only.web_tls_port, path), plain)
        self.assertEqual(https_get(only.web_tls_port, "/nothing")[0], 404)
        self.assertEqual(only.finish(), (0, ""))

    def test_server_closes_send_what_is_owed_then_close_notify(self):
        def until_close_notify(user):
            try:
                return user.until_end()
            except ssl.SSLEOFError:
                raise AssertionError(f"the server ended without close_notify, after {user.buffer!r}") from None

        ann = self.tls_login("ann")
        ann.send_packet(b"Code=Logout")
        self.assertEqual(until_close_notify(ann), b"")

        # A displaced connection is owed its queue and the notice.
        bob = self.tls_login("bob")
        self.tls_login("carol")
        again = TlsUser(self.server.tls_port)
        self.addCleanup(again.close)
        again.send_packet(login("bob"))
        self.assertEqual(until_close_notify(bob), notice_user_in("carol") + END + ID_IN_USE + END)
        self.assertEqual(again.poll(), [notice_ok_login("bob")])

    def test_client_ends_with_and_without_close_notify_are_ordinary_closes(self):
        def mid_record(user):
            """Half the record of a packet, then the end of the stream."""
            user.sock.write(b"SendTo=All\r\nText=never whole" + END)
            record = user.sock.outgoing.read()
            user.sock.raw.sendall(record[:len(record) // 2])
            user.sock.raw.shutdown(socket.SHUT_WR)

        watcher = self.tcp_login("watcher")
        for name, close in (("polite", lambda u: u.sock.unwrap()), ("abrupt", lambda u: u.sock.close()),
                            ("mid-record", mid_record)):
            with self.subTest(close=name):
                user = self.tls_login(name, user_class=RecordUser if name == "mid-record" else TlsUser)
                self.assertEqual(watcher.poll(), [notice_user_in(name)])
                close(user)
                self.assertEqual(watcher.poll_for(1), [notice_user_out(name)])
                user.close()


class Records(TlsServerCase):
    def roomy_server(self):
        """A server of its own in place of this test's, with caps and queues
        past what the kernel's buffers hold: on loopback the kernel takes
        some 4 MB of a socket's output before a write stops part way."""
        self.stop_server()
        mebibytes = str(32 << 20)
        self.server = Server(SERVER, tls=True, arguments=(
            "--max-queue-bytes", mebibytes, "--max-unsent-bytes", mebibytes,
            "--queue-soft-limit-bytes", mebibytes, "--sender-bytes-per-second", "0"))

    def send_queued(self, sender, packets):
        """Sends packets in batches; its own answer afterwards means the
        server has handled them all, since it handles packets in order."""
        for start in range(0, len(packets), 100):
            sender.send(b"".join(p + END for p in packets[start:start + 100]))
        sender.send_packet(b"Code=AskUserList")
        self.assertEqual(len(sender.poll_for(1)), 1)

    def test_bytes_one_at_a_time_through_a_proxy(self):
        proxy = ByteProxy(self.server.tls_port)
        self.addCleanup(proxy.close)
        slow = self.tls_login("slow", port=proxy.port)
        quick = self.tls_login("quick")
        self.assertEqual(slow.poll(), [notice_user_in("quick")])
        big = "".join(f"{i:06d}" for i in range(3000))  # over one record
        for text in ("hello", big):
            packet, arrives = relay("quick", text)
            slow.send_packet(packet)
            self.assertEqual(quick.poll_for(1), [arrives])
            packet, arrives = relay("slow", text[::-1])
            quick.send_packet(packet)
            self.assertEqual(slow.poll_for(1), [arrives])
        self.assertGreater(proxy.forwarded["up"], len(big))
        self.assertGreater(proxy.forwarded["down"], len(big))

    def test_many_packets_in_one_record(self):
        sender = self.tls_login("sender")
        receiver = self.tls_login("receiver")
        self.assertEqual(sender.poll(), [notice_user_in("receiver")])
        packets = [relay("receiver", f"packet {i}") for i in range(20)]
        burst = b"".join(body + END for body, _ in packets) + END  # a poll last
        self.assertLess(len(burst), 16384)
        sender.send(burst)  # one write of less than 16 KiB: one record
        sender._read_until(lambda: sender.buffer)
        self.assertEqual(sender.buffer, END, "the poll at its end is answered, and empty")
        sender.buffer = b""
        self.assertEqual(receiver.poll_for(20), [arrives for _, arrives in packets])
        self.assertEqual(receiver.poll(), [])

    def test_data_in_the_segment_of_the_clients_finished(self):
        """What the client sends with its Finished is in the server's TLS
        buffers when the handshake ends, where no readiness reports it."""
        context = first_context()
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        chat = socket.create_connection(("127.0.0.1", self.server.tls_port), timeout=PATIENCE)
        user = TcpUser.__new__(TcpUser)
        user.sock = RecordSocket(chat, context, "localhost", with_finished=login("eager") + END + END)
        self.addCleanup(user.close)
        user.buffer = b""
        user._read_until(lambda: GREETING + notice_ok_login("eager") + END + END in user.buffer)
        self.assertEqual(user.buffer, GREETING + notice_ok_login("eager") + END + END)
        user.buffer = b""

        # On the web port: the upgrade request and a message behind it.
        web = socket.create_connection(("127.0.0.1", self.server.web_tls_port), timeout=PATIENCE)
        upgrade = (f"GET /ws HTTP/1.1\r\nHost: localhost:{self.server.web_tls_port}\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode()
        body = b"SendTo=All\r\nText=first thing"
        mask = b"\x01\x02\x03\x04"
        frame = bytes([0x81, 0x80 | len(body)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(body))
        web_user = TcpUser.__new__(TcpUser)
        web_user.sock = RecordSocket(web, context, "localhost", with_finished=upgrade + frame)
        self.addCleanup(web_user.close)
        web_user.buffer = b""
        web_user._read_until(lambda: b"\r\n\r\n" in web_user.buffer)
        head, _, rest = web_user.buffer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
        self.assertIn(b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", head)
        # A guest is sent nothing; the relay to all reached the user logged in.
        self.assertEqual(rest, b"")
        self.assertEqual(user.poll(), [b"SendTo=All\r\nText=first thing\r\n"])

    def test_many_records_in_one_segment(self):
        sender = self.tls_login("sender", user_class=RecordUser)
        receiver = self.tls_login("receiver")
        self.assertEqual(sender.poll(), [notice_user_in("receiver")])
        packets = [relay("receiver", f"record {i}") for i in range(20)]
        # A packet cut across records, and records holding packets whole.
        sender.sock.write(packets[0][0][:10])
        sender.sock.write(packets[0][0][10:] + END)
        for body, _ in packets[1:]:
            sender.sock.write(body + END)
        sender.sock.flush()
        self.assertEqual(receiver.poll_for(20), [arrives for _, arrives in packets])

        # The last packet and close_notify in one segment: the packet is
        # handled, then the close.
        body, arrives = relay("receiver", "goodbye")
        sender.sock.write(body + END)
        sender.sock.write_close_notify()
        sender.sock.flush()
        self.assertEqual(receiver.poll_for(2), [arrives, notice_user_out("sender")])

    def test_large_packets_across_records(self):
        sender = self.tls_login("sender")
        receiver = self.tls_login("receiver")
        self.assertEqual(sender.poll(), [notice_user_in("receiver")])
        # Within the 1 MiB the server holds of a packet not yet ended.
        for size in (64 * 1024, 900 * 1024):
            with self.subTest(size=size):
                text = "".join(f"{i:08d}" for i in range(size // 8))
                packet, arrives = relay("receiver", text)
                sender.send_packet(packet)
                got = receiver.poll_for(1)
                self.assertEqual(len(got), 1)
                self.assertEqual(len(got[0]), len(arrives))
                self.assertTrue(got[0] == arrives, "the packet arrived changed")
        self.assertEqual(receiver.poll(), [])

    def test_large_messages_over_wss_both_ways(self):
        asyncio.run(self.large_messages())

    async def large_messages(self):
        tls = self.tls_login("tls")
        wss = await WssUser.connect(self.server.web_tls_port)
        try:
            await wss.send(login("wss"))
            self.assertEqual(await wss.next(), notice_ok_login("wss"))
            self.assertEqual(tls.poll(), [notice_user_in("wss")])
            for size in (64 * 1024, 900 * 1024):
                with self.subTest(size=size):
                    text = "".join(f"{i:08d}" for i in range(size // 8))
                    packet, arrives = relay("wss", text)
                    tls.send_packet(packet)
                    self.assertTrue(await wss.next() == arrives, "the message arrived changed")
                    packet, arrives = relay("tls", text[::-1])
                    await wss.send(packet)
                    self.assertTrue(tls.poll_for(1) == [arrives], "the packet arrived changed")
        finally:
            await wss.ws.close()

    def test_pushes_to_a_slow_wss_reader_arrive_whole(self):
        self.roomy_server()
        asyncio.run(self.slow_wss_reader())

    async def slow_wss_reader(self):
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SlowTlsUser.RECEIVE_BUFFER)
        raw.connect(("127.0.0.1", self.server.web_tls_port))
        ws = await websockets.connect(f"wss://localhost:{self.server.web_tls_port}/ws", sock=raw,
                                      ssl=first_context(), server_hostname="localhost", ping_interval=None,
                                      max_size=None, open_timeout=PATIENCE, close_timeout=PATIENCE)
        reader = WssUser(ws)
        try:
            await reader.send(login("reader"))
            self.assertEqual(await reader.next(), notice_ok_login("reader"))
            sender = self.tcp_login("sender")
            self.assertEqual(await reader.next(), notice_user_in("sender"))
            packets = [f"SendTo=Other\r\nNo={i:05d}\r\nText={'y' * 180}\r\n".encode() for i in range(30000)]
            self.send_queued(sender, packets)
            await asyncio.sleep(0.2)  # nothing read: the server's socket fills
            for number, packet in enumerate(packets):
                got = await reader.next()
                if got != packet:
                    self.fail(f"message {number}: {got[:60]!r}... in place of {packet[:60]!r}...")
                if number % 50 == 0:
                    await asyncio.sleep(0.001)
            await reader.send(b"")
            self.assertEqual(await reader.next(), b"", "nothing more")
        finally:
            await ws.close()

    def test_a_large_answer_to_a_slow_reader_arrives_whole(self):
        self.roomy_server()
        reader = self.tls_login("reader", user_class=SlowTlsUser)
        sender = self.tcp_login("sender")
        self.assertEqual(reader.poll(), [notice_user_in("sender")])
        packets = [f"SendTo=Other\r\nNo={i:05d}\r\nText={'x' * 180}\r\n".encode() for i in range(30000)]
        self.send_queued(sender, packets)

        expected = b"".join(p + END for p in packets) + END
        self.assertGreater(len(expected), 6_000_000)
        reader.sock.sendall(END)
        reader.sock.settimeout(PATIENCE)
        time.sleep(0.2)  # nothing read: the server's socket fills
        chunks = []
        received = 0
        deadline = time.monotonic() + PATIENCE * 3
        while received < len(expected):
            self.assertLess(time.monotonic(), deadline, f"{received} of {len(expected)} bytes came")
            chunk = reader.sock.recv(8192)
            self.assertTrue(chunk, f"closed after {received} of {len(expected)} bytes")
            chunks.append(chunk)
            received += len(chunk)
            time.sleep(0.0005)
        answer = b"".join(chunks)
        self.assertEqual(len(answer), len(expected))
        numbers = re.findall(rb"No=(\d+)", answer)
        self.assertEqual([int(n) for n in numbers], list(range(len(packets))))
        self.assertTrue(answer == expected, "the answer arrived changed")
        self.assertEqual(reader.poll(), [])


class Reload(TlsServerCase):
    expect_quiet = False  # the reloads are logged

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="relay-reload-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.cert, self.key = CERTS.install(self.folder, *CERTS.first.pair)
        self.server = Server(SERVER, tls=(self.cert, self.key))
        self.addCleanup(self.stop_server)

    def reload(self, cert, key):
        CERTS.install(self.folder, cert, key)
        self.server.process.send_signal(signal.SIGHUP)

    def serves(self, context):
        """Whether both TLS listeners give a certificate that context trusts."""
        return all(handshake_verifies(port, context) for port in (self.server.tls_port, self.server.web_tls_port))

    def refuses(self, context):
        return not any(handshake_verifies(port, context) for port in (self.server.tls_port, self.server.web_tls_port))

    def test_new_certificates_for_new_connections_and_bad_ones_kept_out(self):
        old = self.tls_login("old")
        watcher = self.tcp_login("watcher")
        self.assertEqual(old.poll(), [notice_user_in("watcher")])

        self.reload(*CERTS.second.pair)
        self.assertTrue(wait_for(lambda: handshake_verifies(self.server.web_tls_port, second_context())),
                        self.server.stderr())
        self.assertTrue(self.serves(second_context()))
        self.assertTrue(self.refuses(first_context()))
        new = self.tls_login("new", context=second_context())
        # The connection opened before chats on, in its first session.
        for sender, to in ((old, "new"), (new, "old"), (old, "watcher")):
            packet, arrives = relay(to, "after the reload")
            sender.send_packet(packet)
        self.assertEqual(news(new, 1), [relay("new", "after the reload")[1]])
        self.assertEqual(news(old, 2), [notice_user_in("new"), relay("old", "after the reload")[1]])
        self.assertEqual(news(watcher, 2), [notice_user_in("new"), relay("watcher", "after the reload")[1]])
        self.assertNotIn("not reloaded", self.server.stderr())

        bad = ((CERTS.second.cert, CERTS.broken_key, f"tls-key {self.key}: no usable private key"),
               (CERTS.second.cert, CERTS.stray_key, f"tls-key {self.key}: does not match the certificate"),
               (CERTS.first.cert, CERTS.second.key, f"tls-key {self.key}: does not match the certificate"),
               (None, CERTS.second.key, f"tls-cert {self.cert}: cannot read"))
        for count, (cert, key, reason) in enumerate(bad, 1):
            if count == 3:
                # A reload writes two lines, and the log takes 10 of a kind
                # in a second: a pause, so that none of ours is held back.
                time.sleep(1.1)
            with self.subTest(reason=reason):
                if cert:
                    self.reload(cert, key)
                else:
                    os.remove(self.cert)
                    self.server.process.send_signal(signal.SIGHUP)
                self.assertTrue(wait_for(lambda: self.server.stderr().count("not reloaded") == count),
                                self.server.stderr())
                line = [ln for ln in self.server.stderr().splitlines() if "not reloaded" in ln][-1]
                self.assertIn(reason, line)
                self.assertTrue(self.server.running())
                self.assertTrue(self.serves(second_context()))
                self.assertTrue(self.refuses(first_context()))

        # Good files again are taken again.
        self.reload(*CERTS.first.pair)
        self.assertTrue(wait_for(lambda: handshake_verifies(self.server.web_tls_port, first_context())),
                        self.server.stderr())
        self.assertTrue(self.serves(first_context()))
        # The chat went on through all of it.
        for user in (old, new, watcher):
            user.send_packet(b"SendTo=All\r\nText=still here")
        for user in (old, new, watcher):
            self.assertEqual(news(user, 3), [b"SendTo=All\r\nText=still here\r\n"] * 3)
        self.assertEqual(self.server.stderr().count("not reloaded"), len(bad))
        self.assertEqual(self.server.stderr().count("TLS certificate reloaded"), 2, self.server.stderr())

    def test_huge_files_are_refused_unread_and_polls_go_on(self):
        """A certificate or key file past its cap (sparse, so that it costs
        no disk) is refused before it is read: the certificate in service
        stays, and a poll sent right behind the signal is answered at once."""
        watcher = self.tcp_login("watcher")
        for count, (setting, path) in enumerate((("tls-cert", self.cert), ("tls-key", self.key)), 1):
            with self.subTest(setting=setting):
                os.truncate(path, 1 << 30)
                self.server.process.send_signal(signal.SIGHUP)
                started = time.monotonic()
                # The departures of the probes below, and nothing else.
                self.assertEqual([p for p in watcher.poll() if p != GUEST_OUT], [])
                self.assertLess(time.monotonic() - started, 1.0, "the poll waited for the file")
                self.assertTrue(wait_for(lambda: self.server.stderr().count("not reloaded") == count),
                                self.server.stderr())
                line = [ln for ln in self.server.stderr().splitlines() if "not reloaded" in ln][-1]
                self.assertIn(f"{setting} {path}: cannot read: larger than 256 KiB", line)
                self.assertTrue(self.serves(first_context()))
                CERTS.install(self.folder, *CERTS.first.pair)

    def test_sessions_resume_across_reloads(self):
        """A reload takes the ticket keys along: a client resumes after it,
        whether the files changed or not."""
        with tempfile.TemporaryDirectory() as folder:
            session = os.path.join(folder, "session")
            _, first = s_client(self.server.tls_port, "-sess_out", session)
            self.assertIn(b"New, TLSv1.3", first)
            for turn in (1, 2):
                # The same files, then the same certificate in new files.
                if turn == 2:
                    self.reload(*CERTS.first.pair)
                else:
                    self.server.process.send_signal(signal.SIGHUP)
                self.assertTrue(wait_for(lambda: self.server.stderr().count("TLS certificate reloaded") == turn),
                                self.server.stderr())
                _, again = s_client(self.server.tls_port, "-sess_in", session)
                self.assertIn(b"Reused, TLSv1.3", again, f"reload {turn}")
                self.assertIn(GREETING, again)


class Deadline(TlsServerCase):
    server_options = {"metrics": True}

    def test_handshakes_end_at_the_deadline_and_resets_harm_nothing(self):
        started = time.monotonic()
        silent = [socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
                  for port in (self.server.tls_port,) * 3 + (self.server.web_tls_port,)]
        # And one past its TLS handshake on the web port, with no request.
        silent.append(first_context().wrap_socket(
            socket.create_connection(("127.0.0.1", self.server.web_tls_port), timeout=PATIENCE),
            server_hostname="localhost"))
        for s in silent:
            self.addCleanup(s.close)
        hello = client_hello()
        trickled = {}

        def trickle():
            """The ClientHello a byte every 0.5 s: still closed at the deadline."""
            with socket.create_connection(("127.0.0.1", self.server.tls_port), timeout=PATIENCE) as sock:
                for byte in hello:
                    readable, _, _ = select.select([sock], [], [], 0.5)
                    if readable:
                        trickled["data"], trickled["end"] = read_to_end(sock)
                        break
                    sock.sendall(bytes([byte]))
                trickled["after"] = time.monotonic() - started

        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()

        # Clients that go mid-handshake with a reset.
        for what in ("half a ClientHello", "a whole ClientHello", "after the server's first flight"):
            with self.subTest(reset=what):
                sock = socket.create_connection(("127.0.0.1", self.server.tls_port), timeout=PATIENCE)
                sock.sendall(hello[:len(hello) // 2] if what.startswith("half") else hello)
                if what.startswith("after"):
                    self.assertEqual(sock.recv(1)[:1], b"\x16")
                reset(sock)
                self.assertTrue(handshake_verifies(self.server.tls_port, first_context()))

        # Handshakes are no chat connections.
        tls = self.tls_login("tls-user")
        tcp = self.tcp_login("tcp-user")
        self.assertEqual(tls.poll(), [notice_user_in("tcp-user")])
        during = samples(self.server.metrics_port)
        # The silent five and the trickler; the reset ones are gone.
        self.assertEqual(value(during, "chat_relay_handshakes", stage="opening"), 6)
        self.assertEqual(connections(during, "chat-tls", "tls"), 1)
        self.assertEqual(connections(during, "web-tls", "websocket-tls"), 0)
        self.assertEqual(during[("chat_relay_users_logged_in", ())], 2)

        closed, ends = [], []
        for s in silent:
            data, end = read_to_end(s, limit=HANDSHAKE_DEADLINE + PATIENCE)
            closed.append(time.monotonic() - started)
            ends.append(end)
            self.assertNotIn(b"cross-domain", data)
            self.assertNotIn(b"HTTP/", data)
        print(f"\nthe silent handshakes closed after {', '.join(f'{t:.2f}' for t in closed)} s: {ends}",
              file=sys.stderr)
        for after in closed:
            self.assertGreaterEqual(after, HANDSHAKE_DEADLINE - 1, "closed before the deadline")
            self.assertLessEqual(after, HANDSHAKE_DEADLINE + 3, "closed well after the deadline")
        trickler.join(PATIENCE)
        self.assertIn("after", trickled, "the trickling client was never closed")
        self.assertNotIn(b"cross-domain", trickled.get("data", b""))
        self.assertGreaterEqual(trickled["after"], HANDSHAKE_DEADLINE - 1)
        self.assertLessEqual(trickled["after"], HANDSHAKE_DEADLINE + 3)

        self.assertTrue(wait_for(lambda: value(samples(self.server.metrics_port), "chat_relay_handshakes",
                                               stage="opening") == 0))
        # None of them was news in the chat, and the chat goes on.
        self.assertEqual(tls.poll(), [])
        self.assertEqual(tcp.poll(), [])
        tcp.send_packet(b"SendTo=All\r\nText=after the deadline")
        self.assertEqual(tls.poll_for(1), [b"SendTo=All\r\nText=after the deadline\r\n"])


def connections(samples, listener, transport):
    return value(samples, "chat_relay_connections", listener=listener, transport=transport)


def samples(port):
    return scrape(port)[1]


class Metrics(TlsServerCase):
    server_options = {"metrics": True}

    def test_tls_connections_are_counted_under_their_listeners(self):
        asyncio.run(self.count())

    async def count(self):
        port = self.server.metrics_port
        before = samples(port)
        listeners = (("chat", "tcp"), ("web", "websocket"), ("chat-tls", "tls"), ("web-tls", "websocket-tls"))
        self.assertEqual([connections(before, *labels) for labels in listeners], [0, 0, 0, 0])
        first = self.tls_login("tls-1")
        self.tls_login("tls-2")
        self.tcp_login("tcp")
        wss = await WssUser.connect(self.server.web_tls_port)
        try:
            await wss.send(login("wss"))
            self.assertEqual(await wss.next(), notice_ok_login("wss"))
            during = samples(port)
        finally:
            await wss.ws.close()
        self.assertEqual([connections(during, *labels) for labels in listeners], [1, 0, 2, 1])
        self.assertEqual(during[("chat_relay_users_logged_in", ())], 4)

        def accepted(samples, listener):
            return samples[("chat_relay_connections_accepted_total", (("listener", listener),))]

        self.assertEqual([accepted(during, name) - accepted(before, name) for name, _ in listeners], [1, 0, 2, 1])
        # HTTPS requests are answered in the handshake: no connection.
        self.assertEqual(https_get(self.server.web_tls_port, "/")[0], 200)
        first.send_packet(b"Code=Logout")
        first.until_end()
        self.assertTrue(wait_for(lambda: connections(samples(port), "chat-tls", "tls") == 1))
        after = samples(port)
        self.assertEqual([connections(after, *labels) for labels in listeners], [1, 0, 1, 0])
        self.assertEqual(accepted(after, "web-tls") - accepted(before, "web-tls"), 2, "the page's request")
        self.assertEqual(after[("chat_relay_connections_closed_total", (("cause", "logout"),))], 1)


class LibsslClient:
    """TLS 1.3 clients of libssl's own, through ctypes: Python's ssl module
    cannot ask for key updates, and starts a handshake more slowly than a
    native client does. The server's certificate is not checked."""

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("ssl"))
        pointer, number, long, text = ctypes.c_void_p, ctypes.c_int, ctypes.c_long, ctypes.c_char_p
        for name, result, arguments in (("TLS_client_method", pointer, []),
                                        ("SSL_CTX_new", pointer, [pointer]),
                                        ("SSL_CTX_free", None, [pointer]),
                                        ("SSL_CTX_ctrl", long, [pointer, number, long, text]),
                                        ("SSL_new", pointer, [pointer]),
                                        ("SSL_free", None, [pointer]),
                                        ("SSL_set_fd", number, [pointer, number]),
                                        ("SSL_connect", number, [pointer]),
                                        ("SSL_version", number, [pointer]),
                                        ("SSL_key_update", number, [pointer, number]),
                                        ("SSL_do_handshake", number, [pointer])):
            function = getattr(self.lib, name)
            function.restype, function.argtypes = result, arguments
        self.context = self.lib.SSL_CTX_new(self.lib.TLS_client_method())
        # X25519 alone, as the server prefers, whatever this machine's
        # configuration offers first: no client spends on a dearer key share.
        set_groups_list = 92
        if self.lib.SSL_CTX_ctrl(self.context, set_groups_list, 0, b"X25519") != 1:
            raise AssertionError("libssl took no groups list")

    def close(self):
        self.lib.SSL_CTX_free(self.context)

    def connect(self, port):
        """A new session with port, its handshake done (a full one: nothing
        is resumed): (socket, SSL pointer), for end()."""
        sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        # Blocking for libssl, but never for longer than PATIENCE.
        sock.settimeout(None)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", int(PATIENCE), 0))
        tls = self.lib.SSL_new(self.context)
        self.lib.SSL_set_fd(tls, sock.fileno())
        if self.lib.SSL_connect(tls) != 1 or self.lib.SSL_version(tls) != 0x0304:
            self.end((sock, tls))
            raise AssertionError("no TLS 1.3 handshake")
        return sock, tls

    def end(self, session, reset=False):
        sock, tls = session
        self.lib.SSL_free(tls)
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()

    def flood(self, port, most):
        """Asks port for at most most key updates, back to back, reading
        nothing: how many went out before a write failed, the server having
        closed."""
        session = self.connect(port)
        try:
            for sent in range(most):
                if self.lib.SSL_key_update(session[1], 1) != 1 or self.lib.SSL_do_handshake(session[1]) != 1:
                    return sent
            return most
        finally:
            self.end(session)


def handshakes_for(job):
    """Full TLS handshakes with (port), one after another, for (seconds):
    how many were done, and how many connections the server closed before
    their handshake. Each connection ends with a reset, so that no
    TIME-WAIT is left to hold a port that a server of another suite may be
    about to take."""
    port, seconds = job
    client = LibsslClient()
    done = refused = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            client.end(client.connect(port), reset=True)
            done += 1
        except AssertionError:
            refused += 1
    client.close()
    return done, refused


class Poller(threading.Thread):
    """A logged-in TCP user that polls until stopped, a little apart; waits
    holds how long each poll waited for its answer."""

    def __init__(self, user):
        super().__init__(daemon=True)
        self.user = user
        self.waits = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            started = time.monotonic()
            self.user.poll()
            self.waits.append(time.monotonic() - started)
            time.sleep(0.005)

    def stop(self):
        self.stopping.set()
        self.join(PATIENCE)
        return self.waits


class Starvation(TlsServerCase):
    """What one TLS peer costs the loop, seen by a TCP user's polls. The
    certificate is the RSA one, whose handshakes cost the server most."""

    # The longest a poll may wait while the TLS ports are under load: far
    # above a turn of the loop, far below what a peer held it for before.
    LONGEST_WAIT = 1.0

    def setUp(self):
        self.server = Server(SERVER, tls=CERTS.second.pair)
        self.addCleanup(self.stop_server)

    def test_a_key_update_flood_is_cut_off_and_polls_go_on(self):
        flooder = LibsslClient()
        self.addCleanup(flooder.close)
        # What froze every poll for seconds when nothing cut it off.
        most = 300_000
        for name, port in (("chat", self.server.tls_port), ("web", self.server.web_tls_port)):
            with self.subTest(listener=name):
                poller = Poller(self.tcp_login(f"poller-{name}"))
                poller.start()
                started = time.monotonic()
                sent = flooder.flood(port, most)
                took = time.monotonic() - started
                waits = poller.stop()
                print(f"\n{name}: the flooder sent {sent} key updates in {took:.3f} s; the longest of "
                      f"{len(waits)} polls waited {max(waits) * 1000:.1f} ms", file=sys.stderr)
                self.assertLess(sent, most, "the flooder was not cut off")
                self.assertGreater(len(waits), 0)
                self.assertLess(max(waits), self.LONGEST_WAIT)
        self.assertTrue(handshake_verifies(self.server.tls_port, second_context()), "the server goes on")

    def handshake_storm(self, seconds=3.0):
        """Three clients, processes of their own, do full handshakes back to
        back (no resumption) while a TCP user polls: the handshakes done and
        refused by each, and how long each poll waited."""
        with multiprocessing.get_context("fork").Pool(3) as clients:
            load = clients.map_async(handshakes_for, [(self.server.tls_port, seconds)] * 3)
            time.sleep(0.3)
            poller = Poller(self.tcp_login("poller"))
            poller.start()
            results = load.get(PATIENCE)
            waits = poller.stop()
        done = sum(d for d, _ in results)
        refused = sum(r for _, r in results)
        print(f"\nhandshakes: {done} done, {refused} refused; {len(waits)} polls, median "
              f"{statistics.median(waits) * 1000:.1f} ms, longest {max(waits) * 1000:.1f} ms", file=sys.stderr)
        self.assertGreater(len(waits), 50)
        self.assertLess(max(waits), self.LONGEST_WAIT)
        return done, refused, waits

    def test_full_handshakes_back_to_back_leave_polls_answered(self):
        """Without the limit per address, each turn of the loop does only
        its share of handshakes, then answers polls."""
        self.server.kill()
        self.server = Server(SERVER, tls=CERTS.second.pair, arguments=["--tls-handshakes-per-second", "0"])
        done, refused, waits = self.handshake_storm()
        self.assertGreater(done, 300, "too few handshakes to load the server")
        self.assertEqual(refused, 0)
        # A poll waits for a turn's share of handshakes, not for a burst.
        self.assertLess(statistics.median(waits), 0.02)

    def test_one_address_starts_only_so_many_handshakes(self):
        """With the limit, the same storm from one address gets its burst
        and then 20 a second; the rest are closed before their handshake,
        and another address is still served."""
        self.expect_quiet = False  # the refusals are logged
        seconds = 3.0
        done, refused, _ = self.handshake_storm(seconds)
        self.assertGreater(refused, 0, "the storm was not limited")
        self.assertLessEqual(done, 40 + 20 * (seconds + 1), "more handshakes than the address may start")
        self.assertGreater(done, 40)
        self.assertIn("too many from its address lately", self.server.stderr())
        with socket.socket() as raw:
            raw.bind(("127.0.7.1", 0))
            raw.settimeout(PATIENCE)
            raw.connect(("127.0.0.1", self.server.tls_port))
            with second_context().wrap_socket(raw, server_hostname="localhost") as tls:
                self.assertIsNotNone(tls.version(), "another address was refused too")


class Startup(unittest.TestCase):
    def run_server(self, *options):
        """The server with options and free ports: exit code and standard
        error, once it has exited by itself (it must)."""
        args = [SERVER, "--headless", "--log-level", "warn", "--port", str(free_port()), *options]
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        try:
            _, err = process.communicate(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise AssertionError(f"{options} started a server") from None
        return process.returncode, err.decode(errors="replace")

    def test_bad_files_stop_the_start_and_are_named(self):
        missing = os.path.join(CERTS.folder, "no-such.pem")
        first = CERTS.first
        folder = tempfile.mkdtemp(prefix="relay-huge-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        # Past their cap, and sparse so that they cost no disk.
        huge_cert, huge_key = CERTS.install(folder, *first.pair)
        for path in (huge_cert, huge_key):
            os.truncate(path, 1 << 30)
        for cert, key, message in (
                (missing, first.key, f"tls-cert {missing}: cannot read"),
                (first.cert, missing, f"tls-key {missing}: cannot read"),
                (huge_cert, first.key, f"tls-cert {huge_cert}: cannot read: larger than 256 KiB"),
                (first.cert, huge_key, f"tls-key {huge_key}: cannot read: larger than 256 KiB"),
                (first.cert, CERTS.stray_key, f"tls-key {CERTS.stray_key}: does not match the certificate"),
                (first.cert, CERTS.broken_key, f"tls-key {CERTS.broken_key}: no usable private key"),
                (CERTS.broken_key, first.key, f"tls-cert {CERTS.broken_key}: no usable certificate")):
            for port_option in ("--tls-port", "--web-tls-port"):
                with self.subTest(message=message, port=port_option):
                    code, said = self.run_server(port_option, str(free_port()), "--tls-cert", cert, "--tls-key", key)
                    self.assertEqual(code, 78, said)
                    self.assertIn(message, said)

    def test_tls_ports_need_both_files(self):
        for port_option in ("--tls-port", "--web-tls-port"):
            for given, message in ((("--tls-key", CERTS.first.key), "--tls-key needs --tls-cert"),
                                   (("--tls-cert", CERTS.first.cert), "--tls-cert needs --tls-key"),
                                   ((), f"{port_option} needs --tls-cert and --tls-key")):
                with self.subTest(port=port_option, given=given[:1]):
                    code, said = self.run_server(port_option, str(free_port()), *given)
                    self.assertEqual(code, 64, said)
                    self.assertIn(message, said)

    def test_the_config_file_takes_the_same_keys(self):
        with tempfile.TemporaryDirectory() as folder:
            config = os.path.join(folder, "relay.conf")
            with open(config, "w") as f:
                f.write(f"tls-port = {free_port()}\ntls-cert = {CERTS.first.cert}\n"
                        f"tls-key = {os.path.join(folder, 'missing.key')}\n")
            code, said = self.run_server("--config", config)
            self.assertEqual(code, 78, said)
            self.assertIn(os.path.join(folder, "missing.key"), said)

            tls_port = free_port()
            with open(config, "w") as f:
                f.write(f"tls-port = {tls_port}\ntls-cert = {CERTS.first.cert}\ntls-key = {CERTS.first.key}\n")
            server = Server(SERVER, arguments=("--config", config))
            try:
                self.assertTrue(comes_up(tls_port, first_context()))
                user = TlsUser(tls_port)
                user.send_packet(login("configured"))
                self.assertEqual(user.poll(), [notice_ok_login("configured")])
                user.close()
            finally:
                self.assertEqual(server.stop(), 0)
                server.kill()


def main():
    global SERVER, CERTS
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv[1])
    CERTS = test_ca.shared()
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])


if __name__ == "__main__":
    main()
