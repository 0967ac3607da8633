"""The built server run as a child process for the Python end-to-end suites,
and chat clients of its plain TCP and TLS ports to meet its WebSocket users."""

import http.client
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import time

# How long a test waits for something that should happen at once. Generous,
# so that a loaded machine or a sanitizer build does not fail a sound test.
PATIENCE = 10.0

GREETING = (b'<cross-domain-policy>  <allow-access-from domain="*" to-ports="*" />'
            b'</cross-domain-policy>\n\x00')
END = b"\x07"


def free_port():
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
    paths.

    Free ports are picked and the server is waited for until both accept
    connections; a port that another process took in the meantime makes it
    start again with others (the server says so on standard error, and has
    by the time its other port accepts). arguments go after the server's
    own, such as a --config FILE. ports, (chat, web) or (chat, web, tls,
    web tls), starts it on those ports, once: a server started again where
    the last one was."""

    ATTEMPTS = 5

    def __init__(self, binary, web_origins=(), environment=None, metrics=False, arguments=(), ports=None,
                 tls=False):
        attempts = 1 if ports else self.ATTEMPTS
        if tls is True:
            import test_ca
            tls = test_ca.shared().first.pair
        for attempt in range(1, attempts + 1):
            wanted = ports or [free_port() for _ in range(4 if tls else 2)]
            self.port, self.web_port = wanted[:2]
            self.tls_port, self.web_tls_port = wanted[2:] if tls else (None, None)
            self.metrics_port = free_port() if metrics else None
            # Quiet but for warnings, so that standard error tells a failure.
            args = [binary, "--headless", "--log-level", "warn", "--port", str(self.port),
                    "--web-port", str(self.web_port)]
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
            # Not ports: a second attempt must pick free ones again.
            listening = tuple(wanted) + ((self.metrics_port,) if metrics else ())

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


class TcpUser:
    """A client of the plain chat port: packets end in 0x07, and a lone 0x07
    polls for the queue."""

    def __init__(self, port):
        self.sock = self.connect(port)
        self.buffer = b""
        greeting = self._read_until(lambda: len(self.buffer) >= len(GREETING))
        if greeting[:len(GREETING)] != GREETING:
            raise AssertionError(f"greeting {greeting!r}")
        self.buffer = self.buffer[len(GREETING):]

    def connect(self, port):
        return socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)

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


def login(user):
    return f"Code=Login\r\nUserID={user}".encode()


def logged_in(user, name):
    """user (a TcpUser, or one over TLS) logged in as name, its OkLogin
    checked; closed when the check fails."""
    user.send_packet(login(name))
    answer = user.poll()
    if answer != [notice_ok_login(name)]:
        user.close()
        raise AssertionError(f"{name} was answered {answer!r}")
    return user


def tls_context(ca):
    """A client's context that trusts ca alone and checks the server's name."""
    return ssl.create_default_context(cafile=ca)


class TlsUser(TcpUser):
    """A client of the TLS chat port: the packets of TcpUser, in records. It
    trusts the test CA's first certificate unless given a context; the
    server's name is checked against hostname."""

    def __init__(self, port, context=None, hostname="localhost"):
        if context is None:
            import test_ca
            context = tls_context(test_ca.shared().first.ca)
        self.context, self.hostname = context, hostname
        super().__init__(port)

    def connect(self, port):
        raw = super().connect(port)
        try:
            return self.context.wrap_socket(raw, server_hostname=self.hostname)
        except BaseException:
            raw.close()
            raise


def get(port, path, method="GET", host="127.0.0.1", context=None):
    """Status, headers and body of one request; over TLS with context."""
    if context:
        connection = http.client.HTTPSConnection(host, port, timeout=PATIENCE, context=context)
    else:
        connection = http.client.HTTPConnection(host, port, timeout=PATIENCE)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def scrape(port):
    """The families of /metrics, parsed by Debian's Prometheus client, and
    every sample by name and labels: {("name", (("label", "value"),)): value}."""
    from prometheus_client.parser import text_string_to_metric_families
    status, headers, body = get(port, "/metrics")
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
