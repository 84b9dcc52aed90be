# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the tools keep between runs, per user in the cache folder: the saved
VMs, the remembered hashes of the cache key's files, the logs of failed
runs."""
