#!/usr/bin/env python3
"""The metrics port, black box: /metrics scraped while TCP and WebSocket
users chat, read with Debian's Prometheus client parser (which refuses what
is not the text format), its counters checked against the traffic; the
health check; what the port answers to anything else; and where it listens.

Usage: metrics_test.py <Server binary> [unittest arguments]
"""

import asyncio
import socket
import subprocess
import sys
import time
import unittest

import websockets

from relay_process import (PATIENCE, Server, TcpUser, free_port, get, logged_in, notice_ok_login, scrape, value,
                           wait_for)

SERVER = None


class Scrape(unittest.TestCase):
    def setUp(self):
        self.server = Server(SERVER, metrics=True)

    def tearDown(self):
        self.assertEqual(self.server.finish(), (0, ""))

    def test_counters_follow_a_chat_over_both_transports(self):
        port = self.server.metrics_port
        _, before = scrape(port)
        self.assertEqual(value(before, "chat_relay_users_logged_in"), 0)

        ann = logged_in(TcpUser(self.server.port), "ann")
        bob = logged_in(TcpUser(self.server.port), "bob")

        async def web_user():
            async with websockets.connect(f"ws://127.0.0.1:{self.server.web_port}/ws",
                                          ping_interval=None, open_timeout=PATIENCE) as ws:
                await ws.send("Code=Login\r\nUserID=wendy")
                self.assertEqual(await asyncio.wait_for(ws.recv(), PATIENCE), notice_ok_login("wendy").decode())
                _, during = scrape(port)
                await ws.send("SendTo=All\r\nText=hello")
                # The relay comes back to wendy herself, as to everyone.
                while "Text=hello" not in await asyncio.wait_for(ws.recv(), PATIENCE):
                    pass
                return during

        during = asyncio.run(web_user())
        self.assertEqual(value(during, "chat_relay_users_logged_in"), 3)
        self.assertEqual(value(during, "chat_relay_connections", listener="chat", transport="tcp"), 2)
        self.assertEqual(value(during, "chat_relay_connections", listener="web", transport="websocket"), 1)

        for _ in range(3):
            ann.send_packet(b"SendTo=Other\r\nText=hi")
        # Wendy's arrival, relay and departure, and ann's three.
        received = bob.poll_for(3 + 3)
        self.assertEqual(sum(b"Text=hi" in packet for packet in received), 3)
        bob.send_packet(b"Code=Logout")
        bob.until_end()
        bob.close()
        self.assertTrue(wait_for(lambda: value(scrape(port)[1], "chat_relay_users_logged_in") == 1))
        _, after = scrape(port)

        def moved(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        self.assertEqual(moved("chat_relay_connections_accepted_total", listener="chat"), 2)
        self.assertEqual(moved("chat_relay_connections_accepted_total", listener="web"), 1)
        self.assertEqual(moved("chat_relay_connections_closed_total", cause="logout"), 1)
        self.assertEqual(moved("chat_relay_connections_closed_total", cause="peer_close"), 1, "wendy's close")
        # Broadcasts, and the queues they reached: bob's arrival (ann),
        # wendy's (ann, bob), her relay to all (3), her departure (ann,
        # bob), ann's three to the others (bob) and bob's departure (ann).
        # Ann's own arrival had nobody to reach.
        self.assertEqual(moved("chat_relay_sent_packets_total", route="broadcast"), 1 + 1 + 1 + 1 + 3 + 1)
        self.assertEqual(moved("chat_relay_sent_packets_total", route="direct"), 3, "the OkLogin notices")
        self.assertEqual(moved("chat_relay_deliveries_total"), 3 + (1 + 2 + 3 + 2 + 3 + 1))
        self.assertGreaterEqual(moved("chat_relay_polls_total"), 2 + 1)
        self.assertGreater(moved("chat_relay_received_bytes_total"), 0)
        self.assertGreater(moved("chat_relay_sent_bytes_total"), 0)
        self.assertGreater(moved("chat_relay_loop_turns_total"), 0)
        self.assertEqual(value(after, "chat_relay_connections", listener="chat", transport="tcp"), 1)
        self.assertGreater(value(after, "process_resident_memory_bytes"), 0)
        # CPU time counts in ticks of 10 ms, which a short chat may not fill.
        self.assertGreaterEqual(moved("process_cpu_seconds_total"), 0)
        self.assertLess(abs(value(after, "process_start_time_seconds") - time.time()), 60)
        self.assertGreater(value(after, "process_max_fds"), 1000)
        ann.close()

    def test_every_family_is_named_by_convention(self):
        families, samples = scrape(self.server.metrics_port)
        names = {family.name for family in families}
        for family in families:
            self.assertTrue(family.name.startswith(("chat_relay_", "process_")), family.name)
            self.assertTrue(family.documentation, family.name)
            if family.type == "counter":
                # The parser names a counter's family without its _total.
                self.assertTrue(all(s.name == family.name + "_total" for s in family.samples), family.name)
        for wanted in ("chat_relay_connections", "chat_relay_users_logged_in", "chat_relay_connections_accepted",
                       "chat_relay_connections_refused", "chat_relay_received_packets", "chat_relay_received_bytes",
                       "chat_relay_sent_bytes", "chat_relay_deliveries", "chat_relay_polls",
                       "chat_relay_sent_packets", "chat_relay_connections_closed", "chat_relay_queued_bytes",
                       "chat_relay_broadcast_log_bytes", "chat_relay_accept_pauses", "chat_relay_sender_pauses",
                       "chat_relay_loop_turns", "process_cpu_seconds", "process_resident_memory_bytes"):
            self.assertIn(wanted, names)
        self.assertEqual(value(samples, "chat_relay_build_info", version=self.version()), 1)

    def version(self):
        out = subprocess.run([SERVER, "--version"], capture_output=True, text=True, check=True).stdout
        return out.split()[-1]

    def test_health_and_other_requests(self):
        port = self.server.metrics_port
        self.assertEqual(get(port, "/healthz")[::2], (200, b"ok\n"))
        status, headers, body = get(port, "/metrics", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertGreater(int(headers["Content-Length"]), 1000)
        self.assertEqual(get(port, "/metrics", method="POST")[0], 405)
        self.assertEqual(get(port, "/")[0], 404, "the chat page is not served here")
        self.assertEqual(get(port, "/ws")[0], 404, "nor a WebSocket")
        with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as raw:
            raw.sendall(b"\x16\x03\x01 not http at all\r\n\r\n")
            self.assertTrue(raw.recv(100).startswith(b"HTTP/1.1 400 "))
        # None of that disturbed the chat port.
        user = TcpUser(self.server.port)
        logged_in(user, "after")
        user.close()


def other_local_address():
    """An IPv4 address of this machine that is not a loopback one, if any."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.connect(("192.0.2.1", 9))  # no packet is sent
            address = probe.getsockname()[0]
        except OSError:
            return None
    return None if address.startswith("127.") else address


def connects(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as probe:
        probe.settimeout(PATIENCE)
        return probe.connect_ex((host, port)) == 0


class Listening(unittest.TestCase):
    def test_metrics_are_for_the_host_alone_by_default(self):
        address = other_local_address()
        if address is None:
            self.skipTest("this machine has no address but loopback")
        server = Server(SERVER, metrics=True)
        try:
            self.assertTrue(connects(address, server.port), "the chat port listens everywhere")
            self.assertFalse(connects(address, server.metrics_port))
            self.assertTrue(connects("127.0.0.1", server.metrics_port))
        finally:
            self.assertEqual(server.stop(), 0)
            server.kill()

    def test_bind_addresses_apply_to_the_metrics_port_too(self):
        port, metrics_port = free_port(), free_port()
        process = subprocess.Popen([SERVER, "--headless", "--log-level", "warn", "--port", str(port),
                                    "--metrics-port", str(metrics_port), "--bind", "::1"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            self.assertTrue(wait_for(lambda: connects("::1", metrics_port)), "no metrics on ::1")
            self.assertEqual(get(metrics_port, "/healthz", host="::1")[::2], (200, b"ok\n"))
            self.assertFalse(connects("127.0.0.1", metrics_port))
        finally:
            process.terminate()
            self.assertEqual(process.wait(PATIENCE), 0)
            with process.stderr:
                self.assertEqual(process.stderr.read(), b"")


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
