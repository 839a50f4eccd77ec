#!/usr/bin/python3
"""Start of the program to its page ready, side by side with a minimal WebKitGTK window.

Runs build/bin/mirelo (until it logs "[shell] page ready": the page's first call to the back
end) and build/bench/blank_window (a window of the program's kind, until its blank page has
loaded) N times each, alternating
which goes first, after one discarded warm-up run of each. Prints the medians, the ratio and the
load average. Bar: the ratio is 1.1 or less.

Needs a display and a session bus with a Secret Service: run it inside the services of
scripts/ci-services (`scripts/ci-services start DIR && source DIR/env`).

usage: start_vs_blank_window.py [--runs N] [--build DIR]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def user_dirs(root):
    env = dict(os.environ)
    for name, var in (("home", "HOME"), ("config", "XDG_CONFIG_HOME"), ("state", "XDG_STATE_HOME"),
                      ("data", "XDG_DATA_HOME"), ("run", "XDG_RUNTIME_DIR")):
        path = os.path.join(root, name)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[var] = path
    return env


def kill_group(pid, sig):
    try:
        os.killpg(pid, sig)
    except ProcessLookupError:
        pass


def time_to_line(command, env, marker, limit=30.0):
    """Seconds from the start of `command` until it prints a line holding `marker`."""
    start = time.monotonic()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    elapsed = None
    try:
        # A program that stalls without output is ended by the timer.
        timer = threading.Timer(limit, lambda: kill_group(child.pid, signal.SIGKILL))
        timer.start()
        for line in child.stdout:
            if marker in line.decode("utf-8", "replace"):
                elapsed = time.monotonic() - start
                break
        timer.cancel()
    finally:
        # The program and the web processes it started.
        kill_group(child.pid, signal.SIGTERM)
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            kill_group(child.pid, signal.SIGKILL)
            child.wait()
        child.stdout.close()
    if elapsed is None:
        sys.exit(f"{command[-1]} never printed {marker!r}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("no display or session bus: source the env file of scripts/ci-services first")

    # Line-buffered output, so that the ready line shows while the program runs.
    program = ["stdbuf", "-oL", os.path.join(args.build, "bin", "mirelo")]
    blank = ["stdbuf", "-oL", os.path.join(args.build, "bench", "blank_window")]
    scratch = tempfile.mkdtemp(prefix="mirelo-start-bench.")
    try:
        subjects = {
            "mirelo": (program, user_dirs(os.path.join(scratch, "mirelo")), "[shell] page ready"),
            "blank window": (blank, user_dirs(os.path.join(scratch, "blank")), "blank page ready"),
        }
        load_before = os.getloadavg()
        for command, env, marker in subjects.values():  # warm-up: first-run files, disk cache
            time_to_line(command, env, marker)
        times = {name: [] for name in subjects}
        order = list(subjects)
        for _ in range(args.runs):
            for name in order:
                times[name].append(time_to_line(*subjects[name]))
            order.reverse()
        load_after = os.getloadavg()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"start -> page ready, {args.runs} runs each (medians, min-max)")
    for name, values in times.items():
        print(f"  {name:13s} {statistics.median(values) * 1000:7.0f} ms   "
              f"({min(values) * 1000:.0f}-{max(values) * 1000:.0f})")
    ratio = statistics.median(times["mirelo"]) / statistics.median(times["blank window"])
    print(f"  ratio         {ratio:7.2f}   (bar: 1.10)")
    print(f"  load average  {load_before[0]:.2f} before, {load_after[0]:.2f} after")


if __name__ == "__main__":
    main()
