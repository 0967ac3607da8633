#!/usr/bin/env python3
"""The web listener spoken to over raw sockets, frame by frame: every
protocol violation and the close code it earns, the message size limit,
the close handshake both ways, pings by the thousand and ping floods (over
TLS too), and the HTTP request heads that the listener answers or refuses,
origins on the plain and the TLS web port.

Usage: ws_wire_test.py <Server binary> [unittest arguments]
"""

import asyncio
import base64
import hashlib
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import unittest
from collections import namedtuple

import test_ca
from relay_process import (BINARY, CLOSE, CONT, PATIENCE, PING, PONG, TEXT, Server, TcpUser, frame, logged_in,
                           login, notice_ok_login, notice_user_in, notice_user_out, request, scrape, suite_main,
                           tls_context, upgrade, value)

SERVER = None

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MIB = 1 << 20

Frame = namedtuple("Frame", "fin opcode payload")


def close_body(code, reason=b""):
    return struct.pack("!H", code) + reason


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def client_context():
    """What a client of the web TLS port trusts: the test CA's first certificate."""
    return tls_context(test_ca.shared().first.ca)


class Peer:
    """One raw connection to the web port, or over TLS to the web TLS port,
    with what it has read kept."""

    def __init__(self, port, receive_buffer=None, tls=False):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            self.sock = client_context().wrap_socket(self.sock, server_hostname="localhost")
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def send_quietly(self, data):
        """Sends to a server that may have closed already."""
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def _fill(self, size):
        deadline = time.monotonic() + PATIENCE
        while len(self.buffer) < size:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(max(65536, size - len(self.buffer)))
            except socket.timeout:
                raise AssertionError(f"timed out waiting for {size} bytes, have {self.buffer[:200]!r}") from None
            if not chunk:
                raise AssertionError(f"the server closed; unparsed bytes {self.buffer[:200]!r}")
            self.buffer += chunk

    def _take(self, size):
        self._fill(size)
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def read_head(self):
        """The status and the fields (names in lower case) of an HTTP answer."""
        deadline = time.monotonic() + PATIENCE
        while b"\r\n\r\n" not in self.buffer:
            if time.monotonic() > deadline:
                raise AssertionError(f"no complete head: {self.buffer!r}")
            self._fill(len(self.buffer) + 1)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        version, status = lines[0].split(" ")[:2]
        assert version == "HTTP/1.1", lines[0]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        return int(status), fields

    def read_frame(self):
        b0, b1 = self._take(2)
        assert b1 & 0x80 == 0, "the server masked a frame"
        assert b0 & 0x70 == 0, f"the server set reserved bits: {b0:#x}"
        size = b1 & 0x7F
        if size == 126:
            size = struct.unpack("!H", self._take(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", self._take(8))[0]
        return Frame(bool(b0 & 0x80), b0 & 0x0F, self._take(size))

    def read_message(self):
        """The next data message, (opcode, payload); pongs are passed over."""
        first = self.read_frame()
        while first.opcode == PONG:
            first = self.read_frame()
        payload = first.payload
        last = first
        while not last.fin:
            last = self.read_frame()
            assert last.opcode in (CONT, PONG), f"frame {last} inside a fragmented message"
            if last.opcode == CONT:
                payload += last.payload
        return first.opcode, payload

    def ending(self, limit):
        """'eof', 'reset' or 'open' after up to limit seconds; bytes that
        arrive meanwhile are added to the buffer."""
        deadline = time.monotonic() + limit
        while True:
            # Bytes that TLS has decoded already wait for no readiness.
            decoded = isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()
            ready = decoded or select.select([self.sock], [], [], max(0.0, deadline - time.monotonic()))[0]
            if not ready:
                return "open"
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return "reset"
            if not chunk:
                return "eof"
            self.buffer += chunk

    def close(self):
        """Ends the connection and waits until the server has let it go, so
        that its departure cannot reach the users of a later case."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.ending(PATIENCE)
        self.sock.close()


def close_code(payload):
    return struct.unpack("!H", payload[:2])[0] if payload else None


class ServerCase(unittest.TestCase):
    """A server of its own for each class of cases."""

    web_origins = ()
    environment = {}
    tls = False
    metrics = False
    arguments = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(SERVER, cls.web_origins, cls.environment, tls=cls.tls, metrics=cls.metrics,
                            arguments=cls.arguments)

    @classmethod
    def tearDownClass(cls):
        code, said = cls.server.finish()
        assert code == 0 and said == "", f"the server ended with {code}, standard error {said!r}"

    def peer(self, port=None, receive_buffer=None, tls=False):
        peer = Peer(port or self.server.web_port, receive_buffer, tls)
        self.addCleanup(peer.close)
        return peer

    def websocket(self, receive_buffer=None):
        """A connection past a sound upgrade."""
        peer = self.peer(receive_buffer=receive_buffer)
        peer.send(upgrade(self.server.web_port))
        self.assertEqual(peer.read_head()[0], 101)
        return peer

    def logged_in(self, user, receive_buffer=None):
        peer = self.websocket(receive_buffer)
        peer.send(frame(TEXT, login(user)))
        self.assertEqual(peer.read_message(), (TEXT, notice_ok_login(user)))
        return peer

    def assert_poll_answered(self, peer):
        peer.send(frame(TEXT))
        self.assertEqual(peer.read_message(), (TEXT, b""))

    def assert_closed_with(self, peer, code):
        """The server's next frame closes with code, nothing follows it, and
        the server ends the TCP connection once the client has answered."""
        got = peer.read_frame()
        self.assertEqual((got.opcode, close_code(got.payload)), (CLOSE, code), got)
        self.assertTrue(got.fin)
        self.assertLessEqual(len(got.payload), 125)
        got.payload[2:].decode("utf-8")
        peer.send_quietly(frame(CLOSE, close_body(code)))
        self.assertIn(peer.ending(PATIENCE), ("eof", "reset"))
        self.assertEqual(peer.buffer, b"", "bytes after the close frame")

    def assert_serving(self):
        """The server still runs, quietly, and answers a new connection."""
        self.assertTrue(self.server.running())
        self.assertEqual(self.server.stderr(), "")
        self.assert_poll_answered(self.websocket())


def relay_to(user, text):
    return f"SendTo=UserID\r\nSendTo.UserID={user}\r\nText=".encode() + text + b"\r\n"


class HttpHeads(ServerCase):
    web_origins = ("http://friend.example:8080",)

    def answer(self, raw, port=None, tls=False):
        """Sends raw as one write; the answer's status, fields and body (what
        came after the head), read until the server ends the connection. A
        body says its length, but for HEAD, which is told the length of the
        body it does not get."""
        peer = self.peer(port, tls=tls)
        peer.send(raw)
        status, fields = peer.read_head()
        ending = peer.ending(PATIENCE)
        self.assertIn(ending, ("eof", "reset"), "the connection stayed open after the answer")
        self.assertEqual(fields.get("connection", "").lower(), "close")
        if "content-length" in fields and not raw.startswith(b"HEAD "):
            self.assertEqual(int(fields["content-length"]), len(peer.buffer))
        return status, fields, peer.buffer

    def test_serves_its_files(self):
        for path, kind in (("/", "text/html"), ("/chat.js", "javascript"), ("/chat.css", "text/css")):
            with self.subTest(path=path):
                status, fields, body = self.answer(request("GET", path, [("Host", "h")]))
                self.assertEqual(status, 200)
                self.assertIn(kind, fields.get("content-type", ""))
                self.assertGreater(len(body), 0)

    def test_refuses_bad_requests(self):
        port = self.server.web_port
        cases = [
            ("unknown path", request("GET", "/nope", [("Host", "h")]), 404),
            ("unknown path below a file", request("GET", "/chat.js/x", [("Host", "h")]), 404),
            ("POST to the page", request("POST", "/", [("Host", "h"), ("Content-Length", "0")]), 405),
            ("PUT to a file", request("PUT", "/chat.js", [("Host", "h"), ("Content-Length", "0")]), 405),
            ("POST with upgrade fields", upgrade(port).replace(b"GET", b"POST", 1), 405),
            ("one word", b"GARBAGE\r\n\r\n", 400),
            ("no version", b"GET /\r\n\r\n", 400),
            ("not HTTP", b"GET / FTP/1.0\r\nHost: h\r\n\r\n", 400),
            ("field without colon", b"GET / HTTP/1.1\r\nHost: h\r\nNoColonHere\r\n\r\n", 400),
            ("no Upgrade", upgrade(port, {"Upgrade": None}), 400),
            ("Upgrade to another protocol", upgrade(port, {"Upgrade": "h2c"}), 400),
            ("no Connection", upgrade(port, {"Connection": None}), 400),
            ("Connection without upgrade", upgrade(port, {"Connection": "keep-alive"}), 400),
            ("no key", upgrade(port, {"Sec-WebSocket-Key": None}), 400),
            ("key of 10 bytes", upgrade(port, {"Sec-WebSocket-Key": base64.b64encode(b"ten bytes!").decode()}), 400),
            ("key not base64", upgrade(port, {"Sec-WebSocket-Key": "not base64 at all!!!===="}), 400),
            ("version 8", upgrade(port, {"Sec-WebSocket-Version": "8"}), 426),
            ("version 14", upgrade(port, {"Sec-WebSocket-Version": "14"}), 426),
        ]
        for name, raw, expected in cases:
            with self.subTest(name):
                status, fields, _ = self.answer(raw)
                self.assertEqual(status, expected)
                if expected == 426:
                    self.assertEqual(fields.get("sec-websocket-version"), "13")
        self.assert_serving()

    def test_head_is_answered_with_the_head_alone(self):
        secure = Server(SERVER, tls=True)
        self.addCleanup(secure.kill)
        with_host = [("Host", "h")]
        # (what, HEAD request, its status, the GET whose head it gets); the
        # socket path refuses HEAD, with a head of its own.
        cases = [
            ("the page", request("HEAD", "/", with_host), 200, request("GET", "/", with_host)),
            ("a file", request("HEAD", "/chat.css", with_host), 200, request("GET", "/chat.css", with_host)),
            ("a missing path", request("HEAD", "/nope", with_host), 404, request("GET", "/nope", with_host)),
            ("two hosts", request("HEAD", "/", with_host * 2), 400, request("GET", "/", with_host * 2)),
            ("a broken field", b"HEAD / HTTP/1.1\r\nHost: h\r\nNoColonHere\r\n\r\n", 400,
             b"GET / HTTP/1.1\r\nHost: h\r\nNoColonHere\r\n\r\n"),
            ("the socket path", request("HEAD", "/ws", with_host), 405, None),
        ]
        for listener, port, tls in (("plain", self.server.web_port, False), ("TLS", secure.web_tls_port, True)):
            for name, raw, expected, get in cases:
                with self.subTest(listener=listener, request=name):
                    status, fields, body = self.answer(raw, port, tls)
                    self.assertEqual(status, expected)
                    self.assertEqual(body, b"", "a body after the head of a HEAD")
                    self.assertGreater(int(fields.get("content-length", 0)), 0)
                    if get:
                        got_status, got_fields, got_body = self.answer(get, port, tls)
                        self.assertEqual((got_status, got_fields), (status, fields))
                        self.assertEqual(int(fields["content-length"]), len(got_body))
        self.assertEqual(secure.stop(), 0)

    def test_head_of_8_KiB_is_read_and_a_longer_one_refused(self):
        # 8192 bytes whether or not the blank line counts; a few more are over either way.
        for size, expected in ((8192, 200), (8197, 431)):
            with self.subTest(size=size):
                start = b"GET / HTTP/1.1\r\nHost: h\r\nX-Pad: "
                raw = start + b"p" * (size - len(start) - 4) + b"\r\n\r\n"
                self.assertEqual(len(raw), size)
                status, _, _ = self.answer(raw)
                self.assertEqual(status, expected)

    def test_upgrades(self):
        cases = [
            ("plain", {}),
            ("Connection as a token list", {"Connection": "keep-alive, Upgrade"}),
            ("values in other letter case", {"Upgrade": "WebSocket", "Connection": "upgrade"}),
            ("names in other letter case", {"Upgrade": None, "UPGRADE": "websocket",
                                            "Sec-WebSocket-Version": None, "sec-websocket-version": "13"}),
            ("offered compression and a subprotocol",
             {"Sec-WebSocket-Extensions": "permessage-deflate; client_max_window_bits",
              "Sec-WebSocket-Protocol": "chat"}),
        ]
        for name, changes in cases:
            with self.subTest(name):
                peer = self.peer()
                key = base64.b64encode(os.urandom(16)).decode()
                peer.send(upgrade(self.server.web_port, {**changes, "Sec-WebSocket-Key": key}))
                status, fields = peer.read_head()
                self.assertEqual(status, 101)
                self.assertEqual(fields.get("upgrade", "").lower(), "websocket")
                self.assertIn("upgrade", fields.get("connection", "").lower())
                self.assertEqual(fields.get("sec-websocket-accept"), accept_for(key))
                self.assertNotIn("sec-websocket-extensions", fields)
                self.assertNotIn("sec-websocket-protocol", fields)
                self.assert_poll_answered(peer)

    def test_origins(self):
        with_friend = self.server
        plain = Server(SERVER)
        self.addCleanup(plain.kill)
        # Both web ports, and a listed site served over https.
        secure = Server(SERVER, ("https://friend.example",), tls=True)
        self.addCleanup(secure.kill)

        def own(server, scheme="http", tls=False):
            return f"{scheme}://127.0.0.1:{server.web_tls_port if tls else server.web_port}"

        # (what, server, whether over its web TLS port, Origin, status)
        cases = [
            ("no Origin", plain, False, None, 101),
            ("own origin", plain, False, own(plain), 101),
            ("own host and port over https", plain, False, own(plain, "https"), 403),
            ("another port", plain, False, f"http://127.0.0.1:{plain.web_port % 65535 + 1}", 403),
            ("another name for the host", plain, False, f"http://localhost:{plain.web_port}", 403),
            ("a foreign site", plain, False, "http://friend.example:8080", 403),
            ("a listed foreign site", with_friend, False, "http://friend.example:8080", 101),
            ("the listed site on another port", with_friend, False, "http://friend.example", 403),
            ("an unlisted site", with_friend, False, "http://stranger.example:8080", 403),
            ("own origin beside a listed one", with_friend, False, own(with_friend), 101),
            ("no Origin over TLS", secure, True, None, 101),
            ("own origin over TLS", secure, True, own(secure, "https", tls=True), 101),
            ("own host and port over TLS, as http", secure, True, own(secure, tls=True), 403),
            ("the plain web port's origin over TLS", secure, True, own(secure), 403),
            ("the plain web port beside a TLS one", secure, False, own(secure), 101),
            ("the plain web port beside a TLS one, as https", secure, False, own(secure, "https"), 403),
            ("a listed https site over TLS", secure, True, "https://friend.example", 101),
            ("a listed https site on the plain web port", secure, False, "https://friend.example:443", 101),
            ("a listed https site as http", secure, True, "http://friend.example", 403),
        ]
        for name, server, tls, origin, expected in cases:
            with self.subTest(name):
                port = server.web_tls_port if tls else server.web_port
                peer = self.peer(port, tls=tls)
                peer.send(upgrade(port, {"Origin": origin}))
                status, fields = peer.read_head()
                self.assertEqual(status, expected)
                if expected == 101:
                    self.assert_poll_answered(peer)
                else:
                    self.assertEqual(fields.get("connection", "").lower(), "close")
                    self.assertIn(peer.ending(PATIENCE), ("eof", "reset"))
        self.assertEqual(plain.stop(), 0)
        self.assertEqual(secure.stop(), 0)

    def test_frames_sent_with_the_head_are_kept(self):
        peer = self.peer()
        peer.send(upgrade(self.server.web_port) + frame(TEXT, login("eager")) + frame(TEXT))
        self.assertEqual(peer.read_head()[0], 101)
        self.assertEqual(peer.read_message(), (TEXT, notice_ok_login("eager")))
        self.assertEqual(peer.read_message(), (TEXT, b""))


class SlowHeads(ServerCase):
    def test_head_not_complete_in_10_seconds_is_closed_without_an_answer(self):
        started = time.monotonic()
        silent = self.peer()
        partial = self.peer()
        partial.send(b"GET / HTTP/1.1\r\nHost: h\r\n")
        dribbling = self.peer()
        dribbling.send(b"GET / HTTP/1.1\r\nX-Slow: ")
        # One byte a second: the connection is never quiet, its head never done.
        while time.monotonic() - started < 30:
            dribbling.send_quietly(b"a")
            if dribbling.ending(1.0) != "open":
                break
        ended = time.monotonic() - started
        self.assertLess(ended, 30, "a head dribbled for 30 s was not closed")
        self.assertGreater(ended, 9.0)
        self.assertEqual(dribbling.buffer, b"")
        for name, peer in (("silent", silent), ("partial head", partial)):
            with self.subTest(name):
                self.assertIn(peer.ending(max(0.0, started + 30 - time.monotonic())), ("eof", "reset"))
                self.assertEqual(peer.buffer, b"")
        self.assert_serving()


def header_only(opcode, length):
    """A frame's header that promises length bytes, none of them sent."""
    return frame(opcode, length=length)


class Violations(ServerCase):
    def test_each_violation_closes_with_its_code(self):
        cases = [
            ("unmasked frame", frame(TEXT, b"hi", mask=False), 1002),
            ("unmasked empty frame", frame(TEXT, mask=False), 1002),
            ("RSV1 with no extension agreed", frame(TEXT, b"hi", rsv=4), 1002),
            ("RSV2", frame(BINARY, b"hi", rsv=2), 1002),
            ("RSV3", frame(TEXT, b"hi", rsv=1), 1002),
            ("RSV1 on a ping", frame(PING, b"x", rsv=4), 1002),
            ("data opcode 3", frame(0x3, b"x"), 1002),
            ("data opcode 7", frame(0x7, b"x"), 1002),
            ("control opcode 0xB", frame(0xB), 1002),
            ("control opcode 0xF", frame(0xF, b"x"), 1002),
            ("fragmented ping", frame(PING, b"x", fin=False), 1002),
            ("fragmented close", frame(CLOSE, close_body(1000), fin=False), 1002),
            ("ping of 126 bytes", frame(PING, b"p" * 126), 1002),
            ("close of 126 bytes", frame(CLOSE, close_body(1000, b"r" * 124)), 1002),
            ("continuation without a start", frame(CONT, b"x"), 1002),
            ("unfinished continuation without a start", frame(CONT, b"x", fin=False), 1002),
            ("text inside a fragmented text", frame(TEXT, b"a", fin=False) + frame(TEXT, b"b"), 1002),
            ("binary inside a fragmented text", frame(TEXT, b"a", fin=False) + frame(BINARY, b"b"), 1002),
            ("text inside a fragmented binary",
             frame(BINARY, b"a", fin=False) + frame(CONT, b"b", fin=False) + frame(TEXT, b"c"), 1002),
            ("close body of one byte", frame(CLOSE, b"\x03"), 1002),
            *((f"close code {code}", frame(CLOSE, close_body(code)), 1002)
              for code in (0, 999, 1005, 1006, 1015, 5000, 65535)),
            ("64-bit length with its top bit set", header_only(BINARY, 1 << 63), 1002),
            ("64-bit length of all ones", header_only(TEXT, (1 << 64) - 1), 1002),
            ("close reason not UTF-8", frame(CLOSE, close_body(1000, b"bye\xff")), 1007),
            ("text of a lone 0xFF", frame(TEXT, b"\xff"), 1007),
            ("overlong encoding", frame(TEXT, b"Text=\xc0\xaf"), 1007),
            ("surrogate", frame(TEXT, b"Text=\xed\xa0\x80"), 1007),
            ("above U+10FFFF", frame(TEXT, b"Text=\xf4\x90\x80\x80"), 1007),
            ("text ending inside a code point", frame(TEXT, b"Text=\xe2\x82"), 1007),
            ("code point broken across fragments", frame(TEXT, b"Text=\xe2\x82", fin=False) + frame(CONT, b"("), 1007),
            ("0x07 in text", frame(TEXT, b"Code=Login\x07UserID=x"), 1007),
            ("0x07 in binary", frame(BINARY, b"a\x07\xff"), 1007),
            ("0x07 in a later fragment", frame(TEXT, b"abc", fin=False) + frame(CONT, b"d\x07"), 1007),
            ("a lone 0x07", frame(BINARY, b"\x07"), 1007),
        ]
        # All at once, so that the server's waits for the close frames overlap.
        peers = []
        for _, raw, _ in cases:
            peer = self.websocket()
            peer.send(raw)
            peers.append(peer)
        for (name, _, code), peer in zip(cases, peers):
            with self.subTest(name):
                self.assert_closed_with(peer, code)
        self.assert_serving()


class Messages(ServerCase):
    """What the server takes as one message, seen through a relay to the
    sender itself."""

    def test_fragments_make_one_packet(self):
        body = relay_to("frag", b"abcdef")
        korean = relay_to("frag", "안녕".encode())
        cut = korean.index(b"Text=") + 6
        cases = [
            ("one frame", [frame(TEXT, body)], [(TEXT, body)]),
            ("three fragments", [frame(TEXT, body[:5], fin=False), frame(CONT, body[5:20], fin=False),
                                 frame(CONT, body[20:])], [(TEXT, body)]),
            ("a code point cut between fragments",
             [frame(TEXT, korean[:cut], fin=False), frame(CONT, korean[cut:])], [(TEXT, korean)]),
            ("empty fragments around the body",
             [frame(TEXT, fin=False), frame(CONT, body, fin=False), frame(CONT)], [(TEXT, body)]),
            ("a ping between fragments",
             [frame(TEXT, body[:9], fin=False), frame(PING, b"mid"), frame(CONT, body[9:])],
             [(PONG, b"mid"), (TEXT, body)]),
            ("an unasked pong is passed over", [frame(PONG, b"u"), frame(TEXT, body)], [(TEXT, body)]),
            ("binary of UTF-8 arrives as text", [frame(BINARY, korean)], [(TEXT, korean)]),
            ("bytes not UTF-8 arrive as binary", [frame(BINARY, relay_to("frag", b"\xff\xfe\x80"))],
             [(BINARY, relay_to("frag", b"\xff\xfe\x80"))]),
            ("fragmented binary", [frame(BINARY, b"SendTo=UserID\r\n", fin=False),
                                   frame(CONT, b"SendTo.UserID=frag\r\nText=\xc3", fin=False),
                                   frame(CONT, b"(\r\n")],
             [(BINARY, b"SendTo=UserID\r\nSendTo.UserID=frag\r\nText=\xc3(\r\n")]),
            ("two packets in one write", [frame(TEXT, body), frame(TEXT, korean)], [(TEXT, body), (TEXT, korean)]),
        ]
        peer = self.logged_in("frag")
        for name, frames, expected in cases:
            with self.subTest(name):
                peer.send(b"".join(frames))
                got = [peer.read_frame() for _ in expected]
                expected = [Frame(True, *f) for f in expected]
                # A pong may come before or after the pushed packet; packets keep their order.
                self.assertEqual(sorted(got, key=lambda f: f.opcode != PONG),
                                 sorted(expected, key=lambda f: f.opcode != PONG))
                self.assert_poll_answered(peer)

    def test_empty_message_polls(self):
        peer = self.logged_in("poller")
        cases = [
            ("empty text", frame(TEXT), []),
            ("empty binary", frame(BINARY), []),
            ("empty fragments", frame(TEXT, fin=False) + frame(CONT, fin=False) + frame(CONT), []),
            ("behind a queued packet", frame(TEXT, relay_to("poller", b"first")) + frame(TEXT),
             [(TEXT, relay_to("poller", b"first"))]),
        ]
        for name, raw, queued in cases:
            with self.subTest(name):
                peer.send(raw)
                for message in queued:
                    self.assertEqual(peer.read_message(), message)
                self.assertEqual(peer.read_message(), (TEXT, b""))

    def test_handshake_and_frames_one_byte_at_a_time(self):
        peer = self.peer()
        body = relay_to("dribble", "조금씩".encode())
        script = (upgrade(self.server.web_port) + frame(TEXT, login("dribble"))
                  + frame(TEXT, body[:12], fin=False) + frame(PING, b"p") + frame(CONT, body[12:])
                  + frame(TEXT))
        # A pause after each byte, so that each goes in a segment of its own.
        for i in range(len(script)):
            peer.send(script[i:i + 1])
            time.sleep(0.001)
        self.assertEqual(peer.read_head()[0], 101)
        self.assertEqual(peer.read_message(), (TEXT, notice_ok_login("dribble")))
        self.assertEqual(peer.read_message(), (TEXT, body))
        self.assertEqual(peer.read_message(), (TEXT, b""))
        peer.send(frame(PING, b"last"))
        self.assertEqual(peer.read_frame(), Frame(True, PONG, b"last"))


class Limits(ServerCase):
    def test_message_of_1_MiB_is_taken_and_one_byte_more_refused_from_its_header(self):
        peer = self.logged_in("big")
        body = relay_to("big", b"")
        body = relay_to("big", b"x" * (MIB - len(body)))
        self.assertEqual(len(body), MIB)
        peer.send(frame(TEXT, body))
        self.assertEqual(peer.read_message(), (TEXT, body))
        half = MIB // 2
        peer.send(frame(TEXT, body[:half], fin=False) + frame(CONT, body[half:]))
        self.assertEqual(peer.read_message(), (TEXT, body))
        self.assert_poll_answered(peer)

        over = self.logged_in("over")
        over.send(header_only(TEXT, MIB + 1))
        self.assert_closed_with(over, 1009)

        fragments = self.logged_in("fragments")
        fragments.send(frame(TEXT, b"a" * half, fin=False) + header_only(CONT, half + 1))
        self.assert_closed_with(fragments, 1009)
        self.assert_serving()

    def test_huge_lengths_are_refused_without_room_made_for_them(self):
        before = self.server.status()
        cases = [
            (MIB + 1, 1009),
            (1 << 32, 1009),
            (1 << 40, 1009),
            ((1 << 63) - 1, 1009),
            (1 << 63, 1002),
        ]
        peers = []
        for length, code in cases:
            for opcode in (TEXT, BINARY):
                peer = self.websocket()
                peer.send(header_only(opcode, length) + b"\0" * 4096)
                peers.append((length, opcode, code, peer))
        for length, opcode, code, peer in peers:
            with self.subTest(length=length, opcode=opcode):
                self.assert_closed_with(peer, code)
        after = self.server.status()
        self.assertLess(after["VmHWM"] - before["VmHWM"], 64 * 1024, "resident memory grew")
        self.assertLess(after["VmPeak"] - before["VmPeak"], 256 * 1024, "address space grew")
        self.assert_serving()


class Pings(ServerCase):
    def test_ten_thousand_pings_in_one_write(self):
        peer = self.logged_in("pinger")
        count = 10000
        burst = b"".join(frame(PING, b"%05d" % i) for i in range(count)) + frame(TEXT)
        before = self.server.status()
        for round_ in range(3):
            with self.subTest(round=round_):
                peer.send(burst)
                pongs, polled = [], False
                while not polled or not pongs or pongs[-1] != count - 1:
                    got = peer.read_frame()
                    if got.opcode == TEXT and not polled:
                        self.assertEqual(got.payload, b"")
                        polled = True
                    else:
                        self.assertEqual(got.opcode, PONG, got)
                        pongs.append(int(got.payload))
                self.assertEqual(pongs, sorted(set(pongs)), "pongs out of order or repeated")
                self.assertEqual(peer.ending(0.2), "open")
                self.assertEqual(peer.buffer, b"", "more pongs than the pings asked for")
        after = self.server.status()
        self.assertLess(after["VmHWM"] - before["VmHWM"], 64 * 1024)
        text = relay_to("pinger", b"still here")
        peer.send(frame(TEXT, text))
        self.assertEqual(peer.read_message(), (TEXT, text))
        self.assert_serving()


# A sender's allowance, as the server is told it below: bytes a second, at
# once, and the cost of each packet beyond its size.
RATE, BURST, PACKET_COST = 4 * MIB, MIB, 64
# What users are told when a connection that never logged in goes.
GUEST_OUT = b"Code=UserOut\r\n"
# A ping of 125 bytes as sent: its header, a mask key and the payload.
PING_SIZE = 2 + 4 + 125


def numbered_pings(count):
    """count pings, each payload starting with its number. Their mask key is
    zero, which leaves a payload as it is: the pong brings the number back."""
    head = bytes([0x80 | PING, 0x80 | 125]) + b"\0\0\0\0"
    return b"".join(head + b"%010d" % i + b"p" * 115 for i in range(count))


async def ping_flood(port, tls, pings, seconds):
    """Writes pings to the web port (over TLS with tls) as fast as the server
    takes them, for seconds; the number of the last ping answered by then."""
    reader, writer = await asyncio.open_connection(
        "127.0.0.1", port, ssl=client_context() if tls else None, server_hostname="localhost" if tls else None)
    last = -1
    try:
        writer.write(upgrade(port))
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), PATIENCE)
        assert head.startswith(b"HTTP/1.1 101 "), head

        async def write():
            for at in range(0, len(pings), 65536):
                writer.write(pings[at:at + 65536])
                await writer.drain()

        async def read_pongs():
            nonlocal last
            while True:
                first, second = await reader.readexactly(2)
                payload = await reader.readexactly(second & 0x7F)
                assert first == 0x80 | PONG, (first, payload)
                last = int(payload[:10])

        tasks = [asyncio.create_task(write()), asyncio.create_task(read_pongs())]
        done, _ = await asyncio.wait(tasks, timeout=seconds, return_when=asyncio.FIRST_EXCEPTION)
        for task in tasks:
            task.cancel()
        for task in done:
            if task.exception():
                raise task.exception()
        return last
    finally:
        writer.transport.abort()


class PingFlood(ServerCase):
    """A client that pings as fast as it can pays for each ping as for a
    packet of its size: it is read at the pace of its allowance, while a
    user of the chat port is served."""

    tls = True
    metrics = True
    arguments = ("--sender-bytes-per-second", str(RATE), "--sender-burst-bytes", str(BURST),
                 "--packet-cost-bytes", str(PACKET_COST))

    def test_pings_are_paid_for_from_the_senders_allowance(self):
        seconds = 3
        count = 300_000
        pings = numbered_pings(count)
        cost = PING_SIZE + PACKET_COST
        # At most what the allowance pays for (with a second more for the
        # connection's setup), and one read beyond; at least a quarter of
        # its rate besides the burst.
        most = (BURST + RATE * (seconds + 1)) // cost + 65536 // PING_SIZE
        least = (BURST + RATE * seconds // 4) // cost
        self.assertLess(most, count // 2, "too few pings to tell a flood that is not slowed")
        bystander = logged_in(TcpUser(self.server.port), "bystander")
        self.addCleanup(bystander.close)
        for scheme, port, tls in (("ws", self.server.web_port, False), ("wss", self.server.web_tls_port, True)):
            with self.subTest(scheme):
                _, samples = scrape(self.server.metrics_port)
                paused_before = value(samples, "chat_relay_sender_pauses_total", reason="throttled")
                waits, failures = [], []
                stop = threading.Event()

                def chat():
                    text = relay_to("bystander", f"during the {scheme} flood".encode())
                    try:
                        while not stop.is_set():
                            began = time.monotonic()
                            bystander.send_packet(text)
                            got = []
                            while not got:
                                # The flooders never log in: their departures are news without a name.
                                got = [p for p in bystander.poll_for(1) if p != GUEST_OUT]
                            if got != [text]:
                                failures.append(f"the bystander's packet came back as {got!r}")
                            waits.append(time.monotonic() - began)
                    except AssertionError as error:
                        failures.append(str(error))

                talker = threading.Thread(target=chat)
                talker.start()
                try:
                    answered = asyncio.run(ping_flood(port, tls, pings, seconds)) + 1
                finally:
                    stop.set()
                    talker.join()
                print(f"\n{scheme}: {answered} of {count} pings answered in {seconds} s; the bystander's "
                      f"longest wait {max(waits, default=0) * 1000:.1f} ms", file=sys.stderr)
                self.assertLessEqual(answered, most, "the flood was not slowed to its allowance")
                self.assertGreaterEqual(answered, least, "the flood was slowed below its allowance")
                self.assertEqual(failures, [])
                self.assertGreater(len(waits), 3)
                self.assertLess(max(waits), 1.0, "the bystander waited")
                _, samples = scrape(self.server.metrics_port)
                self.assertGreater(value(samples, "chat_relay_sender_pauses_total", reason="throttled"), paused_before)
        self.assert_serving()


class Closing(ServerCase):
    def test_client_close_is_answered_and_the_server_ends_tcp(self):
        cases = [
            ("1000", close_body(1000), {1000}),
            ("1000 with a reason", close_body(1000, b"bye"), {1000}),
            ("1000 with a Korean reason", close_body(1000, "잘 가".encode()), {1000}),
            ("no body", b"", {1000, None}),
            ("1001", close_body(1001), {1001, 1000}),
            ("3000", close_body(3000), {3000, 1000}),
            ("4999", close_body(4999), {4999, 1000}),
        ]
        for name, body, answers in cases:
            with self.subTest(name):
                peer = self.logged_in("closer")
                peer.send(frame(CLOSE, body))
                got = peer.read_frame()
                self.assertEqual(got.opcode, CLOSE)
                self.assertIn(close_code(got.payload), answers)
                self.assertEqual(peer.ending(PATIENCE), "eof")
                self.assertEqual(peer.buffer, b"")

    def test_logout_waits_for_the_clients_close_frame(self):
        peer = self.logged_in("leaver")
        peer.send(frame(TEXT, b"Code=Logout"))
        got = peer.read_frame()
        self.assertEqual((got.opcode, close_code(got.payload)), (CLOSE, 1000))
        self.assertEqual(peer.ending(0.1), "open", "closed before the client's close frame")
        peer.send(frame(CLOSE, close_body(1000)))
        self.assertEqual(peer.ending(PATIENCE), "eof")
        self.assertEqual(peer.buffer, b"")

    def test_client_that_never_answers_the_close_is_dropped(self):
        peer = self.logged_in("mute")
        peer.send(frame(TEXT, b"Code=Logout"))
        got = peer.read_frame()
        self.assertEqual((got.opcode, close_code(got.payload)), (CLOSE, 1000))
        self.assertIn(peer.ending(PATIENCE), ("eof", "reset"))
        self.assertEqual(peer.buffer, b"")
        self.assert_serving()

    def test_shutdown_closes_with_1001(self):
        server = Server(SERVER)
        self.addCleanup(server.kill)
        peers = []
        for user in ("first", "second"):
            peer = self.peer(server.web_port)
            peer.send(upgrade(server.web_port))
            self.assertEqual(peer.read_head()[0], 101)
            peer.send(frame(TEXT, login(user)))
            self.assertEqual(peer.read_message(), (TEXT, notice_ok_login(user)))
            peers.append(peer)
        self.assertEqual(peers[0].read_message(), (TEXT, notice_user_in("second")))
        server.process.send_signal(signal.SIGTERM)
        for peer in peers:
            self.assert_closed_with(peer, 1001)
        self.assertEqual(server.process.wait(PATIENCE), 0)
        self.assertEqual(server.stderr(), "")


class Caps(ServerCase):
    def test_user_who_stops_reading_is_closed_with_1008_at_the_output_cap(self):
        sink = self.logged_in("sink", receive_buffer=4096)
        watch = self.logged_in("watch")
        flood = self.logged_in("flood")
        self.assertEqual(watch.read_message(), (TEXT, notice_user_in("flood")))
        packet = relay_to("sink", b"x" * 65000)
        # For a reader that takes none of it: the cap of 4 MiB, what the
        # kernel may hold in the server's send buffer, and 2 MiB more.
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            send_buffer = int(f.read().split()[2])
        for _ in range((6 * MIB + send_buffer) // len(packet) + 1):
            flood.send(frame(TEXT, packet))
        self.assertEqual(watch.read_message(), (TEXT, notice_user_out("sink")))
        # What did reach the sink is whole frames, then the close.
        for user in ("watch", "flood"):
            self.assertEqual(sink.read_message(), (TEXT, notice_user_in(user)))
        got = sink.read_frame()
        while got.opcode == TEXT:
            self.assertEqual(got, Frame(True, TEXT, packet))
            got = sink.read_frame()
        self.assertEqual((got.opcode, close_code(got.payload)), (CLOSE, 1008))
        sink.send(frame(CLOSE, close_body(1008)))
        self.assertEqual(sink.ending(PATIENCE), "eof")
        self.assertEqual(flood.read_message(), (TEXT, notice_user_out("sink")))
        self.assert_poll_answered(flood)
        self.assert_poll_answered(watch)


class Flooding(ServerCase):
    # A sanitizer build keeps freed memory resident in its quarantine, up to
    # 256 MiB; a small one keeps the memory bound about what the server holds.
    environment = {"ASAN_OPTIONS": ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4")))}

    def test_sender_throttled_for_30_seconds_is_closed_with_1008(self):
        watch = self.logged_in("watch")
        flood = self.logged_in("flood")
        self.assertEqual(watch.read_message(), (TEXT, notice_user_in("flood")))
        packet = frame(TEXT, b"SendTo=UserID\r\nSendTo.UserID=nobody\r\nText=" + b"x" * 65000)
        before = self.server.status()
        started = time.monotonic()
        stop = threading.Event()

        def write():
            while not stop.is_set() and time.monotonic() - started < 60:
                try:
                    flood.sock.sendall(packet)
                except OSError:
                    return

        writer = threading.Thread(target=write)
        writer.start()
        self.addCleanup(writer.join)
        self.addCleanup(stop.set)
        select.select([flood.sock], [], [], 60)
        closed_after = time.monotonic() - started
        got = flood.read_frame()
        stop.set()
        writer.join()
        self.assertEqual((got.opcode, close_code(got.payload)), (CLOSE, 1008))
        self.assertGreater(closed_after, 29.0)
        flood.send_quietly(frame(CLOSE, close_body(1008)))
        self.assertIn(flood.ending(PATIENCE), ("eof", "reset"))
        self.assertEqual(watch.read_message(), (TEXT, notice_user_out("flood")))
        after = self.server.status()
        self.assertLess(after["VmHWM"] - before["VmHWM"], 64 * 1024, "the server kept what it was flooded with")


class Idle(ServerCase):
    def test_silent_connection_is_closed_after_30_seconds(self):
        talker = self.logged_in("talker")
        silent = self.logged_in("silent")
        silent_since = time.monotonic()
        told = []

        def poll_talker():
            talker.send(frame(TEXT))
            while (message := talker.read_message()) != (TEXT, b""):
                told.append(message)

        # The talker polls every 5 s at most, and so is never idle.
        while time.monotonic() - silent_since < 60:
            poll_talker()
            if select.select([silent.sock], [], [], 5.0)[0]:
                break
        ended = time.monotonic() - silent_since
        self.assertLess(ended, 60, "a silent connection was not closed within 60 s")
        self.assertGreater(ended, 29.0)
        self.assert_closed_with(silent, 1000)
        poll_talker()
        self.assertEqual(told, [(TEXT, notice_user_in("silent")), (TEXT, notice_user_out("silent"))])


if __name__ == "__main__":
    suite_main(globals())
