// The escaping of result lines and JSON strings: what no line can carry, and the way back.
#include <gtest/gtest.h>

#include <string>

#include "ProgressLine.h"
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

// A live progress line never reaches the terminal's last column, and the name outlasts the bar
// and the speed as the terminal narrows: shortened from the front, its end stays.
TEST(ProgressLine, NameStaysAtNarrowWidths) {
  const std::string name = "Urlaub am Strand mit Oma (\xc3\x9c).3gp";  // 32 characters, one of two bytes
  auto characters = [](const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
  };
  struct TCase {
    size_t Columns;
    const char* Holds;  // must appear
    bool Bar, Speed;
  };
  const TCase cases[] = {
      {120, "Urlaub am Strand mit Oma (\xc3\x9c).3gp", true, true},
      {80, "Oma (\xc3\x9c).3gp", true, true},
      {60, "...t Oma (\xc3\x9c).3gp", true, true},
      {40, "Strand mit Oma (\xc3\x9c).3gp", false, false},
      {24, "...", false, false},
      {24, ").3gp", false, false},
      {12, "...gp", false, false},
      {4, "", false, false},
      {1, "", false, false},
  };
  for (const TCase& c : cases) {
    const std::string line = cli::ProgressLine(42, name, 25, 1.5, c.Columns);
    SCOPED_TRACE(std::to_string(c.Columns) + ": " + line);
    EXPECT_LT(characters(line), std::max<size_t>(c.Columns, 1));
    EXPECT_NE(line.find(c.Holds), std::string::npos);
    EXPECT_EQ(line.find('[') != std::string::npos, c.Bar);
    EXPECT_EQ(line.find("fps") != std::string::npos, c.Speed);
    EXPECT_TRUE(cli::IsValidUtf8(line)) << "never cut inside a character";
    if (c.Columns >= 12) {
      EXPECT_EQ(line.rfind("  42%", 0), 0u);
    }
  }
  EXPECT_EQ(cli::ProgressLine(-1, "a.3gp", 0, 0, 80).rfind("  --% [....", 0), 0u) << "length unknown";
}

// The time left follows the speed and gives way with it; it reads as a clock does.
TEST(ProgressLine, TimeLeft) {
  EXPECT_NE(cli::ProgressLine(42, "a.3gp", 25, 1.5, 80, 42.4).find("  1.5x  ETA 0:42"), std::string::npos);
  EXPECT_EQ(cli::ProgressLine(42, "a.3gp", 25, 1.5, 80).find("ETA"), std::string::npos) << "unknown";
  EXPECT_EQ(cli::ProgressLine(42, "Urlaub am Strand mit Oma.3gp", 25, 1.5, 50, 42).find("ETA"), std::string::npos);
  const std::pair<double, const char*> clocks[] = {{0, "0:00"}, {59.6, "1:00"}, {725, "12:05"}, {3723, "1:02:03"}};
  for (const auto& [seconds, text] : clocks) EXPECT_EQ(cli::ClockTime(seconds), text) << seconds;
}
