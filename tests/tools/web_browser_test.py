#!/usr/bin/env python3
"""The live page (boardsim --web) in a real browser, as a person uses it.

Debian's chromium, driven through chromium-driver by python3-selenium,
loads the page of a running boardsim and:
  - compares the panel's canvas with the PNG that --screenshot writes for the
    same virtual time (a second, plain run: runs are deterministic), pixel
    for pixel, and the page's screenshot download with that file byte for
    byte;
  - watches an LED lamp light during vistaro's LED run, with a second page
    open and closed meanwhile;
  - presses WAKEUP with the mouse and KEY with the keyboard on a probe that
    toggles LD1 and LD2 from their interrupts;
  - moves the temperature on termaro and reads the new value back off the
    panel, then makes the sensor stall;
  - sends a line to a serial echo firmware and reads the reply, on USART2
    and on the USB CDC-ACM port;
  - shows a semihosting program's console and its exit;
  - lists the frames on the CAN bus of a probe answering the peer;
  - shows a debugger's breakpoint as a halted board.
Without the browser: the server refuses foreign Host headers, cross-site
commands and other addresses, and SIGTERM ends a web run with its outputs.

Every wait is for a condition, with generous limits for loaded machines.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

ARGS = None
DRIVER = None
PS_PER_MS = 10**9


def wait_until(condition, what, timeout=120.0):
    """Polls `condition` until it returns something true; fails after `timeout`."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = condition()
            if last:
                return last
        except Exception as e:  # the page may be between states
            last = e
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def decode_png(data):
    """8-bit RGB, non-interlaced PNG (what boardsim writes) to (w, h, rgb bytes)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 2, 0)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, out, prev = zlib.decompress(idat), w * 3, bytearray(), bytearray(w * 3)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], prev[i - 3] if i >= 3 else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        out += line
        prev = line
    return w, h, bytes(out)


class Boardsim:
    """A boardsim --web process and the page's API."""

    def __init__(self, elf, *args):
        self.proc = subprocess.Popen(
            [ARGS.boardsim, "--web", "0", "--quiet", *args, elf],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.stdout = ""
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_stdout, daemon=True).start()
        line = wait_until(lambda: next((l for l in self.lines if "live view at" in l), None),
                          "the live view's address", 60)
        m = re.fullmatch(r"boardsim: live view at http://127\.0\.0\.1:(\d+)/", line)
        assert m, line
        self.port = int(m.group(1))
        self.url = f"http://127.0.0.1:{self.port}/"

    def _read(self):
        try:
            for line in self.proc.stderr:
                self.lines.append(line.rstrip("\n"))
        except ValueError:  # closed by stop()
            pass

    def _read_stdout(self):
        try:
            self.stdout = self.proc.stdout.read()
        except ValueError:
            pass

    def get(self, path):
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=60) as r:
            return r.read()

    def status(self):
        """The first status event of a fresh event stream."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("GET", "/api/events")
        r = conn.getresponse()
        for raw in r:
            line = raw.decode()
            if line.startswith("data: "):
                conn.close()
                return json.loads(line[6:])
        raise AssertionError("no status event")

    def command(self, **cmd):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("POST", "/api/command", json.dumps(cmd), {"Content-Type": "application/json"})
        r = conn.getresponse()
        body = json.loads(r.read() or b"{}")
        conn.close()
        return r.status, body

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()


STOPPED_BY_SIGTERM = 128 + signal.SIGTERM


def elf(name):
    return os.path.join(ARGS.firmware, name + ".elf")


def probe(name):
    return os.path.join(ARGS.firmware, "probes", name + ".elf")


def open_page(b):
    DRIVER.get(b.url)
    wait_until(lambda: int(DRIVER.find_element(By.ID, "panel").get_attribute("data-version")) > 0,
               "the first picture of the panel")


def page_state():
    e = DRIVER.find_element(By.ID, "state")
    return e.get_attribute("data-state")


def page_time_ps():
    return int(DRIVER.find_element(By.ID, "time").get_attribute("data-ps"))


def lamp_lit(n):
    return DRIVER.find_element(By.ID, f"led-{n}").get_attribute("data-lit") == "1"


def canvas_rgb():
    b64 = DRIVER.execute_script("""
        const d = document.getElementById('panel').getContext('2d').getImageData(0, 0, 320, 240).data;
        let s = '';
        for (let i = 0; i < d.length; i += 4)
            s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
        return btoa(s);""")
    import base64
    return base64.b64decode(b64)


class LivePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser()

    def setUp(self):
        self.procs = []

    def tearDown(self):
        # Stopped with SIGTERM, a web run ends cleanly (and, under the
        # sanitizers, with nothing to report), with 128 + SIGTERM.
        for b in self.procs:
            self.assertEqual(b.stop(), STOPPED_BY_SIGTERM, "\n".join(b.lines[-20:]))

    def start(self, image, *args):
        b = Boardsim(image, *args)
        self.procs.append(b)
        return b

    def test_still_panel_equals_screenshot(self):
        b = self.start(elf("vistaro"))
        open_page(b)
        # Pause at a virtual time ahead of the run, from the page's controls.
        for attempt in range(5):
            at_ms = page_time_ps() // PS_PER_MS + 1500 + 3000 * attempt
            box = DRIVER.find_element(By.ID, "run-to-at")
            box.click()
            box.send_keys(Keys.CONTROL, "a")
            box.send_keys(f"{at_ms}ms")
            DRIVER.find_element(By.ID, "run-to").click()
            try:
                # At the first instruction boundary from that time on,
                # where --run-for of that time ends too.
                wait_until(lambda: page_state() == "paused" and
                           0 <= page_time_ps() - at_ms * PS_PER_MS < 10**6,
                           f"the page paused at {at_ms} ms", 60)
                break
            except AssertionError:
                if "has passed" not in DRIVER.find_element(By.ID, "notice").text:
                    raise
        ref = os.path.join(ARGS.work, "still-ref.png")
        subprocess.run([ARGS.boardsim, "--quiet", "--run-for", f"{at_ms}ms", "--screenshot", ref,
                        elf("vistaro")], check=True, timeout=300)
        with open(ref, "rb") as f:
            ref_png = f.read()
        w, h, ref_rgb = decode_png(ref_png)
        self.assertEqual((w, h), (320, 240))
        wait_until(lambda: canvas_rgb() == ref_rgb, "the canvas to equal --screenshot", 60)
        self.assertEqual(b.get("/api/screenshot.png"), ref_png)
        # Square pixels at every zoom.
        DRIVER.find_element(By.ID, "zoom-3").click()
        size = DRIVER.execute_script(
            "const c = document.getElementById('panel'); const r = c.getBoundingClientRect();"
            "return [r.width, r.height, getComputedStyle(c).imageRendering];")
        self.assertEqual(size, [960, 720, "pixelated"])
        DRIVER.find_element(By.ID, "zoom-2").click()

    def test_layout_fits_three_window_sizes(self):
        b = self.start(elf("termaro"))
        try:
            for w, h in ((1280, 800), (1024, 700), (800, 900)):
                with self.subTest(window=f"{w}x{h}"):
                    DRIVER.set_window_size(w, h)
                    open_page(b)
                    DRIVER.save_screenshot(os.path.join(ARGS.work, f"layout-{w}x{h}.png"))
                    view = DRIVER.execute_script(
                        "return [innerWidth, innerHeight, document.documentElement.scrollWidth];")
                    self.assertLessEqual(view[2], view[0], "a horizontal scroll bar")
                    for id in ("panel", "pause", "reset", "run-to", "pace", "temp-number"):
                        r = DRIVER.execute_script(
                            "const r = document.getElementById(arguments[0])"
                            ".getBoundingClientRect(); return [r.left, r.right, r.bottom];", id)
                        self.assertGreaterEqual(r[0], 0, id)
                        self.assertLessEqual(r[1], view[0], id + " leaves the window")
                        # Beside the board where there is room: in the first
                        # screen at 1280x800.
                        if w == 1280 and id != "temp-number":
                            self.assertLessEqual(r[2], view[1], id + " is below the fold")
                    # A zoom chosen larger than the window scrolls the board
                    # in its box; the page and its controls stay in the width.
                    DRIVER.find_element(By.ID, "zoom-3").click()
                    wide = DRIVER.execute_script(
                        "return [innerWidth, document.documentElement.scrollWidth,"
                        " document.getElementById('pause').getBoundingClientRect().right];")
                    self.assertLessEqual(wide[1], wide[0], "a horizontal scroll bar at 3x")
                    self.assertLessEqual(wide[2], wide[0], "the controls leave the window at 3x")
        finally:
            DRIVER.find_element(By.ID, "zoom-2").click()
            DRIVER.set_window_size(1500, 1100)

    def test_run_to_goes_at_full_speed_and_reset_says_when(self):
        # At a hundredth of real time, 2 s of virtual time would take 200 s
        # of the wall's; run to it goes as fast as it can and then pauses.
        b = self.start(elf("termaro"), "--pace", "0.01x")
        open_page(b)
        box = DRIVER.find_element(By.ID, "run-to-at")
        box.send_keys("2s")
        DRIVER.find_element(By.ID, "run-to").click()
        wait_until(lambda: page_state() == "paused" and page_time_ps() >= 2 * 10**12,
                   "the page paused at 2 s", 60)
        self.assertEqual(DRIVER.find_element(By.ID, "pace-now").text, "0.01×",
                         "the pace setting stays")
        DRIVER.find_element(By.ID, "reset").click()
        notice = wait_until(lambda: re.fullmatch(
            r"reset at (\d+\.\d{6}) s; (\d+\.\d{3}) s since",
            DRIVER.find_element(By.ID, "notice").text), "the reset's notice")
        self.assertGreaterEqual(float(notice.group(1)), 2.0)

    def test_lockup_banner_names_fault_place_and_registers(self):
        b = self.start(probe("core_lockup_named"))
        open_page(b)
        wait_until(lambda: page_state() == "lockup", "the page to show the lockup")
        rows = DRIVER.execute_script(
            "return [...document.querySelectorAll('#message dl.fault dt')]"
            ".map((dt) => [dt.textContent, dt.nextElementSibling.textContent]);")
        self.assertEqual([k for k, _ in rows], ["Fault", "Place", "Registers"])
        self.assertIn("HardFault", rows[0][1])
        self.assertIn("faulting instruction: STR at 0x08000170 (main)", rows[1][1])
        self.assertEqual(rows[2][1], "CFSR 0x00000400 (IMPRECISERR)\nHFSR 0x40000000 (FORCED)")
        self.procs.remove(b)
        self.assertEqual(b.stop(), 3, "a lockup's exit status")

    def test_led_lamp_lights_with_pages_coming_and_going(self):
        b = self.start(elf("vistaro"), "--pace", "max")
        open_page(b)
        first = DRIVER.current_window_handle
        DRIVER.switch_to.new_window("tab")
        open_page(b)
        DRIVER.close()
        DRIVER.switch_to.window(first)
        # At full speed a lamp may be lit for a single status: watch the
        # lamps' changes on the page rather than sampling them.
        DRIVER.execute_script("""
            window.lampLit = false;
            const seen = () => { if (document.querySelector('.lamp.lit')) window.lampLit = true; };
            for (const l of document.querySelectorAll('.lamp'))
                new MutationObserver(seen).observe(l, { attributes: true });
            seen();""")
        wait_until(lambda: DRIVER.execute_script("return window.lampLit"), "an LED lamp to light",
                   180)
        t = page_time_ps()
        wait_until(lambda: page_time_ps() > t, "the run to go on after a page closed")

    def test_buttons_by_mouse_and_keyboard(self):
        b = self.start(probe("exti_lamp"))
        open_page(b)
        wait_until(lambda: page_time_ps() > 50 * PS_PER_MS, "the probe to be ready")
        self.assertFalse(lamp_lit(1))
        wakeup = DRIVER.find_element(By.ID, "btn-wakeup")
        ActionChains(DRIVER).click_and_hold(wakeup).perform()
        wait_until(lambda: "wakeup" in b.status()["buttons"], "WAKEUP held", 30)
        ActionChains(DRIVER).release(wakeup).perform()
        wait_until(lambda: lamp_lit(1), "LD1 lit by WAKEUP")
        wait_until(lambda: "wakeup" not in b.status()["buttons"], "WAKEUP released", 30)
        DRIVER.execute_script("document.activeElement.blur()")
        ActionChains(DRIVER).key_down("k").pause(0.2).key_up("k").perform()
        wait_until(lambda: lamp_lit(2), "LD2 lit by KEY")
        self.assertTrue(lamp_lit(1))

    def test_temperature_and_sensor_reach_the_panel(self):
        b = self.start(elf("termaro"))
        open_page(b)
        read_line = lambda: json.loads(b.get("/api/text"))["lines"][6].strip()
        wait_until(lambda: read_line() == "+025.000 C", "termaro's first reading")
        box = DRIVER.find_element(By.ID, "temp-number")
        box.click()
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys("31.5", Keys.TAB)
        wait_until(lambda: read_line() == "+031.500 C", "31.5 C on the panel")
        DRIVER.find_element(By.CSS_SELECTOR, "#sensor-fault option[value='stall']").click()
        wait_until(lambda: read_line() == "----.--- C", "the stalled sensor on the panel")

    def test_serial_console_round_trip(self):
        b = self.start(probe("usart_echo"))
        open_page(b)
        wait_until(lambda: page_time_ps() > 10 * PS_PER_MS, "the probe to be ready")
        DRIVER.find_element(By.ID, "tab-USART2").click()
        box = DRIVER.find_element(By.ID, "serial-input")
        box.send_keys("hello board", Keys.ENTER)
        out = DRIVER.find_element(By.ID, "serial-out")
        wait_until(lambda: "hello board" in out.text, "the echo on USART2")
        self.assertEqual(out.get_attribute("data-port"), "USART2")

    def test_can_frame_list(self):
        frames = os.path.join(ARGS.work, "can-in.log")
        with open(frames, "w") as f:
            f.write("(0000000000.005000) can0 123#CAFE\n")
        b = self.start(probe("can_peer"), "--can-in", frames)
        open_page(b)
        out = DRIVER.find_element(By.ID, "can-out")
        wait_until(lambda: "board 124#CAFE" in out.text, "the board's answer in the frame list")
        self.assertEqual([l.split()[1:] for l in out.text.splitlines()],
                         [["board", "321#48454C4C4F"], ["peer", "123#CAFE"],
                          ["board", "124#CAFE"]])
    def test_usb_serial_console_round_trip(self):
        # The USB tab shows once the host has bound the CDC-ACM port, before
        # the device has sent anything.
        b = self.start(probe("usb_cdc_echo"))
        open_page(b)
        tab = wait_until(lambda: next(iter(DRIVER.find_elements(By.ID, "tab-USB")), None),
                         "the USB console's tab")
        tab.click()
        box = DRIVER.find_element(By.ID, "serial-input")
        box.send_keys("hello usb", Keys.ENTER)
        out = DRIVER.find_element(By.ID, "serial-out")
        wait_until(lambda: "hello usb" in out.text, "the echo on USB")
        self.assertEqual(out.get_attribute("data-port"), "USB")

    def test_semihosting_console_and_exit(self):
        b = self.start(probe("semihosting"), "--semihosting")
        open_page(b)
        wait_until(lambda: page_state() == "exited", "the program's exit")
        self.assertIn("status 7", DRIVER.find_element(By.ID, "message").text)
        DRIVER.find_element(By.ID, "tab-semihosting").click()
        out = DRIVER.find_element(By.ID, "serial-out")
        wait_until(lambda: "on stderr" in out.text, "the semihosting console")
        self.assertIn("hello from the board\non stdout\n", out.text)
        self.assertFalse(DRIVER.find_element(By.ID, "serial-input").is_enabled())
        # Ended, the web run exits with the program's status.
        self.procs.remove(b)
        self.assertEqual(b.stop(), 7, "\n".join(b.lines[-20:]))

    def test_debugger_breakpoint_shows_halted(self):
        b = self.start(elf("vistaro"), "--gdb", "0", "--gdb-wait", "--pace", "max")
        line = wait_until(lambda: next((l for l in b.lines if "gdb server listening" in l), None),
                          "the gdb server", 60)
        gdb_port = int(re.search(r":(\d+)", line).group(1))
        DRIVER.get(b.url)
        wait_until(lambda: page_state() == "paused", "the board held for gdb")
        flag = os.path.join(ARGS.work, "gdb-go")
        if os.path.exists(flag):
            os.remove(flag)
        gdb = subprocess.Popen(
            ["gdb-multiarch", "-nx", "-batch", "-ex", "set pagination off",
             "-ex", f"target remote 127.0.0.1:{gdb_port}", "-ex", "break LCD_Clear",
             "-ex", "continue", "-ex", f"shell while [ ! -e {flag} ]; do sleep 0.1; done",
             "-ex", "detach", elf("vistaro")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            wait_until(lambda: page_state() == "halted" and "LCD_Clear" in
                       DRIVER.find_element(By.ID, "message").text, "the breakpoint on the page")
            self.assertIn("breakpoint", DRIVER.find_element(By.ID, "message").text)
            self.assertEqual(b.command(cmd="resume")[0], 409)  # gdb's to do
        finally:
            open(flag, "w").close()
            out, _ = gdb.communicate(timeout=120)
        self.assertEqual(gdb.returncode, 0, out)
        wait_until(lambda: page_state() == "running", "the run going on after gdb detached")


class Server(unittest.TestCase):
    def setUp(self):
        self.b = Boardsim(elf("termaro"), "--pace", "max")

    def tearDown(self):
        self.assertEqual(self.b.stop(), STOPPED_BY_SIGTERM, "\n".join(self.b.lines[-20:]))

    def request(self, method, path, headers=None, body=None, host=("127.0.0.1", None)):
        conn = http.client.HTTPConnection(host[0], self.b.port, timeout=60)
        conn.putrequest(method, path, skip_host=True)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        conn.endheaders(body.encode() if body else None)
        r = conn.getresponse()
        r.read()
        conn.close()
        return r.status

    def test_refuses_foreign_hosts_cross_site_commands_and_other_addresses(self):
        port = self.b.port
        pause = '{"cmd":"pause"}'
        json_type = {"Content-Type": "application/json"}
        cases = [
            ("GET", "/", {"Host": f"127.0.0.1:{port}"}, None, 200),
            ("GET", "/", {"Host": f"localhost:{port}"}, None, 200),
            ("GET", "/", {"Host": "[::1]"}, None, 200),
            ("GET", "/", {"Host": f"evil.example:{port}"}, None, 403),  # DNS rebinding
            ("GET", "/api/info", {"Host": "localhost.evil.example"}, None, 403),
            ("GET", "/", {}, None, 403),  # no Host at all
            ("GET", "/etc/passwd", {"Host": "localhost"}, None, 404),
            ("GET", "/api/screenshot.png", {"Host": "localhost", "Sec-Fetch-Site": "cross-site"},
             None, 403),
            ("GET", "/api/screenshot.png", {"Host": "localhost", "Sec-Fetch-Site": "same-origin"},
             None, 200),
            ("GET", "/../sim/web/assets/app.js", {"Host": "localhost"}, None, 404),
            ("POST", "/api/command", {"Host": "localhost", **json_type,
                                      "Origin": "http://evil.example"}, pause, 403),
            ("POST", "/api/command", {"Host": "localhost", "Content-Type": "text/plain"}, pause, 415),
            ("POST", "/api/command", {"Host": "localhost", **json_type}, '{"cmd":"temp","value":"200"}', 400),
            ("POST", "/api/command", {"Host": "localhost", **json_type,
                                      "Origin": f"http://127.0.0.1:{port}"}, pause, 200),
            ("POST", "/api/command", {"Host": "localhost", **json_type},
             '{"cmd":"serial","port":"USART1","text":"' + "a" * 20000 + '"}', 413),
        ]
        for method, path, headers, body, expected in cases:
            with self.subTest(method=method, path=path, headers=headers):
                if body:
                    headers = {**headers, "Content-Length": str(len(body))}
                self.assertEqual(self.request(method, path, headers, body), expected)
        # Bound to 127.0.0.1 alone: another address of this machine (even
        # one on the loopback interface) finds no server.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", port), timeout=30).close()
        with open("/proc/net/tcp") as f:
            listening = [l.split() for l in f.readlines()[1:] if l.split()[3] == "0A"]
        local = [l[1] for l in listening if int(l[1].split(":")[1], 16) == port]
        self.assertEqual(local, [f"0100007F:{port:04X}"])

    def raw(self, data, timeout=30):
        """Sends raw bytes on a fresh connection; the status line's code."""
        with socket.create_connection(("127.0.0.1", self.b.port), timeout=timeout) as c:
            c.sendall(data)
            reply = b""
            while b"\r\n" not in reply:
                got = c.recv(4096)
                if not got:
                    break
                reply += got
        return int(reply.split(b" ")[1]) if reply.startswith(b"HTTP/1.1 ") else None

    def test_bad_values_are_refused_as_such_and_bodies_bounded_however_framed(self):
        h = b"Host: localhost\r\n"
        # A value that is not UTF-8 is a bad value (400), never an internal error.
        self.assertEqual(self.raw(b"GET /api/text?font=%FF HTTP/1.1\r\n" + h + b"\r\n"), 400)
        self.assertEqual(self.raw(b"GET /api/frame?have=%FF HTTP/1.1\r\n" + h + b"\r\n"), 400)
        # Two Host headers: which one the request is for is not clear.
        self.assertEqual(self.raw(b"GET / HTTP/1.1\r\n" + h + b"Host: evil.example\r\n\r\n"), 400)
        self.assertEqual(self.raw(b"GET / HTTP/1.1\r\n" + h + h + b"\r\n"), 400)
        json_type = b"Content-Type: application/json\r\n"
        chunked = b"POST /api/command HTTP/1.1\r\n" + h + json_type + \
            b"Transfer-Encoding: chunked\r\n\r\n"
        pause = b'{"cmd":"pause"}'
        small = chunked + b"%x\r\n" % len(pause) + pause + b"\r\n0\r\n\r\n"
        self.assertEqual(self.raw(small), 200)
        # 200 MiB in chunks: refused once past the bound, not read whole.
        with socket.create_connection(("127.0.0.1", self.b.port), timeout=30) as c:
            c.sendall(chunked)
            chunk = b"%x\r\n" % 65536 + b"a" * 65536 + b"\r\n"
            reply = b""
            try:
                for _ in range(3200):
                    c.sendall(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                reply = c.recv(4096)
            except ConnectionResetError:
                pass
        self.assertTrue(reply.startswith(b"HTTP/1.1 413"), reply[:100])
        # Under AddressSanitizer freed buffers wait in its quarantine (up to
        # 256 MB), so the peak says nothing there about holding the body.
        if "ASAN_OPTIONS" not in os.environ:
            with open(f"/proc/{self.b.proc.pid}/status") as f:
                rss_kb = int(next(l for l in f if l.startswith("VmHWM:")).split()[1])
            self.assertLess(rss_kb, 150 * 1024, "the body was not held in memory")

    def test_an_image_name_that_is_not_utf8_is_shown_not_refused(self):
        work = os.fsencode(ARGS.work)
        os.makedirs(work, exist_ok=True)
        odd = os.path.join(work, b"caf\xe9.elf")
        shutil.copyfile(os.fsencode(elf("termaro")), odd)
        b = Boardsim(os.fsdecode(odd), "--pace", "max")
        try:
            info = json.loads(b.get("/api/info"))
            self.assertEqual(info["image"], "caf\ufffd.elf")
        finally:
            self.assertEqual(b.stop(), STOPPED_BY_SIGTERM)

    def test_serves_its_page_under_slow_and_idle_clients(self):
        port = self.b.port
        # 30 clients that never finish their headers, a byte now and then.
        slow = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(30)]
        for c in slow:
            c.sendall(b"GET / HTTP/1.1\r\nHost: local")
        done = threading.Event()

        def drip():
            # Each within the server's read timeout: they never time out.
            while not done.wait(0.5):
                for c in slow:
                    try:
                        c.sendall(b"h")
                    except OSError:
                        pass
        dripping = threading.Thread(target=drip)
        dripping.start()
        # 100 connections kept alive after a request, idle.
        idle = []
        for _ in range(100):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/api/info")
            c.getresponse().read()
            idle.append(c)
        # 32 pages, each with its event stream.
        streams = []
        for _ in range(32):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/api/events")
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            self.assertTrue(r.readline().startswith(b"event: state"))
            streams.append(c)
        try:
            # The page and its API still answer, promptly (the bound only
            # stops a starved server from hanging the test).
            for path in ("/", "/api/info", "/api/text"):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", path)
                self.assertEqual(c.getresponse().status, 200, path)
                c.close()
        finally:
            done.set()
            dripping.join()
            for c in slow + idle + streams:
                c.close()

    def test_a_taken_port_is_refused(self):
        r = subprocess.run([ARGS.boardsim, "--quiet", "--web", str(self.b.port), elf("termaro")],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"cannot listen on 127.0.0.1:{self.b.port}", r.stderr)

    def test_sigterm_ends_the_run_with_its_outputs(self):
        self.b.stop()
        shot = os.path.join(ARGS.work, "sigterm.png")
        stats = os.path.join(ARGS.work, "sigterm.json")
        for f in (shot, stats):
            if os.path.exists(f):
                os.remove(f)
        self.b = Boardsim(elf("termaro"), "--screenshot", shot, "--stats-json", stats)
        wait_until(lambda: int(self.b.status()["now_ps"]) > 200 * PS_PER_MS, "the run to get going")
        self.assertEqual(self.b.stop(), STOPPED_BY_SIGTERM)
        with open(stats) as f:
            figures = json.load(f)
        self.assertGreater(figures["virtual_s"], 0.2)
        with open(shot, "rb") as f:
            self.assertEqual(decode_png(f.read())[:2], (320, 240))


def start_browser():
    """One browser for the page's cases; the server's cases need none."""
    global DRIVER
    if DRIVER:
        return
    options = Options()
    for a in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1500,1100", "--user-data-dir=" + tempfile.mkdtemp(dir=ARGS.work)):
        options.add_argument(a)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = ARGS.chromium
    DRIVER = webdriver.Chrome(service=Service(ARGS.chromedriver), options=options)
    DRIVER.set_page_load_timeout(120)
    DRIVER.set_script_timeout(120)


def tearDownModule():
    if DRIVER:
        DRIVER.quit()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--firmware", required=True, help="the firmware build directory")
    parser.add_argument("--work", required=True, help="a directory for the test's files")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
