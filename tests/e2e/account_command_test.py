#!/usr/bin/env python3
"""The account commands, black box: --add-account and --remove-account on
real files, with the password from a pipe and from a terminal (a pty);
what they leave behind when the new file cannot be made or written; and
that the password shows nowhere but as its hash. The hashes are checked
with libsodium itself, through ctypes.

Usage: account_command_test.py <Server binary> [unittest arguments]
"""

import ctypes
import ctypes.util
import fcntl
import os
import pwd
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

PROGRAM = None
PATIENCE = 30.0

_sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
assert _sodium.sodium_init() >= 0
_sodium.crypto_pwhash_str_verify.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulonglong]


def verifies(hash_, password):
    return _sodium.crypto_pwhash_str_verify(hash_, password, len(password)) == 0


# Well formed hashes for lines the commands must leave alone.
SALT = "c29tZXNhbHRzb21lc2FsdA"
DIGEST = "CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"
BOB = f"$argon2id$v=19$m=19456,t=2,p=1${SALT}${DIGEST}".encode()
CAROL = f"$argon2id$v=19$m=47104,t=1,p=1${SALT}${DIGEST}".encode()
OLD_ALICE = f"$argon2id$v=19$m=65536,t=3,p=4${SALT}${DIGEST}".encode()

EX_USAGE, EX_DATAERR, EX_NOUSER, EX_CANTCREAT, EX_IOERR, EX_CONFIG = 64, 65, 67, 73, 74, 78


def hashes(text):
    """The hash of each user, from the file's account lines."""
    found = {}
    for line in text.splitlines():
        line = line.strip(b" \t\r")
        if line and not line.startswith(b"#"):
            user, _, hash_ = line.partition(b":")
            found[user] = hash_
    return found


def program_for(user, place):
    """The arguments of subprocess.run that run PROGRAM as user (a pwd
    entry): a copy of it in place, a new folder that every user may enter,
    since the build tree may lie where user cannot reach it (a home of mode
    0700). argv[0] stays PROGRAM, so that messages read the same. Skips the
    test when user cannot run the copy either."""
    os.mkdir(place, 0o711)
    os.chmod(place, 0o711)
    copy = os.path.join(place, os.path.basename(PROGRAM))
    shutil.copy(PROGRAM, copy)
    os.chmod(copy, 0o755)
    kwargs = {"executable": copy, "user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
    try:
        ran = subprocess.run([PROGRAM, "--version"], capture_output=True, timeout=PATIENCE, **kwargs)
    except PermissionError as error:
        raise unittest.SkipTest(f"{user.pw_name} cannot run a copy of the program in {place}: {error}")
    if ran.returncode != 0:
        raise unittest.SkipTest(f"{user.pw_name} cannot run a copy of the program in {place}: {ran.stderr!r}")
    return kwargs


class Files(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="account-command-")
        self.dir = self._tmp.name
        self.path = os.path.join(self.dir, "accounts")

    def tearDown(self):
        os.chmod(self.dir, 0o700)
        self._tmp.cleanup()

    def run_command(self, *args, password=None, **kwargs):
        """The command with password, if any, as its standard input."""
        stdin = None if password is not None else subprocess.DEVNULL
        done = subprocess.run([PROGRAM, *args], input=password, stdin=stdin, capture_output=True, timeout=PATIENCE,
                              **kwargs)
        return done.returncode, done.stdout, done.stderr

    def read(self):
        with open(self.path, "rb") as f:
            return f.read()

    def write(self, text, mode=0o600):
        with open(self.path, "wb") as f:
            f.write(text)
        os.chmod(self.path, mode)

    def assert_nowhere(self, password, *places):
        for place in places:
            self.assertNotIn(password, place)

    def assert_only_the_file(self):
        self.assertEqual(os.listdir(self.dir), ["accounts"])


class Commands(Files):
    def test_add_then_remove_round_trip(self):
        code, out, err = self.run_command("--add-account", self.path, "alice", password=b"pw-alice-7f3a\n")
        self.assertEqual((code, out, err), (0, f"added alice to {self.path}\n".encode(), b""))
        text = self.read()
        self.assertRegex(text, rb"^alice:\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}\n$")
        alice = hashes(text)[b"alice"]
        self.assertTrue(verifies(alice, b"pw-alice-7f3a"))
        self.assertFalse(verifies(alice, b"pw-alice-7f3a\n"))
        self.assert_nowhere(b"pw-alice", out, err, text)

        code, out, err = self.run_command("--add-account", self.path, "bob", password=b"pw-bob-0c1d\n")
        self.assertEqual((code, out, err), (0, f"added bob to {self.path}\n".encode(), b""))
        self.assertEqual(list(hashes(self.read())), [b"alice", b"bob"])
        bob = hashes(self.read())[b"bob"]

        code, out, err = self.run_command("--remove-account", self.path, "alice")
        self.assertEqual((code, out, err), (0, f"removed alice from {self.path}\n".encode(), b""))
        self.assertEqual(self.read(), b"bob:" + bob + b"\n")
        code, out, err = self.run_command("--remove-account", self.path, "bob")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.read(), b"")
        self.assert_only_the_file()

    def test_replace_and_remove_keep_every_other_line(self):
        before = (b"# accounts of the test\n"
                  b"\n"
                  b"bob:" + BOB + b"\n"
                  b"  alice:" + OLD_ALICE + b"  \r\n"
                  b"# alice:is not an account\n"
                  b"carol:" + CAROL)
        self.write(before)
        code, out, err = self.run_command("--add-account", self.path, "alice", password=b"pw-new-9e2b\n")
        self.assertEqual((code, out, err), (0, f"replaced the password of alice in {self.path}\n".encode(), b""))
        after = self.read()
        lines = after.split(b"\n")
        self.assertEqual(lines[:3] + lines[4:], before.split(b"\n")[:3] + before.split(b"\n")[4:])
        self.assertRegex(lines[3], rb"^alice:\$argon2id\$[^ ]+\r$")
        new = hashes(after)[b"alice"]
        self.assertTrue(verifies(new, b"pw-new-9e2b"))
        self.assertEqual(hashes(after)[b"bob"], BOB)
        self.assert_nowhere(b"pw-new", out, err, after)

        # A user added to a file without a final newline goes on a line of its own.
        code, _, err = self.run_command("--add-account", self.path, "dave", password=b"pw-dave-11aa\n")
        self.assertEqual((code, err), (0, b""))
        added = self.read()
        self.assertTrue(added.startswith(after + b"\ndave:$argon2id$"), added)
        self.assertTrue(added.endswith(b"\n"))

        code, out, err = self.run_command("--remove-account", self.path, "alice")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.read(), added.replace(b"alice:" + new + b"\r\n", b""))
        self.assert_only_the_file()

    def test_new_file_is_0600_whatever_the_umask_and_an_old_file_keeps_its_mode(self):
        code, _, err = self.run_command("--add-account", self.path, "alice", password=b"pw\n",
                                        preexec_fn=lambda: os.umask(0))
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        os.chmod(self.path, 0o640)
        for args, password in ((("--add-account", self.path, "bob"), b"pw\n"),
                               (("--add-account", self.path, "alice"), b"pw2\n"),
                               (("--remove-account", self.path, "bob"), None)):
            with self.subTest(args=args):
                code, _, err = self.run_command(*args, password=password)
                self.assertEqual((code, err), (0, b""))
                self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o640)

    @unittest.skipUnless(os.geteuid() == 0, "only root can give a file to another user")
    def test_an_old_file_keeps_its_owner(self):
        nobody = pwd.getpwnam("nobody")
        self.write(b"bob:" + BOB + b"\n", 0o640)
        os.chown(self.path, nobody.pw_uid, nobody.pw_gid)
        code, _, err = self.run_command("--add-account", self.path, "alice", password=b"pw\n")
        self.assertEqual((code, err), (0, b""))
        status = os.stat(self.path)
        self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)),
                         (nobody.pw_uid, nobody.pw_gid, 0o640))

    def test_a_symbolic_link_stays_and_its_file_changes(self):
        real = os.path.join(self.dir, "real-accounts")
        with open(real, "wb") as f:
            f.write(b"bob:" + BOB + b"\n")
        os.symlink("real-accounts", self.path)
        for args, password in ((("--add-account", self.path, "alice"), b"pw\n"),
                               (("--remove-account", self.path, "bob"), None)):
            with self.subTest(args=args):
                code, _, err = self.run_command(*args, password=password)
                self.assertEqual((code, err), (0, b""))
                self.assertEqual(os.readlink(self.path), "real-accounts")
                self.assertEqual(sorted(os.listdir(self.dir)), ["accounts", "real-accounts"])
        with open(real, "rb") as f:
            self.assertEqual(list(hashes(f.read())), [b"alice"])

    def test_standard_input_gives_one_line_as_it_is(self):
        for given, password in ((b"pw one\nsecond line\n", b"pw one"), (b"no-newline", b"no-newline"),
                                (b"  blanks kept \t\n", b"  blanks kept \t"),
                                ("\uc554\ud638\n".encode(), "\uc554\ud638".encode())):
            with self.subTest(given=given):
                code, out, err = self.run_command("--add-account", self.path, "alice", password=given)
                self.assertEqual((code, err), (0, b""))
                alice = hashes(self.read())[b"alice"]
                self.assertTrue(verifies(alice, password))
                if given != password:
                    self.assertFalse(verifies(alice, given))
                self.assert_nowhere(password, out, err, self.read())

    def test_an_empty_password_is_refused(self):
        for given in (b"", b"\n", b"\nsecond line\n"):
            with self.subTest(given=given):
                code, out, err = self.run_command("--add-account", self.path, "alice", password=given)
                self.assertEqual((code, out), (EX_DATAERR, b""))
                self.assertIn(b"empty password; nothing changed", err)
                self.assertFalse(os.path.exists(self.path))

    def test_removing_an_unknown_user_changes_nothing(self):
        before = b"# c\nbob:" + BOB + b"\n"
        self.write(before)
        inode = os.stat(self.path).st_ino
        for user in ("alice", "Bob", "bob "):
            with self.subTest(user=user):
                code, out, err = self.run_command("--remove-account", self.path, user)
                self.assertEqual((code, out), (EX_NOUSER, b""))
                self.assertEqual(err, f"{PROGRAM}: {self.path}: no such user: {user}\n".encode())
                self.assertEqual((self.read(), os.stat(self.path).st_ino), (before, inode))

    def test_a_malformed_file_is_refused_and_left_alone(self):
        for text, message in (
                (b"bob:" + BOB + b"\nalice\n", ":2: expected UserID:HASH"),
                (b"bob:" + BOB + b"\nbob:" + CAROL + b"\n", ":2: duplicate user ID: bob (first on line 1)"),
                (b"# c\nbob:" + BOB.replace(b"argon2id", b"argon2i") + b"\n", ":2: not an Argon2id hash"),
                (b"bob:" + BOB.replace(b"t=2", b"t=0") + b"\n", ":1: hash parameters below the minimum")):
            self.write(text)
            for args in (("--add-account", self.path, "alice"), ("--remove-account", self.path, "bob")):
                with self.subTest(text=text, args=args):
                    code, out, err = self.run_command(*args, password=b"pw-never-used\n")
                    self.assertEqual((code, out), (EX_CONFIG, b""))
                    self.assertTrue(err.startswith(f"{PROGRAM}: {self.path}{message}".encode()), err)
                    self.assertNotIn(SALT.encode(), err)
                    self.assertEqual(self.read(), text)
                    self.assert_only_the_file()

    def test_a_weak_hash_of_another_tool_stays_with_a_warning(self):
        # Made by Debian's argon2 command with its defaults:
        # printf 'pass word' | argon2 debiansaltdefault -id -e
        tool = b"$argon2id$v=19$m=4096,t=3,p=1$ZGViaWFuc2FsdGRlZmF1bHQ$mGHySjhd60q9ZFSJxx86CRoeeBml6NyP+HfOHpWfpSA"
        before = b"# from another tool\ncarol:" + tool + b"\n"
        warning = f"{PROGRAM}: {self.path}:2: carol: hash parameters m=4096,t=3,p=1 below the minimum; " \
                  "verified as they are\n"
        self.write(before)
        code, out, err = self.run_command("--add-account", self.path, "alice", password=b"pw-weak-9e\n")
        self.assertEqual((code, out, err), (0, f"added alice to {self.path}\n".encode(), warning.encode()))
        text = self.read()
        self.assertTrue(text.startswith(before), text)
        self.assertRegex(hashes(text)[b"alice"], rb"^\$argon2id\$v=19\$m=19456,t=2,p=1\$")
        self.assertTrue(verifies(hashes(text)[b"carol"], b"pass word"))
        # Given a new password, the user has a hash of the server's own cost.
        code, out, err = self.run_command("--add-account", self.path, "carol", password=b"pw-strong-2a\n")
        self.assertEqual((code, err), (0, warning.encode()))
        self.assertRegex(hashes(self.read())[b"carol"], rb"^\$argon2id\$v=19\$m=19456,t=2,p=1\$")
        code, out, err = self.run_command("--remove-account", self.path, "alice")
        self.assertEqual((code, err), (0, b""))

    def test_a_file_that_cannot_be_read_is_refused(self):
        code, _, err = self.run_command("--remove-account", self.path, "alice")
        self.assertEqual(code, EX_CONFIG)
        self.assertEqual(err, f"{PROGRAM}: {self.path}: cannot read: No such file or directory\n".encode())
        code, _, err = self.run_command("--add-account", self.dir, "alice", password=b"pw\n")
        self.assertEqual(code, EX_CONFIG)
        self.assertEqual(err, f"{PROGRAM}: {self.dir}: not a regular file\n".encode())

    def test_a_bad_command_line_is_a_usage_error(self):
        for args in (("--add-account",), ("--add-account", self.path), ("--remove-account", self.path),
                     ("--add-account", self.path, "alice", "extra"), ("--remove-account", "", "alice"),
                     ("--add-account", self.path, ""), ("--add-account", self.path, "a:b"),
                     ("--add-account", self.path, "#alice"), ("--add-account", self.path, " alice"),
                     ("--add-account", self.path, "al\tice"), ("--remove-account", self.path, "al\x7fice")):
            with self.subTest(args=args):
                code, out, err = self.run_command(*args, password=b"pw\n")
                self.assertEqual((code, out), (EX_USAGE, b""))
                first, second, rest = err.split(b"\n", 2)
                self.assertTrue(first.startswith(f"{PROGRAM}: {args[0]} takes FILE and USERID".encode())
                                or first.startswith(f"{PROGRAM}: invalid user ID".encode()), err)
                self.assertEqual((second, rest), (f"Try '{PROGRAM} --help' for more information.".encode(), b""))
                self.assertFalse(os.path.exists(self.path))

    def test_a_write_past_the_file_size_limit_leaves_the_old_file(self):
        # Larger than the limit, so that neither command can write its new file.
        before = b"".join(b"# comment line %d of the accounts file\n" % i for i in range(40)) + b"bob:" + BOB + b"\n"
        self.write(before)

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (512, 512))

        for args in (("--add-account", self.path, "alice"), ("--remove-account", self.path, "bob")):
            with self.subTest(args=args):
                code, out, err = self.run_command(*args, password=b"pw-limit-5d\n", preexec_fn=limited)
                self.assertEqual((code, out), (EX_IOERR, b""))
                self.assertEqual(err, f"{PROGRAM}: {self.path}: cannot write: File too large\n".encode())
                self.assertEqual(self.read(), before)
                self.assert_only_the_file()

    def test_a_folder_that_takes_no_new_file_leaves_the_old_file(self):
        before = b"bob:" + BOB + b"\n"
        self.write(before)
        folder = os.path.join(self.dir, "locked")
        os.mkdir(folder)
        path = os.path.join(folder, "accounts")
        os.rename(self.path, path)
        kwargs = {}
        if os.geteuid() == 0:
            # Root writes into any folder: the command runs as nobody.
            nobody = pwd.getpwnam("nobody")
            os.chmod(self.dir, 0o711)
            os.chown(folder, nobody.pw_uid, nobody.pw_gid)
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
            kwargs = program_for(nobody, os.path.join(self.dir, "program"))
        os.chmod(folder, 0o500)
        try:
            for args in (("--add-account", path, "alice"), ("--remove-account", path, "bob")):
                with self.subTest(args=args):
                    code, out, err = self.run_command(*args, password=b"pw-locked-3c\n", **kwargs)
                    self.assertEqual((code, out), (EX_CANTCREAT, b""))
                    self.assertEqual(err, f"{PROGRAM}: {path}: cannot create a temporary file beside it: "
                                          "Permission denied\n".encode())
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertEqual(os.listdir(folder), ["accounts"])
        finally:
            os.chmod(folder, 0o700)


class Terminal(Files):
    """The password typed on a terminal: a pty that is the command's
    controlling terminal and its standard input, while its standard output
    and error are pipes."""

    def setUp(self):
        super().setUp()
        self.master, self.slave = os.openpty()
        self.screen = b""
        self.echoing = termios.tcgetattr(self.slave)
        self.assertTrue(self.echoing[3] & termios.ECHO)

    def tearDown(self):
        os.close(self.master)
        os.close(self.slave)
        super().tearDown()

    def start(self, *args):
        return subprocess.Popen([PROGRAM, *args], stdin=self.slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))

    def wait_for_screen(self, text):
        """Reads what the terminal shows until text appears."""
        deadline = time.monotonic() + PATIENCE
        while text not in self.screen:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"no {text!r} on {self.screen!r}")
            if select.select([self.master], [], [], left)[0]:
                self.screen += os.read(self.master, 4096)

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def finish(self, process):
        out, err = process.communicate(timeout=PATIENCE)
        # What the terminal still has to show.
        while select.select([self.master], [], [], 0.1)[0]:
            self.screen += os.read(self.master, 4096)
        return process.returncode, out, err

    def type_at(self, prompt, typed):
        self.wait_for_screen(prompt)
        self.assertFalse(self.echo_on(), "echo is on at the prompt")
        os.write(self.master, typed)

    def test_asks_twice_without_echo(self):
        process = self.start("--add-account", self.path, "alice")
        self.type_at(b"Password: ", b"tty-secret-4b\n")
        self.type_at(b"Password again: ", b"tty-secret-4b\n")
        code, out, err = self.finish(process)
        self.assertEqual((code, out, err), (0, f"added alice to {self.path}\n".encode(), b""))
        self.assertTrue(verifies(hashes(self.read())[b"alice"], b"tty-secret-4b"))
        self.assert_nowhere(b"tty-secret", self.screen, out, err, self.read())
        self.assertEqual(termios.tcgetattr(self.slave), self.echoing)

    def test_entries_that_differ_or_are_empty_are_refused(self):
        for entries, message in (((b"tty-one-8c\n", b"tty-two-8c\n"), b"the passwords differ; nothing changed"),
                                 ((b"tty-one-8c\n", b"tty-one-8\n"), b"the passwords differ; nothing changed"),
                                 ((b"\n",), b"empty password; nothing changed")):
            with self.subTest(entries=entries):
                self.screen = b""
                process = self.start("--add-account", self.path, "alice")
                for prompt, typed in zip((b"Password: ", b"Password again: "), entries):
                    self.type_at(prompt, typed)
                code, out, err = self.finish(process)
                self.assertEqual((code, out), (EX_DATAERR, b""))
                self.assertEqual(err, f"{PROGRAM}: ".encode() + message + b"\n")
                self.assertFalse(os.path.exists(self.path))
                self.assert_nowhere(b"tty-one", self.screen, out, err)
                self.assert_nowhere(b"tty-two", self.screen, out, err)
                self.assertEqual(termios.tcgetattr(self.slave), self.echoing)

    def test_a_signal_at_the_prompt_gives_the_terminal_its_echo_back(self):
        def interrupt(process):
            os.write(self.master, b"\x03")

        for name, send, number in (("Ctrl-C", interrupt, signal.SIGINT),
                                   ("SIGTERM", lambda process: process.terminate(), signal.SIGTERM),
                                   ("SIGHUP", lambda process: process.send_signal(signal.SIGHUP), signal.SIGHUP)):
            with self.subTest(signal=name):
                self.screen = b""
                process = self.start("--add-account", self.path, "alice")
                self.type_at(b"Password: ", b"tty-half")
                send(process)
                code, out, err = self.finish(process)
                self.assertEqual((code, out, err), (-number, b"", b""))
                self.assertEqual(termios.tcgetattr(self.slave)[3], self.echoing[3])
                self.assertFalse(os.path.exists(self.path))
                self.assert_nowhere(b"tty-half", self.screen)
                termios.tcsetattr(self.slave, termios.TCSANOW, self.echoing)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
