"""The README's words on its two server programs where it says what the
server does not do: kavro_automation_server offers no simulated MSO, and the
test program kavro_mso_test_server, started with the README's command line,
takes the server's options and lists the server's simulated devices and the
simulated MSO "F424C" with its digital probe, whether or not simulated
devices are asked for."""

import os
import re
import subprocess

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import ROOT, section
from varnel_e2e.server import ServerProcess, program

DEADLINE = 60
KAVROS = [("F4243", pb.DEVICE_TYPE_KAVRO_8), ("F4244", pb.DEVICE_TYPE_KAVRO_PRO_8),
          ("F4241", pb.DEVICE_TYPE_KAVRO_PRO_16)]
MSO = ("F424C", pb.DEVICE_TYPE_KAVRO_MSO)


def _command():
    """The README's command line of the test program: its path in the build
    folder and its arguments."""
    text = section((ROOT / "README.md").read_text(encoding="utf-8"), "## What it does not do")
    (command,) = [quoted for quoted in re.findall(r"`([^`]+)`", text) if quoted.startswith("build/")]
    path, *args = command.split()
    return path, args


def _listed(server, simulated):
    devices = server.stub.GetDevices(pb.GetDevicesRequest(include_simulation_devices=simulated),
                                     timeout=DEADLINE).devices
    return [(device.device_id, device.device_type) for device in devices], devices


def test_the_server_offers_no_mso():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as server:
        assert _listed(server, True)[0] == KAVROS


def test_the_test_program_started_as_the_readme_says_offers_the_simulated_mso():
    path, args = _command()
    test_program = program("VARNEL_MSO_TEST_SERVER")
    # The README's path is the program's place in the build folder.
    assert test_program.endswith(path.removeprefix("build"))
    with ServerProcess(test_program, args=args) as server:
        for _ in range(2):
            assert _listed(server, False)[0] == [MSO]
            listed, devices = _listed(server, True)
            assert listed == KAVROS + [MSO]
            (probe,) = devices[-1].mso_device_info.connected_probe_ports
            assert probe.probe_type == pb.PROBE_TYPE_DIGITAL_SINGLE_ENDED


def test_the_test_program_takes_the_servers_options():
    def usage(variable):
        done = subprocess.run([program(variable), "--help"], capture_output=True, text=True, timeout=DEADLINE,
                              env=dict(os.environ, DISABLE_CONSOLE="1"))
        assert done.returncode == 0, done.stderr
        return done.stdout.replace(program(variable), "<program>")

    assert usage("VARNEL_MSO_TEST_SERVER") == usage("VARNEL_SERVER")
