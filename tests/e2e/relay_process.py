"""The built server run as a child process for the Python end-to-end suites,
and chat clients of its plain TCP and TLS ports to meet its WebSocket users."""

import base64
import http.client
import os
import random
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

# How long a test waits for something that should happen at once. Generous,
# so that a loaded machine or a sanitizer build does not fail a sound test.
PATIENCE = 10.0

GREETING = (b'<cross-domain-policy>  <allow-access-from domain="*" to-ports="*" />'
            b'</cross-domain-policy>\n\x00')
END = b"\x07"


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
            return range(low, high + 1)
    except (OSError, ValueError):
        return range(32768, 61000)


def suite_main(namespace):
    """The main of a suite whose first argument is the Server binary, set as
    SERVER in namespace (the suite's globals()); the rest go to unittest."""
    if len(sys.argv) < 2:
        sys.exit(namespace["__doc__"])
    namespace["SERVER"] = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])


def free_port():
    """A port free now, below the range the kernel hands clients: a port of
    that range may be taken, between this choice and the server's bind, by
    one of the many connections other tests open meanwhile."""
    ephemeral = _ephemeral_ports()
    for _ in range(200):
        port = random.randrange(10000, ephemeral.start) if ephemeral.start > 10100 else random.randrange(1024, 65536)
        if port in ephemeral:
            continue
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, limit=PATIENCE, step=0.02):
    """Polls condition until it holds or limit passes; its last answer."""
    deadline = time.monotonic() + limit
    while True:
        answer = condition()
        if answer or time.monotonic() >= deadline:
            return answer
        time.sleep(step)


def _accepts(port):
    """Whether port takes a connection. The probe waits for the server to
    close it, so that its departure is behind it: a guest's departure is
    announced to the users logged in, and none must be told of a probe."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as probe:
            probe.shutdown(socket.SHUT_WR)
            while probe.recv(4096):
                pass
        return True
    except OSError:
        return False


class Server:
    """build/Server --headless with a chat port and a web port of its own,
    a metrics port when asked for, and the two TLS ports when tls is set:
    True for the test CA's first certificate, or a (cert, key) pair of
    paths. Without plain_web there is no plain web port (web_port is None),
    so that the web TLS port is the only web listener.

    Free ports are picked and the server is waited for until both accept
    connections; a port that another process took in the meantime makes it
    start again with others (the server says so on standard error, and has
    by the time its other port accepts). arguments go after the server's
    own, such as a --config FILE. ports, (chat, web) or (chat, web, tls,
    web tls), starts it on those ports, once: a server started again where
    the last one was."""

    ATTEMPTS = 5

    def __init__(self, binary, web_origins=(), environment=None, metrics=False, arguments=(), ports=None,
                 tls=False, plain_web=True):
        attempts = 1 if ports else self.ATTEMPTS
        if tls is True:
            import test_ca
            tls = test_ca.shared().first.pair
        for attempt in range(1, attempts + 1):
            wanted = ports or [free_port() for _ in range(4 if tls else 2)]
            self.port, self.web_port = wanted[0], wanted[1] if plain_web else None
            self.tls_port, self.web_tls_port = wanted[2:] if tls else (None, None)
            self.metrics_port = free_port() if metrics else None
            # Quiet but for warnings, so that standard error tells a failure.
            args = [binary, "--headless", "--log-level", "warn", "--port", str(self.port)]
            if plain_web:
                args += ["--web-port", str(self.web_port)]
            if tls:
                args += ["--tls-port", str(self.tls_port), "--web-tls-port", str(self.web_tls_port),
                         "--tls-cert", tls[0], "--tls-key", tls[1]]
            for origin in web_origins:
                args += ["--web-origin", origin]
            if metrics:
                args += ["--metrics-port", str(self.metrics_port)]
            args += list(arguments)
            self._err = tempfile.TemporaryFile()
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=self._err, env={**os.environ, **(environment or {})})
            # Not ports: a second attempt picks free ports afresh.
            listening = [p for p in (self.port, self.web_port, self.tls_port, self.web_tls_port, self.metrics_port)
                         if p is not None]

            def settled():
                return not self.running() or self.stderr() or all(_accepts(p) for p in listening)

            wait_for(settled)
            if self.running() and not self.stderr() and all(_accepts(p) for p in listening):
                return
            said = self.stderr()
            self.kill()
            if "(98), on API 'bind'" not in said or attempt == attempts:
                raise RuntimeError(f"{binary} did not listen on {listening}; "
                                   f"exit {self.process.returncode}, standard error: {said!r}")

    @property
    def pid(self):
        return self.process.pid

    def stderr(self):
        # pread, not seek and read: the server writes through the same open
        # file, and a write between a seek to 0 and the read would land at 0.
        fd = self._err.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace")

    def running(self):
        return self.process.poll() is None

    def status(self):
        """The fields of /proc/<pid>/status that are sizes, in KiB."""
        sizes = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if value.strip().endswith(" kB"):
                    sizes[name] = int(value.split()[0])
        return sizes

    def stop(self):
        """SIGTERM, and the exit code once it has ended; None for a process
        that had to be killed."""
        if self.running():
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def finish(self):
        """Stops the server for good: its exit code (as stop gives it) and
        its standard error."""
        code = self.stop()
        said = self.stderr()
        self.kill()
        return code, said

    def kill(self):
        """Ends the process if it still runs; its standard error is gone then."""
        if self.running():
            self.process.kill()
        self.process.wait()
        self._err.close()


def connect_from(port, source=None, receive_buffer=None):
    """A TCP connection to port on 127.0.0.1, from the loopback address
    source (any of 127.0.0.0/8 serves on Linux) and with a receive buffer
    of receive_buffer bytes when given: both are set before connecting.
    Nagle's algorithm is off, so that what a test sends goes at once: a
    close behind a packet would otherwise wait for the server's ack."""
    sock = socket.socket()
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if source:
            sock.bind((source, 0))
        sock.settimeout(PATIENCE)
        sock.connect(("127.0.0.1", port))
    except BaseException:
        sock.close()
        raise
    return sock


class TcpUser:
    """A client of the plain chat port: packets end in 0x07, and a lone 0x07
    polls for the queue. source is the loopback address it connects from."""

    source = None

    def __init__(self, port, source=None):
        if source:
            self.source = source
        self.sock = self.connect(port)
        self.buffer = b""
        greeting = self._read_until(lambda: len(self.buffer) >= len(GREETING))
        if greeting[:len(GREETING)] != GREETING:
            raise AssertionError(f"greeting {greeting!r}")
        self.buffer = self.buffer[len(GREETING):]

    def connect(self, port):
        return connect_from(port, self.source)

    def _read_until(self, done):
        deadline = time.monotonic() + PATIENCE
        while not done():
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise AssertionError(f"timed out with {self.buffer!r}") from None
            if not chunk:
                raise AssertionError(f"the server closed with {self.buffer!r}")
            self.buffer += chunk
        return self.buffer

    def send(self, data):
        self.sock.sendall(data)

    def send_packet(self, body):
        self.sock.sendall(body + END)

    def poll(self):
        """The queued packets, without their 0x07, that a poll answers."""
        self.sock.sendall(END)

        def answered():
            return self.buffer.startswith(END) or b"\x07\x07" in self.buffer

        self._read_until(answered)
        if self.buffer.startswith(END):
            self.buffer = self.buffer[1:]
            return []
        cut = self.buffer.index(b"\x07\x07")
        answer, self.buffer = self.buffer[:cut], self.buffer[cut + 2:]
        return answer.split(END)

    def poll_for(self, count):
        """Polls until at least count packets have come."""
        packets = []
        deadline = time.monotonic() + PATIENCE
        while len(packets) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(packets)} of {count} packets came: {packets!r}")
            answer = self.poll()
            if not answer:
                time.sleep(0.01)
            packets += answer
        return packets

    def until_end(self):
        """Everything the server sends until it ends the connection."""
        deadline = time.monotonic() + PATIENCE
        while True:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                data, self.buffer = self.buffer, b""
                return data
            self.buffer += chunk

    def close(self):
        self.sock.close()


def ending(sock, limit=PATIENCE):
    """What sock received and how it ended within limit seconds: (bytes,
    "eof", "reset", for TLS "eof without close_notify", or "open")."""
    data = b""
    deadline = time.monotonic() + limit
    while True:
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data, "reset"
        except ssl.SSLEOFError:
            return data, "eof without close_notify"
        except socket.timeout:
            return data, "open"
        if not chunk:
            return data, "eof"
        data += chunk


def notice_ok_login(user):
    return f"UserID={user}\r\nUserName=\r\nCode=OkLogin\r\n".encode()


def notice_user_in(user):
    return f"UserID={user}\r\nUserName=\r\nCode=UserIn\r\n".encode()


def notice_user_out(user):
    return f"Code=UserOut\r\nUserID={user}\r\n".encode()


def notice_user_list(*users):
    return b"Code=UserList\r\n" + b"".join(
        f"UserID={u}\r\nUserName=\nend.\n".encode() for u in users) + b"\r\n"


ID_IN_USE = b"Code=IDinUse\r\n"
LOGIN_FAILED = b"Code=LoginFailed\r\n"


def login(user, password=None):
    packet = f"Code=Login\r\nUserID={user}"
    if password is not None:
        packet += f"\r\nPassword={password}"
    return packet.encode()


def logged_in(user, name, password=None):
    """user (a TcpUser, or one over TLS) logged in as name, its OkLogin
    checked; closed when the check fails."""
    user.send_packet(login(name, password))
    answer = user.poll()
    if answer != [notice_ok_login(name)]:
        user.close()
        raise AssertionError(f"{name} was answered {answer!r}")
    return user


def tls_context(ca):
    """A client's context that trusts ca alone and checks the server's name."""
    return ssl.create_default_context(cafile=ca)


def ca_context():
    """A client's context that trusts the test CA's first certificate."""
    import test_ca
    return tls_context(test_ca.shared().first.ca)


class TlsUser(TcpUser):
    """A client of the TLS chat port: the packets of TcpUser, in records. It
    trusts the test CA's first certificate unless given a context; the
    server's name is checked against hostname."""

    def __init__(self, port, context=None, hostname="localhost", source=None):
        if context is None:
            context = ca_context()
        # Set here, not passed on: a subclass may mix in a TcpUser of its own.
        self.context, self.hostname, self.source = context, hostname, source
        super().__init__(port)

    def connect(self, port):
        raw = super().connect(port)
        try:
            return self.context.wrap_socket(raw, server_hostname=self.hostname)
        except BaseException:
            raw.close()
            raise


def get(port, path, method="GET", host="127.0.0.1", context=None, timeout=PATIENCE):
    """Status, headers and body of one request; over TLS with context."""
    if context:
        connection = http.client.HTTPSConnection(host, port, timeout=timeout, context=context)
    else:
        connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def scrape(port, timeout=PATIENCE):
    """The families of /metrics, parsed by Debian's Prometheus client, and
    every sample by name and labels: {("name", (("label", "value"),)): value}."""
    from prometheus_client.parser import text_string_to_metric_families
    status, headers, body = get(port, "/metrics", timeout=timeout)
    if status != 200:
        raise AssertionError(f"/metrics answered {status}")
    if headers.get("Content-Type") != "text/plain; version=0.0.4; charset=utf-8":
        raise AssertionError(f"content type {headers.get('Content-Type')!r}")
    samples = {}
    families = list(text_string_to_metric_families(body.decode()))
    for family in families:
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return families, samples


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def samples(port):
    """Every sample of /metrics, as scrape gives them."""
    return scrape(port)[1]


def total(samples, name, **labels):
    """The sum of the samples of name whose labels include labels."""
    wanted = set(labels.items())
    return sum(v for (n, ls), v in samples.items() if n == name and wanted <= set(ls))


class WebUser:
    """A WebSocket client of the web port, or of the web TLS port when given
    a context, by Debian's websockets library: one packet a message, and an
    empty message polls. source is the loopback address it connects from."""

    def __init__(self, ws):
        self.ws = ws

    @classmethod
    async def connect(cls, port, context=None, source=None):
        import websockets
        options = {"sock": connect_from(port, source)} if source else {}
        if context:
            options.update(ssl=context, server_hostname="localhost")
        scheme = "wss" if context else "ws"
        ws = await websockets.connect(f"{scheme}://localhost:{port}/ws", ping_interval=None, max_size=None,
                                      open_timeout=PATIENCE, close_timeout=PATIENCE, **options)
        return cls(ws)

    async def send_packet(self, body):
        try:
            await self.ws.send(body.decode())
        except UnicodeDecodeError:
            await self.ws.send(body)

    async def next(self):
        import asyncio
        message = await asyncio.wait_for(self.ws.recv(), PATIENCE)
        return message.encode() if isinstance(message, str) else message

    async def poll(self):
        """What arrives before the answer to a poll, as TcpUser.poll gives it."""
        await self.ws.send("")
        packets = []
        while (packet := await self.next()) != b"":
            packets.append(packet)
        return packets

    async def poll_for(self, count):
        """Polls until at least count packets have come."""
        import asyncio
        packets = []
        deadline = time.monotonic() + PATIENCE
        while len(packets) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(packets)} of {count} packets came: {packets!r}")
            answer = await self.poll()
            if not answer:
                await asyncio.sleep(0.01)
            packets += answer
        return packets

    async def close(self):
        await self.ws.close()


def make_accounts(binary, folder, passwords):
    """An accounts file in folder with each user of passwords and its
    password, hashed by binary's own --add-account; its path."""
    path = os.path.join(folder, "accounts")
    for user, password in passwords.items():
        done = subprocess.run([binary, "--add-account", path, user], input=password.encode() + b"\n",
                              capture_output=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"--add-account {user}: exit {done.returncode}, {done.stderr!r}")
    return path


# WebSocket clients that need their bytes exact speak through these.
CONT, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
KEY = base64.b64encode(b"sixteen byte key").decode()


def masked(payload, key):
    if not payload:
        return b""
    keys = (key * (len(payload) // 4 + 1))[:len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(len(payload), "big")


def frame(opcode, payload=b"", *, fin=True, rsv=0, mask=True, length=None):
    """One client frame. length claims a size other than the payload's, so
    that a header can promise more than is sent."""
    size = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    bit = 0x80 if mask else 0
    if size < 126:
        head += bytes([bit | size])
    elif size < 1 << 16:
        head += bytes([bit | 126]) + struct.pack("!H", size)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", size)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + masked(payload, key)


def request(method, path, headers=()):
    lines = [f"{method} {path} HTTP/1.1"] + [f"{n}: {v}" for n, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def upgrade(port, changes=None):
    """The head of a sound upgrade request; changes replace its fields or,
    given as None, drop them."""
    fields = {
        "Host": f"127.0.0.1:{port}",
        "Upgrade": "websocket",
        "Connection": "Upgrade",
        "Sec-WebSocket-Key": KEY,
        "Sec-WebSocket-Version": "13",
    }
    fields.update(changes or {})
    return request("GET", "/ws", [(n, v) for n, v in fields.items() if v is not None])
