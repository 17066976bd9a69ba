#!/usr/bin/env python3
"""Prints the rigid bodies of the first frames of a server.

Usage: first_frames.py [SERVER [LOCAL [FRAMES]]]   (defaults: 127.0.0.1, chosen, 10)
"""
import sys

import tavlex

server = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
local = sys.argv[2] if len(sys.argv) > 2 else None
count = int(sys.argv[3]) if len(sys.argv) > 3 else 10

with tavlex.Client(server, local=local) as client:
    names = client.body_names()
    received = 0
    for frame in client.frames(timeout=3.0):
        for body in frame.rigid_bodies:
            x, y, z = body["position"]
            print("frame %d  %-12s at %7.3f %7.3f %7.3f%s" % (frame.frame_number, names.get(body["id"], body["id"]),
                                                              x, y, z, "" if body["valid"] else "  (not tracked)"))
        received += 1
        if received == count:
            break
    if received < count:
        sys.exit("only %d frames in time (is the server streaming? see the README's troubleshooting)" % received)
