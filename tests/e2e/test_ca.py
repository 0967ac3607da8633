"""Certificates for the TLS suites, made with the openssl command into a
temporary folder: two certificate authorities, each with a server
certificate for 127.0.0.1 and localhost, a key that matches neither, and a
key file that is not a key.

Usage, to check the fixture itself: test_ca.py
"""

import atexit
import os
import shutil
import subprocess
import tempfile
import unittest

SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
"""

EC_KEY = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
RSA_KEY = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]

# Begins like a key, so that only its content is wrong.
BROKEN_KEY = b"-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5LCBqdXN0IHNvbWUgYnl0ZXM=\n-----END PRIVATE KEY-----\n"


def openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {done.stderr.decode(errors='replace')}")
    return done.stdout.decode()


class Authority:
    """One CA (ca.pem) and the server certificate it signed (cert, key)."""

    def __init__(self, folder, name, key_type):
        self.folder = folder
        self.ca = os.path.join(folder, f"{name}-ca.pem")
        self.cert = os.path.join(folder, f"{name}-server.pem")
        self.key = os.path.join(folder, f"{name}-server.key")
        ca_key = f"{name}-ca.key"
        openssl("genpkey", *EC_KEY, "-out", ca_key, cwd=folder)
        openssl("req", "-x509", "-new", "-key", ca_key, "-out", self.ca, "-days", "3",
                "-subj", f"/CN=Relay test CA {name}",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
        openssl("genpkey", *key_type, "-out", self.key, cwd=folder)
        csr = f"{name}-server.csr"
        openssl("req", "-new", "-key", self.key, "-out", csr, "-subj", "/CN=localhost", cwd=folder)
        extensions = f"{name}-server.ext"
        with open(os.path.join(folder, extensions), "w") as f:
            f.write(SERVER_EXTENSIONS)
        openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-set_serial", "2",
                "-days", "2", "-extfile", extensions, "-out", self.cert, cwd=folder)
        os.remove(os.path.join(folder, ca_key))

    @property
    def pair(self):
        return self.cert, self.key


class TestCertificates:
    """first and second: two Authority objects, unrelated (the second's
    server key is RSA-2048, the rest P-256). stray_key matches no
    certificate; broken_key is no key at all. Files are read-only copies
    for the suites; install() puts a pair where a server may reload it."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="relay-tls-")
        try:
            self.first = Authority(self.folder, "first", EC_KEY)
            self.second = Authority(self.folder, "second", RSA_KEY)
            self.stray_key = os.path.join(self.folder, "stray.key")
            openssl("genpkey", *EC_KEY, "-out", self.stray_key, cwd=self.folder)
            self.broken_key = os.path.join(self.folder, "broken.key")
            with open(self.broken_key, "wb") as f:
                f.write(BROKEN_KEY)
        except BaseException:
            self.remove()
            raise

    def install(self, folder, cert, key):
        """Copies cert and key to folder/cert.pem and folder/key.pem (each
        replaced whole, by a rename); their paths."""
        paths = []
        for source, name in ((cert, "cert.pem"), (key, "key.pem")):
            target = os.path.join(folder, name)
            shutil.copyfile(source, target + ".new")
            os.replace(target + ".new", target)
            paths.append(target)
        return tuple(paths)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


_shared = None


def shared():
    """One set of certificates for the whole process, removed at its exit."""
    global _shared
    if _shared is None:
        _shared = TestCertificates()
        atexit.register(_shared.remove)
    return _shared


class FixtureCheck(unittest.TestCase):
    """The certificates are what the suites take them for."""

    @classmethod
    def setUpClass(cls):
        cls.certs = TestCertificates()

    @classmethod
    def tearDownClass(cls):
        cls.certs.remove()

    def verify(self, ca, cert):
        return subprocess.run(["openssl", "verify", "-CAfile", ca, "-purpose", "sslserver", cert],
                              capture_output=True, timeout=30)

    def test_each_server_certificate_verifies_against_its_own_ca_only(self):
        first, second = self.certs.first, self.certs.second
        for ca, cert, good in ((first.ca, first.cert, True), (second.ca, second.cert, True),
                               (first.ca, second.cert, False), (second.ca, first.cert, False)):
            with self.subTest(ca=os.path.basename(ca), cert=os.path.basename(cert)):
                self.assertEqual(self.verify(ca, cert).returncode == 0, good)

    def test_names_and_key_types(self):
        for authority, algorithm in ((self.certs.first, "id-ecPublicKey"), (self.certs.second, "rsaEncryption")):
            text = openssl("x509", "-in", authority.cert, "-noout", "-text", cwd=self.certs.folder)
            self.assertIn("IP Address:127.0.0.1", text)
            self.assertIn("DNS:localhost", text)
            self.assertIn("TLS Web Server Authentication", text)
            self.assertIn(f"Public Key Algorithm: {algorithm}", text)
            ca = openssl("x509", "-in", authority.ca, "-noout", "-text", cwd=self.certs.folder)
            self.assertIn("CA:TRUE", ca)

    def test_keys_match_their_certificates_and_no_other(self):
        folder = self.certs.folder
        first, second = self.certs.first, self.certs.second
        keys = [openssl("pkey", "-in", k, "-pubout", cwd=folder)
                for k in (first.key, second.key, self.certs.stray_key)]
        certs = [openssl("x509", "-in", c, "-noout", "-pubkey", cwd=folder) for c in (first.cert, second.cert)]
        self.assertEqual(keys[:2], certs)
        self.assertEqual(len(set(keys)), 3)
        broken = subprocess.run(["openssl", "pkey", "-in", self.certs.broken_key, "-noout"],
                                capture_output=True, timeout=30)
        self.assertNotEqual(broken.returncode, 0)

    def test_install_replaces_the_files_in_place(self):
        folder = tempfile.mkdtemp(dir=self.certs.folder)
        cert, key = self.certs.install(folder, *self.certs.first.pair)
        self.assertEqual(self.verify(self.certs.first.ca, cert).returncode, 0)
        self.assertEqual(self.certs.install(folder, *self.certs.second.pair), (cert, key))
        self.assertEqual(self.verify(self.certs.second.ca, cert).returncode, 0)
        with open(key, "rb") as installed, open(self.certs.second.key, "rb") as original:
            self.assertEqual(installed.read(), original.read())


if __name__ == "__main__":
    unittest.main()
