"""Whole-process tests of the command line and of what the relay writes on
standard output and standard error around start-up."""

import datetime
import os
import re
import signal
import socket
import subprocess
import time
import unittest

import harness

USAGE = ('Usage of %s:\n'
         '  -log-level string\n'
         '    \tLog level. One of: debug, info, warn, error (default "info")\n')
LEVELS = ["debug", "info", "warn", "error"]
LINE_RX = re.compile(r'^time=(\S+) level=(DEBUG|INFO|WARN|ERROR) msg=')
STARTING = re.compile(r'^time=\S+ level=INFO msg="Starting server"( |$)')
ENV = dict(os.environ, TZ="UTC")


def run_to_exit(argv0, args, timeout=10):
    """Runs the relay with argv [argv0, *args] until it exits by itself.
    Returns (status, stdout, stderr, port_seen_open)."""
    harness.wait_port_closed()
    proc = subprocess.Popen([argv0, *args], executable=harness.BIN, env=ENV,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen_open = False
    end = time.monotonic() + timeout
    try:
        while proc.poll() is None and time.monotonic() < end:
            seen_open = seen_open or harness.port_open()
            time.sleep(0.01)
        out, err = proc.communicate(timeout=max(0.1, end - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    seen_open = seen_open or harness.port_open()
    return proc.returncode, out, err, seen_open


def level_of(line):
    m = LINE_RX.match(line)
    if not m:
        raise AssertionError("not a log line: %r" % line)
    return m.group(2).lower()


def serve_and_probe(args, env=None):
    """Starts the relay, lets it log at every level it can (a good and a bad
    batch when it serves), stops it and returns (listening, lines, stderr)."""
    relay = harness.Relay(*args, env=env, wait=False)
    try:
        end = time.monotonic() + 15
        listening = False
        while relay.proc.poll() is None and time.monotonic() < end:
            if harness.port_open():
                listening = True
                break
            time.sleep(0.02)
        if listening:
            for body in (b"[]", b"not json"):
                with harness.connect() as s:
                    s.sendall(b"POST /api/metrics HTTP/1.1\r\nHost: 127.0.0.1:7777\r\n"
                              b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                    harness.read_response(s)
            time.sleep(0.2)  # let the log lines of those requests reach the pipe
        elif relay.proc.poll() is None:
            raise AssertionError("relay neither listened nor exited")
    finally:
        if relay.proc.poll() is None:
            relay.proc.terminate()
            relay.proc.wait(timeout=10)
        err = relay.stderr()
        relay.stop()
    return listening, list(relay.lines), err


class EarlyExit(unittest.TestCase):
    """Help requests and bad command lines: nothing on standard output, the
    port never opened, the exact bytes on standard error."""

    CASES = [
        # (args, status, error line or None; usage follows unless invalid level)
        (["-h"], 0, None),
        (["--help"], 0, None),
        (["-help=yes"], 0, None),
        (["--h="], 0, None),
        (["-log-level=bogus", "-h"], 0, None),
        (["-log-level", "debug", "--help", "-x"], 0, None),
        (["--verbose=1"], 2, "flag provided but not defined: -verbose"),
        (["-Log-level", "debug"], 2, "flag provided but not defined: -Log-level"),
        (["-x", "-h"], 2, "flag provided but not defined: -x"),
        (["-log-level"], 2, "flag needs an argument: -log-level"),
        (["--log-level"], 2, "flag needs an argument: -log-level"),
        (["-log-level=warn", "--log-level"], 2, "flag needs an argument: -log-level"),
        (["---log-level"], 2, "bad flag syntax: ---log-level"),
        (["-=x"], 2, "bad flag syntax: -=x"),
        (["--=x"], 2, "bad flag syntax: --=x"),
        (["-log-level", "DEBUG"], 2, "Invalid log level"),
        (["-log-level="], 2, "Invalid log level"),
        (["-log-level", "info "], 2, "Invalid log level"),
        (["-log-level", "-x"], 2, "Invalid log level"),
        (["-log-level=debug", "-log-level", "Info"], 2, "Invalid log level"),
    ]

    def test_cases(self):
        for args, status, error in self.CASES:
            with self.subTest(args=args):
                code, out, err, seen_open = run_to_exit("metricfeed", args)
                if error == "Invalid log level":
                    expected = b"Invalid log level\n"
                else:
                    expected = ((error + "\n") if error else "").encode() + \
                        (USAGE % "metricfeed").encode()
                self.assertEqual(code, status)
                self.assertEqual(err, expected)
                self.assertEqual(out, b"")
                self.assertFalse(seen_open, "something listened on the port")

    def test_usage_names_the_program_as_invoked(self):
        for argv0 in ["/opt/relay/bin/metricfeed", "./mf", "", "name with space"]:
            for args, status, prefix in [(["-h"], 0, ""),
                                         (["-nope"], 2, "flag provided but not defined: -nope\n")]:
                with self.subTest(argv0=argv0, args=args):
                    code, out, err, _ = run_to_exit(argv0, args)
                    self.assertEqual(code, status)
                    self.assertEqual(err, (prefix + USAGE % argv0).encode())
                    self.assertEqual(out, b"")


class Levels(unittest.TestCase):
    """The chosen minimum level, seen from the log a running relay writes."""

    CASES = [
        ([], "info"),
        (["-log-level=debug"], "debug"),
        (["-log-level", "debug"], "debug"),
        (["--log-level=debug"], "debug"),
        (["--log-level", "debug"], "debug"),
        (["-log-level", "warn", "-log-level", "debug"], "debug"),
        (["-log-level", "debug", "--log-level=warn"], "warn"),
        (["-log-level=error"], "error"),
        (["serve", "-log-level", "debug"], "info"),
        (["--", "-log-level", "debug"], "info"),
        (["-", "-log-level", "debug"], "info"),
        (["-log-level", "warn", "extra", "-h"], "warn"),
        (["-log-level=debug", "--", "--verbose"], "debug"),
        (["-log-level", "--", "-log-level", "debug"], "debug"),  # "--" taken as a value
    ]

    def test_cases(self):
        for args, level in self.CASES:
            with self.subTest(args=args):
                listening, lines, err = serve_and_probe(args)
                self.assertEqual(err, "")
                floor = LEVELS.index(level)
                for line in lines:
                    self.assertGreaterEqual(LEVELS.index(level_of(line)), floor, line)
                if level in ("debug", "info"):
                    self.assertTrue(lines and STARTING.match(lines[0]), lines)
                else:
                    self.assertFalse([l for l in lines if "Starting server" in l])
                if listening:
                    # A good batch logs at debug, a bad one at warn.
                    has = {lv: any(level_of(l) == lv for l in lines) for lv in LEVELS}
                    self.assertEqual(has["debug"], level == "debug", lines)
                    self.assertEqual(has["warn"], level in ("debug", "info", "warn"), lines)
                elif level in ("debug", "info"):
                    self.skipTest("the server does not listen, so debug cannot be told from info")


class StartUpLines(unittest.TestCase):
    def test_first_line_is_starting_server_in_the_local_zone(self):
        cases = [("UTC", "Z"), ("XXX-1", "+01:00"), ("YYY+5:30", "-05:30"), ("", "Z"),
                 ("Nowhere/Bogus", "Z")]
        for tz, suffix in cases:
            with self.subTest(tz=tz):
                listening, lines, _ = serve_and_probe([], env={"TZ": tz})
                self.assertTrue(lines and STARTING.match(lines[0]), lines)
                stamp = LINE_RX.match(lines[0]).group(1)
                self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}" + re.escape(suffix) + "$")
                when = datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))
                now = datetime.datetime.now(datetime.timezone.utc)
                # Generous: only a wrong offset or a wrong sign is off by hours.
                self.assertLess(abs((now - when).total_seconds()), 600, stamp)

    def test_listen_failure_still_logs_the_error_and_exits_zero(self):
        harness.wait_port_closed()
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT of earlier runs
        blocker.bind((harness.HOST, harness.PORT))
        blocker.listen()
        try:
            for args, starting in [([], True), (["-log-level", "warn"], False),
                                   (["-log-level", "error"], False)]:
                with self.subTest(args=args):
                    proc = subprocess.run([harness.BIN, *args], env=ENV, capture_output=True,
                                          timeout=30)
                    lines = proc.stdout.decode().splitlines()
                    self.assertEqual(proc.returncode, 0)
                    self.assertEqual(proc.stderr, b"")
                    self.assertEqual(bool(lines) and bool(STARTING.match(lines[0])), starting, lines)
                    self.assertTrue(lines and re.match(
                        r'^time=\S+ level=ERROR msg="Error starting server" ', lines[-1]), lines)
        finally:
            blocker.close()

    def test_closed_stdout_pipe_ends_the_process_by_sigpipe(self):
        def ignore_sigpipe():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        for name, preexec in [("default disposition", None), ("inherited as ignored", ignore_sigpipe)]:
            with self.subTest(name):
                harness.wait_port_closed()
                r, w = os.pipe()
                os.close(r)
                try:
                    proc = subprocess.Popen([harness.BIN], env=ENV, stdout=w,
                                            stderr=subprocess.PIPE, preexec_fn=preexec,
                                            restore_signals=preexec is None)
                finally:
                    os.close(w)
                try:
                    _, err = proc.communicate(timeout=15)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, -signal.SIGPIPE, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
