#!/usr/bin/env python3
"""Several nodes of one cluster, black box: a real redis-server, three
nodes of the built Server and HAProxy in front of them, and the faults a
cluster meets (a node killed or frozen, Redis frozen, emptied or missing,
one node cut off by the network).

Usage: cluster_test.py <Server binary> [unittest arguments]

A class whose programs are missing is skipped, and so is a cluster test
when the Server does not join a cluster yet; when every test is skipped the
suite exits with 77."""

import os
import select
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

from cluster_process import Cluster, Namespace, Node, Redis, missing_programs, random_name, wait_until
from relay_process import (END, ID_IN_USE, PATIENCE, ending, free_port, login, notice_ok_login, notice_user_in,
                           notice_user_list, notice_user_out, wait_for)

SERVER = None
TTL_MS = 1000
# Departures announced within the TTL and a second for the news to travel.
GONE_WITHIN = TTL_MS / 1000 + 1
# Lines a node writes when it loses Redis and when it finds it again.
CLUSTER_WARNINGS = (r"cluster", r"[Rr]edis")

LOGOUT = b"Code=Logout"
ASK = b"Code=AskUserList"


def relay_all(text):
    return f"SendTo=All\r\nText={text}".encode()


def relayed(text):
    """A relay of relay_all(text) as its recipients get it: the server
    relays the packet's lines, each ended by CR LF."""
    return relay_all(text) + b"\r\n"


def relay_other(text):
    return f"SendTo=Other\r\nText={text}".encode()


def relay_to(user, text):
    return f"SendTo=UserID\r\nSendTo.UserID={user}\r\nText={text}".encode()


def reset(user):
    """Closes user's connection with a reset, not a FIN."""
    user.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    user.close()


class ClusterCase(unittest.TestCase):
    """A test with a cluster of its own: Redis and three nodes, made by
    setUp with the class's options, checked and stopped by tearDown."""

    programs = ("redis-server",)
    options = {}

    def setUp(self):
        why = missing_programs(*self.programs)
        if why:
            self.skipTest(why)
        self.users = []
        self.cluster = Cluster(SERVER, ttl_ms=TTL_MS, **self.options)
        self.addCleanup(self._stop)
        if self.cluster.redis:
            self.assertEqual([node.joined() for node in self.cluster.nodes], [1] * len(self.cluster.nodes))

    def _stop(self):
        for user in self.users:
            user.close()
        self.assertEqual(self.cluster.close(), [])

    @property
    def nodes(self):
        return self.cluster.nodes

    def user(self, node, name=None):
        """A client of node, logged in as name when given; closed by tearDown."""
        user = node.user(name)
        self.users.append(user)
        return user

    def received(self, user, wanted, limit=PATIENCE, any_order=False):
        """Polls user until it has received the packets of wanted, in order
        unless any_order is set, and nothing else: fails with what came
        otherwise."""
        packets = []
        deadline = time.monotonic() + limit
        while len(packets) < len(wanted) and time.monotonic() < deadline:
            answer = user.poll()
            packets += answer
            if not answer:
                time.sleep(0.01)
        if any_order:
            packets, wanted = sorted(packets), sorted(wanted)
        self.assertEqual(packets, wanted)


# A script is a list of steps (client, action, packet): the client, named by
# a letter, is made at its first step, on node k % len(nodes) for the k-th
# client made; its user ID is its letter. Actions: login, send (the packet),
# logout, reset.
SCRIPTS = {
    "broadcasts to all and to the others": [
        ("a", "login", None), ("b", "login", None), ("c", "login", None),
        ("a", "send", relay_all("one")), ("b", "send", relay_other("two")), ("c", "send", relay_all("three")),
        ("b", "send", relay_other("four")),
    ],
    "a direct message to a user on another node": [
        ("a", "login", None), ("b", "login", None), ("c", "login", None),
        ("a", "send", relay_to("c", "to c")), ("c", "send", relay_to("a", "to a")),
        ("b", "send", relay_to("nobody", "lost")), ("b", "send", relay_to("b", "to self")),
    ],
    "the user list in login order": [
        ("a", "login", None), ("b", "login", None), ("c", "login", None), ("d", "login", None),
        ("e", "login", None), ("e", "send", ASK), ("a", "send", ASK), ("f", "send", ASK),
    ],
    "a logout and a reset announced everywhere": [
        ("a", "login", None), ("b", "login", None), ("c", "login", None), ("d", "login", None),
        ("b", "logout", None), ("c", "reset", None), ("a", "send", ASK), ("d", "send", relay_all("after")),
    ],
}


def run_script(nodes, script, expected=None):
    """Runs script on nodes; each client's packets, in order, after each
    step. Given expected (what a run returned), each step waits until every
    client has as many packets as it had then, so that the next step starts
    where it did, and a last poll shows nothing more."""
    users, made, transcript, after = {}, [], {}, []
    for index, (name, action, packet) in enumerate(script):
        if name not in users:
            users[name] = nodes[len(made) % len(nodes)].user()
            made.append(name)
            transcript[name] = []
        user = users[name]
        if action == "login":
            user.send_packet(login(name))
        elif action == "send":
            user.send_packet(packet)
        elif action == "logout":
            user.send_packet(LOGOUT)
        else:
            reset(user)
        if action in ("logout", "reset"):
            if action == "logout":
                transcript[name].append(("end", ending(user.sock)[1]))
            user.close()
            del users[name]
        # The acting client polls first: once its poll is answered, a single
        # node has done all that its packet asked for.
        order = ([name] if name in users else []) + [n for n in users if n != name]
        for other in order:
            want = len(expected[index][other]) if expected else 0
            deadline = time.monotonic() + PATIENCE
            while True:
                transcript[other] += users[other].poll()
                if len(transcript[other]) >= want or time.monotonic() > deadline:
                    break
                time.sleep(0.01)
        after.append({n: list(p) for n, p in transcript.items()})
    if expected:
        time.sleep(0.3)
        for name, user in users.items():
            transcript[name] += user.poll()
        after[-1] = {n: list(p) for n, p in transcript.items()}
    for user in users.values():
        user.close()
    return after


class Across(ClusterCase):
    """What each client of a cluster receives, byte for byte, is what the
    same script gives the clients of one plain node."""

    def test_scripts_give_every_client_what_one_node_gives(self):
        for title, script in SCRIPTS.items():
            with self.subTest(script=title):
                alone = Node(SERVER, "alone")
                try:
                    expected = run_script([alone], script)
                finally:
                    code, said = alone.finish()
                self.assertEqual((code, said), (0, ""))
                self.assertTrue(any(expected[-1].values()), "the script gave nobody anything")
                got = run_script(self.nodes, script, expected)
                self.assertEqual(got[-1], expected[-1])

    def test_the_user_list_runs_across_nodes_in_login_order(self):
        names = [f"u{i}" for i in range(7)]
        for i, name in enumerate(names):
            self.user(self.nodes[(i * 2) % 3], name)
        for i, node in enumerate(self.nodes):
            asker = self.user(node)
            wait_until(lambda: (asker.send_packet(ASK), asker.poll_for(1))[1] == [notice_user_list(*names)],
                       PATIENCE, f"the full list on {node.name}")


class Displacement(ClusterCase):
    """Two logins of one user ID on two nodes at once: one survives."""

    ROUNDS = 200

    def test_one_of_two_simultaneous_logins_survives_and_a_third_node_sees_out_before_in(self):
        watcher = self.user(self.nodes[2], "watcher")
        for round_ in range(self.ROUNDS):
            name = f"twin{round_}"
            first, second = self.nodes[0].user(), self.nodes[1].user()
            first.send_packet(login(name))
            second.send_packet(login(name))
            # The loser is sent its IDinUse at once and closed; the winner
            # is sent nothing until it polls.
            loser, data = self.closed_one(first, second)
            winner = second if loser is first else first
            self.assertTrue(data.endswith(ID_IN_USE + END), f"round {round_}: {data!r}")
            self.assertEqual(wait_for(winner.poll), [notice_ok_login(name)], f"round {round_}")
            seen = []
            wait_until(lambda: seen.extend(watcher.poll()) or seen[-2:] == [notice_user_out(name),
                                                                              notice_user_in(name)],
                       PATIENCE, f"round {round_}: the watcher's UserOut then UserIn")
            self.assertIn(seen, ([notice_user_out(name), notice_user_in(name)],
                                 [notice_user_in(name), notice_user_out(name), notice_user_in(name)]))
            self.assertEqual(winner.poll(), [], f"round {round_}: the winner stays")
            first.close()
            second.close()
            self.received(watcher, [notice_user_out(name)])

    def closed_one(self, *users):
        """The first of users whose connection the server ends, and what it
        was sent; fails when none is ended within PATIENCE."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            readable, _, _ = select.select([u.sock for u in users], [], [], deadline - time.monotonic())
            for user in users:
                if user.sock in readable:
                    chunk = user.sock.recv(65536)
                    if not chunk:
                        data, user.buffer = user.buffer, b""
                        return user, data
                    user.buffer += chunk
        raise AssertionError(f"neither was closed: {[u.buffer for u in users]}")


class TotalOrder(ClusterCase):
    """Three senders on three nodes: every receiver gets every broadcast
    once, all in one order."""

    COUNT = 10000

    def test_every_receiver_gets_every_broadcast_once_in_one_order(self):
        senders = [self.user(node, f"sender{i}") for i, node in enumerate(self.nodes)]
        receivers = [self.user(node, f"receiver{i}") for i, node in enumerate(self.nodes)]
        everyone = senders + receivers
        # Everyone's logins announced everywhere before the first relay.
        for user in everyone:
            user.poll_for(len(everyone) - 1 - everyone.index(user))
        texts = {id(u): [] for u in everyone}
        failures = []

        def receive(user):
            try:
                deadline = time.monotonic() + 60
                while len(texts[id(user)]) < self.COUNT and time.monotonic() < deadline:
                    got = [p for p in user.poll() if p.startswith(b"SendTo=All")]
                    texts[id(user)] += got
                    if not got:
                        time.sleep(0.005)
            except BaseException as e:
                failures.append(e)

        threads = [threading.Thread(target=receive, args=(u,)) for u in receivers]
        for thread in threads:
            thread.start()
        share = [self.COUNT // 3 + (i < self.COUNT % 3) for i in range(3)]
        sent = [0, 0, 0]
        while sent != share:
            for i, sender in enumerate(senders):
                batch = min(50, share[i] - sent[i])
                if batch:
                    sender.send(b"".join(relay_all(f"s{i}-{sent[i] + k}") + END for k in range(batch)))
                    sent[i] += batch
                texts[id(sender)] += [p for p in sender.poll() if p.startswith(b"SendTo=All")]
        for sender in senders:
            deadline = time.monotonic() + 60
            while len(texts[id(sender)]) < self.COUNT and time.monotonic() < deadline:
                texts[id(sender)] += [p for p in sender.poll() if p.startswith(b"SendTo=All")]
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        order = texts[id(receivers[0])]
        self.assertEqual(len(order), self.COUNT)
        self.assertEqual(len(set(order)), self.COUNT)
        for i in range(3):
            mine = [p for p in order if p.startswith(relay_all(f"s{i}-"))]
            self.assertEqual(mine, [relayed(f"s{i}-{k}") for k in range(share[i])])
        for user in everyone[1:]:
            self.assertEqual(texts[id(user)], order)


class Pipelining(ClusterCase):
    """A login, a relay, AskUserList and a poll in one write are answered
    as one node answers them."""

    def test_one_write_gets_its_answers_in_the_order_of_one_node(self):
        write = login("piper") + END + relay_all("piped") + END + ASK + END + END

        def answer(node, other_node):
            other = self.user(other_node, "other")
            user = self.user(node)
            user.send(write)
            user._read_until(lambda: b"\x07\x07" in user.buffer)
            got = user.buffer
            other.poll_for(2)
            return got

        alone = Node(SERVER, "alone")
        try:
            expected = answer(alone, alone)
        finally:
            for user in self.users:
                user.close()
            self.users = []
            code, said = alone.finish()
        self.assertEqual((code, said), (0, ""))
        self.assertTrue(expected.startswith(notice_ok_login("piper") + END))
        self.assertEqual(answer(self.nodes[0], self.nodes[1]), expected)


class NodeFaults(ClusterCase):
    """A node killed or frozen."""

    options = {"keep_ms": 3000}

    def test_a_killed_node_s_users_leave_every_list_once(self):
        a, b = self.user(self.nodes[0], "a"), self.user(self.nodes[1], "b")
        self.user(self.nodes[2], "c")
        self.user(self.nodes[2], "d")
        a.poll_for(3)
        b.poll_for(2)
        self.nodes[2].process.send_signal(signal.SIGKILL)
        self.nodes[2].process.wait()
        # Each announced once; the order of the two is the node's business.
        for user in (a, b):
            self.received(user, [notice_user_out("c"), notice_user_out("d")], limit=GONE_WITHIN, any_order=True)
        time.sleep(0.5)
        for user, rest in ((a, ["a", "b"]), (b, ["a", "b"])):
            user.send_packet(ASK)
            self.assertEqual(user.poll_for(1), [notice_user_list(*rest)])

    def test_a_node_frozen_past_the_stream_s_keep_comes_back_as_a_new_node(self):
        self.cluster.expect(*CLUSTER_WARNINGS)
        a = self.user(self.nodes[0], "a")
        frozen = self.nodes[2].user("c")
        a.poll_for(1)
        self.nodes[2].pause()
        self.received(a, [notice_user_out("c")], limit=GONE_WITHIN)
        time.sleep(3.5)
        self.nodes[2].resume()
        # Its users left the chat long ago: it closes them, joins afresh.
        self.assertIn(ending(frozen.sock)[1], ("eof", "reset"))
        frozen.close()
        self.assertTrue(wait_for(self.nodes[2].healthy))
        self.user(self.nodes[2], "c2")
        self.received(a, [notice_user_in("c2")])


class RedisFaults(ClusterCase):
    """Redis frozen, emptied or missing, with HAProxy in front."""

    programs = ("redis-server", "haproxy")
    options = {"haproxy": True, "inter": "200ms"}

    def test_redis_frozen_shorter_than_the_ttl_loses_and_repeats_nothing(self):
        a, b = self.user(self.nodes[0], "a"), self.user(self.nodes[1], "b")
        a.poll_for(1)
        for k in range(5):
            a.send_packet(relay_all(f"before{k}"))
        self.cluster.redis.pause()
        for k in range(5):
            a.send_packet(relay_all(f"during{k}"))
        time.sleep(TTL_MS / 2000)
        self.cluster.redis.resume()
        for k in range(5):
            a.send_packet(relay_all(f"after{k}"))
        wanted = [relayed(f"{when}{k}") for when in ("before", "during", "after") for k in range(5)]
        self.received(b, wanted)
        self.received(a, wanted)
        self.assertTrue(all(n.healthy() for n in self.nodes))

    def test_redis_frozen_past_the_ttl_closes_clients_who_come_back_through_haproxy(self):
        self.cluster.expect(*CLUSTER_WARNINGS)
        users = [self.user(self.cluster.haproxy, f"early{i}") for i in range(3)]
        self.cluster.redis.pause()
        time.sleep(3 * TTL_MS / 1000)
        self.cluster.redis.resume()
        for user in users:
            self.assertIn(ending(user.sock)[1], ("eof", "reset"))
        # Back through HAProxy once the nodes have rejoined.
        back = [self.retry_login(f"late{i}") for i in range(3)]
        for i, user in enumerate(back):
            self.received(user, [notice_user_in(f"late{k}") for k in range(i + 1, 3)])
        back[0].send_packet(relay_all("again"))
        for user in back:
            self.received(user, [relayed("again")])

    def retry_login(self, name):
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                return self.user(self.cluster.haproxy, name)
            except (AssertionError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def test_redis_restarted_empty_makes_the_nodes_rejoin(self):
        self.cluster.expect(*CLUSTER_WARNINGS)
        users = [self.user(node, f"before{i}") for i, node in enumerate(self.nodes)]
        self.assertEqual(self.cluster.redis.stop(), 0)
        self.cluster.redis.start()
        for user in users:
            self.assertIn(ending(user.sock)[1], ("eof", "reset"))
        for node in self.nodes:
            self.assertTrue(wait_for(node.healthy), node.name)
        a = self.user(self.nodes[0], "a")
        self.user(self.nodes[2], "c")
        self.received(a, [notice_user_in("c")])



class Flooding(ClusterCase):
    """A node that loses Redis while its users flood, with small caps."""

    CAP = 256 * 1024
    options = {"arguments": ["--max-queue-bytes", str(CAP), "--max-unsent-bytes", str(CAP),
                             "--queue-soft-limit-bytes", str(CAP // 2), "--sender-bytes-per-second", "0"]}

    def test_a_node_that_loses_redis_while_its_users_flood_stays_within_its_caps(self):
        self.cluster.expect(*CLUSTER_WARNINGS)
        node = self.nodes[0]
        flooders = [self.user(node, f"flood{i}") for i in range(8)]
        before = node.status()["VmRSS"]
        self.cluster.redis.pause()
        packet = relay_all("x" * 4000) + END
        burst = packet * 64
        deadline = time.monotonic() + 3
        highest = before
        for user in flooders:
            user.sock.setblocking(False)
        while time.monotonic() < deadline and node.running():
            for user in flooders:
                try:
                    user.sock.send(burst)
                except (BlockingIOError, OSError):
                    pass
            highest = max(highest, node.status()["VmRSS"])
        self.cluster.redis.resume()
        self.assertTrue(node.running())
        # Each client's queue and unsent output are capped, whatever Redis
        # does; 32 MiB more is room for the allocator and the packet buffers.
        caps_kib = len(flooders) * 2 * self.CAP // 1024 + 32 * 1024
        self.assertLess(highest - before, caps_kib, f"VmRSS rose from {before} to {highest} KiB")


class Startup(unittest.TestCase):
    """A node started while Redis is not there."""

    def setUp(self):
        why = missing_programs("redis-server")
        if why:
            self.skipTest(why)

    def test_a_node_without_redis_is_unhealthy_and_not_ready_until_redis_comes(self):
        folder = tempfile.TemporaryDirectory(prefix="cluster-notify-")
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(path)
        port = free_port()
        node = Node(SERVER, "early", (f"redis://127.0.0.1:{port}/0", random_name("test-")), ttl_ms=TTL_MS,
                    environment={"NOTIFY_SOCKET": path}, healthy=False)
        redis = None
        try:
            self.assertEqual(node.joined(), 0)
            notify.settimeout(2)
            said = []
            try:
                while True:
                    said.append(notify.recv(4096))
            except socket.timeout:
                pass
            self.assertFalse(any(b"READY=1" in m for m in said), said)
            self.assertEqual(node.health(), 503)
            redis = Redis(port=port)
            notify.settimeout(PATIENCE)
            while not any(b"READY=1" in m for m in said):
                said.append(notify.recv(4096))
            self.assertTrue(wait_for(node.healthy))
        finally:
            code, _ = node.finish()
            if redis:
                redis.close()
        self.assertEqual(code, 0)


class Partition(ClusterCase):
    """One node in a network namespace of its own, cut off from Redis."""

    programs = ("redis-server", "ip", "nft")

    def setUp(self):
        why = missing_programs(*self.programs)
        if why:
            self.skipTest(why)
        try:
            self.namespace = Namespace()
        except OSError as e:
            self.skipTest(f"no network namespace: {e}")
        self.addCleanup(self.namespace.close)
        self.users = []
        self.cluster = Cluster(SERVER, count=2, ttl_ms=TTL_MS, also_bind=[self.namespace.outer_address])
        self.addCleanup(self._stop)
        self.cluster.add_node(namespace=self.namespace,
                              cluster=(self.cluster.redis.url(self.namespace.outer_address), self.cluster.name))
        self.assertEqual([node.joined() for node in self.nodes], [1] * len(self.nodes))

    def test_a_node_cut_off_from_redis_is_declared_gone_closes_its_users_and_rejoins(self):
        self.cluster.expect(*CLUSTER_WARNINGS)
        cut_node = self.nodes[2]
        a, b = self.user(self.nodes[0], "a"), self.user(self.nodes[1], "b")
        c = cut_node.user("c")
        a.poll_for(2)
        b.poll_for(1)
        self.namespace.cut(self.cluster.redis.port)
        for user in (a, b):
            self.received(user, [notice_user_out("c")], limit=GONE_WITHIN)
        self.assertIn(ending(c.sock)[1], ("eof", "reset"))
        c.close()
        self.assertTrue(wait_for(lambda: "cluster lost" in cut_node.stderr()), cut_node.stderr())
        self.assertNotEqual(cut_node.health(), 200)
        self.namespace.mend()
        self.assertTrue(wait_for(cut_node.healthy))
        self.user(cut_node, "c2")
        self.received(a, [notice_user_in("c2")])
        self.received(b, [notice_user_in("c2")])


class Balancing(ClusterCase):
    """HAProxy with the packaged config in front of three plain nodes: the
    part of it that needs no cluster."""

    programs = ("haproxy",)
    options = {"plain": True, "haproxy": True, "inter": "200ms"}

    def test_newcomers_are_spread_and_a_node_that_fails_its_check_is_cut_off(self):
        early = [self.user(self.cluster.haproxy, f"early{i}") for i in range(3)]
        # leastconn: one a node, which each node's own list shows.
        for node in self.nodes:
            self.assertEqual(len(self.user_list(node).split(b"end.")), 2, node.name)
        frozen = self.nodes[0]
        frozen.pause()
        wait_until(lambda: "chat_nodes/node1 is DOWN" in self.cluster.haproxy.output(), PATIENCE,
                   "HAProxy marking the frozen node down")
        # Its client is cut off; the others stay.
        ends = [ending(user.sock, 0.5)[1] for user in early]
        self.assertEqual(sorted(ends), ["eof", "open", "open"])
        # A login sent to the frozen node would go unanswered.
        for i in range(4):
            self.user(self.cluster.haproxy, f"late{i}")
        frozen.resume()
        self.assertEqual(self.user_list(frozen), notice_user_list())

    def user_list(self, node):
        asker = self.user(node)
        asker.send_packet(ASK)
        return asker.poll_for(1)[0]

    def test_the_web_frontend_reaches_a_node_s_web_port(self):
        from relay_process import get
        status, headers, body = get(self.cluster.haproxy.web_port, "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<html", body.lower())


def main():
    global SERVER
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv[1])
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[2:], exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)


if __name__ == "__main__":
    main()
