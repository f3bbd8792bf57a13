#!/usr/bin/env python3
"""The scan stream through `import lidar`'s iterator: lidar-sim streams at a
given rate to a free loopback port, a Python loop takes every frame and
touches its distances, and the figures say whether anything was lost.

    PYTHONPATH=build/python bench/python_stream/bench_python_stream.py \
        --sim build/lidar-sim --rate 50000 --seconds 5 [--format unified]
"""

import argparse
import socket
import subprocess
import time

import lidar


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", default="build/lidar-sim")
    ap.add_argument("--rate", type=int, default=50000)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--format", default="legacy")
    args = ap.parse_args()

    port = free_port(socket.SOCK_DGRAM)
    with lidar.ScanStream(port, timeout=1.0) as stream:
        sim = subprocess.Popen([args.sim, "--port", str(free_port(socket.SOCK_STREAM)), "--no-discovery",
                                "--stream", "--rate", str(args.rate), "--format", args.format,
                                "--scan-target", f"127.0.0.1:{port}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        frames = points = 0
        start = None
        try:
            for scan in stream:
                if start is None:
                    start = time.monotonic()
                frames += 1
                points += int(scan.distances.size)
                if time.monotonic() - start >= args.seconds:
                    break
        finally:
            sim.terminate()
            sim.wait()
        elapsed = time.monotonic() - start
        in_loop = frames
        # What was still queued when the loop ended is taken too: nothing may be missing.
        while stream.next(0.2) is not None:
            frames += 1
        c = stream.counters
    print(f"asked {args.rate} frames/s ({args.format}); the loop took {in_loop} frames "
          f"({in_loop / elapsed:.0f}/s over {elapsed:.1f} s, {points / elapsed:.0f} points/s) and "
          f"{frames - in_loop} still queued; decoded {c['frames']}, lost {c['lost']}, dropped {c['dropped']}")
    return 0 if c["lost"] == 0 and c["dropped"] == 0 and frames == c["frames"] else 1


if __name__ == "__main__":
    raise SystemExit(main())
