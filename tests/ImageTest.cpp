// SPDX-License-Identifier: BSD-2-Clause-Patent
// Checks the linked image the way a firmware loader reads it (Microsoft
// PE/COFF Specification): a PE32+ EFI application for x86-64 of at most
// 4 KiB that can be relocated, imports nothing, keeps code and writable data
// apart, and has its sections on page boundaries in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Loads the file named by QUARNEL_IMAGE and takes its headers apart, then judges them in separate
// tests. SetUp runs anew for each test and follows the chain from the DOS header to the COFF
// header, the optional header, its data directories and the section table, each located through
// the one before; a fatal failure there keeps the test body from running. The tests mostly compare
// the decoded fields in Image. The relocation test also returns to the raw bytes through read(),
// using sectionAt() to turn addresses in memory into places in the file.
constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
constexpr uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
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

// The Virtual fields describe the section in memory, the Raw fields its bytes in the file. The two
// sizes may differ: file data is padded to FileAlignment, and memory beyond it is filled with
// zeros.
struct Section {
  std::string Name;
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t RawSize;
  uint32_t RawOffset;
  uint32_t Characteristics;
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

class ImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Binary mode, since newline translation on some hosts would shift every offset.
    std::ifstream File(QUARNEL_IMAGE, std::ios::binary);
    ASSERT_TRUE(File) << "cannot open " << QUARNEL_IMAGE;
    Bytes.assign(std::istreambuf_iterator<char>(File), {});
    // 0x40 is the size of the DOS header, whose last four bytes, at 0x3C, hold the offset of the
    // PE signature.
    ASSERT_GE(Bytes.size(), 0x40U);
    ASSERT_EQ(Bytes[0], 'M');
    ASSERT_EQ(Bytes[1], 'Z');
    const uint32_t Pe = read<uint32_t>(0x3C);
    ASSERT_EQ(std::memcmp(Bytes.data() + Pe, "PE\0\0", 4), 0);
    const size_t Coff = Pe + 4;
    Image.Machine = read<uint16_t>(Coff);
    const uint16_t SectionCount = read<uint16_t>(Coff + 2);
    const uint16_t OptionalSize = read<uint16_t>(Coff + 16);
    Image.FileCharacteristics = read<uint16_t>(Coff + 18);
    const size_t Optional = Coff + 20;
    Image.Magic = read<uint16_t>(Optional);
    // Checked before going on because the layouts part later: the directory count is at 108 in
    // PE32+ but at 92 in PE32.
    ASSERT_EQ(Image.Magic, PE32_PLUS_MAGIC);
    Image.EntryPoint = read<uint32_t>(Optional + 16);
    Image.SectionAlignment = read<uint32_t>(Optional + 32);
    Image.FileAlignment = read<uint32_t>(Optional + 36);
    Image.MajorImageVersion = read<uint16_t>(Optional + 44);
    Image.MinorImageVersion = read<uint16_t>(Optional + 46);
    Image.ImageSize = read<uint32_t>(Optional + 56);
    Image.HeadersSize = read<uint32_t>(Optional + 60);
    Image.Subsystem = read<uint16_t>(Optional + 68);
    const uint32_t DirectoryCount = read<uint32_t>(Optional + 108);
    // Directories take eight bytes each: number 5 has its address at 112 + 40 = 152 and its size
    // at 156.
    for (size_t I = 0; I < DirectoryCount; ++I) {
      Image.Directories.emplace_back(read<uint32_t>(Optional + 112 + 8 * I),
                                     read<uint32_t>(Optional + 116 + 8 * I));
    }
    // The section table follows the optional header, whose size the COFF header gives; each entry
    // takes 40 bytes.
    for (size_t I = 0, At = Optional + OptionalSize; I < SectionCount; ++I, At += 40) {
      std::string Name(reinterpret_cast<const char *>(Bytes.data() + At), 8);
      // A name of eight characters has no terminator, a shorter one is padded with zeros. Cutting
      // at the first zero makes ".reloc" compare equal to the literal.
      Name.resize(Name.find('\0') == std::string::npos ? 8 : Name.find('\0'));
      Image.Sections.push_back({Name, read<uint32_t>(At + 8), read<uint32_t>(At + 12),
                                read<uint32_t>(At + 16), read<uint32_t>(At + 20),
                                read<uint32_t>(At + 36)});
    }
  }

  // Copies with memcpy because fields may be unaligned, and takes the bytes in host order, which
  // must be little-endian like the file. Past the end it records a failure and returns zero; an
  // ASSERT would not compile in a function that returns a value.
  template <typename T> T read(size_t Offset) {
    T Value{};
    if (Offset + sizeof(T) > Bytes.size()) {
      ADD_FAILURE() << "read past the end of the image at " << Offset;
      return Value;
    }
    std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
    return Value;
  }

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

} // namespace
