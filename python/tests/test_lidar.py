"""`import lidar` against lidar-sim on loopback: the board's jobs, the scan
stream live and from a recording, upgrades both ways and the error codes."""

import os
import subprocess

import numpy as np
import pytest

import lidar


def board(sim, **kw):
    return lidar.Board("127.0.0.1", sim.command_port, reply_timeout=0.5, **kw)


def test_discovers_and_reads_the_board(sim):
    found = lidar.discover(0.5, target="127.0.0.1", target_port=sim.discovery_port, local_port=0)
    assert [b.mac for b in found] == ["00:60:6E:90:51:02"]
    b = board(sim)
    info = b.info()
    assert info.serial == "KRL2612150001"
    assert info.firmware == found[0].firmware

    before = b.config()
    after = b.set_config(remote_port=before.remote_port + 1)
    assert after.remote_port == before.remote_port + 1
    assert (after.ip, after.mac) == (before.ip, before.mac)

    reply = b.send(0x40)
    assert reply.code == 0x40 and reply.payload[0] == 0


def test_a_board_rebooted_by_set_config_is_connected_again(sim_with):
    b = board(sim_with("--reboot-delay", "100"))
    before = b.config()
    assert b.set_config(remote_port=before.remote_port + 2, save=True, reboot=True).remote_port == before.remote_port + 2
    assert b.info().serial == "KRL2612150001"
    assert b.config().remote_port == before.remote_port + 2  # kept in flash over the reboot


@pytest.mark.parametrize("switches, tolerance, passed, speed", [
    ((), None, True, None),
    (("--motor-hold-hz", "7"), 0.5, False, 7.0),  # held away from its target
])
def test_motor_test(sim_with, switches, tolerance, passed, speed):
    r = board(sim_with(*switches)).motor_test(tolerance)
    assert r.passed is passed
    assert len(r.steps) == 5
    if speed is not None:
        assert r.speed_hz == pytest.approx(speed, abs=0.5)
        assert r.message


def test_stream_frames_and_revolutions_as_arrays(sim_with):
    sim = sim_with("--rate", "400")
    b = board(sim)
    with lidar.ScanStream(sim.scan_port, mode="revolutions", timeout=5) as stream:
        b.scan_start()
        turn = next(iter(stream))
        b.scan_stop()
        counters = stream.counters
    for array, dtype in ((turn.angles, np.float64), (turn.distances, np.uint16), (turn.intensities, np.uint8)):
        assert array.dtype == dtype and array.shape == (len(turn),)
        assert array.flags.c_contiguous and not array.flags.writeable
    assert len(turn) > 100
    assert np.all(np.diff(turn.angles) > 0)  # one turn, in angle order
    assert counters["lost"] == 0 and counters["frames"] > 1
    # The arrays are views into the scan: no copy per point, alive as long as they are.
    distances = turn.distances
    del turn
    assert distances.base is not None and distances.sum() > 0


def test_stream_ends_when_nothing_comes(sim):
    with lidar.ScanStream(sim.scan_port, timeout=0.3) as stream:
        assert list(stream) == []
        assert stream.next(0.05) is None


def test_recording_reads_what_lidarctl_recorded(sim_with, tmp_path):
    sim = sim_with("--stream", "--rate", "400")
    pcap = tmp_path / "stream.pcap"
    subprocess.run([os.environ["LIDARCTL"], "stream", "--port", str(sim.scan_port), "--seconds", "1",
                    "--record", str(pcap)], check=True, capture_output=True)
    frames = lidar.Recording(str(pcap), port=sim.scan_port)
    sizes = [len(f) for f in frames]
    assert len(sizes) > 100 and min(sizes) > 0
    assert frames.counters["frames"] == len(sizes) and frames.counters["lost"] == 0
    assert frames.message == ""
    turns = list(lidar.Recording(str(pcap), mode="revolutions", port=sim.scan_port))
    assert turns and all(np.all(np.diff(t.angles) > 0) for t in turns)


@pytest.mark.parametrize("via", ["app", "bootloader"])
def test_upgrade(sim_with, tmp_path, via):
    sim = sim_with("--bootloader-delay", "300", "--app-restart-delay", "100")
    image = tmp_path / "fw.bin"
    image.write_bytes(bytes((i * 7 + 3) & 0xFF for i in range(4096)))
    seen = []
    r = board(sim).upgrade(str(image), via=via, progress=lambda percent, text: seen.append(percent))
    assert r.size == 4096
    assert r.firmware_after and r.firmware_after != r.firmware_before
    assert 100 in seen


def test_a_progress_callback_that_raises_ends_the_upgrade(sim, tmp_path):
    image = tmp_path / "fw.bin"
    image.write_bytes(bytes(4096))

    def give_up(percent, text):
        raise KeyError("enough")

    b = board(sim)
    with pytest.raises(KeyError):
        b.upgrade(str(image), progress=give_up)
    assert b.info().serial == "KRL2612150001"  # the board is still served


@pytest.mark.parametrize("switches, call, code", [
    (("--nack", "0x40"), lambda b: b.info(), "nack"),
    (("--silent", "0x40"), lambda b: b.info(), "timeout"),
    (("--nack", "0x20"), lambda b: b.scan_start(), "nack"),
    (("--ota-fail-verify",), lambda b: b.upgrade(__file__), "verify_failed"),
    ((), lambda b: b.upgrade("/nonexistent/fw.bin"), "file_error"),
    ((), lambda b: b.send(300), "invalid_argument"),
    ((), lambda b: b.upgrade(__file__, via="usb"), "invalid_argument"),
])
def test_errors_carry_their_codes(sim_with, switches, call, code):
    b = board(sim_with(*switches))
    with pytest.raises(lidar.Error) as e:
        call(b)
    assert e.value.code == code and str(e.value)


def test_unreachable_board():
    from conftest import free_port
    with pytest.raises(lidar.Error) as e:
        lidar.Board("127.0.0.1", free_port())
    assert e.value.code == "unreachable"
