#!/usr/bin/env python3
"""Clients that try to exhaust the server, black box: polls written as fast
as a client can while it reads none of the answers, over TCP, WebSocket and
TLS; silent connections, and connections stuck in their handshakes, at
--max-clients, against real clients and logged-in users; one address's
share of the connections; TLS handshakes started too fast by one address;
and idle connections to the metrics port against its scrapes.

Usage: exhaustion_test.py <Server binary> [unittest arguments, e.g. a class name]
"""

import os
import re
import select
import socket
import sys
import threading
import time
import unittest

from relay_process import (END, PATIENCE, TEXT, Server, TcpUser, TlsUser, WebUser, ca_context, connect_from, ending,
                           frame, logged_in, login, notice_ok_login, notice_user_in, notice_user_list, samples, scrape,
                           suite_main, total, upgrade, value, wait_for)

SERVER = None
KIB = 1024
GUEST_OUT = b"Code=UserOut\r\n"


def closed(sock):
    """Whether the server has ended sock by now, waiting a while for it."""
    return ending(sock, PATIENCE)[1] != "open"


def still_open(sock):
    """Whether sock is open once what the server sent is read."""
    return ending(sock, 0.05)[1] == "open"


def unexpected_lines(log, pattern):
    """The lines of log that do not match pattern."""
    return [line for line in log.splitlines() if not re.match(pattern, line)]


def refused(port, source=None):
    """Whether a new connection to port is closed at once, before anything
    is sent to it."""
    with connect_from(port, source) as sock:
        data, end = ending(sock, PATIENCE)
    return data == b"" and end != "open"


class Flooder(threading.Thread):
    """A client that never logs in and never reads, with a small receive
    buffer, writing polls as fast as it can until its time is up."""

    def __init__(self, server, transport, seconds):
        super().__init__(daemon=True)
        port = {"tcp": server.port, "ws": server.web_port, "tls": server.tls_port}[transport]
        self.sock = connect_from(port, receive_buffer=4 * KIB)
        if transport == "ws":
            self.sock.sendall(upgrade(port))
            head = b""
            while b"\r\n\r\n" not in head:
                head += self.sock.recv(1)
            assert head.startswith(b"HTTP/1.1 101 "), head
            # Every empty message is a poll.
            self.poll = frame(TEXT)
        else:
            if transport == "tls":
                self.sock = ca_context().wrap_socket(self.sock, server_hostname="localhost")
            self.poll = END
        self.chunk = self.poll * (65536 // len(self.poll))
        self.seconds = seconds
        self.sent = 0
        self.failure = None

    def run(self):
        deadline = time.monotonic() + self.seconds
        # A TLS write that timed out is retried with the same bytes, as
        # OpenSSL wants.
        self.sock.settimeout(0.05)
        view = memoryview(self.chunk)
        while time.monotonic() < deadline:
            try:
                # From where the last send stopped, so that frames stay whole.
                self.sent += self.sock.send(view[self.sent % len(self.chunk):])
            except socket.timeout:
                continue
            except OSError as error:
                self.failure = error
                return

    def polls(self):
        return self.sent // len(self.poll)


def drain_then_ask(flooder):
    """What a WebSocket flooder reads while it finishes the poll it was
    writing, asks for the user list and polls once more, up to the answer
    of that poll."""
    sock = flooder.sock
    # The rest of a frame cut short; the chunk is of whole polls.
    rest = -flooder.sent % len(flooder.poll)
    tail = flooder.chunk[flooder.sent % len(flooder.chunk):][:rest]
    flooder.sent += len(tail)
    out = tail + frame(TEXT, b"Code=AskUserList") + frame(TEXT)
    end = LIST_MESSAGE + EMPTY_MESSAGE
    received = bytearray()
    # Read in larger windows than the flood had: megabytes of answers wait.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.setblocking(False)
    deadline = time.monotonic() + 4 * PATIENCE
    while not received.endswith(end):
        if time.monotonic() > deadline:
            raise AssertionError(f"no user list after {len(received)} bytes, ending {bytes(received[-100:])!r}")
        readable, writable, _ = select.select([sock], [sock] if out else [], [], 0.1)
        if writable:
            out = out[sock.send(out):]
        if readable:
            data = sock.recv(1 << 20)
            if not data:
                raise AssertionError(f"closed after {len(received)} bytes")
            received += data
    return bytes(received[:-len(end)])


# What the server sends a WebSocket user: the answer to a poll, and the
# user list when reader alone is logged in, as unmasked text frames.
EMPTY_MESSAGE = b"\x81\x00"
LIST_MESSAGE = bytes([0x81, len(notice_user_list("reader"))]) + notice_user_list("reader")


class PollFlood(unittest.TestCase):
    SECONDS = 4
    CLIENTS = 4
    # Each flooder may cost 64 KiB of answers and its socket's buffers; the
    # server's peak once reached a gigabyte in these seconds.
    PEAK_GROWTH = 64 * 1024 * KIB
    # A sanitizer build keeps what is freed in quarantine, up to 256 MiB by
    # default: memory that the server itself has given back.
    ENVIRONMENT = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}

    def test_polls_that_are_never_read_cost_little_and_hold_nobody_up(self):
        for transport in ("tcp", "ws", "tls"):
            with self.subTest(transport=transport):
                server = Server(SERVER, tls=transport == "tls", environment=self.ENVIRONMENT)
                try:
                    self.flood(server, transport)
                finally:
                    code, said = server.finish()
                self.assertEqual((code, said), (0, ""))

    def flood(self, server, transport):
        reader = logged_in(TcpUser(server.port), "reader")
        self.addCleanup(reader.close)
        start = server.status()["VmHWM"] * KIB
        flooders = [Flooder(server, transport, self.SECONDS) for _ in range(self.CLIENTS)]
        for flooder in flooders:
            self.addCleanup(flooder.sock.close)
            flooder.start()
        longest = 0.0
        polls = 0
        while any(flooder.is_alive() for flooder in flooders):
            began = time.monotonic()
            self.assertEqual(reader.poll(), [])
            longest = max(longest, time.monotonic() - began)
            polls += 1
            time.sleep(0.02)
        for flooder in flooders:
            flooder.join()
        peak = server.status()["VmHWM"] * KIB
        print(f"\n{transport}: peak memory {start // KIB} KiB -> {peak // KIB} KiB after "
              f"{sum(f.sent for f in flooders) // KIB} KiB of polls; the longest poll waited {longest * 1000:.1f} ms",
              file=sys.stderr)
        self.assertEqual([f.failure for f in flooders], [None] * self.CLIENTS)
        # They did flood: well past what 64 KiB of answers stand for.
        self.assertGreater(min(f.sent for f in flooders), 256 * KIB, [f.sent for f in flooders])
        self.assertLess(peak - start, self.PEAK_GROWTH,
                        f"peak memory {start // KIB} KiB -> {peak // KIB} KiB, "
                        f"{sum(f.sent for f in flooders) // KIB} KiB of polls")
        self.assertGreater(polls, 10)
        self.assertLess(longest, 2.0, "the longest wait for a poll's answer")

        # Once it reads, a flooder is served again: an answer to each of its
        # polls, in order, and then what it asks for. (One poll is answered
        # a turn, so draining megabytes of them takes a while: the frames of
        # WebSocket polls are the fewest.)
        if transport == "ws":
            answers = drain_then_ask(flooders[0])
            self.assertEqual(len(answers), len(EMPTY_MESSAGE) * flooders[0].polls())
            self.assertEqual(answers, EMPTY_MESSAGE * flooders[0].polls())


class Crowding(unittest.IsolatedAsyncioTestCase):
    def start(self, *arguments, tls=False):
        server = Server(SERVER, metrics=True, tls=tls, arguments=arguments)
        self.addCleanup(self.finish, server)
        return server

    def finish(self, server):
        """Stops server: exit code 0, and nothing logged but refusals and
        evictions."""
        code, said = server.finish()
        self.assertEqual(code, 0, said)
        self.assertEqual(unexpected_lines(said, r"warn: (refused a connection|closed a connection that never logged in|"
                                                r"closed a handshake) from 127\."), [])

    def samples(self, server):
        return samples(server.metrics_port)

    def silent(self, server, port, source):
        """A connection to port that never sends, once the server has taken
        it (or refused it): accepts from several listeners may come in any
        order, and the oldest must be known."""
        def seen():
            now = self.samples(server)
            return (total(now, "chat_relay_connections_accepted_total")
                    + total(now, "chat_relay_connections_refused_total"))

        before = seen()
        sock = connect_from(port, source)
        self.addCleanup(sock.close)
        self.assertTrue(wait_for(lambda: seen() > before))
        return sock

    def user(self, client, name):
        self.addCleanup(client.close)
        return logged_in(client, name)

    async def test_fifty_silent_connections_leave_room_for_real_clients(self):
        server = self.start("--max-clients", "20", tls=True)
        ports = (server.port, server.tls_port, server.web_port, server.web_tls_port)
        # Ten addresses of five each: a quarter of 20 each may hold.
        silent = [self.silent(server, ports[n % 4], f"127.0.4.{n // 5 + 1}") for n in range(50)]

        tcp = self.user(TcpUser(server.port), "tcp")
        self.user(TlsUser(server.tls_port), "tls")
        for name, port, context in (("ws", server.web_port, None), ("wss", server.web_tls_port, ca_context())):
            user = await WebUser.connect(port, context)
            self.addAsyncCleanup(user.close)
            await user.send_packet(login(name))
            self.assertEqual(await user.next(), notice_ok_login(name))

        # Each newcomer past 20 took the place of the oldest silent one.
        evicted = 50 + 4 - 20
        self.assertEqual([n for n, sock in enumerate(silent[:evicted]) if closed(sock)], list(range(evicted)))
        self.assertEqual([n for n, sock in enumerate(silent[evicted:], evicted) if still_open(sock)],
                         list(range(evicted, 50)))
        now = self.samples(server)
        self.assertEqual(total(now, "chat_relay_connections_evicted_total"), evicted)
        self.assertEqual(total(now, "chat_relay_connections_refused_total"), 0)
        self.assertEqual(value(now, "chat_relay_users_logged_in"), 4)
        # Without accounts a stranger's departure is news: the ws user took
        # the place of a silent one of the chat port.
        self.assertEqual(tcp.poll(), [notice_user_in("tls"), GUEST_OUT, notice_user_in("ws"), notice_user_in("wss")])

    def test_logged_in_users_are_never_closed_for_a_newcomer(self):
        # A quarter of 4: each address holds one.
        server = self.start("--max-clients", "4")
        users = [self.user(TcpUser(server.port, f"127.0.6.{n}"), f"user-{n}") for n in (1, 2, 3)]
        stranger = TcpUser(server.port, "127.0.6.4")
        self.addCleanup(stranger.close)
        newcomer = self.user(TcpUser(server.port, "127.0.6.5"), "newcomer")
        self.assertTrue(closed(stranger.sock), "the stranger made room")
        self.assertTrue(refused(server.port, "127.0.6.6"), "a fifth is refused while four are logged in")
        for user in users:
            self.assertIn(notice_user_in("newcomer"), user.poll())
        self.assertEqual(newcomer.poll(), [])
        now = self.samples(server)
        self.assertEqual(value(now, "chat_relay_users_logged_in"), 4)
        self.assertEqual(value(now, "chat_relay_connections_evicted_total", listener="chat"), 1)
        self.assertEqual(value(now, "chat_relay_connections_refused_total", listener="chat", reason="max_clients"), 1)
        self.assertEqual(total(now, "chat_relay_connections_refused_total"), 1)

    def test_one_address_holds_its_share(self):
        for arguments, share in ((("--max-clients", "20"), 5),
                                 (("--max-clients", "20", "--max-clients-per-address", "2"), 2)):
            with self.subTest(arguments=" ".join(arguments)):
                server = self.start(*arguments)
                # A logged-in user counts toward its address's share too.
                self.user(TcpUser(server.port, "127.0.7.1"), "first")
                for _ in range(share - 1):
                    self.addCleanup(TcpUser(server.port, "127.0.7.1").close)
                self.assertTrue(refused(server.port, "127.0.7.1"))
                self.user(TcpUser(server.port, "127.0.7.2"), "other")
                now = self.samples(server)
                self.assertEqual(
                    value(now, "chat_relay_connections_refused_total", listener="chat", reason="address_share"), 1)
                self.assertEqual(total(now, "chat_relay_connections_refused_total"), 1)
                self.assertEqual(total(now, "chat_relay_connections_evicted_total"), 0)


class HandshakeRate(unittest.IsolatedAsyncioTestCase):
    async def test_an_address_that_opens_tls_connections_too_fast_is_refused(self):
        rows = (("chat-tls", (), 20), ("web-tls", (), 20), ("chat-tls", ("--tls-handshakes-per-second", "5"), 5))
        for row, (listener, arguments, rate) in enumerate(rows, 1):
            with self.subTest(listener=listener, rate=rate):
                server = Server(SERVER, tls=True, metrics=True, arguments=arguments)
                self.addCleanup(server.kill)
                await self.flood(server, listener, rate, f"127.0.8.{row}", f"127.0.9.{row}")

    async def flood(self, server, listener, rate, source, other):
        port = server.tls_port if listener == "chat-tls" else server.web_tls_port
        before = samples(server.metrics_port)

        def counts():
            """Accepted and refused since before, whatever the reason."""
            now = samples(server.metrics_port)
            return tuple(total(now, name, listener=listener) - total(before, name, listener=listener)
                         for name in ("chat_relay_connections_accepted_total", "chat_relay_connections_refused_total"))

        attempts = 6 * rate
        began = time.monotonic()
        socks = [connect_from(port, source) for _ in range(attempts)]
        for sock in socks:
            self.addCleanup(sock.close)
        self.assertTrue(wait_for(lambda: sum(counts()) == attempts), counts())
        # Every accept came within this time, however late the server was.
        elapsed = time.monotonic() - began
        # Those refused were closed before the handshake, with nothing sent;
        # the others wait in theirs.
        ends = [ending(sock, 0.05) for sock in socks]
        self.assertEqual([data for data, _ in ends if data], [])
        closed_ones = sum(1 for _, end in ends if end != "open")
        admitted = attempts - closed_ones
        # Twice the rate at once, and the rate after.
        self.assertGreaterEqual(admitted, 2 * rate)
        self.assertLessEqual(admitted, 2 * rate + rate * elapsed + 1)
        self.assertEqual(counts(), (admitted, closed_ones))
        now = samples(server.metrics_port)
        self.assertEqual(value(now, "chat_relay_connections_refused_total", listener=listener, reason="rate")
                         - value(before, "chat_relay_connections_refused_total", listener=listener, reason="rate"),
                         closed_ones)

        # Another address is served meanwhile.
        if listener == "chat-tls":
            logged_in(TlsUser(port, source=other), "elsewhere").close()
        else:
            user = await WebUser.connect(port, ca_context(), source=other)
            await user.send_packet(login("elsewhere"))
            self.assertEqual(await user.next(), notice_ok_login("elsewhere"))
            await user.close()
        code, said = server.finish()
        self.assertEqual(code, 0, said)
        self.assertEqual(unexpected_lines(said, rf"warn: refused a connection from {re.escape(source)}:\d+ on port "
                                                rf"{port}: too many from its address lately"), [])


class MetricsCrowd(unittest.TestCase):
    def setUp(self):
        self.server = Server(SERVER, metrics=True)
        self.addCleanup(self.server.kill)

    def idle(self, count):
        socks = [connect_from(self.server.metrics_port) for _ in range(count)]
        for sock in socks:
            self.addCleanup(sock.close)
        return socks

    def scrapes(self, count):
        for _ in range(count):
            # At once: far inside the 10 s an idle connection may stay.
            _, now = scrape(self.server.metrics_port, timeout=3.0)
            self.assertEqual(value(now, "chat_relay_users_logged_in"), 0)

    def test_idle_connections_do_not_keep_scrapes_out(self):
        first = self.idle(16)
        self.scrapes(5)
        # The oldest idle ones made room: the first scrape took a place, and
        # each later one the place its predecessor left.
        ended = [n for n, sock in enumerate(first) if not still_open(sock)]
        self.assertEqual(ended, list(range(len(ended))), "the oldest go first")
        self.assertGreaterEqual(len(ended), 1)
        self.assertLessEqual(len(ended), 5)

        second = self.idle(24)
        self.scrapes(5)
        everyone = first + second
        still = [n for n, sock in enumerate(everyone) if still_open(sock)]
        self.assertEqual(still, list(range(len(everyone) - len(still), len(everyone))), "the newest stay")
        self.assertLess(len(still), 16)
        self.assertGreaterEqual(len(still), 16 - 5)
        code, said = self.server.finish()
        self.assertEqual(code, 0, said)
        self.assertEqual(unexpected_lines(said, rf"warn: closed a handshake from 127\.0\.0\.1:\d+ on port "
                                                rf"{self.server.metrics_port}: 16 connections already"), [])


if __name__ == "__main__":
    suite_main(globals())
