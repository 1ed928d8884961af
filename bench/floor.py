#!/usr/bin/python3
"""The platform's floor on the simulated board: the edge-to-wake-up latency
of a minimal C poll loop on a sysfs value file (p50, p99) and the round
trip of one I2C_RDWR register read.  Every later figure is compared with
these.

    BUILD_DIR=build /usr/bin/python3 bench/floor.py
"""

import common
from common import percentile
from points import edge_point, sample_point

from boardsim import Board

EDGE_PERIOD_US = 1000
EDGE_COUNT = 300
EDGE_RUNS = 3
I2C_READS = 5000


def gpio_wakeup_latencies(board, floors, runs=EDGE_RUNS, count=EDGE_COUNT,
                          period_us=EDGE_PERIOD_US):
    """Edge-to-wake-up latencies of the C poll loop, pooled over runs."""
    pooled = []
    for _ in range(runs):
        pooled += edge_point(board, "floor", floors, count, period_us)["latency"]
    return pooled


def i2c_round_trips(board, floors, count=I2C_READS):
    """Round trips of back-to-back I2C_RDWR reads of the shunt register."""
    return sample_point(board, "floor", floors, 0, count)["rtt"]


def us(seconds):
    return f"{seconds * 1e6:.1f} us"


def main():
    floors = common.floor_programs()
    with Board(build_dir=str(common.BUILD)) as board:
        lat = gpio_wakeup_latencies(board, floors)
        rtt = i2c_round_trips(board, floors)
    print(f"floor on the simulated board ({common.BUILD})")
    print(f"edge-to-wake-up, minimal C poll loop ({len(lat)} edges at "
          f"{EDGE_PERIOD_US} us): p50 {us(percentile(lat, 50))}, p99 {us(percentile(lat, 99))}")
    print(f"one I2C_RDWR register read ({len(rtt)} back to back): "
          f"p50 {us(percentile(rtt, 50))}, p99 {us(percentile(rtt, 99))}")


if __name__ == "__main__":
    main()
