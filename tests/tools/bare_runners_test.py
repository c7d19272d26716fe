#!/usr/bin/env python3
"""The engines alone (bench/bare_dynarmic, bench/bare_unicorn) run the bench
images to the same end with the same instructions as boardsim, so that the
equal-work figures of scripts/bench compare equal work. No timing here.

    bare_runners_test.py --bare BARE_DYNARMIC --bare-unicorn BARE_UNICORN
                          --boardsim BOARDSIM --host CPU_WORK_HOST
                          --images DIR --vistaro ELF

- bench/cpu_work (0 and 10 iterations): the host build's line, SYS_EXIT's
  reason, and as many instructions as boardsim counts on its dynarmic engine
  with fast-forward off; --verify (every instruction a single step) counts
  as many steps as the tick counter counts instructions. bare_unicorn
  (serving the same semihosting calls) prints the same line, and its
  counting run counts the same instructions.
- vistaro to its second LCD_DrawCircle: at each stop the same instructions
  and FSMC data writes as bare libunicorn's counting run (both answer the
  peripherals alike, so both take the same path), found by bare_dynarmic's
  tick budget with no trap in the timed run.
"""

import argparse
import os
import re
import subprocess
import sys


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if p.returncode != 0:
        raise SystemExit(f"FAILED: {' '.join(cmd)}: exit status {p.returncode}\n{p.stderr}")
    return p.stdout


def values(text, key):
    return [int(v) for v in re.findall(rf"\b{key}: (\d+)", text)]


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--bare", "--bare-unicorn", "--boardsim", "--host", "--images", "--vistaro"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    failures = []

    for n in (0, 10):
        elf = os.path.join(a.images, f"cpu_work_{n}.elf")
        want = run([a.host, str(n)])
        plain = run([a.bare, "--until-exit", elf])
        stepped = run([a.bare, "--verify", "--until-exit", elf])
        uc = run([a.bare_unicorn, "--verify", "--until-exit", elf])
        sim = run([a.boardsim, "--semihosting", "--quiet", "--no-progress", "--stats",
                   "--engine", "dynarmic", "--no-fast-forward", "--run-for", "100s", elf])
        line, _, stats = plain.partition("mode: until-exit\n")
        ins, sim_ins = values(stats, "instructions"), values(sim, "instructions")
        checks = [
            (line == want, f"printed {line!r}, expected {want!r}"),
            ("exit_reason: 0x20026" in stats, "did not end on SYS_EXIT (ADP_Stopped_ApplicationExit)"),
            (ins == sim_ins, f"{ins} instructions, boardsim (dynarmic, fast-forward off) {sim_ins}"),
            (stepped.startswith(want), f"--verify printed {stepped!r}"),
            (values(stepped, "steps") == ins and values(stepped, "instructions") == ins,
             f"--verify: {values(stepped, 'steps')} steps, "
             f"{values(stepped, 'instructions')} instructions, against {ins}"),
            (uc.startswith(want) and "exit_reason: 0x20026" in uc,
             f"bare_unicorn printed {uc!r}"),
            (values(uc, "instructions") == ins,
             f"bare_unicorn counted {values(uc, 'instructions')} instructions, against {ins}"),
        ]
        failures += [f"cpu_work_{n}: {why}" for ok, why in checks if not ok]

    marks = ["--exit", "LCD_DrawCircle", "--after", "LCD_DrawUniLine", "--hits", "2", a.vistaro]
    dyn = run([a.bare, *marks])
    uc = run([a.bare_unicorn, "--verify", *marks])
    for key in ("instructions", "panel_data_writes"):
        d, u = values(dyn, key), values(uc, key)
        if len(d) != 2 or d != u:
            failures.append(f"vistaro: {key} at the stops {d}, bare libunicorn {u}")

    for f in failures:
        print(f"FAILED: {f}")
    if not failures:
        print("ok")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
