// SPDX-License-Identifier: BSD-2-Clause-Patent
// Checks the linked image the way a firmware loader reads it (Microsoft
// PE/COFF Specification): a PE32+ EFI application for x86-64 of at most
// 4 KiB that can be relocated, imports nothing, keeps code and writable data
// apart, and has its sections on page boundaries in memory; and the way shim
// reads it: every section with content has its raw data after the headers,
// and a .sbat section holds its SBAT lines (shim's SBAT.md).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
constexpr uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
constexpr uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
constexpr uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;
constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
constexpr uint16_t IMAGE_REL_BASED_DIR64 = 10;
// A limit on the file's bytes. PAGE_SIZE has the same value but concerns alignment in memory, so
// the two can change independently.
constexpr size_t MAX_IMAGE_BYTES = 4096;
constexpr uint32_t PAGE_SIZE = 4096;
// This and the next two are positions in the optional header's directory array, used as indexes
// into PeImage::Directories.
constexpr size_t DIRECTORY_IMPORT = 1;
constexpr size_t DIRECTORY_BASERELOC = 5;
constexpr size_t DIRECTORY_IAT = 12;

struct Section {
  std::string Name;
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t RawSize;
  uint32_t RawOffset;
  uint32_t Characteristics;
  size_t HeaderAt; // of its section header, in the file
};

struct PeImage {
  uint16_t Machine = 0;
  uint16_t FileCharacteristics = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint32_t EntryPoint = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint16_t MajorImageVersion = 0;
  uint16_t MinorImageVersion = 0;
  uint32_t HeadersSize = 0;
  uint32_t ImageSize = 0;
  std::vector<std::pair<uint32_t, uint32_t>> Directories; // RVA, size
  std::vector<Section> Sections;
};

template <typename T> T ReadAt(const std::vector<unsigned char> &Bytes, size_t Offset) {
  T Value{};
  if (Offset + sizeof(T) > Bytes.size()) {
    ADD_FAILURE() << "read past the end of the image at " << Offset;
    return Value;
  }
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

// The headers of the PE image in Bytes into Image; a fatal failure if it is
// none.
void Parse(const std::vector<unsigned char> &Bytes, PeImage &Image) {
  ASSERT_GE(Bytes.size(), 0x40U);
  ASSERT_EQ(Bytes[0], 'M');
  ASSERT_EQ(Bytes[1], 'Z');
  const uint32_t Pe = ReadAt<uint32_t>(Bytes, 0x3C);
  ASSERT_LE(static_cast<size_t>(Pe) + 4, Bytes.size());
  ASSERT_EQ(std::memcmp(Bytes.data() + Pe, "PE\0\0", 4), 0);
  const size_t Coff = Pe + 4;
  Image.Machine = ReadAt<uint16_t>(Bytes, Coff);
  const uint16_t SectionCount = ReadAt<uint16_t>(Bytes, Coff + 2);
  const uint16_t OptionalSize = ReadAt<uint16_t>(Bytes, Coff + 16);
  Image.FileCharacteristics = ReadAt<uint16_t>(Bytes, Coff + 18);
  const size_t Optional = Coff + 20;
  Image.Magic = ReadAt<uint16_t>(Bytes, Optional);
  ASSERT_EQ(Image.Magic, PE32_PLUS_MAGIC);
  Image.EntryPoint = ReadAt<uint32_t>(Bytes, Optional + 16);
  Image.SectionAlignment = ReadAt<uint32_t>(Bytes, Optional + 32);
  Image.FileAlignment = ReadAt<uint32_t>(Bytes, Optional + 36);
  Image.MajorImageVersion = ReadAt<uint16_t>(Bytes, Optional + 44);
  Image.MinorImageVersion = ReadAt<uint16_t>(Bytes, Optional + 46);
  Image.ImageSize = ReadAt<uint32_t>(Bytes, Optional + 56);
  Image.HeadersSize = ReadAt<uint32_t>(Bytes, Optional + 60);
  Image.Subsystem = ReadAt<uint16_t>(Bytes, Optional + 68);
  const uint32_t DirectoryCount = ReadAt<uint32_t>(Bytes, Optional + 108);
  for (size_t I = 0; I < DirectoryCount; ++I) {
    Image.Directories.emplace_back(ReadAt<uint32_t>(Bytes, Optional + 112 + 8 * I),
                                   ReadAt<uint32_t>(Bytes, Optional + 116 + 8 * I));
  }
  for (size_t I = 0, At = Optional + OptionalSize; I < SectionCount; ++I, At += 40) {
    ASSERT_LE(At + 40, Bytes.size());
    std::string Name(reinterpret_cast<const char *>(Bytes.data() + At), 8);
    Name.resize(Name.find('\0') == std::string::npos ? 8 : Name.find('\0'));
    Image.Sections.push_back({Name, ReadAt<uint32_t>(Bytes, At + 8),
                              ReadAt<uint32_t>(Bytes, At + 12), ReadAt<uint32_t>(Bytes, At + 16),
                              ReadAt<uint32_t>(Bytes, At + 20), ReadAt<uint32_t>(Bytes, At + 36),
                              At});
  }
}

// What shim refuses while it hashes an image, before any signature is
// looked at: a section flagged as holding code or initialized data whose
// raw data is missing or starts inside the headers. (A section of
// uninitialized data alone has no raw data, as PE/COFF wants.)
std::vector<std::string> RawDataFaults(const PeImage &Image) {
  std::vector<std::string> Faults;
  for (const Section &S : Image.Sections) {
    if ((S.Characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_CNT_INITIALIZED_DATA)) == 0) {
      continue;
    }
    if (S.RawSize == 0) {
      Faults.push_back("section " + S.Name + " is flagged as holding data but has no raw data");
    } else if (S.RawOffset < Image.HeadersSize) {
      Faults.push_back("section " + S.Name + "'s raw data starts at " +
                       std::to_string(S.RawOffset) + ", inside the headers (SizeOfHeaders " +
                       std::to_string(Image.HeadersSize) + ")");
    }
  }
  return Faults;
}

constexpr char SBAT_VERSION_LINE[] =
    "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md";

// What is wrong with the image's SBAT metadata, or "" when nothing is: one
// read-only .sbat section whose text (VirtualSize bytes, no terminator) is
// the SBAT version line and then the application's component line, with
// six fields, a generation, and the INF's version.
std::string SbatFault(const std::vector<unsigned char> &Bytes, const PeImage &Image) {
  const Section *Sbat = nullptr;
  for (const Section &S : Image.Sections) {
    if (S.Name == ".sbat") {
      if (Sbat != nullptr) {
        return "two .sbat sections";
      }
      Sbat = &S;
    }
  }
  if (Sbat == nullptr) {
    return "no .sbat section";
  }
  if (Sbat->Characteristics != (IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ)) {
    return ".sbat is not flagged read-only initialized data";
  }
  if (Sbat->VirtualSize == 0 || Sbat->VirtualSize > Sbat->RawSize ||
      static_cast<size_t>(Sbat->RawOffset) + Sbat->RawSize > Bytes.size()) {
    return ".sbat's text does not lie in its raw data";
  }
  const std::string Text(reinterpret_cast<const char *>(Bytes.data() + Sbat->RawOffset),
                         Sbat->VirtualSize);
  if (Text.find('\0') != std::string::npos) {
    return ".sbat's text holds a NUL";
  }
  if (Text.back() != '\n') {
    return ".sbat's last line has no line end";
  }
  std::vector<std::string> Lines;
  for (size_t At = 0; At < Text.size();) {
    const size_t End = Text.find('\n', At);
    Lines.push_back(Text.substr(At, End - At));
    At = End + 1;
  }
  if (Lines[0] != SBAT_VERSION_LINE) {
    return ".sbat's first line is '" + Lines[0] + "', not the SBAT version line";
  }
  if (Lines.size() != 2) {
    return ".sbat has " + std::to_string(Lines.size()) +
           " lines, not the version line and the application's";
  }
  std::vector<std::string> Fields;
  for (size_t At = 0;;) {
    const size_t End = Lines[1].find(',', At);
    Fields.push_back(Lines[1].substr(At, End == std::string::npos ? End : End - At));
    if (End == std::string::npos) {
      break;
    }
    At = End + 1;
  }
  const std::string Version =
      std::to_string(QUARNEL_VERSION_MAJOR) + "." + std::to_string(QUARNEL_VERSION_MINOR);
  if (Fields.size() != 6 || Fields[0] != "quarnel" ||
      Fields[1].find_first_not_of("0123456789") != std::string::npos || Fields[1].empty() ||
      Fields[4] != Version) {
    return ".sbat's component line '" + Lines[1] + "' is not quarnel,GENERATION,VENDOR,PACKAGE," +
           Version + ",URL";
  }
  return "";
}

class ImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::ifstream File(QUARNEL_IMAGE, std::ios::binary);
    ASSERT_TRUE(File) << "cannot open " << QUARNEL_IMAGE;
    Bytes.assign(std::istreambuf_iterator<char>(File), {});
    Parse(Bytes, Image);
  }

  template <typename T> T read(size_t Offset) { return ReadAt<T>(Bytes, Offset); }

  // The end is exclusive: a section at 0x1000 of size 0x234 holds 0x1233 but not 0x1234. Padding
  // beyond VirtualSize belongs to no section, and the answer is then null.
  const Section *sectionAt(uint32_t Rva) const {
    for (const Section &S : Image.Sections) {
      if (Rva >= S.VirtualAddress && Rva < S.VirtualAddress + S.VirtualSize) {
        return &S;
      }
    }
    return nullptr;
  }

  // An image may carry a shorter directory array; an entry that is absent counts as empty.
  uint32_t directorySize(size_t Index) const {
    return Index < Image.Directories.size() ? Image.Directories[Index].second : 0;
  }

  std::vector<unsigned char> Bytes;
  PeImage Image;
};

TEST_F(ImageTest, IsAPe32PlusEfiApplicationForX64) {
  EXPECT_EQ(Image.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(Image.Subsystem, IMAGE_SUBSYSTEM_EFI_APPLICATION);
}

// The loader jumps to the entry point: it must lie in code.
// The INF's VERSION_STRING, which the build gives the linker.
TEST_F(ImageTest, ImageVersionIsTheInfsVersion) {
  EXPECT_EQ(Image.MajorImageVersion, QUARNEL_VERSION_MAJOR);
  EXPECT_EQ(Image.MinorImageVersion, QUARNEL_VERSION_MINOR);
}

TEST_F(ImageTest, EntryPointIsInACodeSection) {
  bool InCode = false;
  for (const Section &S : Image.Sections) {
    InCode = InCode || ((S.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0 &&
                        Image.EntryPoint >= S.VirtualAddress &&
                        Image.EntryPoint < S.VirtualAddress + S.VirtualSize);
  }
  EXPECT_TRUE(InCode) << "entry point 0x" << std::hex << Image.EntryPoint;
}

TEST_F(ImageTest, CanBeLoadedAtAnyAddress) {
  // The three checks complement each other: the flag says relocations were not removed, the
  // directory that there are some, the section that they have a place.
  EXPECT_EQ(Image.FileCharacteristics & IMAGE_FILE_RELOCS_STRIPPED, 0);
  EXPECT_GT(directorySize(DIRECTORY_BASERELOC), 0U);
  bool HasRelocSection = false;
  for (const Section &S : Image.Sections) {
    HasRelocSection = HasRelocSection || S.Name == ".reloc";
  }
  EXPECT_TRUE(HasRelocSection);
}

// Every block of the base relocation table lies in the image and fixes up
// 64-bit addresses inside a section; there is at least one fix-up.
TEST_F(ImageTest, BaseRelocationsAreWellFormed) {
  ASSERT_GT(Image.Directories.size(), DIRECTORY_BASERELOC);
  const uint32_t TableRva = Image.Directories[DIRECTORY_BASERELOC].first;
  const uint32_t TableSize = Image.Directories[DIRECTORY_BASERELOC].second;
  const Section *Table = sectionAt(TableRva);
  ASSERT_NE(Table, nullptr);
  // The whole table must be backed by file data, as the loop below reads it from the file.
  ASSERT_LE(TableRva - Table->VirtualAddress + TableSize, Table->RawSize);
  // From address to file offset: with a section at 0x3000 stored at 0x800, a table at 0x3010
  // starts at 0x810.
  const size_t Start = Table->RawOffset + (TableRva - Table->VirtualAddress);
  size_t FixUps = 0;
  for (size_t At = Start; At < Start + TableSize;) {
    const uint32_t Page = read<uint32_t>(At);
    const uint32_t BlockSize = read<uint32_t>(At + 4);
    // The size includes the block's own 8-byte header. This also keeps the loop moving: a size of
    // zero would never advance At.
    ASSERT_GE(BlockSize, 8U);
    ASSERT_EQ(BlockSize % 4, 0U);
    ASSERT_LE(At + BlockSize, Start + TableSize);
    for (size_t Entry = At + 8; Entry < At + BlockSize; Entry += 2) {
      const uint16_t Value = read<uint16_t>(Entry);
      // The top four bits are the type, the low twelve the offset in the page: 0xA010 in the block
      // for page 0x2000 is type 10 at 0x2010.
      const uint16_t Type = Value >> 12;
      if (Type == IMAGE_REL_BASED_ABSOLUTE) {
        continue; // padding
      }
      EXPECT_EQ(Type, IMAGE_REL_BASED_DIR64);
      const uint32_t Target = Page + (Value & 0xFFF);
      const Section *Fixed = sectionAt(Target);
      ASSERT_NE(Fixed, nullptr) << "fix-up at " << Target << " is in no section";
      // A fix-up rewrites eight bytes, so it is not enough that the first one lies in the section.
      EXPECT_LE(Target + 8, Fixed->VirtualAddress + Fixed->VirtualSize);
      ++FixUps;
    }
    At += BlockSize;
  }
  EXPECT_GT(FixUps, 0U);
}

TEST_F(ImageTest, ImportsNothing) {
  EXPECT_EQ(directorySize(DIRECTORY_IMPORT), 0U);
  EXPECT_EQ(directorySize(DIRECTORY_IAT), 0U);
}

TEST_F(ImageTest, NoSectionIsBothWritableAndExecutable) {
  // Without a section the loop would check nothing and the test would pass.
  ASSERT_FALSE(Image.Sections.empty());
  for (const Section &S : Image.Sections) {
    // Compared with both bits together, so that either one alone is accepted.
    const uint32_t WriteExecute = IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE;
    EXPECT_NE(S.Characteristics & WriteExecute, WriteExecute) << S.Name;
  }
}

// Only counts each kind; a single section with both flags would satisfy it, and the test before
// this one rules that out.
TEST_F(ImageTest, CodeAndWritableDataAreInSeparateSections) {
  size_t Code = 0;
  size_t WritableData = 0;
  for (const Section &S : Image.Sections) {
    Code += (S.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0 ? 1 : 0;
    WritableData += (S.Characteristics & IMAGE_SCN_MEM_WRITE) != 0 ? 1 : 0;
  }
  EXPECT_GE(Code, 1U);
  EXPECT_GE(WritableData, 1U); // the kit's globals
}

TEST_F(ImageTest, FitsInFourKibibytes) {
  // This measures the file; in memory the image takes more, as each section starts on a page of
  // its own.
  EXPECT_LE(Bytes.size(), MAX_IMAGE_BYTES);
}

// Sections start on pages in memory, so that firmware can protect each one;
// in the file they are aligned to at least 32 bytes and lie inside it.
TEST_F(ImageTest, SectionsAreAligned) {
  EXPECT_EQ(Image.SectionAlignment, PAGE_SIZE);
  EXPECT_GE(Image.FileAlignment, 32U);
  // A power of two shares no bit with its predecessor: 32 & 31 is 0, while 48 & 47 is 32. Zero
  // would pass as well, but the line above excludes it.
  EXPECT_EQ(Image.FileAlignment & (Image.FileAlignment - 1), 0U) << "not a power of two";
  EXPECT_EQ(Image.HeadersSize % Image.FileAlignment, 0U);
  // The loader allocates SizeOfImage: whole pages that hold every section.
  EXPECT_EQ(Image.ImageSize % PAGE_SIZE, 0U);
  for (const Section &S : Image.Sections) {
    // Widened before the addition, so that on a 64-bit host a huge size cannot wrap around and
    // look small.
    EXPECT_LE(static_cast<size_t>(S.VirtualAddress) + S.VirtualSize, Image.ImageSize) << S.Name;
    EXPECT_EQ(S.VirtualAddress % PAGE_SIZE, 0U) << S.Name;
    EXPECT_EQ(S.RawOffset % Image.FileAlignment, 0U) << S.Name;
    EXPECT_EQ(S.RawSize % Image.FileAlignment, 0U) << S.Name;
    EXPECT_LE(static_cast<size_t>(S.RawOffset) + S.RawSize, Bytes.size()) << S.Name;
    // A section with no data in the file may have an offset of zero, so only stored data has to
    // start after the headers.
    if (S.RawSize > 0) {
      EXPECT_GE(S.RawOffset, Image.HeadersSize) << S.Name;
    }
  }
}

// shim hashes each section's raw data before it looks at a signature, and
// refuses (EFI_UNSUPPORTED) a section whose raw data is missing or lies in
// the headers; OVMF's own loader does not mind, so only this sees it.
TEST_F(ImageTest, SectionsWithContentHaveRawDataAfterTheHeaders) {
  EXPECT_EQ(RawDataFaults(Image), std::vector<std::string>{});
}

// shim wants a .sbat section in what it starts, and checks its generations
// against the revocations it keeps.
TEST_F(ImageTest, HasSbatMetadata) {
  EXPECT_EQ(SbatFault(Bytes, Image), "");
}

// What shim would refuse, the checks above refuse too: a copy of the image
// with one fault each, and one that shim accepts although it looks alike.
TEST_F(ImageTest, LayoutChecksRefuseWhatShimRefuses) {
  using Patch = std::function<void(std::vector<unsigned char> &, const Section &)>;
  const auto Set32 = [](std::vector<unsigned char> &Copy, size_t At, uint32_t Value) {
    std::memcpy(Copy.data() + At, &Value, sizeof(Value));
  };
  struct Case {
    const char *What;
    const char *Section;
    Patch Change;
    std::string RawDataFault;
    std::string SbatFault;
  };
  const std::string Headers = std::to_string(Image.HeadersSize);
  const Case Cases[] = {
      {"initialized data without raw data (lld-link's merged .bss)", ".data",
       [&](auto &Copy, const Section &S) {
         Set32(Copy, S.HeaderAt + 16, 0);
         Set32(Copy, S.HeaderAt + 20, 0);
       },
       "section .data is flagged as holding data but has no raw data", ""},
      {"raw data inside the headers", ".data",
       [&](auto &Copy, const Section &S) { Set32(Copy, S.HeaderAt + 20, 0x100); },
       "section .data's raw data starts at 256, inside the headers (SizeOfHeaders " + Headers + ")",
       ""},
      {"code without raw data", ".text",
       [&](auto &Copy, const Section &S) { Set32(Copy, S.HeaderAt + 16, 0); },
       "section .text is flagged as holding data but has no raw data", ""},
      {"uninitialized data without raw data, as PE/COFF has it", ".data",
       [&](auto &Copy, const Section &S) {
         Set32(Copy, S.HeaderAt + 16, 0);
         Set32(Copy, S.HeaderAt + 20, 0);
         Set32(Copy, S.HeaderAt + 36,
               S.Characteristics ^
                   (IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_CNT_UNINITIALIZED_DATA));
       },
       "", ""},
      {"no .sbat", ".sbat", [](auto &Copy, const Section &S) { Copy[S.HeaderAt + 4] = 'x'; }, "",
       "no .sbat section"},
      {"the version line alone", ".sbat",
       [&](auto &Copy, const Section &S) {
         Set32(Copy, S.HeaderAt + 8, sizeof(SBAT_VERSION_LINE));
       },
       "", ".sbat has 1 lines, not the version line and the application's"},
      {"its terminator counted", ".sbat",
       [&](auto &Copy, const Section &S) { Set32(Copy, S.HeaderAt + 8, S.VirtualSize + 1); }, "",
       ".sbat's text holds a NUL"},
      {"writable", ".sbat",
       [&](auto &Copy, const Section &S) {
         Set32(Copy, S.HeaderAt + 36, S.Characteristics | IMAGE_SCN_MEM_WRITE);
       },
       "", ".sbat is not flagged read-only initialized data"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    const Section *Target = nullptr;
    for (const Section &S : Image.Sections) {
      Target = S.Name == C.Section ? &S : Target;
    }
    ASSERT_NE(Target, nullptr) << "the image has no " << C.Section;
    std::vector<unsigned char> Copy = Bytes;
    C.Change(Copy, *Target);
    PeImage Changed;
    Parse(Copy, Changed);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> Faults = RawDataFaults(Changed);
    EXPECT_EQ(Faults.empty() ? "" : Faults[0], C.RawDataFault);
    EXPECT_EQ(Faults.size(), C.RawDataFault.empty() ? 0U : 1U);
    EXPECT_EQ(SbatFault(Copy, Changed), C.SbatFault);
  }
}

} // namespace
