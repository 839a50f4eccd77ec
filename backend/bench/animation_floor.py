#!/usr/bin/python3
"""CPU that WebKitGTK spends on a small stepped animation, painted in software.

Shows pages like the recording pill (56 px circle, a ring and three dots) in
build/bench/animation_window, one variant at a time, and takes the CPU of the window's process
and all its children (web and network processes) over 10 s, after the page has settled, and the
voluntary context switches (wakeups) of their threads by name. Variants run interleaved, RUNS
rounds; prints medians per variant and the load average.

The variants hold the same motion and differ in how it is driven: no animation at all; one
animation (the ring) sampled at 50, 250 or 500 ms and held with step-end; the same values as
steps() per keyframe interval; the Web Animations API with held keyframes, or with the steps on
the effect and eased keyframes; paused CSS animations whose clock a JS timer moves; a JS timer
setting the held values (what the pill does while recording); and the whole pill (four
animations) in the forms that matter. "VBlank" is the window's display refresh monitor: only
the plain timer lets it sleep.

Needs a display: run it inside the services of scripts/ci-services.

usage: animation_floor.py [--runs N] [--build DIR] [--seconds S] [VARIANT ...]
"""
import argparse
import collections
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICK = os.sysconf("SC_CLK_TCK")


def bezier(x1, y1, x2, y2):
    """The CSS cubic-bezier easing as a function of progress."""
    def at(t, a, b):
        return 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3

    def ease(x):
        lo, hi = 0.0, 1.0
        for _ in range(60):
            mid = (lo + hi) / 2
            if at(mid, x1, x2) < x:
                lo = mid
            else:
                hi = mid
        return at((lo + hi) / 2, y1, y2)
    return ease


EASE_IN_OUT = bezier(0.42, 0, 0.58, 1)


def samples(duration_ms, grid_ms, keys):
    """Held samples of an ease-in-out motion through `keys` [(offset 0..1, value)]."""
    out = []
    steps = round(duration_ms / grid_ms)
    for i in range(steps + 1):
        p = i / steps
        for (a, va), (b, vb) in zip(keys, keys[1:]):
            if a <= p <= b:
                v = va + (vb - va) * EASE_IN_OUT((p - a) / (b - a)) if b > a else vb
                break
        out.append((p, v))
    return out


RING = [(0, 0.5), (0.5, 1.0), (1, 0.5)]
DOT = [(0, 6.0), (0.33, 14.0), (0.66, 6.0), (1, 6.0)]


def css_keyframes(name, prop, frames, unit=""):
    body = "".join(f"  {p * 100:.3f}% {{ {prop}: {v:.3f}{unit}; }}\n" for p, v in frames)
    return f"@keyframes {name} {{\n{body}}}\n"


def js_frames(prop, frames, unit="", easing="step-end"):
    return "[" + ",".join(f"{{offset:{p:.5f},{prop}:'{v:.3f}{unit}',easing:'{easing}'}}" for p, v in frames) + "]"


# The pages never scroll, as the program's does not: a page larger than its window gets scroll
# bars, which WebKit was seen to repaint 60 times a second (0.35 s of CPU per 10 s, nothing moving).
BASE_CSS = """
html, body { margin: 0; background: transparent; overflow: hidden; }
.pill { position: relative; width: 56px; height: 56px; margin: 12px; border-radius: 9999px;
        border: 2px solid #ffffffb3; background: #fb2c36e6; display: flex; align-items: center;
        justify-content: center; overflow: hidden; }
.ring { position: absolute; inset: 0; border-radius: 9999px; border: 2px solid #ef444480; opacity: 0.5; }
.dots { display: flex; align-items: flex-end; height: 16px; gap: 2px; }
.dot { background: #fff; opacity: 0.9; border-radius: 2px; width: 4px; height: 6px; }
"""

BODY = '<div class="pill"><span class="ring"></span><div class="dots"><span class="dot"></span>' \
       '<span class="dot"></span><span class="dot"></span></div></div>'


def page(css="", script=""):
    return f"<!doctype html><html><head><style>{BASE_CSS}{css}</style></head><body>{BODY}" \
           f"<script>{script}</script></body></html>"


def ring_css(grid):
    return css_keyframes("pulse", "opacity", samples(1500, grid, RING)) + \
        ".ring { animation: pulse 1.5s step-end infinite; }"


DOT_DELAYS = ".dot:nth-child(2) { animation-delay: 0.35s; } .dot:nth-child(3) { animation-delay: 0.7s; }"

# Effect-level steps on eased keyframes: the steps quantize the iteration progress and the eased
# keyframes give each held sample the value the held-sample keyframes list.
EFFECT_RING = "document.querySelector('.ring').animate([{opacity:0.5,easing:'ease-in-out'}," \
              "{opacity:1,easing:'ease-in-out'},{opacity:0.5}],{duration:1500,iterations:Infinity," \
              "easing:'steps(30, end)'});"
EFFECT_DOTS = "document.querySelectorAll('.dot').forEach((d,i)=>d.animate([{offset:0,height:'6px'," \
              "easing:'ease-in-out'},{offset:0.33,height:'14px',easing:'ease-in-out'},{offset:0.66," \
              "height:'6px'},{offset:1,height:'6px'}],{duration:1050,delay:350*i,iterations:Infinity," \
              "easing:'steps(21, end)'}));"


def interval_script(selector_values, grid=50):
    parts = []
    for selector, prop, unit, frames, duration, delays in selector_values:
        table = "[" + ",".join(f"'{v:.3f}{unit}'" for _, v in frames[:-1]) + "]"
        parts.append(f"{{const t={table};const els=document.querySelectorAll('{selector}');"
                     f"const d={delays};const s=performance.now();"
                     f"setInterval(()=>{{const now=performance.now()-s;els.forEach((e,i)=>{{"
                     f"const k=now-d[i];if(k<0)return;e.style.{prop}=t[Math.floor(k/{grid})%t.length];}});}},{grid});}}")
    return "".join(parts)


VARIANTS = collections.OrderedDict()
VARIANTS["none"] = page()
VARIANTS["ring-50"] = page(ring_css(50))
VARIANTS["ring-250"] = page(ring_css(250))
VARIANTS["ring-500"] = page(ring_css(500))
VARIANTS["ring-steps15"] = page("@keyframes pulse { 0%, 100% { opacity: 0.5; } 50% { opacity: 1; } }"
                                ".ring { animation: pulse 1.5s steps(15, end) infinite; }")
VARIANTS["ring-waapi-keyframes"] = page(script="document.querySelector('.ring').animate(" +
                                        js_frames("opacity", samples(1500, 50, RING)) +
                                        ",{duration:1500,iterations:Infinity});")
VARIANTS["ring-waapi-effect"] = page(script=EFFECT_RING)
VARIANTS["ring-interval"] = page(script=interval_script([(".ring", "opacity", "", samples(1500, 50, RING), 1500, "[0]")]))
# The CSS animations as they are, held paused, and a 50 ms timer moving their clock.
CLOCK = "const start=performance.now();setInterval(()=>{const t=performance.now()-start;" \
        "document.getAnimations().forEach(a=>{a.currentTime=t;});},50);"
PAUSED = ".ring, .dot { animation-play-state: paused; }"
VARIANTS["ring-paused-clock"] = page(ring_css(50) + PAUSED, CLOCK)
VARIANTS["pill-50"] = page(ring_css(50) + css_keyframes("bounce", "height", samples(1050, 50, DOT), "px") +
                           ".dot { animation: bounce 1.05s step-end infinite; }" + DOT_DELAYS)
PILL_CSS = ring_css(50) + css_keyframes("bounce", "height", samples(1050, 50, DOT), "px") + \
    ".dot { animation: bounce 1.05s step-end infinite; }" + DOT_DELAYS
VARIANTS["pill-paused-clock"] = page(PILL_CSS + PAUSED, CLOCK)
# The same, the clock moved through the animations' delay in the element's style.
DELAY_CLOCK = "const start=performance.now();const els=[...document.querySelectorAll('.ring, .dot')];" \
    "const base=els.map(e=>parseFloat(getComputedStyle(e).animationDelay)*1000);" \
    "setInterval(()=>{const t=performance.now()-start;els.forEach((e,i)=>{e.style.animationDelay=(base[i]-t)+'ms';});},50);"
VARIANTS["pill-paused-delay"] = page(PILL_CSS + PAUSED, DELAY_CLOCK)
VARIANTS["pill-waapi-effect"] = page(script=EFFECT_RING + EFFECT_DOTS)
VARIANTS["pill-interval"] = page(script=interval_script([
    (".ring", "opacity", "", samples(1500, 50, RING), 1500, "[0]"),
    (".dot", "height", "px", samples(1050, 50, DOT), 1050, "[0,350,700]")]))


def tree(root):
    """The pids of `root` and all its descendants."""
    children = collections.defaultdict(list)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children[int(fields[1])].append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children[pid])
    return out


def snapshot(root):
    """CPU seconds per process name and voluntary switches per thread name in the tree."""
    cpu, wakeups = collections.Counter(), collections.Counter()
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat.rsplit(")", 1)[1].split()
            cpu[name] += (int(fields[11]) + int(fields[12])) / TICK
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
                wakeups[f"{name}/{status['Name'].strip()}"] += int(status["voluntary_ctxt_switches"])
        except (OSError, ValueError, KeyError):
            continue
    return cpu, wakeups


def run(binary, path, seconds, settle):
    child = subprocess.Popen([binary, "file://" + path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        for line in child.stdout:
            if b"page ready" in line:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("page did not load")
        time.sleep(settle)
        cpu0, wake0 = snapshot(child.pid)
        time.sleep(seconds)
        cpu1, wake1 = snapshot(child.pid)
    finally:
        os.killpg(child.pid, signal.SIGTERM)
        child.wait()
    cpu1.subtract(cpu0)
    wake1.subtract(wake0)
    return cpu1, wake1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--threads", action="store_true", help="print the busiest threads per variant")
    parser.add_argument("variants", nargs="*")
    args = parser.parse_args()
    names = args.variants or list(VARIANTS)
    binary = os.path.join(args.build, "bench", "animation_window")
    results = collections.defaultdict(list)
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name in names:
            paths[name] = os.path.join(tmp, name + ".html")
            with open(paths[name], "w") as f:
                f.write(VARIANTS[name])
        for round_ in range(args.runs):
            # Alternate the order so that drift in the machine's load falls on all variants.
            order = names if round_ % 2 == 0 else list(reversed(names))
            for name in order:
                results[name].append(run(binary, paths[name], args.seconds, args.settle))
                print(f"round {round_ + 1} {name}: {sum(results[name][-1][0].values()):.2f} s", file=sys.stderr)
    per = args.seconds / 10
    print(f"CPU per 10 s (median of {args.runs}; UI + web + network processes), wakeups per second")
    print(f"{'variant':22} {'total':>6} {'UI':>6} {'web':>6} {'runs':>18} {'web main':>9} {'VBlank':>7} {'IPC rq':>7} {'UI main':>8}")
    for name in names:
        runs = results[name]
        total = [sum(c.values()) / per for c, _ in runs]
        ui = statistics.median(c.get("animation_windo", 0) / per for c, _ in runs)
        web = statistics.median(c.get("WebKitWebProces", 0) / per for c, _ in runs)

        def rate(predicate):
            return statistics.median(sum(v for k, v in w.items() if predicate(k)) / args.seconds for _, w in runs)
        web_main = rate(lambda k: k == "WebKitWebProces/WebKitWebProces")
        vblank = rate(lambda k: "VBlank" in k)
        ipc = rate(lambda k: "ReceiveQueue" in k)
        ui_main = rate(lambda k: k == "animation_windo/animation_windo")
        print(f"{name:22} {statistics.median(total):6.2f} {ui:6.2f} {web:6.2f} "
              f"{' '.join(f'{t:.2f}' for t in total):>18} {web_main:9.0f} {vblank:7.0f} {ipc:7.0f} {ui_main:8.0f}")
        if args.threads:
            merged = collections.Counter()
            for _, w in runs:
                merged.update(w)
            busy = ", ".join(f"{k} {v / len(runs) / args.seconds:.0f}" for k, v in merged.most_common(8))
            print(f"    {busy}")
    print("load average: " + " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
