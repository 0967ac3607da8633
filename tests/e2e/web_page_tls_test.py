#!/usr/bin/python3
"""The browser client over TLS: headless Chromium loads the page over HTTPS
from the web TLS port and chats over wss:// with a TCP user and a TLS user
of the chat ports, beside a plain web port and with the web TLS port alone.
The browser is told to ignore certificate errors, since it does not know
the test CA; the Python clients verify it.

    web_page_tls_test.py SERVER [--screenshot PNG]
"""
import argparse
import os
import sys
import unittest

from relay_process import Server, TlsUser
from web_page_test import Browser, TcpClient

SERVER = ""
SCREENSHOT = ""

# Records the address of every WebSocket the page opens; a proxy keeps the
# constructor's constants (WebSocket.OPEN), which the page reads.
RECORD_SOCKETS = """
    window.socketUrls = [];
    window.WebSocket = new Proxy(WebSocket, {
        construct(target, args) {
            window.socketUrls.push(args[0]);
            return new target(...args);
        }
    });"""


class TlsClient(TlsUser, TcpClient):
    """A TLS user that keeps every packet it has received, as TcpClient does."""


class WebPageOverTls(unittest.TestCase):
    plain_web = True

    def setUp(self):
        self.server = Server(SERVER, tls=True, plain_web=self.plain_web)
        self.closers = []

    def tearDown(self):
        for close in reversed(self.closers):
            close()
        self.assertEqual(self.server.finish(), (0, ""))

    def client(self, kind):
        client = kind(self.server.tls_port if kind is TlsClient else self.server.port)
        self.closers.append(client.close)
        return client

    def test_the_page_chats_over_wss(self):
        carol = self.client(TcpClient)
        carol.login("carol")
        tina = self.client(TlsClient)
        tina.login("tina")
        url = "https://localhost:%d/" % self.server.web_tls_port
        alice = Browser(url, 1000, 760, flags=["--ignore-certificate-errors"])
        self.closers.append(alice.quit)
        self.assertEqual(alice.driver.current_url, url)
        self.assertEqual(alice.driver.title, "채팅")
        alice.driver.execute_script(RECORD_SOCKETS)
        alice.login("alice")
        self.assertEqual(alice.driver.execute_script("return window.socketUrls"),
                         ["wss://localhost:%d/ws" % self.server.web_tls_port])
        alice.wait(lambda: sorted(alice.users()) == ["alice", "carol", "tina"], "the three users")

        alice.say("hello over wss")
        for user in (carol, tina):
            user.wait_for(b"SendTo=All\r\nFrom=alice\r\nText=hello over wss\r\n")
        tina.send_packet("SendTo=All\r\nFrom=tina\r\nText=안녕, TLS에서\r\n".encode())
        self.assertEqual(alice.wait_for_message("안녕, TLS에서")["from"], "tina")
        carol.wait_for("SendTo=All\r\nFrom=tina\r\nText=안녕, TLS에서\r\n".encode())
        carol.send_packet(b"SendTo=UserID\r\nSendTo.UserID=alice\r\nFrom=carol\r\nText=psst, over tcp\r\n")
        self.assertEqual(alice.wait_for_message("psst, over tcp")["to"], "to you")
        alice.wait_for_message("hello over wss")
        self.assertEqual(alice.errors(), [])
        if SCREENSHOT and self.plain_web:
            alice.driver.save_screenshot(SCREENSHOT)


class WebPageOverTlsAlone(WebPageOverTls):
    """The same with no plain web port: the web TLS port serves the page too."""

    plain_web = False


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("server", help="the built Server program")
    parser.add_argument("--screenshot", help="save a PNG of the browser window mid-conversation")
    args, rest = parser.parse_known_args()
    SERVER = os.path.abspath(args.server)
    SCREENSHOT = args.screenshot and os.path.abspath(args.screenshot)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
