#!/usr/bin/python3
"""The browser client against the built server.

Two headless Chromium windows log in through the page the server serves, a
raw TCP client speaking 0x07 packets logs in beside them, and they talk.

    web_page_test.py SERVER [--screenshot PNG]
"""
import argparse
import contextlib
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from relay_process import ID_IN_USE, Server, TcpUser, login, notice_ok_login

PATIENCE = 30  # seconds for anything to show up; a slow machine is not a failure
SERVER = ""
SCREENSHOT = ""

CHROMIUM_FLAGS = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
]


def wait_until(condition, what, timeout=PATIENCE):
    """Polls condition; what names it in the failure, or tells it when called."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(0.1)


class TcpClient(TcpUser):
    """A TCP user that keeps every packet it has received, in order."""

    def __init__(self, port):
        super().__init__(port)
        self.packets = []

    def poll(self):
        answer = super().poll()
        self.packets += answer
        return answer

    def wait_for(self, packet):
        """Polls until packet has arrived; returns the packets before it."""
        def arrived():
            self.poll()
            return packet in self.packets
        wait_until(arrived, lambda: "TCP packet %r; received %r" % (packet, self.packets))
        return self.packets[:self.packets.index(packet)]

    def login(self, user):
        self.send_packet(login(user))
        self.wait_for(notice_ok_login(user))


def descendants(pid):
    """The processes below pid, children first."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def find_program(env, *names):
    path = os.environ.get(env) or next(filter(None, map(shutil.which, names)), None)
    if not path:
        raise AssertionError("no %s on PATH (or set %s)" % (names[0], env))
    return path


class Browser:
    """One headless Chromium window showing the chat page."""

    def __init__(self, url, width, height, flags=()):
        self.profile = tempfile.mkdtemp(prefix="chat-page-")
        options = webdriver.ChromeOptions()
        options.binary_location = find_program("CHROMIUM", "chromium", "chromium-browser")
        for flag in CHROMIUM_FLAGS + list(flags):
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + self.profile)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        options.add_argument("--window-size=%d,%d" % (width, height))
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        service = Service(executable_path=find_program("CHROMEDRIVER", "chromedriver"))
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.get(url)

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    @contextlib.contextmanager
    def frozen(self):
        """Stops the browser's processes for the block, as a machine too
        busy to read would be: nothing reads its sockets, and what the server
        sends it waits in the server."""
        stopped = []
        try:
            for pid in descendants(self.driver.service.process.pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGSTOP)
                    stopped.append(pid)
            yield
        finally:
            for pid in stopped:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGCONT)

    def errors(self):
        """Errors in the console since the last call: a refusal by the page's
        Content-Security-Policy shows here. No icon is served, by design."""
        return [e["message"] for e in self.driver.get_log("browser")
                if e["level"] == "SEVERE" and "/favicon.ico " not in e["message"]]

    def el(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def wait(self, condition, what):
        try:
            return WebDriverWait(self.driver, PATIENCE, poll_frequency=0.1).until(
                lambda _: condition())
        except TimeoutException:
            raise AssertionError("timed out waiting for %s; the page shows state %r, messages %r"
                                 % (what, self.state(), self.messages())) from None

    def state(self):
        return self.driver.execute_script("return document.getElementById('state').textContent")

    def users(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#users li')].map(li => li.textContent)")

    def messages(self):
        """Every line of #messages: its class, sender, mark and text."""
        return self.driver.execute_script("""
            const part = (li, name) => li.querySelector('.' + name)?.textContent ?? null;
            return [...document.querySelectorAll('#messages > li')].map(li => ({
                classes: li.className, from: part(li, 'from'), to: part(li, 'to'),
                time: part(li, 'time'), text: part(li, 'text')}));""")

    def texts(self):
        return [m["text"] for m in self.messages()]

    def login(self, user):
        self.el("#user-id").send_keys(user)
        self.el("#password").send_keys("secret")
        self.el("#login").click()
        self.wait(lambda: self.state() == "connected as " + user, "connected as " + user)

    def say(self, text, to=""):
        Select(self.el("#to")).select_by_value(to)
        self.el("#message").send_keys(text + Keys.ENTER)

    def wait_for_message(self, text):
        self.wait(lambda: text in self.texts(), "message %r" % text)
        return next(m for m in self.messages() if m["text"] == text)


class WebPageTest(unittest.TestCase):
    def start_server(self, ports=None, arguments=()):
        self.server = Server(SERVER, ports=ports, arguments=arguments)
        self.port, self.web_port = self.server.port, self.server.web_port
        self.url = "http://127.0.0.1:%d/" % self.web_port

    def stop_server(self):
        """Stops the server; its exit code and standard error."""
        return self.server.finish()

    def setUp(self):
        self.start_server()
        self.closers = []

    def tearDown(self):
        for close in reversed(self.closers):
            close()
        code, err = self.stop_server()
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")

    def browser(self, width=1000, height=760):
        b = Browser(self.url, width, height)
        self.closers.append(b.quit)
        return b

    def tcp(self):
        client = TcpClient(self.port)
        self.closers.append(client.close)
        return client

    def test_two_browsers_and_a_tcp_client(self):
        carol = self.tcp()
        carol.login("carol")
        alice = self.browser()
        self.assertEqual(alice.driver.title, "채팅")
        alice.login("alice")
        # Every send of alice's page is recorded, to see its keepalive.
        alice.driver.execute_script("""
            window.sent = [];
            const send = WebSocket.prototype.send;
            WebSocket.prototype.send = function (data) { window.sent.push(data); send.call(this, data); };""")
        bob = self.browser(390, 760)  # a phone's width
        bob.login("bob")
        everyone = ["alice", "bob", "carol"]
        for b in (alice, bob):
            b.wait(lambda: sorted(b.users()) == everyone, "the three users")
        alice.wait_for_message("bob joined")
        self.assertEqual(carol.wait_for(b"UserID=bob\r\nUserName=\r\nCode=UserIn\r\n")[-1],
                         b"UserID=alice\r\nUserName=\r\nCode=UserIn\r\n")
        self.assertLessEqual(bob.driver.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth"), 0,
            "the page fits a phone's width")

        # To everyone, from a browser: the other browser, the sender and TCP.
        alice.say("hello everyone")
        seen = bob.wait_for_message("hello everyone")
        self.assertEqual((seen["from"], seen["to"]), ("alice", ""))
        self.assertRegex(seen["time"], r"^\d\d:\d\d:\d\d$")
        alice.wait_for_message("hello everyone")
        carol.wait_for(b"SendTo=All\r\nFrom=alice\r\nText=hello everyone\r\n")

        # Korean both ways, byte for byte on TCP.
        bob.say("안녕하세요, 여러분")
        self.assertEqual(alice.wait_for_message("안녕하세요, 여러분")["from"], "bob")
        carol.wait_for("SendTo=All\r\nFrom=bob\r\nText=안녕하세요, 여러분\r\n".encode())
        carol.send_packet("SendTo=All\r\nFrom=carol\r\nText=반갑습니다 — 캐럴\r\n".encode())
        for b in (alice, bob):
            self.assertEqual(b.wait_for_message("반갑습니다 — 캐럴")["from"], "carol")

        # To one user, picked from the list: marked for them, seen by no one else.
        alice.el("#users li:nth-child(2)").click()
        self.assertEqual(alice.el("#to").get_attribute("value"), "bob")
        alice.el("#message").send_keys("just for bob" + Keys.ENTER)
        whisper = bob.wait_for_message("just for bob")
        self.assertEqual((whisper["from"], whisper["to"]), ("alice", "to you"))
        self.assertIn("to-you", whisper["classes"])
        own = alice.wait_for_message("just for bob")
        self.assertEqual(own["to"], "to bob")
        self.assertNotIn("to-you", own["classes"])
        carol.send_packet(b"SendTo=UserID\r\nSendTo.UserID=alice\r\nFrom=carol\r\nText=psst, alice\r\n")
        self.assertEqual(alice.wait_for_message("psst, alice")["to"], "to you")

        # Markup from the network stays text; a relayed packet cannot pose as
        # a notice.
        carol.send_packet(b"SendTo=All\r\nFrom=carol\r\nText=<img src=x><b>bold?</b>\r\n"
                   b"Code=UserOut\r\nUserID=alice\r\n")
        for b in (alice, bob):
            b.wait_for_message("<img src=x><b>bold?</b>")
            self.assertEqual(b.driver.find_elements(By.CSS_SELECTOR, "#messages img, #messages b"), [])
            self.assertIn("alice", b.users())

        # A newline cannot end the packet's line: it goes as a space.
        Select(alice.el("#to")).select_by_value("")
        alice.driver.execute_script(
            "document.getElementById('message').value = 'two\\nlines\\rhere'")
        alice.el("#send").click()
        before = carol.wait_for(b"SendTo=All\r\nFrom=alice\r\nText=two lines here\r\n")
        bob.wait_for_message("two lines here")
        self.assertEqual(bob.texts().count("just for bob"), 1)
        self.assertEqual(bob.texts().count("psst, alice"), 0)
        self.assertFalse([p for p in before if b"just for bob" in p])

        for b in (alice, bob):
            self.assertEqual(b.errors(), [])
        if SCREENSHOT:
            alice.driver.save_screenshot(SCREENSHOT)

        # The page speaks at least every 10 s, so the idle rule spares it.
        alice.wait(lambda: "" in alice.driver.execute_script("return window.sent"),
                   "an empty keepalive message")

        # A second login as bob displaces the browser, which stays out.
        usurper = self.tcp()
        usurper.login("bob")
        bob.wait(lambda: bob.state() == "logged in elsewhere", "the displaced state")
        self.assertTrue(any("logged in elsewhere" in (m["text"] or "") for m in bob.messages()))
        alice.wait(lambda: [m["text"] for m in alice.messages()][-2:] == ["bob left", "bob joined"],
                   "bob leaving and joining")
        time.sleep(4)  # past the first two waits of a reconnect
        self.assertEqual(bob.state(), "logged in elsewhere")
        usurper.poll()  # fails if a new login as bob has closed it
        self.assertNotIn(b"Code=IDinUse\r\n", usurper.packets)

    def test_a_displaced_page_that_reads_slowly_hears_why_and_stays_out(self):
        # Caps far above the flood, which is meant to wait, not to be cut off.
        self.assertEqual(self.stop_server(), (0, ""))
        self.start_server(arguments=["--max-queue-bytes", str(64 << 20), "--max-unsent-bytes", str(64 << 20)])
        carol = self.tcp()
        carol.login("carol")
        dave = self.browser()
        dave.login("dave")
        dave.wait(lambda: sorted(dave.users()) == ["carol", "dave"], "both users")
        # More than the sockets between them hold: the rest, and the reason
        # behind it, wait in the server when the newer login comes.
        count, text = 50, "x" * 100000
        with dave.frozen():
            for i in range(count):
                carol.send_packet(("SendTo=UserID\r\nSendTo.UserID=dave\r\nText=%d %s\r\n" % (i, text)).encode())
            carol.poll()  # every one relayed
            usurper = self.tcp()
            usurper.login("dave")
        # Its messages are too long to show in a failure.
        wait_until(lambda: dave.state() == "logged in elsewhere",
                   lambda: "the displaced state; the page shows %r" % dave.state())
        self.assertEqual([t.split(" ")[0] for t in dave.texts() if t.endswith(text)],
                         [str(i) for i in range(count)])
        self.assertNotIn("Connection lost.", dave.texts())
        time.sleep(4)  # past the first two waits of a reconnect
        self.assertEqual(dave.state(), "logged in elsewhere")
        usurper.poll()  # fails if a new login as dave has closed it
        self.assertNotIn(ID_IN_USE, usurper.packets)

    def test_logs_in_again_after_a_restart(self):
        erin = self.browser()
        erin.login("erin")
        self.assertEqual(self.stop_server(), (0, ""))
        erin.wait(lambda: erin.state().startswith("reconnecting in "), "the reconnecting state")
        self.start_server(ports=(self.port, self.web_port))
        frank = self.tcp()
        frank.login("frank")
        frank.wait_for(b"UserID=erin\r\nUserName=\r\nCode=UserIn\r\n")
        erin.wait(lambda: sorted(erin.users()) == ["erin", "frank"], "the users after the restart")
        self.assertEqual(erin.state(), "connected as erin")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("server", help="the built Server program")
    parser.add_argument("--screenshot", help="save a PNG of a browser window mid-conversation")
    args, rest = parser.parse_known_args()
    SERVER = os.path.abspath(args.server)
    SCREENSHOT = args.screenshot and os.path.abspath(args.screenshot)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
