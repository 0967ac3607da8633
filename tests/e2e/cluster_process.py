"""Several nodes of one cluster as child processes: a redis-server of their
own, the built Server started N times against it, HAProxy in front of them
with the packaged config, and a network namespace to cut one node off in."""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from relay_process import PATIENCE, Server, TcpUser, connect_from, free_port, get, samples, wait_for

SOURCE = Path(__file__).resolve().parent.parent.parent
HAPROXY_CONFIG = SOURCE / "packaging" / "haproxy.cfg"


def missing_programs(*names):
    """Why a test cannot run, naming the programs not installed; empty when
    all are."""
    gone = [n for n in names if not shutil.which(n)]
    return f"{' and '.join(gone)} not installed" if gone else ""


def random_name(prefix):
    """A name no other test run on this machine picks: namespaces, links
    and tables are shared by every worktree's tests."""
    return prefix + "%08x" % random.getrandbits(32)


def _answers_ping(host, port):
    try:
        with socket.create_connection((host, port), timeout=1) as s:
            s.sendall(b"PING\r\n")
            return s.recv(64).startswith(b"+PONG")
    except OSError:
        return False


def _reply(sock):
    """One RESP reply read from sock: a string, an int, None or a list."""
    reader = sock.makefile("rb")
    try:
        return _read_reply(reader)
    finally:
        reader.close()


def _read_reply(reader):
    line = reader.readline()
    if not line.endswith(b"\r\n"):
        raise AssertionError(f"Redis ended its reply: {line!r}")
    kind, rest = line[:1], line[1:-2]
    if kind in b"+":
        return rest.decode()
    if kind == b"-":
        raise AssertionError(f"Redis: {rest.decode()}")
    if kind == b":":
        return int(rest)
    if kind == b"$":
        size = int(rest)
        return None if size < 0 else reader.read(size + 2)[:-2]
    if kind == b"*":
        size = int(rest)
        return None if size < 0 else [_read_reply(reader) for _ in range(size)]
    raise AssertionError(f"Redis sent {line!r}")


class Redis:
    """A redis-server on a free port of 127.0.0.1 (and of the addresses of
    also_bind), keeping nothing on disk, in a folder of its own."""

    def __init__(self, also_bind=(), port=None):
        self.folder = tempfile.TemporaryDirectory(prefix="cluster-redis-")
        self.addresses = ["127.0.0.1", *also_bind]
        self.port = port
        self.process = None
        self.start()

    def start(self):
        """Starts it, on the port it had before when there was one: empty."""
        for attempt in range(5):
            port = self.port or free_port()
            log = open(os.path.join(self.folder.name, "redis.log"), "ab")
            # Protected mode would refuse the namespace's node, which comes
            # from another address than loopback.
            self.process = subprocess.Popen(
                ["redis-server", "--port", str(port), "--bind", *self.addresses, "--save", "", "--appendonly", "no",
                 "--protected-mode", "no", "--dir", self.folder.name],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            log.close()
            if wait_for(lambda: self.process.poll() is not None or _answers_ping("127.0.0.1", port)) \
                    and self.process.poll() is None:
                self.port = port
                return
            self.process.wait()
            if self.port:
                break
        raise RuntimeError(f"redis-server did not start: {self.log()[-2000:]}")

    def url(self, host="127.0.0.1"):
        return f"redis://{host}:{self.port}/0"

    def log(self):
        return Path(self.folder.name, "redis.log").read_text(errors="replace")

    def command(self, *words):
        """One command's reply, on a connection of its own."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as s:
            encoded = [w if isinstance(w, bytes) else str(w).encode() for w in words]
            s.sendall(b"*%d\r\n" % len(encoded) + b"".join(b"$%d\r\n%s\r\n" % (len(w), w) for w in encoded))
            return _reply(s)

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        """SIGTERM (after SIGCONT, should it be paused); its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
        try:
            return self.process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def close(self):
        code = self.stop()
        self.folder.cleanup()
        return code


class NodeUser(TcpUser):
    """A TcpUser of a node that may listen elsewhere than on 127.0.0.1."""

    def __init__(self, node, source=None):
        self.host = node.host
        super().__init__(node.port, source)

    def connect(self, port):
        if self.host == "127.0.0.1":
            return super().connect(port)
        sock = socket.create_connection((self.host, port), timeout=PATIENCE)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock


class Node(Server):
    """build/Server --headless, a node of cluster when one is given (its
    Redis URL and name), with a chat port, a web port and a metrics port.

    host is where it listens (127.0.0.1, or an address of namespace, in
    which it then runs). Started, it is waited for until its ports accept
    and, when healthy is set, until its /healthz answers 200. Its standard
    error may hold warnings: tests say which ones they expect."""

    def __init__(self, binary, name, cluster=None, ttl_ms=1000, keep_ms=10000, arguments=(), environment=None,
                 namespace=None, healthy=True):
        self.name, self.namespace = name, namespace
        self.host = namespace.inner_address if namespace else "127.0.0.1"
        args = ["--headless", "--log-level", "warn"]
        if namespace:
            args += ["--bind", self.host]
        if cluster:
            url, cluster_name = cluster
            args += ["--cluster", url, "--cluster-name", cluster_name, "--node-name", name,
                     "--cluster-ttl-ms", str(ttl_ms), "--cluster-keep-ms", str(keep_ms)]
        args += list(arguments)
        prefix = ["ip", "netns", "exec", namespace.name] if namespace else []
        for attempt in range(1, Server.ATTEMPTS + 1):
            self.port, self.web_port, self.metrics_port = free_port(), free_port(), free_port()
            self._err = tempfile.TemporaryFile()
            self.process = subprocess.Popen(
                prefix + [binary, *args, "--port", str(self.port), "--web-port", str(self.web_port),
                          "--metrics-port", str(self.metrics_port)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._err,
                env={**os.environ, **(environment or {})})
            ports = (self.port, self.web_port, self.metrics_port)
            wait_for(lambda: not self.running() or "(98)" in self.stderr() or all(self._listens(p) for p in ports))
            if self.running() and all(self._listens(p) for p in ports):
                break
            said = self.stderr()
            self.kill()
            if "(98), on API 'bind'" not in said or attempt == Server.ATTEMPTS:
                raise RuntimeError(f"{name} did not listen on {ports}; exit {self.process.returncode}, "
                                   f"standard error: {said!r}")
        if healthy and not wait_for(self.healthy):
            said = self.stderr()
            self.kill()
            raise AssertionError(f"{name}'s /healthz did not answer 200; standard error: {said!r}")

    def _listens(self, port):
        try:
            with socket.create_connection((self.host, port), timeout=1):
                return True
        except OSError:
            return False

    def health(self):
        """The status /healthz answers, or None when it answers nothing."""
        try:
            return get(self.metrics_port, "/healthz", host=self.host, timeout=2)[0]
        except OSError:
            return None

    def healthy(self):
        return self.health() == 200

    def samples(self):
        return samples(self.metrics_port) if self.host == "127.0.0.1" else _scrape_at(self.host, self.metrics_port)

    def joined(self):
        """What the node's metrics say of its membership: 1 in its cluster,
        0 while it joins; None without the cluster's families."""
        found = [v for (name, _), v in self.samples().items() if name == "chat_relay_cluster_joined"]
        return found[0] if found else None

    def user(self, name=None, source=None):
        """A client of this node, logged in as name when given."""
        user = NodeUser(self, source)
        return logged_in_anywhere(user, name) if name else user

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        if self.running():
            self.process.send_signal(signal.SIGCONT)
        return super().stop()


def _scrape_at(host, port):
    from prometheus_client.parser import text_string_to_metric_families
    status, _, body = get(port, "/metrics", host=host)
    if status != 200:
        raise AssertionError(f"/metrics answered {status}")
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for f in text_string_to_metric_families(body.decode()) for s in f.samples}


def logged_in_anywhere(user, name):
    """user logged in as name, its OkLogin checked. A node answers a login
    once the cluster has ordered the claim, so the answer may take a few
    polls."""
    from relay_process import login, notice_ok_login
    user.send_packet(login(name))
    answer = wait_for(user.poll)
    if answer != [notice_ok_login(name)]:
        user.close()
        raise AssertionError(f"{name} was answered {answer!r}")
    return user


class HAProxy:
    """haproxy -db with the packaged config, its frontends on free ports of
    127.0.0.1 and its servers the given nodes. What only a system service
    needs (its chroot, user, connection limit) is left out and it logs
    notices, such as a server going down, on standard error; inter, when given,
    replaces the check interval and timeout, so that a test need not wait
    seconds."""

    def __init__(self, nodes, inter=None):
        self.folder = tempfile.TemporaryDirectory(prefix="cluster-haproxy-")
        self.port, self.web_port = free_port(), free_port()
        self.path = os.path.join(self.folder.name, "haproxy.cfg")
        with open(self.path, "w") as f:
            f.write(self.config(HAPROXY_CONFIG.read_text(), nodes, inter))
        self._err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(["haproxy", "-f", self.path, "-db"], stdin=subprocess.DEVNULL,
                                        stdout=self._err, stderr=subprocess.STDOUT)
        if not wait_for(lambda: self.process.poll() is not None or all(
                _listening(p) for p in (self.port, self.web_port))) or self.process.poll() is not None:
            said = self.output()
            self.stop()
            raise RuntimeError(f"haproxy did not start: {said}")

    def config(self, text, nodes, inter):
        out, backend = [], None
        frontends = {":2001": self.port, ":8080": self.web_port}
        for line in text.splitlines():
            words = line.split()
            if words[:1] in (["chroot"], ["user"], ["group"], ["maxconn"]):
                continue
            if words[:1] == ["log"] and words[1] != "global":
                line = "    log stderr format raw local0 notice"
            if words[:1] == ["backend"]:
                backend = words[1]
            if words[:1] == ["bind"]:
                line = line.replace(words[1], f"127.0.0.1:{frontends[words[1]]}")
            if words[:1] == ["server"]:
                # The first server line of a backend stands for all of them.
                if words[1] != "node1":
                    continue
                out += [f"    server {n.name} {n.host}:{n.port if backend == 'chat_nodes' else n.web_port}"
                        f" check port {n.metrics_port}" for n in nodes]
                continue
            if inter and words[:1] == ["default-server"]:
                line = re.sub(r"inter \S+", f"inter {inter}", line)
            if inter and words[:2] == ["timeout", "check"]:
                line = f"    timeout check {inter}"
            out.append(line)
        return "\n".join(out) + "\n"

    def output(self):
        fd = self._err.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace")

    def user(self, name=None):
        """A client through the chat frontend, logged in as name when given."""
        user = TcpUser(self.port)
        return logged_in_anywhere(user, name) if name else user

    def stop(self):
        """Stops it (SIGUSR1, a soft stop: it ends once its connections
        have); its exit code and what it said."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGUSR1)
        try:
            code = self.process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        said = self.output()
        self._err.close()
        self.folder.cleanup()
        return code, said


def _listening(port):
    try:
        with connect_from(port):
            return True
    except OSError:
        return False


class Namespace:
    """A network namespace joined to the host by a veth pair with addresses
    of a private /30; cut drops the namespace's traffic to one port of the
    host side with an nftables table inside the namespace, so that the
    host's own rules are never touched. Created whole or not at all: a
    machine that does not let us make one raises OSError with the reason."""

    def __init__(self):
        self.name = random_name("cr")
        self.outer, self.inner = random_name("vh"), random_name("vn")
        self.table = random_name("cut")
        block = random.randrange(0, 1 << 20) * 4
        prefix = f"10.{200 + (block >> 16) % 50}.{(block >> 8) & 255}"
        self.outer_address, self.inner_address = f"{prefix}.{(block & 255) + 1}", f"{prefix}.{(block & 255) + 2}"
        self._created = False
        self._run("ip", "netns", "add", self.name)
        self._created = True
        try:
            self._run("ip", "link", "add", self.outer, "type", "veth", "peer", "name", self.inner)
            self._run("ip", "link", "set", self.inner, "netns", self.name)
            self._run("ip", "addr", "add", f"{self.outer_address}/30", "dev", self.outer)
            self._run("ip", "link", "set", self.outer, "up")
            self.inside("ip", "addr", "add", f"{self.inner_address}/30", "dev", self.inner)
            self.inside("ip", "link", "set", self.inner, "up")
            self.inside("ip", "link", "set", "lo", "up")
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _run(*command):
        done = subprocess.run(command, capture_output=True, text=True, timeout=PATIENCE)
        if done.returncode != 0:
            raise OSError(f"{' '.join(command)}: {done.stderr.strip() or done.returncode}")
        return done.stdout

    def inside(self, *command):
        return self._run("ip", "netns", "exec", self.name, *command)

    def cut(self, port):
        """Drops, silently, every packet between the namespace and port on
        the host side: a link that went dead, not one that refuses."""
        rules = (f"table inet {self.table} {{\n"
                 f"  chain out {{ type filter hook output priority 0; ip daddr {self.outer_address} "
                 f"tcp dport {port} drop; }}\n"
                 f"  chain in {{ type filter hook input priority 0; ip saddr {self.outer_address} "
                 f"tcp sport {port} drop; }}\n"
                 f"}}\n")
        done = subprocess.run(["ip", "netns", "exec", self.name, "nft", "-f", "-"], input=rules,
                              capture_output=True, text=True, timeout=PATIENCE)
        if done.returncode != 0:
            raise OSError(f"nft: {done.stderr.strip()}")

    def mend(self):
        self.inside("nft", "delete", "table", "inet", self.table)

    def close(self):
        """Deletes the namespace, and with it its end of the pair, the other
        end and the table. Its processes must have ended."""
        if self._created:
            subprocess.run(["ip", "link", "delete", self.outer], capture_output=True, timeout=PATIENCE)
            subprocess.run(["ip", "netns", "delete", self.name], capture_output=True, timeout=PATIENCE)
            self._created = False


class Cluster:
    """A Redis and count nodes of one cluster (of a random name), or, with
    plain set, count nodes on their own without Redis. haproxy puts HAProxy
    in front of them. Stopped in order: HAProxy, the nodes, Redis; close
    checks that each node ended with 0 and that its standard error holds
    only lines that match one of expected (regular expressions)."""

    def __init__(self, binary, count=3, plain=False, haproxy=False, inter=None, also_bind=(), **node_options):
        self.binary, self.node_options = binary, node_options
        self.name = random_name("test-")
        self.redis = None if plain else Redis(also_bind)
        self.nodes, self.haproxy, self.expected = [], None, []
        try:
            for i in range(count):
                self.add_node()
            if haproxy:
                self.haproxy = HAProxy(self.nodes, inter)
        except BaseException:
            self.abandon()
            raise

    def cluster(self):
        return (self.redis.url(), self.name) if self.redis else None

    def add_node(self, **options):
        """One more node, named nodeI, I counting from 1."""
        options = {"cluster": self.cluster(), **self.node_options, **options}
        node = Node(self.binary, f"node{len(self.nodes) + 1}", **options)
        self.nodes.append(node)
        return node

    def expect(self, *patterns):
        """Lines that nodes may write on standard error in this test."""
        self.expected += [re.compile(p) for p in patterns]

    def unexpected(self, said):
        return [line for line in said.splitlines() if not any(p.search(line) for p in self.expected)]

    def close(self):
        """Stops everything; (node name, exit code, unexpected lines) of the
        nodes that did not end well, and HAProxy's and Redis's failures."""
        faults = []
        if self.haproxy:
            code, said = self.haproxy.stop()
            self.haproxy = None
            if code != 0:
                faults.append(("haproxy", code, said))
        for node in self.nodes:
            if node.process.returncode is not None and node.process.returncode < 0:
                continue  # killed by the test, on purpose
            code, said = node.finish()
            lines = self.unexpected(said)
            if code != 0 or lines:
                faults.append((node.name, code, lines))
        self.nodes = []
        if self.redis:
            code = self.redis.close()
            self.redis = None
            if code != 0:
                faults.append(("redis-server", code, ""))
        return faults

    def abandon(self):
        """Stops everything without checks, after a failure."""
        if self.haproxy:
            self.haproxy.stop()
        for node in self.nodes:
            node.kill()
        if self.redis:
            self.redis.close()
        self.nodes, self.haproxy, self.redis = [], None, None


def wait_until(condition, limit, what):
    """Polls condition until it holds; fails naming what when limit passes."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {limit} s")
        time.sleep(0.02)
