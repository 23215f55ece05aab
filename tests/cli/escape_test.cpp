// The escaping of result lines and JSON strings: what no line can carry, and the way back.
#include <gtest/gtest.h>

#include <string>

#include "TextEscape.h"
#include "TextChecks.h"

using namespace std::string_literals;

namespace {

struct TCase {
  std::string Text, Field, Json;
};

const TCase kCases[] = {
    {"", "", R"("")"},
    {"plain clip.3gp", "plain clip.3gp", R"("plain clip.3gp")"},
    {"Ünïcödé ✓ 😀", "Ünïcödé ✓ 😀", R"("Ünïcödé ✓ 😀")"},
    {"a\tb\nc\rd\\e\"f'", R"(a\tb\nc\rd\\e"f')", R"("a\u0009b\u000ac\u000dd\\e\"f'")"},
    {"nul\0bell\a del\x7F"s, R"(nul\x00bell\x07 del\x7f)", R"("nul\u0000bell\u0007 del)" "\x7F\""},
    {"latin1 \xE9t\xE9", R"(latin1 \xe9t\xe9)", "\"latin1 \uFFFDt\uFFFD\""},
    // Overlong, surrogate, beyond U+10FFFF, cut short, a lone continuation byte.
    {"\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82|\x80", R"(\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82|\x80)",
     "\"\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD\""},
    // The largest code point and the ones around the surrogates stay.
    {"\xF4\x8F\xBF\xBF \xED\x9F\xBF \xEE\x80\x80", "\xF4\x8F\xBF\xBF \xED\x9F\xBF \xEE\x80\x80",
     "\"\xF4\x8F\xBF\xBF \xED\x9F\xBF \xEE\x80\x80\""},
};

}  // namespace

TEST(TextEscape, FieldsAndJsonStrings) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Field);
    EXPECT_EQ(cli::EscapeField(c.Text), c.Field);
    EXPECT_EQ(cli::JsonString(c.Text), c.Json);
    EXPECT_EQ(cli::IsValidUtf8(c.Text), ValidUtf8(c.Text));
    EXPECT_TRUE(ValidUtf8(c.Field));
    EXPECT_TRUE(ValidUtf8(c.Json));
  }
  EXPECT_EQ(cli::HexBytes("a\xFF\n"), "61ff0a");
}

// Every pair of bytes: the field holds no tab, newline or control byte, is UTF-8, and reads back.
TEST(TextEscape, EveryTwoByteNameRoundTrips) {
  for (int first = 0; first < 256; ++first)
    for (int second = 0; second < 256; ++second) {
      const std::string text{static_cast<char>(first), static_cast<char>(second)};
      const std::string field = cli::EscapeField(text);
      bool clean = ValidUtf8(field) && UnescapeField(field) == text;
      for (unsigned char c : field) clean = clean && c >= 0x20 && c != 0x7F;
      ASSERT_TRUE(clean) << first << " " << second << ": " << field;
    }
}
