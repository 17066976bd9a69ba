#!/usr/bin/env python3
"""Plots the rigid bodies of a recording (`tavlex record FILE`) with pandas and matplotlib
(Debian: python3-pandas python3-matplotlib): each body's height over time, and its path seen from
above. Lost frames are gaps in the lines.

Usage: plot_recording.py RECORDING.pcap [OUT.png]   (default: recording.png)
"""
import sys

import tavlex

try:
    import matplotlib
    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("plot_recording needs matplotlib (Debian: apt-get install python3-matplotlib)")

if len(sys.argv) < 2:
    sys.exit(__doc__.strip().splitlines()[-1])
out = sys.argv[2] if len(sys.argv) > 2 else "recording.png"

recording = tavlex.read_recording(sys.argv[1])
table = recording.to_pandas()
figure, (height, above) = plt.subplots(1, 2, figsize=(10, 4.2))
for name, body in table.groupby("body", sort=False):
    height.plot(body.time, body.y, label=name)
    above.plot(body.x, body.z, label=name)
height.set(xlabel="time (s)", ylabel="height y (m)", title="%d frames, %d lost" % (
    recording.received.sum(), (~recording.received).sum()))
above.set(xlabel="x (m)", ylabel="z (m)", title="seen from above", aspect="equal")
above.legend()
figure.suptitle("%s: %s %s" % (sys.argv[1].rsplit("/", 1)[-1], recording.server["app"],
                               ".".join(map(str, recording.server["protocol_version"][:2]))))
figure.tight_layout()
figure.savefig(out, dpi=90)
print("%d frames of %d rigid bodies in %s" % (len(recording), len(recording.rigid_body_ids), out))
