#!/usr/bin/env python3
"""The editor benchmark's plain window (bench/editor/editor_bench.py), with stand-ins
for the window: it is started in the browser helper's GL mode, and a window that
never draws the page fails the benchmark instead of giving it a figure."""
import os
import stat
import sys
import tempfile
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../bench/editor"))
import editor_bench  # noqa: E402


class PlainWindow(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.args_file = os.path.join(self.dir.name, "argv")

    def tearDown(self):
        self.dir.cleanup()

    def stand_in(self, body):
        """A window program that writes its arguments to a file, then does `body`."""
        path = os.path.join(self.dir.name, "window")
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" > "{self.args_file}"\n{body}\n')
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return types.SimpleNamespace(reference=path, channels=12, settle=0.0, seconds=0.2)

    def test_a_window_that_draws_is_measured_in_the_helpers_gl_mode(self):
        args = self.stand_in('echo \'{"drawnMs": 42}\'\nexec sleep 30')
        cpu, drawn = editor_bench.plain_window(args, ":0", "noise")
        self.assertEqual(drawn, 42)
        self.assertIsInstance(cpu, dict)
        with open(self.args_file) as f:
            self.assertIn(editor_bench.GL_SWITCH, f.read().split())
        self.assertEqual(editor_bench.GL_SWITCH, "--no-gpu", "the switch the editor gives its helper")

    def test_a_window_that_never_draws_fails_the_benchmark(self):
        editor_bench.DRAW_TIMEOUT = 1.0
        for what, body in [("ends at once", "exit 0"), ("says nothing", "exec sleep 30"),
                           ("answers something else", "echo 'cannot open display'\nexec sleep 30")]:
            with self.subTest(what):
                with self.assertRaisesRegex(RuntimeError, "did not draw"):
                    editor_bench.plain_window(self.stand_in(body), ":0", "silence")


class Display(unittest.TestCase):
    """The benchmark's X server runs on a display the benchmark named, never one the
    server picked for itself: a stand-in Xvfb records its arguments, refuses the
    displays in use and reports the one it was given, as Xvfb does."""

    def test_the_server_is_started_on_a_display_the_benchmark_chose(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "calls")
            xvfb = os.path.join(folder, "Xvfb")
            with open(xvfb, "w") as f:
                f.write(f'#!/bin/sh\necho "$@" >> "{log}"\n'
                        'case "$1" in :9[0-2]) exit 1 ;; :*) fd=$3; echo "${1#:}" >&$fd; exec sleep 30 ;; esac\n'
                        'fd=$2; echo 0 >&$fd; exec sleep 30\n')
            os.chmod(xvfb, 0o755)
            path = os.environ["PATH"]
            os.environ["PATH"] = folder + os.pathsep + path
            try:
                server, display = editor_bench.start_xvfb()
            finally:
                os.environ["PATH"] = path
            server.kill()
            server.wait()
            with open(log) as f:
                calls = [line.split() for line in f]
        self.assertEqual(display, ":93")
        self.assertEqual([c[0] for c in calls], [":90", ":91", ":92", ":93"], "each server's display is named")


if __name__ == "__main__":
    unittest.main()
