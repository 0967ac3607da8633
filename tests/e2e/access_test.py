#!/usr/bin/env python3
"""Who may do what on a server with accounts, black box, over every
transport: connections that have not logged in relay nothing, see no user
list and leave unannounced (and without accounts all stays open); guesses
count as they are submitted, from one address or from many; a login whose
client hangs up before its verdict displaces nobody; a second login on a
logged-in connection is refused; and a reload cannot switch the checks off.

Usage: access_test.py <Server binary> [unittest arguments, e.g. a class name]
"""

import atexit
import os
import shutil
import signal
import socket
import ssl
import tempfile
import time
import unittest

from relay_process import (LOGIN_FAILED, Server, TcpUser, TlsUser, WebUser, ca_context, logged_in, login,
                           make_accounts, notice_ok_login, notice_user_in, notice_user_list, notice_user_out,
                           samples, suite_main, total, value, wait_for)

SERVER = None

PASSWORDS = {"alice": "alice-secret-4821", "bob": "bob-secret-0937", "carol": "carol-secret-5512"}
TRANSPORTS = ("tcp", "tls", "ws", "wss")
GUEST_OUT = b"Code=UserOut\r\n"

_accounts = None


def accounts():
    """One accounts file for the whole run: every hash takes a while to make."""
    global _accounts
    if _accounts is None:
        folder = tempfile.mkdtemp(prefix="relay-access-")
        atexit.register(shutil.rmtree, folder, True)
        _accounts = make_accounts(SERVER, folder, PASSWORDS)
    return _accounts


class Stream:
    """A TcpUser or TlsUser with the coroutine methods of a WebUser, so that
    one table of cases drives every transport."""

    def __init__(self, user):
        self.user = user

    async def send_packet(self, body):
        self.user.send_packet(body)

    async def poll(self):
        return self.user.poll()

    async def poll_for(self, count):
        return self.user.poll_for(count)

    async def close(self):
        self.user.close()


async def connect(server, transport, source=None):
    """A client of server over transport, from source."""
    if transport == "tcp":
        return Stream(TcpUser(server.port, source=source))
    if transport == "tls":
        return Stream(TlsUser(server.tls_port, source=source))
    if transport == "ws":
        return await WebUser.connect(server.web_port, source=source)
    return await WebUser.connect(server.web_tls_port, ca_context(), source)


def checks(server):
    """The login checks so far, by result."""
    now = samples(server.metrics_port)
    return {result: value(now, "chat_relay_login_checks_total", result=result)
            for result in ("accepted", "refused", "throttled", "busy")}


def relay_to(user, text):
    return f"SendTo=UserID\r\nSendTo.UserID={user}\r\nText={text}".encode()


class AccessCase(unittest.IsolatedAsyncioTestCase):
    """Servers of the test's own, with the accounts unless asked otherwise,
    each stopped at the end with exit code 0."""

    def start(self, with_accounts=True, **options):
        arguments = ["--accounts", accounts()] if with_accounts else []
        server = Server(SERVER, metrics=True, arguments=arguments, **options)
        self.addCleanup(self.stop_server, server)
        return server

    def stop_server(self, server):
        code, said = server.finish()
        self.assertEqual(code, 0, said)

    def user(self, server, name, source=None):
        user = logged_in(TcpUser(server.port, source=source), name, PASSWORDS.get(name))
        self.addCleanup(user.close)
        return user

    def departed(self, server, remaining):
        """Waits until only remaining connections are open and no login is
        being checked: what a departure makes happen has happened."""
        def settled():
            now = samples(server.metrics_port)
            return (total(now, "chat_relay_connections") <= remaining
                    and now.get(("chat_relay_login_checks_pending", ()), 0) == 0)

        self.assertTrue(wait_for(settled), "the departure was not seen")
        self.assertEqual(total(samples(server.metrics_port), "chat_relay_connections"), remaining)


class Strangers(AccessCase):
    # Each names alice as its sender, as anyone may write.
    RELAYS = (b"SendTo=All\r\nFrom=alice\r\nText=to all",
              b"SendTo=Other\r\nFrom=alice\r\nText=to the others",
              b"SendTo=UserID\r\nSendTo.UserID=alice\r\nFrom=alice\r\nText=to alice")

    async def test_strangers_relay_nothing_with_accounts_and_all_without(self):
        for with_accounts in (True, False):
            server = self.start(with_accounts, tls=True)
            alice = self.user(server, "alice")
            kinds = ("never logged in", "login failed") if with_accounts else ("never logged in",)
            dropped = 0
            for transport in TRANSPORTS:
                for kind in kinds:
                    with self.subTest(accounts=with_accounts, transport=transport, stranger=kind):
                        stranger = await connect(server, transport)
                        if kind == "login failed":
                            await stranger.send_packet(login("bob", "not bob's"))
                            self.assertEqual(await stranger.poll(), [LOGIN_FAILED])
                        for relay in self.RELAYS:
                            await stranger.send_packet(relay)
                        await stranger.send_packet(b"Code=AskUserList")
                        answer = await stranger.poll()
                        await stranger.close()
                        self.departed(server, 1)
                        news = alice.poll()
                        if with_accounts:
                            self.assertEqual(answer, [], "a stranger's poll is answered, and with nothing")
                            self.assertEqual(news, [])
                            dropped += len(self.RELAYS)
                        else:
                            self.assertEqual(answer, [notice_user_list("alice")])
                            self.assertEqual(news, [r + b"\r\n" for r in self.RELAYS] + [GUEST_OUT])
                        self.assertEqual(value(samples(server.metrics_port), "chat_relay_stranger_relays_total"),
                                         dropped)


class Logins(AccessCase):
    def test_a_burst_of_guesses_from_one_address_is_counted_as_submitted(self):
        server = self.start()
        guessers = [TcpUser(server.port) for _ in range(200)]
        for guesser in guessers:
            self.addCleanup(guesser.close)
        before = checks(server)
        # All sent before any verdict can come back; the right password last.
        for number, guesser in enumerate(guessers):
            password = PASSWORDS["alice"] if number == len(guessers) - 1 else f"guess-{number}"
            guesser.send_packet(login("alice", password))
        answers = [guesser.poll() for guesser in guessers]
        self.assertEqual([n for n, a in enumerate(answers) if a != [LOGIN_FAILED]], [],
                         "the guessers answered otherwise than LoginFailed")
        after = checks(server)
        self.assertEqual({result: after[result] - before[result] for result in after},
                         {"accepted": 0, "refused": 5, "throttled": 195, "busy": 0})

    def test_a_user_guessed_at_from_many_addresses_still_logs_in_from_another(self):
        server = self.start()
        guessers = [TcpUser(server.port, source=f"127.0.1.{n}") for n in range(1, 7)]
        for guesser in guessers:
            self.addCleanup(guesser.close)
        for guesser in guessers:
            guesser.send_packet(login("carol", "not carol's"))
        for guesser in guessers:
            self.assertEqual(guesser.poll(), [LOGIN_FAILED])
        before = checks(server)

        # Over its count, the user is still checked from a fresh address,
        # after a wait of about a second.
        started = time.monotonic()
        owner = self.user(server, "carol", source="127.0.1.7")
        self.assertLess(time.monotonic() - started, 5.0)

        # The addresses that guessed are refused unchecked, even with the
        # right password, for this user only.
        for guesser in guessers:
            guesser.send_packet(login("carol", PASSWORDS["carol"]))
            self.assertEqual(guesser.poll(), [LOGIN_FAILED])
        after = checks(server)
        self.assertEqual({result: after[result] - before[result] for result in after},
                         {"accepted": 1, "refused": 0, "throttled": len(guessers), "busy": 0})
        logged_in(guessers[0], "bob", PASSWORDS["bob"])
        self.assertEqual(owner.poll(), [notice_user_in("bob")], "carol is still logged in, and alone of her ID")


def hang_up(sock, how):
    """Ends a TCP connection (or the TCP under a TLS one) with a FIN or a RST."""
    if how == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()


class Hangups(AccessCase):
    """The right password of a user logged in elsewhere, from a client that
    is gone before the verdict: it must not take the user's place."""

    async def login_and_hang_up(self, server, how, source):
        packet = login("alice", PASSWORDS["alice"])
        if how in ("tcp fin", "tcp reset"):
            user = TcpUser(server.port, source=source)
            user.send_packet(packet)
            hang_up(user.sock, how.split()[1])
        elif how == "websocket close frame":
            user = await WebUser.connect(server.web_port, source=source)
            await user.send_packet(packet)
            await user.close()
        else:
            user = TlsUser(server.tls_port, source=source)
            user.send_packet(packet)
            # close_notify, then the FIN, without waiting for the server's
            # close_notify.
            user.sock.setblocking(False)
            try:
                user.sock.unwrap()
            except ssl.SSLWantReadError:
                pass
            tcp = socket.socket(fileno=user.sock.detach())
            self.addCleanup(tcp.close)
            tcp.shutdown(socket.SHUT_WR)

    async def test_a_login_whose_client_left_displaces_nobody(self):
        hangups = ("tcp fin", "tcp reset", "websocket close frame", "tls close_notify")
        for number, how in enumerate(hangups, 1):
            with self.subTest(hangup=how):
                server = self.start(tls=True)
                owner = self.user(server, "alice")
                friend = self.user(server, "bob")
                self.assertEqual(owner.poll(), [notice_user_in("bob")])
                await self.login_and_hang_up(server, how, f"127.0.2.{number}")
                self.departed(server, 2)
                # Longer than a verification: a verdict still on its way would be here.
                time.sleep(0.2)
                self.assertEqual(owner.poll(), [], "the owner saw a departure or an arrival")
                self.assertEqual(friend.poll(), [])
                friend.send_packet(relay_to("alice", "still you?"))
                self.assertEqual(owner.poll_for(1), [relay_to("alice", "still you?") + b"\r\n"])
                self.assertEqual(value(samples(server.metrics_port), "chat_relay_users_logged_in"), 2)


class SecondLogin(AccessCase):
    async def test_a_second_login_is_refused_and_changes_nothing(self):
        server = self.start()
        carol = self.user(server, "carol")
        for transport in ("tcp", "ws"):
            with self.subTest(transport=transport):
                user = await connect(server, transport)
                await user.send_packet(login("alice", PASSWORDS["alice"]))
                self.assertEqual(await user.poll(), [notice_ok_login("alice")])
                self.assertEqual(carol.poll(), [notice_user_in("alice")])
                for name in ("alice", "bob"):
                    await user.send_packet(login(name, PASSWORDS[name]))
                    self.assertEqual(await user.poll(), [LOGIN_FAILED], f"a second login as {name}")
                self.assertEqual(carol.poll(), [], "no departure, no arrival")
                await user.send_packet(b"Code=AskUserList")
                self.assertEqual(await user.poll(), [notice_user_list("carol", "alice")])
                # Still alice, and not bob.
                carol.send_packet(relay_to("bob", "to bob"))
                carol.send_packet(relay_to("alice", "to alice"))
                self.assertEqual(await user.poll_for(1), [relay_to("alice", "to alice") + b"\r\n"])
                await user.close()
                self.assertEqual(carol.poll_for(1), [notice_user_out("alice")])


class Reload(AccessCase):
    def test_a_reload_without_the_accounts_key_keeps_the_checks(self):
        folder = tempfile.mkdtemp(prefix="relay-reload-")
        self.addCleanup(shutil.rmtree, folder, True)
        config = os.path.join(folder, "relay.conf")
        with open(config, "w") as f:
            f.write(f"accounts = {accounts()}\n")
        server = Server(SERVER, metrics=True, arguments=["--config", config])
        self.addCleanup(server.kill)
        alice = self.user(server, "alice")

        with open(config + ".new", "w") as f:
            f.write("# the accounts are gone from here\n")
        os.replace(config + ".new", config)
        server.process.send_signal(signal.SIGHUP)
        said = (f"error: accounts removed from the settings; login checks stay on with the accounts of "
                f"{accounts()} until a restart")
        self.assertTrue(wait_for(lambda: said in server.stderr()), server.stderr())

        guest = TcpUser(server.port)
        self.addCleanup(guest.close)
        for wrong in (login("bob", "not bob's"), login("mallory")):
            guest.send_packet(wrong)
            self.assertEqual(guest.poll(), [LOGIN_FAILED])
        guest.send_packet(b"SendTo=All\r\nText=open again?")
        self.assertEqual(guest.poll(), [])
        self.assertEqual(alice.poll(), [])
        logged_in(guest, "bob", PASSWORDS["bob"])
        self.assertEqual(alice.poll(), [notice_user_in("bob")])

        code, log = server.finish()
        self.assertEqual(code, 0, log)
        self.assertEqual([line for line in log.splitlines() if line.startswith("error:")], [said])


if __name__ == "__main__":
    suite_main(globals())
