#!/usr/bin/env python3
"""Benchmark of the tavlex Python module with reference frame R (about 15 KB at 3.1).

1. Conversion: a frame R fetched from the simulated server, copied into the module's buffers and
   handed to NumPy as a tavlex.Frame, against what a C++ callback does to keep the frame
   (TavlexClient::CopyFrame and FreeFrame).
2. Callback path: at 1 kHz, the time from the library's frame callback to the Python Frame being
   ready for on_frame (copy, the GIL, the arrays).
3. Iterator: a 1 kHz stream of R through client.frames() with the whole client on one CPU (the
   server on another): frames lost (gaps and queue drops) and CPU time per frame.
4. Recordings: tavlex.read_recording over a 10-minute session at 240 Hz with 50 labeled markers
   (144,000 frames, written by bench_recording_file), each run in a fresh interpreter: wall time
   and peak memory. `--only-recording` runs this one alone (it opens no socket).

Each figure is reported as the median and range of 3 runs. Opens sockets, so run it inside a
private network namespace, from the source tree after a default build:

    tests/netns-run /usr/bin/python3 bench/bench_python.py [--build build] [--seconds 10]
"""
import argparse
import os
import re
import resource
import selectors
import signal
import statistics
import subprocess
import sys
import time

RUNS = 3


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build folder (default: build)")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each 1 kHz stream run")
    parser.add_argument("--iterations", type=int, default=3000, help="conversions per run")
    parser.add_argument("--only-recording", action="store_true", help="only the recording benchmark (no sockets)")
    return parser.parse_args()


class Server:
    """tavlex-sim streaming R, on its own CPU where there are several."""

    def __init__(self, sim, rate, cpu=None):
        self.proc = subprocess.Popen([sim, "--port", "0", "--reference-scene", "--rate", str(rate), "--seconds", "300",
                                      "--status-interval", "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        if cpu is not None:
            os.sched_setaffinity(self.proc.pid, {cpu})
        self.port = None
        selector = selectors.DefaultSelector()
        selector.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + 10
        while self.port is None and time.monotonic() < deadline:
            if selector.select(timeout=0.1):
                line = self.proc.stdout.readline()
                match = re.search(r"command port [\d.]+:(\d+)", line)
                if match:
                    self.port = int(match.group(1))
        selector.close()
        if self.port is None:
            self.stop()
            sys.exit("bench_python: tavlex-sim did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def summary(values, unit, scale=1.0):
    values = sorted(v * scale for v in values)
    return "median %8.2f %s   range %.2f .. %.2f" % (statistics.median(values), unit, values[0], values[-1])


def conversion(tavlex, sim, iterations):
    server = Server(sim, 100)
    rows = {"cxx_copy_ns": [], "snapshot_ns": [], "build_ns": [], "python_frame_ns": []}
    try:
        with tavlex.Client(command_port=server.port) as client:
            client._bench_conversion(200)  # warm up allocator and caches
            for _ in range(RUNS):
                result = client._bench_conversion(iterations)
                counts = result["counts"]
                for key in rows:
                    rows[key].append(statistics.median(result[key]))
    finally:
        server.stop()
    print("1. Conversion of frame R (%d rigid bodies, %d skeletons, %d labeled markers, %d marker sets, %d other "
          "markers, %d force plates, %d devices)," % counts)
    print("   per frame (median of %d conversions per run, %d runs):" % (iterations, RUNS))
    print("   C++ callback keeping the frame (CopyFrame + FreeFrame)   " + summary(rows["cxx_copy_ns"], "us", 1e-3))
    print("   copy into the module's buffers (library thread)         " + summary(rows["snapshot_ns"], "us", 1e-3))
    print("   buffers to tavlex.Frame with NumPy arrays (GIL held)     " + summary(rows["build_ns"], "us", 1e-3))
    print("   callback to Python Frame, total                          " + summary(rows["python_frame_ns"], "us", 1e-3))


def callback_path(tavlex, sim, seconds, cpus):
    medians, p99s = [], []
    for _ in range(RUNS):
        server = Server(sim, 1000, cpus[1] if len(cpus) > 1 else None)
        since = []
        try:
            with tavlex.Client(command_port=server.port) as client:
                client.on_frame(lambda frame: since.append(frame._timing[2]))
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline:
                    time.sleep(0.05)
                client.on_frame(None)
        finally:
            server.stop()
        since = sorted(since[100:])  # the first frames meet cold caches
        medians.append(statistics.median(since))
        p99s.append(since[int(len(since) * 0.99)])
    print("2. Callback path at 1 kHz: library callback to the Frame handed to on_frame:")
    print("   p50  " + summary(medians, "us", 1e-3))
    print("   p99  " + summary(p99s, "us", 1e-3))


def iterator(tavlex, sim, seconds, cpus):
    client_cpu = cpus[0]
    lost_runs, cpu_runs, received_runs = [], [], []
    for _ in range(RUNS):
        server = Server(sim, 1000, cpus[1] if len(cpus) > 1 else None)
        try:
            # Threads inherit the affinity of the thread that makes them: the library's threads too.
            os.sched_setaffinity(0, {client_cpu})
            with tavlex.Client(command_port=server.port) as client:
                first = client.next_frame(timeout=5.0)
                previous = first.frame_number
                gaps = 0
                received = 0
                checksum = 0.0
                start_cpu = resource.getrusage(resource.RUSAGE_SELF)
                deadline = time.monotonic() + seconds
                for frame in client.frames(timeout=2.0):
                    # A consumer that reads the data it gets.
                    checksum += float(frame.rigid_bodies["position"][:, 0].sum())
                    gaps += frame.frame_number - previous - 1
                    previous = frame.frame_number
                    received += 1
                    if time.monotonic() >= deadline:
                        break
                end_cpu = resource.getrusage(resource.RUSAGE_SELF)
                dropped = client.dropped_frames
        finally:
            os.sched_setaffinity(0, set(cpus))
            server.stop()
        cpu = (end_cpu.ru_utime - start_cpu.ru_utime) + (end_cpu.ru_stime - start_cpu.ru_stime)
        lost_runs.append(gaps)
        received_runs.append(received)
        cpu_runs.append(cpu / max(received, 1))
        assert dropped <= gaps  # queue drops are gaps in the numbers the consumer sees
    print("3. Iterator: 1 kHz stream of R through frames() for %.0f s, client on CPU %d:" % (seconds, client_cpu))
    print("   frames received " + summary(received_runs, "", 1.0))
    print("   frames lost     " + summary(lost_runs, "", 1.0))
    print("   CPU per frame   " + summary(cpu_runs, "us", 1e6))


READ_ONE = r"""
import resource, sys, time
sys.path.insert(0, sys.argv[1])
import tavlex
start = time.perf_counter()
recording = tavlex.read_recording(sys.argv[2])
seconds = time.perf_counter() - start
assert len(recording) == int(sys.argv[3]) and recording.markers.shape[1] == 50, recording
print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, recording.markers.nbytes / 2.0 ** 20)
"""


def recordings(build):
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "ten-minutes.pcap")
        subprocess.run([os.path.join(build, "bench", "bench_recording_file"), path, "600", "240", "50"], check=True,
                       stdout=subprocess.DEVNULL)
        size = os.path.getsize(path) / 2.0 ** 20
        times, peaks = [], []
        for _ in range(RUNS):
            out = subprocess.run([sys.executable, "-c", READ_ONE, os.path.join(build, "python", "module"), path,
                                  "144000"], check=True, capture_output=True, text=True).stdout.split()
            times.append(float(out[0]))
            peaks.append(float(out[1]))
            markers = float(out[2])
    print("4. read_recording of 10 minutes at 240 Hz, 50 labeled markers (144,000 frames, %.0f MB of pcap):" % size)
    print("   wall time       " + summary(times, "s", 1.0))
    print("   peak memory     " + summary(peaks, "MB", 1.0) + " (the marker array alone: %.0f MB)" % markers)


def main():
    args = parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python", "module"))
    import tavlex  # noqa: E402 (from the build folder)

    sim = os.path.join(build, "sim", "tavlex-sim")
    cpus = sorted(os.sched_getaffinity(0))
    print("tavlex %s, %s, NumPy %s" % (tavlex.version(), sys.version.split()[0], __import__("numpy").__version__))
    if args.only_recording:
        recordings(build)
        return
    conversion(tavlex, sim, args.iterations)
    callback_path(tavlex, sim, min(args.seconds, 5.0), cpus)
    iterator(tavlex, sim, args.seconds, cpus)
    recordings(build)


if __name__ == "__main__":
    main()
