#!/usr/bin/env python3
"""What a watching page costs the run: a measurement, not a test.

Runs an image under `boardsim --web --pace max` to a virtual time, once with
nobody watching and once with the live page open in headless Chromium
(pictures streaming, status events), and prints the simulation's speed
against real time for each, and for the plain command line. Each run starts
crawling (--pace 0.01x) so that the page can load; the measured stretch goes
from the command that sets the pace to max until the process ends.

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
    args = ap.parse_args()

    o = Options()
    for a in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--no-sandbox", "--user-data-dir=" + tempfile.mkdtemp()):
        o.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    try:
        plain = []
        for _ in range(args.repeat):
            t0 = time.monotonic()
            subprocess.run([args.boardsim, "--quiet", "--run-for", f"{args.run_for}s", args.image],
                           check=True)
            plain.append(args.run_for / (time.monotonic() - t0))
        alone = [measure(args, None)[0] for _ in range(args.repeat)]
        watched = [measure(args, driver) for _ in range(args.repeat)]
    finally:
        driver.quit()
    med = statistics.median
    print(f"image {args.image}, {args.run_for} s virtual, median of {args.repeat}")
    print(f"  command line, no --web:     {med(plain):8.1f} x real time")
    print(f"  --web --pace max, no page:  {med(alone):8.1f} x real time")
    print(f"  --web --pace max, one page: {med(w[0] for w in watched):8.1f} x real time "
          f"({med(w[1] for w in watched):.0f} pictures/s drawn)")


if __name__ == "__main__":
    main()
