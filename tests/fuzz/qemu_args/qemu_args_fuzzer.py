#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A fuzzer of the run command's readers of outside input: the user's QEMU
arguments (qemu_args: the options, QEMU's KEY=VALUE lists, -m's size) and
the keys typed under --interactive (keyboard); run as fuzzer.py says. An
input is bytes: the arguments split at NUL bytes."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import fuzzer  # noqa: E402  puts scripts/ on the path
from quarnel.vm import keyboard, qemu_args  # noqa: E402
from quarnel.errors import SetupError  # noqa: E402

# Words that reach the readers' branches, for the mutator to splice in.
WORDS = [b"-m", b"--m", b"-drive", b"if=pflash", b",,", b",", b"=", b"size=", b"G", b"K",
         b"-S", b"-s", b"-gdb", b"-serial", b"-", b"--", b"\0", b"\xc3", b"\xbc", b"\xe2\x82",
         b"-device", b"1024", b"slots=2"]


def model_list(text):
    """QEMU's KEY=VALUE list as an independent model reads it: ',,' a comma
    of the value, found left to right, any other comma a separator."""
    mark = next(chr(c) for c in range(0xE000, 0xF900) if chr(c) not in text)
    items = text.replace(",,", mark).split(",")
    return [tuple(part.replace(mark, ",") for part in item.split("=", 1)) if "=" in item
            else (None, item.replace(mark, ",")) for item in items]


def model_memory(value):
    """-m's size in MiB as the model reads it, None for one refused."""
    sizes = [item for key, item in model_list(value) if key in (None, "size")]
    size = sizes[-1] if sizes else ""
    units = {"": 20, "K": 10, "M": 20, "G": 30, "T": 40}
    digits = size.rstrip("KkMmGgTt")
    unit = size[len(digits):].upper()
    if not digits or not digits.isascii() or not digits.isdigit() or unit not in units:
        return None
    total = int(digits) << units[unit]
    return total >> 20 if total and total % (1 << 20) == 0 else None


def check_arguments(data):
    arguments = [os.fsdecode(item) for item in data.split(b"\0")]
    try:
        found = qemu_args.options(arguments)
    except SetupError:  # an option without its value
        found = []
    for option in found:
        if option.value is not None:
            assert qemu_args.option_list(option.value) == model_list(option.value), option
        if option.name == "m":
            try:
                mib = qemu_args.memory_mib(option.value)
            except SetupError:
                mib = None
            assert mib == model_memory(option.value), (option.value, mib)
    try:
        parsed = qemu_args.QemuArguments.parse(arguments)
    except SetupError:
        return
    assert parsed.arguments == tuple(arguments)
    # Every argument is read once: an option, and its value if it takes one.
    assert sum(1 if o.name is None or o.value is None else 2 for o in found) == len(arguments)
    assert all(o.kind != qemu_args.REFUSED for o in found)
    assert parsed.memory_mib is None or parsed.memory_mib >= 1


def check_keys(data):
    # However the reads cut it, the console gets the same bytes.
    cuts = sorted({len(data) // 3, len(data) // 2, max(0, len(data) - 1)})
    pieces = [data[a:b] for a, b in zip([0, *cuts], [*cuts, len(data)])]
    converter = keyboard.Keyboard(0, 0)
    converted = b"".join(converter.convert(piece) for piece in pieces) + \
        keyboard.latin1(converter.decoder.decode(b"", final=True))
    assert converted == keyboard.latin1(data.decode("utf-8", errors="replace"))


def one(data):
    check_arguments(data)
    check_keys(data)


if __name__ == "__main__":
    sys.exit(fuzzer.main(sys.argv[1:], one, WORDS))
