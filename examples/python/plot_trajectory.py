#!/usr/bin/env python3
"""Records one rigid body for a few seconds and plots its trajectory (needs matplotlib:
Debian python3-matplotlib). Writes the plot to a PNG file.

Usage: plot_trajectory.py [SERVER [SECONDS [BODY-ID [OUT.png]]]]
       (defaults: 127.0.0.1, 5, the first body, trajectory.png)
"""
import sys
import time

import numpy as np

import tavlex

try:
    import matplotlib
    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("plot_trajectory needs matplotlib (Debian: apt-get install python3-matplotlib)")

server = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
body_id = int(sys.argv[3]) if len(sys.argv) > 3 else None
out = sys.argv[4] if len(sys.argv) > 4 else "trajectory.png"

times, positions = [], []
with tavlex.Client(server) as client:
    names = client.body_names()
    end = time.monotonic() + seconds
    for frame in client.frames(timeout=3.0):
        bodies = frame.rigid_bodies
        if body_id is None and len(bodies):
            body_id = int(bodies["id"][0])
        mine = bodies[(bodies["id"] == body_id) & bodies["valid"]]
        if len(mine):
            times.append(frame.timestamp)
            positions.append(mine["position"][0])
        if time.monotonic() >= end:
            break

if not positions:
    sys.exit("no tracked pose of body %s arrived" % body_id)
p = np.array(positions)
t = np.array(times) - times[0]
figure, (top, side) = plt.subplots(1, 2, figsize=(10, 4.5))
top.plot(p[:, 0], p[:, 2])
top.set(xlabel="x (m)", ylabel="z (m)", title="%s seen from above" % names.get(body_id, body_id), aspect="equal")
for axis, label in enumerate("xyz"):
    side.plot(t, p[:, axis], label=label)
side.set(xlabel="time (s)", ylabel="position (m)", title="position over time")
side.legend()
figure.tight_layout()
figure.savefig(out, dpi=100)
print("%d poses of body %s in %s" % (len(p), body_id, out))
