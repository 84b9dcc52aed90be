// SPDX-License-Identifier: BSD-2-Clause-Patent
// The stick's launcher against the fake firmware: it starts \Quarnel.efi as
// a shell would, shows and saves what it prints (whole or not at all), names
// each refusal, and waits for a key or its timeout.
#include "FakeFirmware.h"

#include <Guid/GlobalVariable.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/ShimLock.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// Quarnel's 17 lines, as its Print calls hand them to the console.
std::vector<std::u16string> QuarnelLines() {
  std::vector<std::u16string> Lines = {u"Found PCI controller Bus[0] Dev[0] Fun[0]\r\n"};
  for (int Line = 0; Line < 16; ++Line) {
    Lines.push_back(u"29C08086 00000007 06000000 00000000 \r\n");
  }
  return Lines;
}

std::string Joined(const std::vector<std::u16string> &Lines) {
  std::string All;
  for (const std::u16string &Line : Lines) {
    All += fake::Ascii(Line);
  }
  return All;
}

class LauncherTest : public ::testing::Test {
protected:
  LauncherTest() {
    Stick.Files[u"Quarnel.efi"] = {"MZ"};
    printsLines(QuarnelLines());
  }

  // The child prints each line with one OutputString call, through the
  // system table it finds, as Print does, and returns Status.
  void printsLines(const std::vector<std::u16string> &Lines, EFI_STATUS Status = EFI_SUCCESS) {
    Boot.Child = [this, Lines, Status](EFI_HANDLE) {
      for (std::u16string Line : Lines) {
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = Firmware.SystemTable.ConOut;
        Console->OutputString(Console, Line.data());
      }
      return Status;
    };
  }

  std::optional<std::string> file(const std::u16string &Name) const {
    const auto Found = Stick.Files.find(Name);
    if (Found == Stick.Files.end()) {
      return std::nullopt;
    }
    return Found->second.Bytes;
  }

  bool shows(const std::string &Text) const {
    return Firmware.outputAscii().find(Text) != std::string::npos;
  }

  // Whatever the case, every line on the screen ends in CR LF, the line end
  // the console expects (the child's lines have theirs).
  void TearDown() override {
    const std::string Screen = Firmware.outputAscii();
    for (size_t At = Screen.find('\n'); At != std::string::npos; At = Screen.find('\n', At + 1)) {
      ASSERT_TRUE(At > 0 && Screen[At - 1] == '\r') << "a bare LF at " << At << " in\n" << Screen;
    }
  }

  fake::Firmware Firmware;
  fake::Volume Stick{Firmware};
  fake::BootManager Boot{Firmware, Stick};
};

TEST_F(LauncherTest, StartsQuarnelAsAShellWouldAndSavesWhatItPrints) {
  Stick.Files[u"quarnel.txt"] = {"another machine's output"};
  Stick.Files[u"quarnel.tmp"] = {"a run cut off"};
  const std::function<EFI_STATUS(EFI_HANDLE)> Prints = Boot.Child;
  bool Checked = false;
  Boot.Child = [&](EFI_HANDLE Child) {
    // The command line a shell gives, on the child's own handle.
    const auto *Parameters = static_cast<const EFI_SHELL_PARAMETERS_PROTOCOL *>(
        Firmware.find(Child, gEfiShellParametersProtocolGuid));
    EXPECT_NE(Parameters, nullptr);
    if (Parameters != nullptr) {
      EXPECT_EQ(Parameters->Argc, 1U);
      EXPECT_EQ(std::u16string(Parameters->Argv[0]), u"Quarnel.efi");
      EXPECT_EQ(Parameters->Argv[1], nullptr);
    }
    // The old files are gone before the run; the console is the
    // launcher's, in a table whose CRC holds.
    EXPECT_FALSE(file(u"quarnel.txt"));
    EXPECT_FALSE(file(u"quarnel.tmp"));
    EXPECT_NE(Firmware.SystemTable.ConOut, &Firmware.ConOut);
    EXPECT_EQ(Firmware.SystemTable.ConOut->Mode, &Firmware.ConOutMode);
    EXPECT_EQ(Firmware.SystemTable.Hdr.CRC32, fake::BootManager::tableCrc(Firmware.SystemTable));
    Checked = true;
    return Prints(Child);
  };

  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  EXPECT_TRUE(Checked);
  EXPECT_EQ(file(u"quarnel.txt"), Joined(QuarnelLines()));
  EXPECT_FALSE(file(u"quarnel.tmp"));
  EXPECT_TRUE(shows(Joined(QuarnelLines()))) << Firmware.outputAscii();
  EXPECT_TRUE(shows("Quarnel.efi returned Success."));
  EXPECT_TRUE(shows("saved on this stick as \\quarnel.txt"));
  // Loaded by the stick's path and \Quarnel.efi, then started once.
  ASSERT_EQ(Boot.Children.size(), 1U);
  std::vector<UINT8> Expected = Stick.devicePath();
  Expected.resize(Expected.size() - 4);
  const std::u16string Name = u"\\Quarnel.efi";
  Expected.insert(Expected.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                   static_cast<UINT8>(4 + (Name.size() + 1) * 2), 0});
  for (CHAR16 Unit : Name + u'\0') {
    Expected.insert(Expected.end(), {static_cast<UINT8>(Unit), static_cast<UINT8>(Unit >> 8)});
  }
  Expected.insert(Expected.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EXPECT_EQ(Boot.Children[0].DevicePath, Expected);
  EXPECT_TRUE(Boot.Children[0].Started);
  // Everything put back: the console, the CRC, the child's handle.
  EXPECT_EQ(Firmware.SystemTable.ConOut, &Firmware.ConOut);
  EXPECT_EQ(Firmware.SystemTable.Hdr.CRC32, fake::BootManager::tableCrc(Firmware.SystemTable));
  EXPECT_EQ(Firmware.find(Boot.Children[0].Handle, gEfiShellParametersProtocolGuid), nullptr);
  // Then it waits 30 s for a key, and says so.
  EXPECT_TRUE(shows("it returns by itself in 30 seconds"));
  EXPECT_EQ(Boot.TimerTicks, std::vector<UINT64>{300000000});
  EXPECT_EQ(Boot.Waits, 1U);
}

// LoadImage's refusals, each named for what refused and what to do.
struct Refusal {
  const char *Name;
  EFI_STATUS Status;
  bool MakesHandle; // Secure Boot's violation leaves a loaded image to unload
  bool Shim;
  std::optional<UINT8> SecureBoot;
  const char *Shown;
};

class LauncherRefusalTest : public LauncherTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LauncherRefusalTest, NamesTheRefusalAndSavesNothing) {
  const Refusal &Case = GetParam();
  Stick.Files[u"quarnel.txt"] = {"another machine's output"};
  Boot.LoadStatus = Case.Status;
  Boot.LoadMakesHandle = Case.MakesHandle;
  int ShimLock = 0;
  if (Case.Shim) {
    Firmware.install(Firmware.newHandle(), gShimLockGuid, &ShimLock);
  }
  if (Case.SecureBoot) {
    Boot.setVariable(u"SecureBoot", gEfiGlobalVariableGuid,
                     std::string(1, static_cast<char>(*Case.SecureBoot)));
  }

  EXPECT_EQ(Firmware.launch(), Case.Status);
  EXPECT_TRUE(shows(Case.Shown)) << Firmware.outputAscii();
  EXPECT_FALSE(file(u"quarnel.txt")) << "the old output must not read as this machine's";
  EXPECT_EQ(Boot.Children.size(), Case.MakesHandle ? 1U : 0U);
  for (const fake::LoadedChild &Child : Boot.Children) {
    EXPECT_FALSE(Child.Started);
    EXPECT_TRUE(Child.Unloaded);
  }
  EXPECT_TRUE(shows("returns by itself in 30 seconds"));
}

INSTANTIATE_TEST_SUITE_P(
    LoadImage, LauncherRefusalTest,
    ::testing::Values(
        Refusal{"ShimWithoutTheMok", EFI_SECURITY_VIOLATION, true, true, 1,
                "refused (Security Violation): it is not signed by a key this machine trusts.\r\n"
                "shim looked for its signer in the MOK list and in db"},
        Refusal{"OwnKeysViolation", EFI_SECURITY_VIOLATION, true, false, 1,
                "Secure Boot is on and its signer is not in the firmware's db"},
        Refusal{"OwnKeysAccessDenied", EFI_ACCESS_DENIED, false, false, 1,
                "refused (Access Denied): it is not signed by a key this machine trusts"},
        Refusal{"PolicyWithSecureBootOff", EFI_SECURITY_VIOLATION, true, false, 0,
                "by the firmware's security policy, though\r\nSecure Boot is off"},
        Refusal{"PolicyWithoutTheVariable", EFI_ACCESS_DENIED, false, false, std::nullopt,
                "Secure Boot is off"},
        Refusal{"NotAnImage", EFI_LOAD_ERROR, false, false, std::nullopt,
                "could not load \\Quarnel.efi (Load Error): it is damaged or not an\r\n"
                "x86-64 EFI application"},
        Refusal{"OtherMachine", EFI_UNSUPPORTED, false, false, std::nullopt,
                "could not load \\Quarnel.efi (Unsupported)"}),
    [](const ::testing::TestParamInfo<Refusal> &Info) { return Info.param.Name; });

TEST_F(LauncherTest, NamesAMissingQuarnelEfi) {
  Stick.Files.erase(u"Quarnel.efi");
  EXPECT_EQ(Firmware.launch(), EFI_NOT_FOUND);
  EXPECT_TRUE(shows("Quarnel.efi is not on this stick (Not Found)")) << Firmware.outputAscii();
  EXPECT_TRUE(Boot.Children.empty());
}

// The device the launcher came from, when it cannot lead to \Quarnel.efi.
struct DeviceFault {
  const char *Name;
  std::function<void(fake::Firmware &, fake::Volume &, fake::BootManager &)> Break;
  EFI_STATUS Status;
  const char *Shown;
};

class LauncherDeviceTest : public LauncherTest,
                           public ::testing::WithParamInterface<DeviceFault> {};

TEST_P(LauncherDeviceTest, SaysWhyNothingRuns) {
  GetParam().Break(Firmware, Stick, Boot);
  EXPECT_EQ(Firmware.launch(), GetParam().Status);
  EXPECT_TRUE(shows(GetParam().Shown)) << Firmware.outputAscii();
  EXPECT_FALSE(shows("could not load")) << "the stick's fault, not the image's";
  EXPECT_TRUE(Boot.Children.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Device, LauncherDeviceTest,
    ::testing::Values(
        DeviceFault{"NoLoadedImage",
                    [](fake::Firmware &F, fake::Volume &, fake::BootManager &B) {
                      F.uninstall(F.imageHandle(), gEfiLoadedImageProtocolGuid, &B.LoadedImage);
                    },
                    EFI_NOT_FOUND, "has no file system the firmware\r\ncan read"},
        DeviceFault{"NoFileSystem",
                    [](fake::Firmware &F, fake::Volume &, fake::BootManager &B) {
                      B.LoadedImage.DeviceHandle = F.newHandle();
                    },
                    EFI_NOT_FOUND, "has no file system the firmware\r\ncan read"},
        DeviceFault{"VolumeUnreadable",
                    [](fake::Firmware &, fake::Volume &V, fake::BootManager &) {
                      V.OpenVolumeStatus = EFI_VOLUME_CORRUPTED;
                    },
                    EFI_VOLUME_CORRUPTED, "file system cannot be opened (Volume Corrupted)"},
        DeviceFault{"NoDevicePath",
                    [](fake::Firmware &F, fake::Volume &V, fake::BootManager &) {
                      F.uninstall(V.handle(), gEfiDevicePathProtocolGuid, V.devicePath().data());
                    },
                    EFI_UNSUPPORTED, "no usable device path for the stick"},
        // Longer than the launcher's path buffer: refused whole, not cut.
        DeviceFault{"DevicePathTooLong",
                    [](fake::Firmware &F, fake::Volume &V, fake::BootManager &) {
                      static const std::vector<UINT8> Long = [] {
                        std::vector<UINT8> Path;
                        for (int Node = 0; Node < 100; ++Node) {
                          // A PCI node: hardware type 1, subtype 1, 6 bytes.
                          Path.insert(Path.end(), {1, 1, 6, 0, 0, 0});
                        }
                        Path.insert(Path.end(),
                                    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
                        return Path;
                      }();
                      F.uninstall(V.handle(), gEfiDevicePathProtocolGuid, V.devicePath().data());
                      F.install(V.handle(), gEfiDevicePathProtocolGuid,
                                const_cast<UINT8 *>(Long.data()));
                    },
                    EFI_UNSUPPORTED, "no usable device path for the stick"}),
    [](const ::testing::TestParamInfo<DeviceFault> &Info) { return Info.param.Name; });

// Saving: whole or not at all, and every failure named.
struct SaveCase {
  const char *Name;
  std::function<void(fake::Volume &)> Break;
  bool Saved;
  EFI_STATUS Status;
  const char *Shown;
};

class LauncherSaveTest : public LauncherTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(LauncherSaveTest, SavesTheWholeOutputOrNothing) {
  const SaveCase &Case = GetParam();
  Case.Break(Stick);
  EXPECT_EQ(Firmware.launch(), Case.Status);
  EXPECT_TRUE(shows(Case.Shown)) << Firmware.outputAscii();
  EXPECT_TRUE(shows(Joined(QuarnelLines()))) << "the screen has it either way";
  if (Case.Saved) {
    EXPECT_EQ(file(u"quarnel.txt"), Joined(QuarnelLines()));
  } else {
    EXPECT_FALSE(file(u"quarnel.txt"));
    EXPECT_TRUE(shows("The output is only on the screen above."));
  }
  EXPECT_FALSE(file(u"quarnel.tmp"));
}

const UINTN OUTPUT_BYTES = Joined(QuarnelLines()).size();

INSTANTIATE_TEST_SUITE_P(
    Save, LauncherSaveTest,
    ::testing::Values(
        SaveCase{"WriteFails", [](fake::Volume &V) { V.WriteStatus = EFI_DEVICE_ERROR; }, false,
                 EFI_DEVICE_ERROR, "writing to the stick failed (Device Error)"},
        SaveCase{"DiskFills", [](fake::Volume &V) { V.FreeBytes = 100; }, false, EFI_VOLUME_FULL,
                 "the stick is full (Volume Full)"},
        SaveCase{"ShortWriteWithoutError",
                 [](fake::Volume &V) {
                   V.FreeBytes = 100;
                   V.ShortWriteSucceeds = true;
                 },
                 false, EFI_VOLUME_FULL, "the stick is full"},
        SaveCase{"FlushFails", [](fake::Volume &V) { V.FlushStatus = EFI_DEVICE_ERROR; }, false,
                 EFI_DEVICE_ERROR, "writing to the stick failed (Device Error)"},
        SaveCase{"StaleTemporaryFile", [](fake::Volume &V) { V.Files[u"quarnel.tmp"] = {"cut"}; },
                 true, EFI_SUCCESS, "saved on this stick"},
        // U-Boot cannot rename: quarnel.txt is written directly.
        SaveCase{"NoRename", [](fake::Volume &V) { V.SetInfoStatus = EFI_ACCESS_DENIED; }, true,
                 EFI_SUCCESS, "saved on this stick"},
        SaveCase{"NoRenameAndTheDiskFills",
                 [](fake::Volume &V) {
                   V.SetInfoStatus = EFI_ACCESS_DENIED;
                   V.FreeBytes = OUTPUT_BYTES + 10;
                 },
                 false, EFI_VOLUME_FULL, "the stick is full"}),
    [](const ::testing::TestParamInfo<SaveCase> &Info) { return Info.param.Name; });

TEST_F(LauncherTest, KeepsAnOldFileItCannotRemoveApartFromThisRun) {
  Stick.Files[u"quarnel.txt"] = {"another machine's output"};
  Stick.ReadOnly = true;
  EXPECT_EQ(Firmware.launch(), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(shows("The old quarnel.txt cannot be removed (Write Protected): it is not this "
                    "machine's output,\r\nand this run's will not be saved."))
      << Firmware.outputAscii();
  EXPECT_TRUE(shows(Joined(QuarnelLines())));
  EXPECT_FALSE(shows("saved on this stick"));
  EXPECT_EQ(file(u"quarnel.txt"), "another machine's output");
}

// What the child prints, and what becomes of it.
struct ChildCase {
  const char *Name;
  std::vector<std::u16string> Lines;
  EFI_STATUS Returns;
  std::optional<std::string> Saved;
  const char *Shown;
};

class LauncherChildTest : public LauncherTest, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(LauncherChildTest, SavesWhatTheChildPrintedAndShowsItsStatus) {
  const ChildCase &Case = GetParam();
  Stick.Files[u"quarnel.txt"] = {"another machine's output"};
  printsLines(Case.Lines, Case.Returns);
  const EFI_STATUS Status = Firmware.launch();
  EXPECT_EQ(file(u"quarnel.txt"), Case.Saved);
  EXPECT_TRUE(shows(Case.Shown)) << Firmware.outputAscii();
  EXPECT_TRUE(shows(Joined(Case.Lines))) << "the screen shows all of it";
  if (EFI_ERROR(Case.Returns)) {
    EXPECT_EQ(Status, Case.Returns);
  }
  EXPECT_EQ(Firmware.SystemTable.ConOut, &Firmware.ConOut);
}

INSTANTIATE_TEST_SUITE_P(
    Child, LauncherChildTest,
    ::testing::Values(ChildCase{"PrintsNothing",
                                {},
                                EFI_SUCCESS,
                                std::nullopt,
                                "Quarnel.efi printed nothing, so no quarnel.txt is saved."},
                      ChildCase{"PrintsExactlyTheRecord",
                                {std::u16string(4096, u'x')},
                                EFI_SUCCESS,
                                std::string(4096, 'x'),
                                "saved on this stick"},
                      ChildCase{
                          "PrintsALot",
                          {std::u16string(4000, u'x'), std::u16string(97, u'y'), u"the end\r\n"},
                          EFI_SUCCESS,
                          std::nullopt,
                          "printed more than 4096 characters, more than its output ever is:\r\n"
                          "quarnel.txt is not saved."},
                      ChildCase{"PrintsBeyondAscii",
                                {u"Gr\u00fc\u00dfe \U0001F600\ttab\r\n"},
                                EFI_SUCCESS,
                                "Gr??e ??\ttab\r\n",
                                "saved on this stick"},
                      ChildCase{"Fails",
                                {u"Not enough memory for the command-line arguments\r\n"},
                                EFI_OUT_OF_RESOURCES,
                                "Not enough memory for the command-line arguments\r\n",
                                "Quarnel.efi returned Out of Resources."},
                      ChildCase{"ReturnsAnUnnamedStatus",
                                {u"x\r\n"},
                                0x8000000000000063ULL,
                                "x\r\n",
                                "Quarnel.efi returned 0x8000000000000063."}),
    [](const ::testing::TestParamInfo<ChildCase> &Info) { return Info.param.Name; });

TEST_F(LauncherTest, UnloadsTheChildWhenItCannotGetItsCommandLine) {
  Boot.InstallStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(Firmware.launch(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(shows("Could not give Quarnel.efi its command line (Out of Resources)."));
  ASSERT_EQ(Boot.Children.size(), 1U);
  EXPECT_FALSE(Boot.Children[0].Started);
  EXPECT_TRUE(Boot.Children[0].Unloaded);
  EXPECT_FALSE(file(u"quarnel.txt"));
}

TEST_F(LauncherTest, AKeyTypedBeforeTheWaitDoesNotEndIt) {
  Boot.Keys = {{0, u'\r'}, {0x17, 0}, {0, u'a'}}; // Enter from the boot menu, Esc, a
  Boot.KeyArrives = true;
  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  EXPECT_EQ(Boot.Waits, 1U);
  EXPECT_TRUE(Boot.Keys.empty()) << "the key that ended the wait is read";
}

} // namespace
