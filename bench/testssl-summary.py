"""Turns the JSON of one testssl.sh run (--jsonfile-pretty) into the
Markdown of docs/testssl.md: every finding worse than OK first, then the
protocols, ciphers, preferences, defaults and vulnerabilities it checked.

Findings that change with every certificate the run makes (fingerprints,
serial number, dates, the certificate itself) are left out, so that two
runs differ only where the server does.
"""

import argparse
import json
import sys

SECTIONS = [
    ("protocols", "Protocols offered"),
    ("ciphers", "Cipher categories"),
    ("pfs", "Forward secrecy"),
    ("serverPreferences", "Server preferences"),
    ("serverDefaults", "Server defaults"),
    ("vulnerabilities", "Vulnerabilities"),
]

VOLATILE = {
    "cert",
    "cert_serialNumber",
    "cert_serialNumberLen",
    "cert_fingerprintSHA1",
    "cert_fingerprintSHA256",
    "cert_notBefore",
    "cert_notAfter",
    "cert_expirationStatus",
}

# testssl.sh's severities, from harmless up.
CONCERNS = ["LOW", "MEDIUM", "HIGH", "CRITICAL", "WARN", "FATAL"]


def cell(text):
    return " ".join(str(text).split()).replace("|", "\\|")


def rows(findings):
    return [f for f in findings if f.get("id") not in VOLATILE]


def table(findings, with_cve):
    head = "| check | verdict | finding |" + (" CVE |" if with_cve else "")
    rule = "|---|---|---|" + ("---|" if with_cve else "")
    lines = [head, rule]
    for f in findings:
        line = f"| {cell(f['id'])} | {cell(f.get('severity', ''))} | {cell(f.get('finding', ''))} |"
        if with_cve:
            line += f" {cell(f.get('cve', ''))} |"
        lines.append(line)
    return lines


def summary(report, seconds, command, server):
    scan = report["scanResult"][0]
    out = [
        "# testssl.sh against our TLS chat port",
        "",
        "Written by `bench/run` (the full run, or `bench/run --testssl`): testssl.sh "
        f"{report.get('version', '?').split()[0]} with {report.get('openssl', '?').split(' from')[0]}, "
        f"{seconds} s for the whole check.",
        "",
        f"- command: `{command}`",
        f"- server: `{server}`",
        "- the certificate is the run's own, ECDSA P-256 for 127.0.0.1 signed by a CA that the run makes and hands "
        "testssl.sh (`--add-ca`); findings about revocation, CAA records and transparency are about that "
        "certificate, not the server.",
        "",
        "## Worse than OK",
        "",
    ]
    concerns = [
        f
        for key, _ in SECTIONS
        for f in rows(scan.get(key, []))
        if f.get("severity") in CONCERNS
    ]
    out += table(concerns, with_cve=False) if concerns else ["None."]
    for key, title in SECTIONS:
        out += ["", f"## {title}", ""]
        out += table(rows(scan.get(key, [])), with_cve=key == "vulnerabilities")
    ciphers = [cell(f.get("finding", "")) for f in scan.get("cipherTests", [])]
    out += ["", "## Ciphers the server accepted", "", "```"] + ciphers + ["```"]
    clients = scan.get("browserSimulations", [])
    refused = [f["id"].removeprefix("clientsimulation-") for f in clients if f.get("finding") == "No connection"]
    out += [
        "",
        "## Simulated clients",
        "",
        f"{len(clients) - len(refused)} of {len(clients)} connected"
        + (f"; no connection for {', '.join(refused)}." if refused else "."),
    ]
    return "\n".join(out) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json")
    parser.add_argument("--seconds", required=True)
    parser.add_argument("--command", required=True)
    parser.add_argument("--server", required=True)
    args = parser.parse_args(argv)
    with open(args.json, encoding="utf-8") as stream:
        report = json.load(stream)
    sys.stdout.write(summary(report, args.seconds, args.command, args.server))


if __name__ == "__main__":
    main(sys.argv[1:])
