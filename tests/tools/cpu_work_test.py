#!/usr/bin/env python3
"""The plain-CPU benchmark image (bench/cpu_work) gives the line its kernels
give natively, on every CPU engine boardsim has and on QEMU.

    cpu_work_test.py --case boardsim|qemu --host CPU_WORK_HOST
                     [--boardsim BOARDSIM] --images DIR

boardsim: each engine `boardsim --help` offers (or the one it has), with
fast-forward on and off; the semihosting output must be the host build's
line for the same iteration count, the exit status 0 (SYS_EXIT with
ADP_Stopped_ApplicationExit), and the instructions executed the same with
fast-forward on and off. qemu: the same image on `qemu-system-arm -M
stm32vldiscovery`; skipped (exit 77) with the reason when it is not
installed (`scripts/bootstrap --bench` installs it). No timing here.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

ITERATIONS = (0, 10)
SKIP = 77


def engines(boardsim):
    """The CPU engines boardsim can be asked for, from its --help text: the
    names the --engine option lists, or [None] when it has no such option."""
    text = subprocess.run([boardsim, "--help"], capture_output=True, text=True,
                          check=True).stdout
    for line in text.splitlines():
        m = re.match(r"\s*--engine\b(.*)", line)
        if m:
            names = [n for n in ("dynarmic", "unicorn") if re.search(rf"\b{n}\b", m.group(1))]
            if names:
                return names
    return [None]


def expected(host, n):
    return subprocess.run([host, str(n)], capture_output=True, text=True, check=True).stdout


def check_boardsim(args):
    failures = []
    for engine in engines(args.boardsim):
        for n in ITERATIONS:
            want = expected(args.host, n)
            counts = {}
            for ff in (True, False):
                cmd = [args.boardsim, "--semihosting", "--quiet", "--no-progress", "--stats",
                       "--run-for", "1000s"]
                if engine:
                    cmd += ["--engine", engine]
                if not ff:
                    cmd.append("--no-fast-forward")
                cmd.append(os.path.join(args.images, f"cpu_work_{n}.elf"))
                p = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
                what = f"{' '.join(cmd)}"
                first, _, stats = p.stdout.partition("\n")
                if p.returncode != 0:
                    failures.append(f"{what}: exit status {p.returncode}\n{p.stderr}")
                if first + "\n" != want:
                    failures.append(f"{what}:\n  printed  {first!r}\n  expected {want!r}")
                m = re.search(r"^instructions: (\d+)$", stats, re.M)
                counts[ff] = m and int(m.group(1))
                if p.returncode == 0 and first + "\n" == want:
                    print(f"ok: {what}")
            if counts[True] != counts[False]:
                failures.append(f"engine {engine or 'default'}, {n} iterations: {counts[True]} "
                                f"instructions with fast-forward, {counts[False]} without")
    return failures


def check_qemu(args):
    qemu = shutil.which("qemu-system-arm")
    if not qemu:
        print("skipped: qemu-system-arm is not installed (scripts/bootstrap --bench installs it)")
        sys.exit(SKIP)
    failures = []
    for n in ITERATIONS:
        want = expected(args.host, n)
        # The semihosting console on a chardev of its own (standard output);
        # QEMU's own messages stay on standard error.
        cmd = [qemu, "-M", "stm32vldiscovery", "-nographic", "-monitor", "none", "-serial", "none",
               "-chardev", "stdio,id=semihosting", "-semihosting-config",
               "enable=on,target=native,chardev=semihosting",
               "-kernel", os.path.join(args.images, f"cpu_work_{n}.elf")]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        if p.returncode != 0 or p.stdout != want:
            failures.append(f"{' '.join(cmd)}: exit status {p.returncode}\n  printed  "
                            f"{p.stdout!r}\n  expected {want!r}\n{p.stderr}")
        else:
            print(f"ok: {' '.join(cmd)}")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", choices=("boardsim", "qemu"), required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--boardsim")
    ap.add_argument("--images", required=True)
    args = ap.parse_args()
    failures = check_boardsim(args) if args.case == "boardsim" else check_qemu(args)
    for f in failures:
        print(f"FAILED: {f}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
