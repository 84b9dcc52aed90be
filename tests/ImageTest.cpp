// Checks the linked image the way a firmware loader reads it (Microsoft
// PE/COFF Specification): a PE32+ EFI application for x86-64 that can be relocated,
// imports nothing, and keeps code and writable data apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
constexpr uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;
constexpr size_t DIRECTORY_IMPORT = 1;
constexpr size_t DIRECTORY_BASERELOC = 5;
constexpr size_t DIRECTORY_IAT = 12;

struct Section {
  std::string Name;
  uint32_t Characteristics;
};

struct PeImage {
  uint16_t Machine = 0;
  uint16_t FileCharacteristics = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint32_t EntryPoint = 0;
  std::vector<std::pair<uint32_t, uint32_t>> Directories; // RVA, size
  std::vector<Section> Sections;
};

class ImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::ifstream File(QUARNEL_IMAGE, std::ios::binary);
    ASSERT_TRUE(File) << "cannot open " << QUARNEL_IMAGE;
    Bytes.assign(std::istreambuf_iterator<char>(File), {});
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
    ASSERT_EQ(Image.Magic, PE32_PLUS_MAGIC);
    Image.EntryPoint = read<uint32_t>(Optional + 16);
    Image.Subsystem = read<uint16_t>(Optional + 68);
    const uint32_t DirectoryCount = read<uint32_t>(Optional + 108);
    for (size_t I = 0; I < DirectoryCount; ++I) {
      Image.Directories.emplace_back(read<uint32_t>(Optional + 112 + 8 * I),
                                     read<uint32_t>(Optional + 116 + 8 * I));
    }
    for (size_t I = 0, At = Optional + OptionalSize; I < SectionCount; ++I, At += 40) {
      std::string Name(reinterpret_cast<const char *>(Bytes.data() + At), 8);
      Name.resize(Name.find('\0') == std::string::npos ? 8 : Name.find('\0'));
      Image.Sections.push_back({Name, read<uint32_t>(At + 36)});
    }
  }

  template <typename T> T read(size_t Offset) {
    T Value{};
    if (Offset + sizeof(T) > Bytes.size()) {
      ADD_FAILURE() << "read past the end of the image at " << Offset;
      return Value;
    }
    std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
    return Value;
  }

  uint32_t directorySize(size_t Index) const {
    return Index < Image.Directories.size() ? Image.Directories[Index].second : 0;
  }

  std::vector<unsigned char> Bytes;
  PeImage Image;
};

TEST_F(ImageTest, IsAPe32PlusEfiApplicationForX64) {
  EXPECT_EQ(Image.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(Image.Subsystem, IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_NE(Image.EntryPoint, 0U);
}

TEST_F(ImageTest, CanBeLoadedAtAnyAddress) {
  EXPECT_EQ(Image.FileCharacteristics & IMAGE_FILE_RELOCS_STRIPPED, 0);
  EXPECT_GT(directorySize(DIRECTORY_BASERELOC), 0U);
  bool HasRelocSection = false;
  for (const Section &S : Image.Sections) {
    HasRelocSection = HasRelocSection || S.Name == ".reloc";
  }
  EXPECT_TRUE(HasRelocSection);
}

TEST_F(ImageTest, ImportsNothing) {
  EXPECT_EQ(directorySize(DIRECTORY_IMPORT), 0U);
  EXPECT_EQ(directorySize(DIRECTORY_IAT), 0U);
}

TEST_F(ImageTest, NoSectionIsBothWritableAndExecutable) {
  ASSERT_FALSE(Image.Sections.empty());
  for (const Section &S : Image.Sections) {
    const uint32_t WriteExecute = IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE;
    EXPECT_NE(S.Characteristics & WriteExecute, WriteExecute) << S.Name;
  }
}

} // namespace
