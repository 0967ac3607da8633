#!/usr/bin/env python3
"""Chat across both transports end to end: WebSocket users, driven by the
websockets library, meet a plain TCP user, talk to all and to each other,
see each other come and go, and displace each other. Every packet must
arrive once, in order, byte for byte: a text message when it is UTF-8, a
binary one otherwise, and never with a 0x07 in it.

Usage: ws_chat_test.py <Server binary> [unittest arguments]
"""

import asyncio
import os
import time
import unittest

import websockets

from relay_process import (ID_IN_USE, PATIENCE, Server, TcpUser, logged_in, login, notice_ok_login,
                           notice_user_in, notice_user_list, notice_user_out, suite_main)

SERVER = None


def text(packet):
    return packet.decode()


class WsUser:
    """A WebSocket client of the web port, with every message it got kept."""

    def __init__(self, ws):
        self.ws = ws
        self.received = []

    @classmethod
    async def connect(cls, port):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None,
                                      max_size=None, open_timeout=PATIENCE, close_timeout=PATIENCE)
        return cls(ws)

    async def send(self, packet):
        await self.ws.send(packet)

    async def next(self):
        message = await asyncio.wait_for(self.ws.recv(), PATIENCE)
        self.received.append(message)
        return message

    async def take(self, count):
        return [await self.next() for _ in range(count)]

    async def close_code(self):
        """The code of the server's close, once nothing but the close is left."""
        try:
            message = await asyncio.wait_for(self.ws.recv(), PATIENCE)
        except websockets.ConnectionClosed:
            await self.ws.wait_closed()
            return self.ws.close_code
        raise AssertionError(f"a message instead of the close: {message!r}")


class MixedChat(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.servers = []
        self.ws_users = []
        self.start_server()

    async def asyncTearDown(self):
        for user in self.ws_users:
            await user.ws.close()
        for user in self.ws_users:
            for message in user.received:
                raw = message.encode() if isinstance(message, str) else message
                self.assertNotIn(b"\x07", raw, f"0x07 in a WebSocket message {message!r}")
        for server in self.servers:
            self.assertEqual(server.finish(), (0, ""))

    def start_server(self, arguments=()):
        """A server of its own; the users made from now on connect to it."""
        self.server = Server(SERVER, arguments=arguments)
        self.servers.append(self.server)

    async def ws_user(self):
        user = await WsUser.connect(self.server.web_port)
        self.ws_users.append(user)
        return user

    async def ws_login(self, name):
        user = await self.ws_user()
        await user.send(text(login(name)))
        self.assertEqual(await user.next(), text(notice_ok_login(name)))
        return user

    def tcp_login(self, name):
        user = logged_in(TcpUser(self.server.port), name)
        self.addCleanup(user.close)
        return user

    async def assert_nothing_more(self, *users):
        """An empty message polls: its empty answer must be the next message."""
        for user in users:
            if isinstance(user, TcpUser):
                self.assertEqual(user.poll(), [])
            else:
                await user.send("")
                self.assertEqual(await user.next(), "")

    async def test_three_users_over_two_transports_talk(self):
        alice = await self.ws_login("alice")
        bob = await self.ws_login("bob")
        self.assertEqual(await alice.next(), text(notice_user_in("bob")))
        carol = self.tcp_login("carol")
        for user in (alice, bob):
            self.assertEqual(await user.next(), text(notice_user_in("carol")))

        everyone = notice_user_list("alice", "bob", "carol")
        await bob.send("Code=AskUserList")
        self.assertEqual(await bob.next(), text(everyone))
        carol.send_packet(b"Code=AskUserList")
        self.assertEqual(carol.poll(), [everyone])

        # Korean from the web to both transports.
        hello = "SendTo=All\r\nText=안녕하세요, 여러분\r\n"
        await alice.send(hello)
        for user in (alice, bob):
            self.assertEqual(await user.next(), hello)
        self.assertEqual(carol.poll(), [hello.encode()])

        # Bytes that are not UTF-8 (EUC-KR here) come to the web as binary,
        # UTF-8 from TCP as text.
        euc_kr = b"SendTo=All\r\nText=\xbe\xc8\xb3\xe7\r\n"
        carol.send_packet(euc_kr)
        carol.send_packet("SendTo=Other\r\nText=반가워요\r\n".encode())
        for user in (alice, bob):
            self.assertEqual(await user.take(2), [euc_kr, "SendTo=Other\r\nText=반가워요\r\n"])
        self.assertEqual(carol.poll(), [euc_kr])

        # Each to one other; the rest get none of it.
        carol.send_packet(b"SendTo=UserID\r\nSendTo.UserID=bob\r\nText=tcp to web")
        await alice.send("SendTo=UserID\r\nSendTo.UserID=carol\r\nText=web to tcp")
        await bob.send("SendTo=Other\r\nText=not for bob")
        await bob.send("SendTo=UserID\r\nSendTo.UserID=alice\r\nText=web to web")
        self.assertEqual(await bob.next(), "SendTo=UserID\r\nSendTo.UserID=bob\r\nText=tcp to web\r\n")
        self.assertEqual(await alice.take(2), ["SendTo=Other\r\nText=not for bob\r\n",
                                               "SendTo=UserID\r\nSendTo.UserID=alice\r\nText=web to web\r\n"])
        # From two senders at once: in either order.
        self.assertCountEqual(carol.poll_for(2), [b"SendTo=UserID\r\nSendTo.UserID=carol\r\nText=web to tcp\r\n",
                                       b"SendTo=Other\r\nText=not for bob\r\n"])

        # A burst from each transport arrives whole and in order everywhere.
        burst = [f"SendTo=All\r\nText=줄 {i}\r\n" for i in range(100)]
        for packet in burst[:50]:
            await alice.send(packet)
        for packet in burst[50:]:
            carol.send_packet(packet.encode())
        polled = carol.poll_for(100)
        for name, got in (("alice", await alice.take(100)), ("bob", await bob.take(100)),
                          ("carol", [p.decode() for p in polled])):
            with self.subTest(receiver=name):
                # Each sender's packets in the order sent; the two senders interleave.
                self.assertEqual([m for m in got if m in burst[:50]], burst[:50])
                self.assertEqual([m for m in got if m in burst[50:]], burst[50:])
                self.assertCountEqual(got, burst)
        await self.assert_nothing_more(alice, bob, carol)

    async def test_a_broadcast_of_5_MB_arrives_whole_and_leaves_the_server_idle(self):
        # Caps raised for the packet, which the broadcast log keeps in some
        # eighty chunks: more than one write of the web listener gathers.
        self.start_server(("--max-packet-bytes", str(8 << 20), "--max-queue-bytes", str(16 << 20),
                           "--max-unsent-bytes", str(16 << 20), "--queue-soft-limit-bytes", str(16 << 20)))
        reader = await self.ws_login("reader")
        sender = self.tcp_login("sender")
        self.assertEqual(await reader.next(), text(notice_user_in("sender")))
        packet = "SendTo=All\r\nText=" + "".join(f"line {i} " for i in range(600000))
        self.assertGreater(len(packet), 5000000)
        await asyncio.to_thread(sender.send_packet, packet.encode())
        message = await reader.next()
        self.assertEqual(len(message), len(packet) + 2)
        self.assertEqual(message, packet + "\r\n")
        # Nothing is left to write: the server waits for its sockets.
        busy = self.cpu_seconds(lambda: time.sleep(1))
        self.assertLess(busy, 0.5, f"{busy:.2f} s of processor time in an idle second")
        await self.assert_nothing_more(reader)

    def cpu_seconds(self, during):
        """The processor time the server takes while during() runs."""
        def used():
            with open(f"/proc/{self.server.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        before = used()
        during()
        return used() - before

    async def test_users_see_each_other_come_and_go(self):
        ann = await self.ws_login("ann")
        ben = await self.ws_login("ben")
        cat = self.tcp_login("cat")
        dan = await self.ws_login("dan")
        self.assertEqual(await ann.take(3), [text(notice_user_in(u)) for u in ("ben", "cat", "dan")])
        self.assertEqual(await ben.take(2), [text(notice_user_in(u)) for u in ("cat", "dan")])
        self.assertEqual(cat.poll(), [notice_user_in("dan")])

        # A logout over the web: closed with 1000, announced to both transports.
        await ben.send("Code=Logout")
        self.assertEqual(await ben.close_code(), 1000)
        self.assertEqual(await ann.next(), text(notice_user_out("ben")))
        self.assertEqual(await dan.next(), text(notice_user_out("ben")))
        self.assertEqual(cat.poll(), [notice_user_out("ben")])

        # The client closes, with a close frame and without one.
        await dan.ws.close()
        self.assertEqual(await ann.next(), text(notice_user_out("dan")))
        self.assertEqual(cat.poll(), [notice_user_out("dan")])
        eve = await self.ws_login("eve")
        self.assertEqual(await ann.next(), text(notice_user_in("eve")))
        self.assertEqual(cat.poll(), [notice_user_in("eve")])
        eve.ws.transport.abort()
        self.assertEqual(await ann.next(), text(notice_user_out("eve")))

        # A TCP user leaves by closing its socket.
        cat.close()
        self.assertEqual(await ann.next(), text(notice_user_out("cat")))
        await ann.send("Code=AskUserList")
        self.assertEqual(await ann.next(), text(notice_user_list("ann")))

        # A guest sees the list but none of the notices.
        guest = await self.ws_user()
        await guest.send("Code=AskUserList")
        self.assertEqual(await guest.next(), text(notice_user_list("ann")))
        await self.assert_nothing_more(ann, guest)

    async def test_a_login_displaces_the_same_id_across_transports(self):
        for old, new in (("ws", "tcp"), ("tcp", "ws"), ("ws", "ws")):
            with self.subTest(old=old, new=new):
                self.start_server()
                await self.displace(old, new)

    async def displace(self, old, new):
        name = "kim"
        watcher = await self.ws_login("watcher")
        tcp_watcher = self.tcp_login("tcp-watcher")
        self.assertEqual(await watcher.next(), text(notice_user_in("tcp-watcher")))
        first = await self.ws_login(name) if old == "ws" else self.tcp_login(name)
        self.assertEqual(await watcher.next(), text(notice_user_in(name)))
        self.assertEqual(tcp_watcher.poll(), [notice_user_in(name)])
        second = await self.ws_login(name) if new == "ws" else self.tcp_login(name)

        if old == "ws":
            self.assertEqual(await first.next(), text(ID_IN_USE))
            self.assertEqual(await first.close_code(), 1000)
        else:
            self.assertEqual(first.until_end(), ID_IN_USE + b"\x07")
        self.assertEqual(await watcher.take(2), [text(notice_user_out(name)), text(notice_user_in(name))])
        self.assertEqual(tcp_watcher.poll(), [notice_user_out(name), notice_user_in(name)])

        # The ID reaches the newer connection now.
        relay = f"SendTo=UserID\r\nSendTo.UserID={name}\r\nText=새 연결"
        await watcher.send(relay)
        if new == "ws":
            self.assertEqual(await second.next(), relay + "\r\n")
        else:
            self.assertEqual(second.poll_for(1), [(relay + "\r\n").encode()])
        await self.assert_nothing_more(watcher, tcp_watcher, second)


if __name__ == "__main__":
    suite_main(globals())
