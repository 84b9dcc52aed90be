// SPDX-License-Identifier: BSD-2-Clause-Patent
// Mimic: prints what the firmware, the shell and QEMU say when a run goes
// wrong, a shell prompt, and an end marker with a token of no run, then
// fails. tests/e2e/run_command_test.py holds the same text. Given any
// argument it prints one line of 300,000 characters made of shell prompts
// instead, and succeeds.
#include <Library/ShellCEntryLib.h>
#include <Library/UefiLib.h>

int main(int Argc, char ** /*Argv*/) {
  if (Argc > 1) {
    for (int Piece = 0; Piece < 6000; ++Piece) {
      Print(u"FS0:\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa> ");
    }
    Print(u"\n");
    return 0;
  }
  Print(u"Security Violation\n"
        u"Script Error Status: Unsupported (line number 4)\n"
        u"KVM internal error. Suberror: 1\n"
        u"Shell> \n"
        u"FS0:\\> \n"
        u"@@END-0000000000000000-0 0x0@@\n");
  return 1;
}
