// SPDX-License-Identifier: BSD-2-Clause-Patent
// The source every case's module lists; it is never compiled, because the
// configuration stops first.
int main(int /*Argc*/, char ** /*Argv*/) {
  return 0;
}
