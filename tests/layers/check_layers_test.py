"""The dependency check between the source folders, on small trees made for
each case: it passes a tree that keeps the rule and names every include that
breaks it."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"
LAYERS = ["base", "text", "loop", "io", "tls", "redis", "relay", "cluster", "web", "auth", "chat", "ops", "shell"]


def check(files):
    with tempfile.TemporaryDirectory() as root:
        for layer in LAYERS:
            (pathlib.Path(root) / layer).mkdir()
        for name, text in files.items():
            path = pathlib.Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_downward_and_own_includes_pass(self):
        code, out = check({
            "relay/Queue.h": '#include "io/SendPiece.h"\n#include "relay/Log.h"\n#include <string>\n',
            "shell/qt/Window.cpp": '#include "base/Log.h"\n#include "shell/Form.h"\n',
        })
        self.assertEqual((code, out), (0, ""))

    def test_upward_includes_are_named_with_their_lines(self):
        code, out = check({
            "io/Socket.cpp": '#include "io/Socket.h"\n#include "relay/Router.h"\n',
            "base/Log.h": '#pragma once\n\n#  include "shell/Form.h"\n',
            "ops/Page.cpp.in": '#include "ops/Page.h"\n',
        })
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines(), [
            "base/Log.h:3: base/ includes shell/, a layer above it",
            "io/Socket.cpp:2: io/ includes relay/, a layer above it",
        ])

    def test_an_include_of_no_layer_is_named(self):
        code, out = check({"chat/Service.cpp": '#include "platform/Log.h"\n'})
        self.assertEqual(code, 1)
        self.assertEqual(out, "chat/Service.cpp:1: includes platform/, which is no layer\n")


if __name__ == "__main__":
    unittest.main()
