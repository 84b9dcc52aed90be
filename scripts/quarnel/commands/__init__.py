# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The commands, run as python3 -m quarnel.commands.NAME by scripts/NAME:
each parses its command line, calls the library and prints its answer. No
other module imports them."""
