#!/usr/bin/env python3
"""Round trip under load: times TCP connects to HOST:PORT (SYN to SYN-ACK is one round trip, and
it waits behind whatever the link has queued) every 100 ms until it is ended by SIGTERM or has
made COUNT probes, then writes the median in milliseconds to OUT.

  rtt_probe.py HOST PORT COUNT OUT
"""
import signal
import socket
import statistics
import sys
import time


def main():
    host, port, count, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    samples = []
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    while not stop and len(samples) < count:
        start = time.monotonic()
        try:
            with socket.create_connection((host, port), timeout=5):
                samples.append((time.monotonic() - start) * 1000)
        except OSError:
            pass
        time.sleep(0.1)
    with open(out, "w") as f:
        f.write(f"{statistics.median(samples):.1f}\n" if samples else "nan\n")


if __name__ == "__main__":
    main()
