"""lidar-sim as a child process on 127.0.0.1 for the tests of `import lidar`.

LIDAR_SIM and LIDARCTL name the programs; the module is imported from
PYTHONPATH (the build's python/ folder)."""

import os
import socket
import subprocess
import time

import pytest


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sim:
    def __init__(self, *switches):
        self.command_port = free_port()
        self.discovery_port = free_port(socket.SOCK_DGRAM)
        self.scan_port = free_port(socket.SOCK_DGRAM)
        self.process = subprocess.Popen(
            [os.environ["LIDAR_SIM"], "--port", str(self.command_port),
             "--discovery-port", str(self.discovery_port),
             "--scan-target", f"127.0.0.1:{self.scan_port}", *switches],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.command_port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise RuntimeError("lidar-sim did not come up")
                time.sleep(0.02)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture
def sim_with():
    """sim_with(*switches) starts a simulated board; each is stopped after the test."""
    started = []

    def start(*switches):
        sim = Sim(*switches)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(sim_with):
    return sim_with()
