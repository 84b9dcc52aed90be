// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <Library/Utf8.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the conversion of NUL-terminated UTF-16 text to UTF-8 in two ways. A table of inputs and
// expected bytes feeds one parameterized test, which compares the measured length, the written
// length, the bytes and the terminator. A second test converts one mixed string into buffers of 0
// to 12 bytes and expects whole characters only.
struct Utf8Case {
  std::u16string Input;
  std::string Expected;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ConvertsAndMeasures) {
  const std::u16string &Input = GetParam().Input;
  const std::string &Expected = GetParam().Expected;
  EXPECT_EQ(Utf8Length(Input.c_str()), Expected.size());
  // The extra element is for the terminator; the 'x' fill makes the last check fail if no NUL is
  // written there.
  std::vector<CHAR8> Buffer(Expected.size() + 1, 'x');
  const UINTN Written = Ucs2ToUtf8(Input.c_str(), Span<CHAR8>(Buffer.data(), Buffer.size()));
  EXPECT_EQ(std::string(Buffer.data(), Written), Expected);
  EXPECT_EQ(Buffer[Written], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Test,
    ::testing::Values(
        Utf8Case{u"", ""}, Utf8Case{u"Quarnel.efi", "Quarnel.efi"}, Utf8Case{u"\u007F", "\x7F"},
        Utf8Case{u"\u0080", "\xC2\x80"}, Utf8Case{u"\u00E9", "\xC3\xA9"},
        Utf8Case{u"\u07FF", "\xDF\xBF"}, Utf8Case{u"\u0800", "\xE0\xA0\x80"},
        Utf8Case{u"\u20AC", "\xE2\x82\xAC"}, Utf8Case{u"\uFFFF", "\xEF\xBF\xBF"},
        // A surrogate pair is one code point, U+1F600.
        Utf8Case{u"\U0001F600", "\xF0\x9F\x98\x80"}, Utf8Case{u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        // Unpaired surrogates become U+FFFD.
        Utf8Case{std::u16string{0xD800}, "\xEF\xBF\xBD"},
        Utf8Case{std::u16string{0xDC00}, "\xEF\xBF\xBD"},
        Utf8Case{std::u16string{0xD800, u'a'}, "\xEF\xBF\xBD"
                                               "a"},
        Utf8Case{std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Utf8Case{std::u16string{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"}));

// Every destination size, from none to more than enough: nothing past the
// end is touched and no character is split.
TEST(Utf8LimitTest, ShortDestinationsCutWholeCharacters) {
  const std::u16string Input = u"a\u00E9\u20AC\U0001F600";
  const std::string Full = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Byte counts at which a character ends: the four characters take 1, 2, 3 and 4 bytes.
  const std::vector<size_t> WholePrefixes = {0, 1, 3, 6, 10};
  for (size_t Size = 0; Size <= Full.size() + 2; ++Size) {
    std::vector<CHAR8> Buffer(Size + 1, '#'); // one guard byte past the end
    const UINTN Written = Ucs2ToUtf8(Input.c_str(), Span<CHAR8>(Buffer.data(), Size));
    EXPECT_EQ(Buffer[Size], '#') << "overrun at size " << Size;
    // Without room for a terminator, only the returned count can be checked.
    if (Size == 0) {
      EXPECT_EQ(Written, 0U);
      continue;
    }
    size_t Longest = 0;
    for (size_t Prefix : WholePrefixes) {
      // The terminator takes one byte, so size 6 leaves room for 5 and the longest whole prefix is
      // 3.
      if (Prefix <= Size - 1) {
        Longest = Prefix;
      }
    }
    EXPECT_EQ(Written, Longest) << "size " << Size;
    EXPECT_EQ(std::string(Buffer.data(), Written), Full.substr(0, Longest));
    EXPECT_EQ(Buffer[Written], '\0');
  }
}

} // namespace
