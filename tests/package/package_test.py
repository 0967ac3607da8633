#!/usr/bin/env python3
"""The Debian packages that CPack makes of the install components, checked
as they would be installed: what each holds, with which modes and control
fields; what lintian says of them; the unit, the desktop entry and the
manual pages as shipped; the default config file against the program's own
options; and a short chat with the program unpacked from the package.

Usage:
  package_test.py build <cpack> <build dir> <package dir>
  package_test.py check --packages DIR --version V --source DIR --build DIR
                  [--desktop] [unittest arguments]
"""

import argparse
import gzip
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from relay_process import Server, TcpUser, logged_in, notice_user_in  # noqa: E402

ARGS = None

SERVER_FILES = {
    "etc/chat-relay/chat-relay.conf": 0o644,
    "lib/systemd/system/chat-relay.service": 0o644,
    "usr/bin/chat-relay": 0o755,
    "usr/share/doc/chat-relay/changelog.Debian.gz": 0o644,
    "usr/share/doc/chat-relay/copyright": 0o644,
    "usr/share/doc/chat-relay/examples/haproxy.cfg": 0o644,
    "usr/share/lintian/overrides/chat-relay": 0o644,
    "usr/share/man/man1/chat-relay.1.gz": 0o644,
}
DESKTOP_FILES = {
    "usr/bin/chat-relay-desktop": 0o755,
    "usr/share/applications/chat-relay-desktop.desktop": 0o644,
    "usr/share/doc/chat-relay-desktop/changelog.Debian.gz": 0o644,
    "usr/share/doc/chat-relay-desktop/copyright": 0o644,
    "usr/share/icons/hicolor/32x32/apps/chat-relay-desktop.png": 0o644,
    "usr/share/lintian/overrides/chat-relay-desktop": 0o644,
    "usr/share/man/man1/chat-relay-desktop.1.gz": 0o644,
}
UNIT = "lib/systemd/system/chat-relay.service"
CONFIG = "etc/chat-relay/chat-relay.conf"
HAPROXY = "usr/share/doc/chat-relay/examples/haproxy.cfg"
# Options of the command line that are no keys of the config file.
COMMAND_LINE_ONLY = {"help", "version", "config", "add-account", "remove-account"}


def run(*command, **kwargs):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)


def build_packages(cpack, build_dir, package_dir):
    """Makes the packages afresh, so that none of an earlier build is left."""
    shutil.rmtree(package_dir, ignore_errors=True)
    made = run(cpack, "-G", "DEB", "--config", Path(build_dir) / "CPackConfig.cmake", "-B", package_dir)
    print(made.stdout, made.stderr, sep="")
    return made.returncode


def packages():
    """Package name to the path of its .deb."""
    names = ["chat-relay"] + (["chat-relay-desktop"] if ARGS.desktop else [])
    return {name: Path(ARGS.packages) / f"{name}_{ARGS.version}-1_{architecture()}.deb" for name in names}


def expected_files(name):
    return SERVER_FILES if name == "chat-relay" else DESKTOP_FILES


def architecture():
    return run("dpkg", "--print-architecture", check=True).stdout.strip()


def members(deb):
    """The entries of the package's file system tree, without their "./"."""
    tree = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tree)) as tar:
        return {m.name.removeprefix("./").rstrip("/"): m for m in tar.getmembers() if m.name not in ("./", ".")}


def control_members(deb):
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(control)) as tar:
        return {m.name.removeprefix("./"): (m, tar.extractfile(m).read().decode() if m.isfile() else None)
                for m in tar.getmembers() if m.name not in ("./", ".")}


def fields(deb):
    """The control fields; a folded field keeps its lines."""
    text = run("dpkg-deb", "-f", deb, check=True).stdout
    parsed = {}
    for line in text.splitlines():
        if line.startswith(" "):
            parsed[name] += "\n" + line[1:]
        else:
            name, _, value = line.partition(":")
            parsed[name] = value.strip()
    return parsed


def needed_libraries(binary):
    dynamic = run("readelf", "-d", binary, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic)


def unpack(deb, root):
    run("dpkg", "-x", deb, root, check=True)


def readable(path):
    """A file's bytes, decompressed when gzipped, to search for text."""
    data = Path(path).read_bytes()
    return gzip.decompress(data) if str(path).endswith(".gz") else data


def help_text(binary):
    shown = run(binary, "--help")
    assert shown.returncode == 0, shown.stderr
    return shown.stdout


def help_options(binary):
    """The long options that --help lists, one per indented line."""
    return set(re.findall(r"^\s+--([a-z][a-z-]*)", help_text(binary), re.MULTILINE))


def help_defaults(binary):
    """The defaults that --help gives in brackets, by option."""
    return dict(re.findall(r"^\s+--([a-z][a-z-]*) N\s.*\[(\d+)\]$", help_text(binary), re.MULTILINE))


def config_settings(text):
    """The commented-out `# key = value` lines of a config file, in order."""
    return re.findall(r"^# ([a-z][a-z0-9-]*) = (.+)$", text, re.MULTILINE)


def manual_options(page):
    """Option to the text of its entry, for the .TP entries of a manual
    page's OPTIONS section (LIMITS included)."""
    section = re.search(r"^\.SH OPTIONS$(.*?)^\.SH ", page, re.MULTILINE | re.DOTALL).group(1)
    options = {}
    for entry in section.split("\n.TP\n")[1:]:
        tag, _, body = entry.partition("\n")
        for name in re.findall(r"--([a-z][a-z-]*)", tag.replace("\\-", "-")):
            options[name] = body
    return options


class Packaged(unittest.TestCase):
    """Every package, unpacked into a root of its own."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="package-test-")
        cls.debs = packages()
        cls.roots = {}
        for name, deb in cls.debs.items():
            cls.roots[name] = Path(cls._tmp.name) / name
            unpack(deb, cls.roots[name])

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @property
    def server_root(self):
        return self.roots["chat-relay"]

    @property
    def server_binary(self):
        return self.server_root / "usr/bin/chat-relay"


class Contents(Packaged):
    def test_packages_are_the_only_ones_and_named_in_debian_style(self):
        made = sorted(p.name for p in Path(ARGS.packages).glob("*.deb"))
        self.assertEqual(made, sorted(deb.name for deb in self.debs.values()))

    def test_each_package_holds_its_files_with_their_modes_and_nothing_else(self):
        for name, deb in self.debs.items():
            with self.subTest(package=name):
                entries = members(deb)
                files = {path: m.mode for path, m in entries.items() if not m.isdir()}
                self.assertEqual(files, expected_files(name))
                self.assertTrue(all(m.isfile() for p, m in entries.items() if p in files), "links or devices")
                parents = {str(parent) for path in files for parent in Path(path).parents if str(parent) != "."}
                directories = {path: m.mode for path, m in entries.items() if m.isdir()}
                self.assertEqual(directories, dict.fromkeys(parents, 0o755))
                self.assertEqual({(m.uid, m.gid, m.uname, m.gname) for m in entries.values()},
                                 {(0, 0, "root", "root")})

    def test_no_file_names_the_source_or_build_tree(self):
        trees = [os.path.realpath(ARGS.source).encode(), os.path.realpath(ARGS.build).encode()]
        for name, root in self.roots.items():
            for path in expected_files(name):
                data = readable(root / path)
                for tree in trees:
                    with self.subTest(file=path, tree=tree):
                        self.assertNotIn(tree, data)

    def test_programs_are_stripped_and_only_the_desktop_one_needs_qt(self):
        for name, root in self.roots.items():
            binary = root / "usr/bin" / name
            with self.subTest(program=name):
                listed = run("readelf", "-S", "-W", binary, check=True).stdout
                sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", listed, re.MULTILINE)
                self.assertIn(".text", sections)
                self.assertEqual([s for s in sections if s == ".symtab" or s.startswith(".debug")], [])
                qt = [lib for lib in needed_libraries(binary) if lib.startswith("libQt6")]
                if name == "chat-relay":
                    self.assertEqual(qt, [])
                else:
                    self.assertIn("libQt6Widgets.so.6", qt)

    def test_control_fields(self):
        for name, deb in self.debs.items():
            with self.subTest(package=name):
                f = fields(deb)
                self.assertEqual((f["Package"], f["Version"], f["Architecture"], f["Section"], f["Priority"]),
                                 (name, f"{ARGS.version}-1", architecture(), "net", "optional"))
                self.assertEqual(f["Source"], "chat-relay")
                self.assertRegex(f["Maintainer"], r"^[^<>]+ <[^@\s<>]+@[^@\s<>]+\.[a-z]+>$")
                synopsis, _, long_description = f["Description"].partition("\n")
                self.assertTrue(synopsis and len(synopsis) < 80, synopsis)
                self.assertGreaterEqual(len(long_description.splitlines()), 2)
                depends = f.get("Depends", "")
                self.assertRegex(depends, r"(^|, )libc6 \(>= [0-9.]+\)")
                if name == "chat-relay":
                    self.assertNotIn("libqt6", depends)
                    # The unit's ExecReload runs /bin/kill.
                    self.assertRegex(depends, r"(^|, )procps(,|$)")
                else:
                    self.assertIn("libqt6widgets6", depends)

    def test_the_config_file_is_a_conffile_and_the_scripts_are_executable(self):
        control = control_members(self.debs["chat-relay"])
        conffile_entry, conffiles = control["conffiles"]
        self.assertEqual(conffiles.split(), ["/" + CONFIG])
        self.assertEqual(conffile_entry.mode, 0o644)
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                entry, text = control[script]
                self.assertEqual(entry.mode, 0o755)
                self.assertTrue(text.startswith("#!/bin/sh\n"))
                syntax = run("sh", "-n", "-c", text)
                self.assertEqual(syntax.returncode, 0, syntax.stderr)
        if ARGS.desktop:
            self.assertEqual(set(control_members(self.debs["chat-relay-desktop"])), {"control", "md5sums"})


class Lintian(unittest.TestCase):
    def test_no_errors(self):
        debs = list(packages().values())
        said = run("lintian", "--display-info", "--show-overrides", "--fail-on", "error", *debs)
        # Warnings and notes go into the test's output, to read.
        print(said.stdout, said.stderr, sep="")
        self.assertEqual([line for line in said.stdout.splitlines() if line.startswith("E:")], [])
        self.assertEqual(said.returncode, 0)


class Unpacked(Packaged):
    def test_version(self):
        for name, root in self.roots.items():
            with self.subTest(program=name):
                shown = run(root / "usr/bin" / name, "--version")
                self.assertEqual((shown.returncode, shown.stdout, shown.stderr),
                                 (0, f"{name} {ARGS.version}\n", ""))

    def test_a_chat_with_the_shipped_config_and_a_clean_stop(self):
        server = Server(self.server_binary, arguments=["--config", self.server_root / CONFIG])
        self.addCleanup(server.kill)
        users = {}
        for name in ("alice", "bob"):
            users[name] = logged_in(TcpUser(server.port), name)
            self.addCleanup(users[name].close)
        hello = b"SendTo=All\r\nText=hello from the package\r\n"
        users["bob"].send_packet(hello)
        self.assertEqual(users["alice"].poll_for(2), [notice_user_in("bob"), hello])
        self.assertEqual(users["bob"].poll_for(1), [hello])
        self.assertEqual((server.stop(), server.stderr()), (0, ""))


class Options(Packaged):
    """The config file, the manual page and --help name the same settings.
    Each side is compared with the program's, both ways, so that a setting
    added to one and not the others fails."""

    def test_the_config_file_has_a_key_for_every_option(self):
        config = (self.server_root / CONFIG).read_text()
        keys = [key for key, _ in config_settings(config)]
        self.assertEqual(len(keys), len(set(keys)), "a key given twice")
        options = help_options(self.server_binary) - COMMAND_LINE_ONLY
        self.assertEqual({"only in the config file": sorted(set(keys) - options),
                          "only in --help": sorted(options - set(keys))},
                         {"only in the config file": [], "only in --help": []})

    def test_the_manual_page_documents_every_option(self):
        page = readable(self.server_root / "usr/share/man/man1/chat-relay.1.gz").decode()
        documented = set(manual_options(page))
        options = help_options(self.server_binary)
        self.assertEqual({"only in the manual page": sorted(documented - options),
                          "only in --help": sorted(options - documented)},
                         {"only in the manual page": [], "only in --help": []})

    def test_every_commented_setting_is_accepted_once_uncommented(self):
        config = (self.server_root / CONFIG).read_text()
        uncommented = Path(self._tmp.name) / "uncommented.conf"
        settings = dict(config_settings(config))
        # The accounts file it names is the operator's to make; an empty one
        # stands in for it.
        accounts = Path(self._tmp.name) / "accounts"
        accounts.write_text("")
        self.assertIn("accounts", settings)
        settings["accounts"] = str(accounts)
        # So are the TLS certificate and key, loaded as the file is read.
        cert, key = Path(self._tmp.name) / "cert.pem", Path(self._tmp.name) / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        self.assertIn("tls-cert", settings)
        settings["tls-cert"], settings["tls-key"] = str(cert), str(key)
        # And the Redis password, read as the options are.
        password = Path(self._tmp.name) / "redis-password"
        password.write_text("secret\n")
        self.assertIn("cluster-password-file", settings)
        settings["cluster-password-file"] = str(password)
        uncommented.write_text("".join(f"{key} = {value}\n" for key, value in settings.items()))
        # The file is read before --version answers, so a bad line fails it.
        checked = run(self.server_binary, "--config", uncommented, "--version")
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))


class Defaults(Packaged):
    """The defaults that the config file and the manual page state are the
    program's."""

    def test_config_file_and_manual_page_give_the_program_s_defaults(self):
        defaults = help_defaults(self.server_binary)
        self.assertIn("max-queue-bytes", defaults)
        config = dict(config_settings((self.server_root / CONFIG).read_text()))
        page = manual_options(readable(self.server_root / "usr/share/man/man1/chat-relay.1.gz").decode())
        for option, value in defaults.items():
            with self.subTest(option=option):
                self.assertEqual(config.get(option), value)
                stated = re.search(r"^Default: (\S+)\.$", page.get(option, ""), re.MULTILINE)
                self.assertEqual(stated and stated.group(1), value)


class Checks(Packaged):
    """The unit, the desktop entry and the manual pages as each tool that
    reads them sees them."""

    def systemd_root(self):
        """The server package's tree, with what the unit needs of the rest of
        the system: systemd's own units, and the programs its commands name
        that the package does not ship, copied from this machine."""
        root = self.server_root
        units = root / "usr/lib/systemd/system"
        if not units.exists():
            shutil.copytree("/lib/systemd/system", units, symlinks=True)
        unit = (root / UNIT).read_text()
        for program in re.findall(r"^Exec\w+=[-@:+!]*(/\S+)", unit, re.MULTILINE):
            inside = root / program.lstrip("/")
            if not inside.exists() and os.path.exists(program):
                inside.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(program, inside)
        return root

    def test_systemd_verifies_the_unit(self):
        root = self.systemd_root()
        # The page of Documentation= is looked for in the tree, not here.
        verified = run("systemd-analyze", "verify", f"--root={root}", "/" + UNIT,
                       env={**os.environ, "MANPATH": str(root / "usr/share/man")})
        # An unknown key is only a warning: any output fails.
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))

    def test_the_unit_s_exposure_stays_low(self):
        root = self.systemd_root()
        # In tenths: this unit scores 1.4 with Debian 12's systemd.
        scored = run("systemd-analyze", "security", "--offline=yes", f"--root={root}", "--threshold=15",
                     "--no-pager", "/" + UNIT)
        print(scored.stdout.strip().splitlines()[-1] if scored.stdout.strip() else scored.stderr)
        self.assertEqual(scored.returncode, 0, scored.stdout + scored.stderr)

    def test_manual_pages_format_without_warnings(self):
        pages = [root / path for name, root in self.roots.items()
                 for path in expected_files(name) if path.startswith("usr/share/man/")]
        self.assertEqual(len(pages), len(self.roots))
        for page in pages:
            with self.subTest(page=page.name):
                formatted = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8"], input=readable(page),
                                           capture_output=True)
                self.assertEqual((formatted.returncode, formatted.stderr.decode()), (0, ""))

    def test_haproxy_accepts_the_example_and_it_meets_the_nodes_on_their_default_ports(self):
        if not shutil.which("haproxy"):
            self.skipTest("haproxy is not installed")
        example = self.server_root / HAPROXY
        checked = run("haproxy", "-c", "-f", example)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        text = example.read_text()
        config = dict(config_settings((self.server_root / CONFIG).read_text()))
        self.assertEqual(sorted(re.findall(r"^\s+bind :(\d+)$", text, re.MULTILINE)),
                         sorted([config["port"], config["web-port"]]))
        servers = re.findall(r"^\s+server \S+ \S+:(\d+) check port (\d+)$", text, re.MULTILINE)
        self.assertEqual(len(servers), 6)
        self.assertEqual({port for port, _ in servers}, {config["port"], config["web-port"]})
        self.assertEqual({health for _, health in servers}, {config["metrics-port"]})

    def test_the_desktop_entry_validates_and_names_what_the_package_ships(self):
        if not ARGS.desktop:
            self.skipTest("a tree without the window has no desktop package")
        root = self.roots["chat-relay-desktop"]
        entry = root / "usr/share/applications/chat-relay-desktop.desktop"
        validated = run("desktop-file-validate", entry)
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))
        keys = dict(re.findall(r"^(Exec|Icon)=(\S+)", entry.read_text(), re.MULTILINE))
        self.assertTrue((root / "usr/bin" / keys["Exec"]).is_file())
        icon = root / f"usr/share/icons/hicolor/32x32/apps/{keys['Icon']}.png"
        header = icon.read_bytes()[:24]
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", header[16:24]), (32, 32))


def main():
    global ARGS
    if len(sys.argv) == 5 and sys.argv[1] == "build":
        sys.exit(build_packages(*sys.argv[2:]))
    if len(sys.argv) < 2 or sys.argv[1] != "check":
        sys.exit(__doc__)
    parser = argparse.ArgumentParser()
    for option in ("--packages", "--version", "--source", "--build"):
        parser.add_argument(option, required=True)
    parser.add_argument("--desktop", action="store_true")
    ARGS, rest = parser.parse_known_args(sys.argv[2:])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
