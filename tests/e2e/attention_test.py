#!/usr/bin/env python3
"""Who holds a broadcaster back, black box: only a user that has shown it
reads. A broadcaster relays to the others as fast as it is let while one
user polls back to back and counts what it gets; then users log in that
never poll (over TCP), or one that reads nothing (over WebSocket). The
deliveries counted in an interval with them are compared with those of an
interval without them, with a wide margin: a bound, not a timing target.

Usage: attention_test.py <Server binary> [unittest arguments, e.g. a class name]
"""

import socket
import sys
import threading
import time
import unittest

from relay_process import (END, PATIENCE, TEXT, Server, TcpUser, connect_from, frame, logged_in, login, samples,
                           suite_main, total, upgrade)

SERVER = None
KIB = 1024
# What is left of the deliveries of a quiet interval once the newcomers
# come, at least; a newcomer that held the broadcaster left far less.
SHARE = 0.6


def ended_by_server(sock):
    """Whether the server ends sock, once what it sent is read, within the
    test's patience."""
    sock.settimeout(PATIENCE)
    try:
        while sock.recv(1 << 20):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


class Broadcaster(threading.Thread):
    """A user that relays packets of 60 KB to the others for as long as it
    runs, a poll behind each, and reads its answers on a thread of its own
    so that it never stalls on them."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.user = logged_in(TcpUser(port), "caster")
        self.packet = b"SendTo=Other\r\nBody=" + b"b" * 60000 + b"\r\n" + END + END
        self.stopping = threading.Event()
        self.failure = None
        self.reader = threading.Thread(target=self.discard, daemon=True)

    def run(self):
        self.reader.start()
        try:
            while not self.stopping.is_set():
                self.user.sock.sendall(self.packet)
        except OSError as error:
            self.failure = error

    def discard(self):
        self.user.sock.settimeout(None)
        try:
            while self.user.sock.recv(1 << 20):
                pass
        except OSError:
            pass

    def stop(self):
        self.stopping.set()
        self.join(PATIENCE)
        self.user.sock.shutdown(socket.SHUT_RDWR)
        self.user.close()


class Counter(threading.Thread):
    """A user that polls back to back and notes when each relayed packet
    came."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.user = logged_in(TcpUser(port), "counter")
        self.times = []
        self.stopping = threading.Event()
        self.failure = None

    def run(self):
        try:
            while not self.stopping.is_set():
                packets = self.user.poll()
                now = time.monotonic()
                self.times += [now for p in packets if p.startswith(b"SendTo=Other")]
        except (OSError, AssertionError) as error:
            self.failure = error

    def between(self, start, end):
        return sum(1 for t in self.times if start <= t < end)

    def stop(self):
        self.stopping.set()
        self.join(PATIENCE)
        self.user.close()


class Scene(unittest.TestCase):
    QUIET = 3.0

    def start(self, *arguments):
        self.server = Server(SERVER, metrics=True, arguments=arguments)
        self.addCleanup(self.finish)
        self.counter = Counter(self.server.port)
        self.broadcaster = Broadcaster(self.server.port)
        self.counter.start()
        self.broadcaster.start()
        # The flood settles into its pace first.
        time.sleep(0.5)

    def finish(self):
        self.broadcaster.stop()
        self.counter.stop()
        code, said = self.server.finish()
        self.assertEqual(code, 0)

    def quiet_rate(self):
        began = time.monotonic()
        time.sleep(self.QUIET)
        return self.counter.between(began, began + self.QUIET) / self.QUIET

    def held(self):
        return total(samples(self.server.metrics_port), "chat_relay_sender_pauses_total", reason="held")

    def compare(self, what, quiet, busy, held):
        print(f"\n{what}: {quiet:.1f} deliveries a second without, {busy:.1f} with; "
              f"the broadcaster was held {int(held)} times meanwhile", file=sys.stderr)
        self.assertEqual((self.broadcaster.failure, self.counter.failure), (None, None))
        self.assertGreater(quiet, 10, "the broadcaster hardly got through while nobody else came")
        self.assertGreater(busy, SHARE * quiet, f"{what} held the broadcaster back")


class FreshLogins(Scene):
    """A new login every 1.9 s that never polls: none holds the broadcaster
    back for the 2 s that a poll would make it count."""

    EVERY = 1.9
    COUNT = 4

    def test_logins_that_never_poll_do_not_slow_a_broadcaster(self):
        self.start()
        quiet = self.quiet_rate()
        held = self.held()
        newcomers = []
        began = time.monotonic()
        for i in range(self.COUNT):
            sock = connect_from(self.server.port)
            self.addCleanup(sock.close)
            sock.sendall(login(f"new{i}") + END)
            newcomers.append(sock)
            time.sleep(max(0.0, began + (i + 1) * self.EVERY - time.monotonic()))
        ended = time.monotonic()
        busy = self.counter.between(began, ended) / (ended - began)
        self.compare("logins that never poll", quiet, busy, self.held() - held)


class DeafWebUser(Scene):
    """A WebSocket user whose socket takes what it is pushed but that reads
    none of it holds nobody back, even with an attentive time longer than
    the test: its queue meets its cap instead."""

    BUSY = 4.0

    def test_a_web_user_that_reads_nothing_does_not_slow_a_broadcaster(self):
        self.start("--attentive-ms", "60000")
        quiet = self.quiet_rate()
        held = self.held()
        deaf = connect_from(self.server.web_port, receive_buffer=4 * KIB)
        self.addCleanup(deaf.close)
        deaf.sendall(upgrade(self.server.web_port) + frame(TEXT, login("deaf")))
        began = time.monotonic()
        time.sleep(self.BUSY)
        ended = time.monotonic()
        busy = self.counter.between(began, ended) / (ended - began)
        self.compare("a web user that reads nothing", quiet, busy, self.held() - held)
        self.assertTrue(ended_by_server(deaf), "the web user that reads nothing outlived its caps")


if __name__ == "__main__":
    suite_main(globals())
