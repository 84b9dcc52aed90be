# SPDX-License-Identifier: BSD-2-Clause-Patent
# shellcheck shell=bash
# The exit status of a bad command line, one for every command: lib.sh
# sources this file, and the Python tools (quarnel/usage.py) and decode's
# build read it. The run command keeps it clear of the application's 1..99.
# shellcheck disable=SC2034 # the commands' own
USAGE_ERROR=100
