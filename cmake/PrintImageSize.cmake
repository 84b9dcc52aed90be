# SPDX-License-Identifier: BSD-2-Clause-Patent
file(SIZE ${IMAGE} BYTES)
get_filename_component(NAME ${IMAGE} NAME)
message(STATUS "${NAME}: ${BYTES} bytes")
