#!/usr/bin/env python3
"""Draws the lossy tier's figures as curves: loss on x, one panel per case (throughput, or p99),
vyx and its baseline each a line through the medians, the runs' min and max as a bar.

    lossy_curves.py figures.json out.svg

`figures.json` is what `lossy_figures.py --json` writes; the links of one MTU at increasing loss
(veth1500, veth1500-1%, ...) make the x axis. Plain SVG, no plotting library."""

import json
import math
import re
import sys

PANEL_W, PANEL_H, PAD = 360, 230, 52
COLOURS = {"vyx": "#1f5fbf", "baseline": "#c0392b"}


def loss_of(link):
    m = re.search(r"-(\d+(?:\.\d+)?)%$", link)
    return float(m.group(1)) if m else 0.0


def metric(case, entry):
    """The quantity a case is about, of one side: (min, median, max)."""
    keys = ["p99_ms"] if "p99" in case else ["p50_ms"] if "p50" in case else ["MBps", "events_per_s"]
    for key in keys:
        value = entry.get(key)
        if isinstance(value, dict) and {"min", "median", "max"} <= value.keys():
            return value["min"], value["median"], value["max"]
    return None


def panel(out, x0, y0, title, series, baseline_name):
    losses = sorted({x for pts in series.values() for x, _ in pts})
    values = [v for pts in series.values() for _, t in pts for v in t if v and v > 0]
    if not losses or not values:
        return
    log = max(values) / min(values) > 30
    lo, hi = (math.log10(min(values)), math.log10(max(values))) if log else (0.0, max(values))
    if hi <= lo:
        hi = lo + 1
    w, h = PANEL_W - 2 * PAD, PANEL_H - 2 * PAD

    def px(x):
        return x0 + PAD + (0 if len(losses) == 1 else w * losses.index(x) / (len(losses) - 1))

    def py(v):
        t = (math.log10(v) if log else v)
        return y0 + PAD + h - h * (t - lo) / (hi - lo)

    scale = " (log scale)" if log else ""
    out.append(f'<text x="{x0 + PAD}" y="{y0 + 22}" font-size="13" font-weight="bold">{title}{scale}</text>')
    out.append(f'<line x1="{x0 + PAD}" y1="{y0 + PAD + h}" x2="{x0 + PAD + w}" y2="{y0 + PAD + h}" stroke="#444"/>')
    out.append(f'<line x1="{x0 + PAD}" y1="{y0 + PAD}" x2="{x0 + PAD}" y2="{y0 + PAD + h}" stroke="#444"/>')
    for x in losses:
        out.append(f'<text x="{px(x)}" y="{y0 + PAD + h + 16}" font-size="11" text-anchor="middle">{x:g}%</text>')
    ticks = [10 ** e for e in range(math.floor(lo), math.ceil(hi) + 1)] if log else [hi * i / 4 for i in range(5)]
    for t in ticks:
        if (math.log10(t) if log else t) < lo - 1e-9 or (math.log10(t) if log else t) > hi + 1e-9:
            continue
        label = f"{t:.3g}" if t < 1e4 else f"{t:.0e}"
        out.append(f'<text x="{x0 + PAD - 4}" y="{py(t) + 4}" font-size="10" text-anchor="end">{label}</text>')
        out.append(f'<line x1="{x0 + PAD}" y1="{py(t)}" x2="{x0 + PAD + w}" y2="{py(t)}" stroke="#ddd"/>')
    for i, (side, pts) in enumerate(series.items()):
        colour = COLOURS[side]
        pts = sorted(pts)
        path = " ".join(f"{px(x):.1f},{py(t[1]):.1f}" for x, t in pts if t[1] > 0)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for x, (a, m, b) in pts:
            if a > 0 and b > 0:
                out.append(f'<line x1="{px(x)}" y1="{py(a)}" x2="{px(x)}" y2="{py(b)}" stroke="{colour}" stroke-width="1"/>')
            out.append(f'<circle cx="{px(x)}" cy="{py(m)}" r="3" fill="{colour}"/>')
        name = "vyx" if side == "vyx" else baseline_name
        out.append(f'<text x="{x0 + PAD + w}" y="{y0 + 36 + 12 * i}" font-size="10" text-anchor="end" '
                   f'fill="{colour}">{name}</text>')


def main():
    figures = json.load(open(sys.argv[1]))
    cases = {}
    for link, by_case in figures.items():
        for case, sides in by_case.items():
            if "p50" in case:
                continue
            for side in ("vyx", "baseline"):
                triple = metric(case, sides.get(side) or {})
                if triple:
                    cases.setdefault(case, {}).setdefault(side, []).append((loss_of(link), triple))
    cols = 2
    rows = math.ceil(len(cases) / cols)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{cols * PANEL_W}" height="{rows * PANEL_H}" '
           f'font-family="sans-serif"><rect width="100%" height="100%" fill="white"/>']
    for i, (case, series) in enumerate(cases.items()):
        m = re.search(r"\(vyx / (\w+)\)", case)
        title = re.sub(r"\s*\(vyx / \w+\)", "", case)
        panel(out, (i % cols) * PANEL_W, (i // cols) * PANEL_H, title, series, m.group(1) if m else "baseline")
    out.append("</svg>")
    open(sys.argv[2], "w").write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
