#!/usr/bin/env python3
"""End-to-end tests of Quarnel.efi in real firmware: OVMF and its UEFI Shell
in QEMU. Each scenario is one boot; CTest runs them side by side.

  firmware_test.py IMAGE SCENARIO [--machine q35|pc]
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import quarnel_vm as vm  # noqa: E402

BOOT_TIMEOUT = 300
COMMAND_TIMEOUT = 120
LOCATION = re.compile(rb"^Found PCI controller Bus\[(\d+)\] Dev\[(\d+)\] Fun\[(\d+)\]$")
DATA_LINE = re.compile(rb"^(?:[0-9A-F]{8} ){4}$")
SHELL_LIST = re.compile(
    rb"^\s+([0-9A-F]{2})\s+([0-9A-F]{2})\s+([0-9A-F]{2})\s+([0-9A-F]{2}) ==>.*\r\n"
    rb"\s+Vendor ([0-9A-F]{4}) Device ([0-9A-F]{4})", re.M)
HEX_ROW = re.compile(rb"^\s*([0-9A-F]{8}): ((?:[0-9A-F]{2}[ -]){15}[0-9A-F]{2})", re.M)
ARGUMENT_SETS = [
    [],
    ["-v", "0", "--all"],
    ["two words", '"quoted"', "100%", "a^b"],
    ["x" * 200, "y" * 200],
    ["Grüße", "日本語", "\U0001F600"],
]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}")
    return condition


def shape_of_dump(output):
    """Checks the exact bytes of one run; returns (location, 64 values)."""
    check(output.endswith(b"\r\n"), "output does not end with CR LF")
    lines = output.split(b"\r\n")[:-1]
    check(all(b"\r" not in l and b"\n" not in l for l in lines), "a line end other than CR LF")
    if not check(len(lines) == 17, f"{len(lines)} lines instead of 17: {output!r}"):
        return None, []
    location = LOCATION.match(lines[0])
    check(location is not None, f"location line {lines[0]!r}")
    values = []
    for number, line in enumerate(lines[1:], 1):
        check(len(line) == 36 and line.endswith(b" "), f"line {number} is {line!r}")
        check(DATA_LINE.match(line) is not None, f"line {number} is not four dwords: {line!r}")
        values += [int(v, 16) for v in line.split()]
    return tuple(int(g) for g in location.groups()) if location else None, values


def parse_shell_dump(text):
    data = bytearray()
    for match in HEX_ROW.finditer(text):
        if int(match.group(1), 16) == len(data):
            data += bytes.fromhex(match.group(2).replace(b"-", b" ").decode())
    return bytes(data[:256])


def boot_shell(machine, image, devices=()):
    files = {"Quarnel.efi": image}
    return vm.Vm(machine, files, devices)


def scenario_dump(image, machine):
    """The 17 lines against the shell's own pci command, in one boot."""
    with boot_shell(machine, image) as box:
        shell = vm.Shell(box, COMMAND_TIMEOUT)
        shell.start(BOOT_TIMEOUT)
        shell.run("fs0:")
        listing = shell.run("pci")
        functions = {tuple(int(g, 16) for g in m.groups()[:4]): (int(m.group(5), 16),
                                                                  int(m.group(6), 16))
                     for m in SHELL_LIST.finditer(listing)}
        check(len(functions) > 1, f"the shell's pci lists {len(functions)} functions")
        before = {}
        for (segment, bus, device, function) in functions:
            before[(bus, device, function)] = parse_shell_dump(
                shell.run(f"pci {bus:02X} {device:02X} {function:02X}"))
        output = shell.run("Quarnel.efi")
        status = shell.run("echo %lasterror%").strip()
        location, values = shape_of_dump(output)
        check(status == b"0x0", f"%lasterror% is {status!r}")
        check(location in before, f"location {location} is not listed by pci: {list(before)}")
        if location in before:
            bus, device, function = location
            after = parse_shell_dump(shell.run(f"pci {bus:02X} {device:02X} {function:02X}"))
            shown = b"".join(v.to_bytes(4, "little") for v in values)
            check(len(before[location]) == 256, "the shell's dump is not 256 bytes")
            check(shown == before[location], "values differ from the shell's dump before the run")
            check(shown == after, "values differ from the shell's dump after the run")
            vendor, device_id = functions[(0, bus, device, function)]
            check(values[0] & 0xFFFF == vendor, f"vendor {values[0] & 0xFFFF:04X} != {vendor:04X}")
            check(values[0] >> 16 == device_id, f"device {values[0] >> 16:04X} != {device_id:04X}")
        box.send("reset -s\r")
        box.wait_exit("shutting down", 60)


def run_command(machine, arguments=(), devices=()):
    command = [sys.executable, os.path.join(ROOT, "scripts", "quarnel_run.py"),
               "--image", IMAGE_PATH, "--machine", machine]
    for device in devices:
        command += ["--device", device]
    command += ["--"] + list(arguments)
    result = subprocess.run(command, capture_output=True, timeout=BOOT_TIMEOUT + 200)
    check(result.returncode == 0,
          f"run exited {result.returncode}: {result.stderr.decode(errors='replace')}")
    return result.stdout


def scenario_run_command(image, machine):
    """The README's run command prints the exact bytes and nothing else."""
    location, values = shape_of_dump(run_command(machine))
    check(location == (0, 0, 0), f"first controller is {location}, expected the host bridge")
    check(len(values) == 64, f"{len(values)} values")


def scenario_arguments(image, machine):
    """Command lines, run one after another in one boot, change nothing."""
    token = vm.new_token()
    lines = ["@echo -off", "fs0:"]
    for number, arguments in enumerate(ARGUMENT_SETS):
        command = " ".join(["Quarnel.efi"] + [vm.nsh_quote(a) for a in arguments])
        lines += [f'echo "@@BEGIN-{token}-{number}@@"', command,
                  f'echo "@@END-{token}-{number} %lasterror%@@"']
    lines.append("reset -s")
    files = {"Quarnel.efi": image, "startup.nsh": vm.nsh_script(lines)}
    with vm.Vm(machine, files) as box:
        start = box.skip_countdown(BOOT_TIMEOUT)
        outputs = []
        for number in range(len(ARGUMENT_SETS)):
            begin = box.wait_for(re.compile(f"@@BEGIN-{token}-{number}@@\r\n".encode()),
                                 f"script, before run {number}", COMMAND_TIMEOUT, start)
            end = box.wait_for(re.compile(f"@@END-{token}-{number} (0x[0-9A-F]+)@@".encode()),
                               f"run {number}", COMMAND_TIMEOUT, begin.end())
            check(end.group(1) == b"0x0", f"run {number}: %lasterror% is {end.group(1)!r}")
            outputs.append(bytes(box.console[begin.end():end.start()]))
            start = end.end()
        box.wait_exit("shutting down", 60)
    shape_of_dump(outputs[0])
    for number, output in enumerate(outputs[1:], 1):
        check(output == outputs[0], f"arguments {ARGUMENT_SETS[number]!r} changed the output")


def scenario_devices(image, machine):
    """More controllers on the bus do not change which one is shown."""
    plain = run_command(machine)
    more = run_command(machine, devices=["e1000", "virtio-rng-pci", "pci-testdev"])
    check(plain.split(b"\r\n")[0] == more.split(b"\r\n")[0],
          f"location changed: {plain[:45]!r} -> {more[:45]!r}")
    check(more.count(b"Found PCI controller") == 1, "more than one controller shown")
    shape_of_dump(more)


def scenario_outside_shell(image, machine):
    """As the removable-media boot loader there is no shell interface: the
    image prints nothing, fails, and the firmware moves on to the shell."""
    with vm.Vm(machine, {"EFI/BOOT/BOOTX64.EFI": image}) as box:
        box.skip_countdown(BOOT_TIMEOUT)  # the next boot option, the shell, started
        console = bytes(box.console)
        check(b"Found PCI controller" not in console and b"Couldn't find" not in console,
              "the image printed its lines outside the shell")
        started = console.find(b"BdsDxe: starting Boot")
        check(started >= 0 and b"HARDDISK" in console[started:console.find(b"\n", started)],
              "the firmware did not start the image from the drive first")
        check(re.search(rb'failed to start Boot\w+ "UEFI QEMU HARDDISK[^\r]*: Unsupported',
                        console) is not None,
              "the firmware did not report the image's EFI_UNSUPPORTED")
        box.send("reset -s\r")
        box.wait_exit("shutting down", 60)


SCENARIOS = {
    "dump": scenario_dump,
    "run_command": scenario_run_command,
    "arguments": scenario_arguments,
    "devices": scenario_devices,
    "outside_shell": scenario_outside_shell,
}

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("image")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--machine", default="q35", choices=vm.MACHINES)
    options = parser.parse_args()
    IMAGE_PATH = options.image
    with open(options.image, "rb") as file:
        image_bytes = file.read()
    try:
        SCENARIOS[options.scenario](image_bytes, options.machine)
    except vm.VmError as error:
        failures.append(str(error))
        print(f"FAIL: {error}")
    if failures:
        sys.exit(1)
    print(f"ok: {options.scenario} on {options.machine}")
