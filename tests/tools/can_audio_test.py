#!/usr/bin/env python3
"""boardsim's CAN bus and audio outputs read by the tools people use.

  - the bus log (--can) of a normal-mode exchange with the peer (--can-in)
    is read back by can-utils' log2long, which parses candump's log format;
  - a malformed --can-in line is refused with its line number;
  - a scenario talks to the probe through send-can and wait-can, and an
    expect-can that fails names the frames the board did send;
  - the tone probe's WAV (--audio) read with Python's wave module: the
    sample rate the firmware set, 16-bit stereo, and the two tones'
    frequencies from their zero crossings.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import unittest
import wave

ARGS = None


def boardsim(*args):
    return subprocess.run([ARGS.boardsim, "--quiet", "--no-progress", *args],
                          capture_output=True, text=True, timeout=300)


def rising_crossings(x):
    return [i for i in range(1, len(x)) if x[i - 1] < 0 <= x[i]]


class CanAudio(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(ARGS.work, self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_can_log_reads_back_with_can_utils(self):
        with open(self.path("in.log"), "w") as f:
            f.write("# the other node\n"
                    "(0000000000.005000) can0 123#CAFE\n"
                    "(0000000000.005000) vcan1 200#0102030405060708\n")
        r = boardsim(os.path.join(ARGS.firmware, "probes", "can_peer.elf"),
                     "--can-in", self.path("in.log"), "--can", self.path("bus.log"),
                     "--run-for", "20ms")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("bus.log")) as f:
            log = f.read()
        out = subprocess.run(["log2long"], input=log, capture_output=True, text=True,
                             timeout=60, check=True).stdout
        rows = [line.split() for line in out.splitlines()]
        self.assertEqual([(row[1], row[2], row[3]) for row in rows],
                         [("can0", "321", "[5]"), ("can0", "123", "[2]"),
                          ("can0", "124", "[2]"), ("can0", "200", "[8]"),
                          ("can0", "201", "[8]")])
        self.assertEqual(rows[0][4:9], ["48", "45", "4C", "4C", "4F"])
        # Virtual times: the peer's first frame starts at 5 ms and lasts its
        # bits at 500 kbit/s.
        t = float(rows[1][0].strip("()"))
        self.assertGreater(t, 0.005)
        self.assertLess(t, 0.0052)
        # The same run gives the same bytes.
        r2 = boardsim(os.path.join(ARGS.firmware, "probes", "can_peer.elf"),
                      "--can-in", self.path("in.log"), "--can", self.path("bus2.log"),
                      "--run-for", "20ms")
        self.assertEqual(r2.returncode, 0, r2.stderr)
        with open(self.path("bus2.log")) as f:
            self.assertEqual(f.read(), log)

    def test_bad_can_input_is_refused_with_its_line(self):
        with open(self.path("in.log"), "w") as f:
            f.write("(0000000000.005000) can0 123#CAFE\n(1.5) can0 12#00\n")
        r = boardsim(os.path.join(ARGS.firmware, "probes", "can_peer.elf"),
                     "--can-in", self.path("in.log"), "--run-for", "1ms")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("--can-in", r.stderr)
        self.assertIn("line 2", r.stderr)
        r = boardsim(os.path.join(ARGS.firmware, "probes", "can_peer.elf"),
                     "--can-in", self.path("in.log"), "--can-peer", "no")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("can-peer", r.stderr)
        # A log recorded on a real bus, with wall-clock times.
        with open(self.path("real.log"), "w") as f:
            f.write("(1436509052.249713) can0 044#2A366C2BBA\n")
        r = boardsim(os.path.join(ARGS.firmware, "probes", "can_peer.elf"),
                     "--can-in", self.path("real.log"), "--run-for", "1s")
        self.assertEqual(r.returncode, 2)
        self.assertIn("after the end of the run", r.stderr)

    def test_scenario_exchanges_frames(self):
        steps = ("  - wait-can: \"321#48454C\"\n"
                 "  - send-can: 123#cafe\n"
                 "  - wait-can: {frame: \"124#\", timeout: 10ms}\n"
                 "  - expect-can: 124#CAFE\n"
                 "  - send-can: 200#01\n"
                 "  - wait-can: 201#01\n")
        for name, extra, ok in (("pass", "", True), ("fail", "  - expect-can: 555#\n", False)):
            with open(self.path(name + ".yaml"), "w") as f:
                f.write("name: CAN exchange\nboard:\n  can: bus-%s.log\nsteps:\n" % name
                        + steps + extra)
            r = boardsim("--scenario", self.path(name + ".yaml"),
                         os.path.join(ARGS.firmware, "probes", "can_peer.elf"))
            self.assertEqual(r.returncode == 0, ok, r.stderr)
            with open(self.path("bus-%s.log" % name)) as f:
                self.assertEqual(len(f.read().splitlines()), 5)
        self.assertIn("expected a CAN frame \"555#\"... from the board, found "
                      "321#48454C4C4F, 124#CAFE, 201#01", r.stderr)

    def test_tone_wav_has_the_firmwares_rate_and_frequencies(self):
        r = boardsim(os.path.join(ARGS.firmware, "probes", "i2s_tone.elf"),
                     "--audio", self.path("tone.wav"), "--run-for", "100ms")
        self.assertEqual(r.returncode, 0, r.stderr)
        with wave.open(self.path("tone.wav")) as w:
            rate = w.getframerate()
            self.assertEqual(rate, 46875)  # 72 MHz / (256 x 6)
            self.assertEqual(w.getsampwidth(), 2)
            self.assertEqual(w.getnchannels(), 2)
            n = w.getnframes()
            self.assertGreater(n, int(0.095 * rate))
            data = w.readframes(n)
        s = struct.unpack("<%dh" % (len(data) // 2), data)
        for channel, want, peak in ((s[0::2], rate / 48, 16000), (s[1::2], rate / 24, 8000)):
            c = rising_crossings(channel)
            freq = (len(c) - 1) * rate / (c[-1] - c[0])
            self.assertAlmostEqual(freq, want, delta=want * 1e-3)
            self.assertEqual(max(channel), peak)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
