#!/usr/bin/env python3
"""What a watching page costs the run: a measurement, not a test.

Runs an image under `boardsim --web --pace max` to a virtual time, once with
nobody watching and once with the live page open in headless Chromium
(pictures streaming, status events), and prints the simulation's speed
against real time for each, and for the plain command line (timed from
outside, with its start-up). Each --web run starts crawling (--pace 0.01x) so
that the page can load; the measured stretch goes from the command that sets
the pace to max until the process ends. The three kinds of run are
interleaved, round by round; `make bench` runs this with --json.

    /usr/bin/python3 tests/tools/web_overhead.py --boardsim build/sim/boardsim \\
        --image build/firmware/vistaro.elf --run-for 3600 --repeat 3
"""

import argparse
import http.client
import json
import re
import statistics
import subprocess
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def start(args):
    p = subprocess.Popen([args.boardsim, "--web", "0", "--quiet", "--pace", "0.01x",
                          "--run-for", f"{args.run_for}s", args.image],
                         stderr=subprocess.PIPE, text=True)
    line = p.stderr.readline()
    port = int(re.search(r"127\.0\.0\.1:(\d+)/", line).group(1))
    threading.Thread(target=p.stderr.read, daemon=True).start()
    return p, port


def go_max(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("POST", "/api/command", json.dumps({"cmd": "pace", "value": "max"}),
                 {"Content-Type": "application/json"})
    reply = json.loads(conn.getresponse().read())
    return int(reply["at_ps"]) / 1e12


def measure(args, driver):
    p, port = start(args)
    if driver:
        driver.get(f"http://127.0.0.1:{port}/")
        while int(driver.find_element(By.ID, "panel").get_attribute("data-version")) == 0:
            time.sleep(0.05)
    t0 = time.monotonic()
    v0 = go_max(port)
    p.wait()
    wall = time.monotonic() - t0
    if driver:
        frames = int(driver.find_element(By.ID, "panel").get_attribute("data-version"))
        return (args.run_for - v0) / wall, frames / wall
    return (args.run_for - v0) / wall, 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boardsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--run-for", type=int, default=3600, help="virtual seconds")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json", action="store_true", help="print the speeds as one JSON object")
    args = ap.parse_args()

    o = Options()
    for a in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--no-sandbox", "--user-data-dir=" + tempfile.mkdtemp()):
        o.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)

    def plain():
        t0 = time.monotonic()
        subprocess.run([args.boardsim, "--quiet", "--run-for", f"{args.run_for}s", args.image],
                       check=True)
        return args.run_for / (time.monotonic() - t0), 0

    modes = {"plain": plain, "alone": lambda: measure(args, None),
             "watched": lambda: measure(args, driver)}
    speeds = {m: [] for m in modes}
    pictures = []
    try:
        # Interleaved rounds, the order rotated each round, so that a
        # disturbance of the shared machine falls on every mode alike.
        names = list(modes)
        for r in range(args.repeat):
            for m in names[r % len(names):] + names[:r % len(names)]:
                speed, pics = modes[m]()
                speeds[m].append(speed)
                if m == "watched":
                    pictures.append(pics)
    finally:
        driver.quit()
    if args.json:
        print(json.dumps({"image": args.image, "run_for_s": args.run_for, "speeds": speeds,
                          "pictures_per_s": pictures}))
        return
    med = statistics.median
    print(f"image {args.image}, {args.run_for} s virtual, median (best) of {args.repeat}, "
          "interleaved")
    for m, label in (("plain", "command line, no --web:    "),
                     ("alone", "--web --pace max, no page: "),
                     ("watched", "--web --pace max, one page:")):
        print(f"  {label} {med(speeds[m]):8.1f} ({max(speeds[m]):.1f}) x real time")
    print(f"  pictures drawn by the page: {med(pictures):.0f} a second")


if __name__ == "__main__":
    main()
