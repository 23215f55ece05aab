// Just enough of a JSON reader for the tests to check that output parses and to read values back,
// written apart from the product's writer.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace json_parse {

// Just enough JSON to check that the output parses and to read values back.
struct TJson {
  // Number holds a number's value, and a bool as 1 or 0.
  enum EKind { jkNull, jkBool, jkNumber, jkString, jkArray, jkObject } Kind = jkNull;
  double Number = 0;
  std::string Text;
  std::vector<TJson> Items;
  // For objects, Names[i] names Items[i]. For arrays, Names stays empty.
  std::vector<std::string> Names;

  // A linear search where the first match wins if a name repeats. A missing name throws.
  const TJson& operator[](const std::string& name) const {
    for (size_t i = 0; i < Names.size(); ++i)
      if (Names[i] == name) return Items[i];
    throw std::runtime_error("no member " + name);
  }
  // at() throws std::out_of_range for an index past the end.
  const TJson& operator[](size_t index) const { return Items.at(index); }
};

// A recursive-descent parser over Text, with At as the read position that every helper advances.
class TJsonParser {
 public:
  explicit TJsonParser(const std::string& text) : Text(text) {}
  TJson ParseDocument() {
    TJson value = Value();
    Space();
    // Only whitespace may follow the top-level value.
    if (At != Text.size()) Fail("trailing text");
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) {
    throw std::runtime_error(why + " at " + std::to_string(At));
  }
  void Space() {
    while (At < Text.size() && std::isspace(static_cast<unsigned char>(Text[At]))) ++At;
  }
  // Skips whitespace before comparing, so callers never skip it themselves.
  bool Take(char c) {
    Space();
    if (At < Text.size() && Text[At] == c) return ++At, true;
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail(std::string("expected ") + c);
  }
  // Does not skip whitespace first, because Value() calls Space() before trying it.
  bool Word(const char* word) {
    size_t length = std::strlen(word);
    if (Text.compare(At, length, word) != 0) return false;
    At += length;
    return true;
  }
  std::string String() {
    Expect('"');
    std::string out;
    while (At < Text.size() && Text[At] != '"') {
      unsigned char c = static_cast<unsigned char>(Text[At++]);
      if (c < 0x20) Fail("raw control character");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (At >= Text.size()) Fail("bad escape");
      char e = Text[At++];
      // The two strings line up position by position: each escape letter maps to the character at
      // the same index.
      const std::string simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
      if (auto p = simple.find(e); p != std::string::npos) {
        out += meaning[p];
      } else if (e == 'u' && At + 4 <= Text.size()) {
        unsigned code = std::stoul(Text.substr(At, 4), nullptr, 16);
        At += 4;
        // Only escapes up to 0x7F are accepted, so one code always becomes one byte.
        if (code > 0x7F) Fail("only ASCII escapes expected");
        out += static_cast<char>(code);
      } else {
        Fail("bad escape");
      }
    }
    Expect('"');
    return out;
  }
  TJson Value() {
    Space();
    TJson v;
    if (At >= Text.size()) Fail("missing value");
    char c = Text[At];
    if (c == '{') {
      v.Kind = TJson::jkObject;
      ++At;
      if (!Take('}')) {
        do {
          Space();
          v.Names.push_back(String());
          Expect(':');
          v.Items.push_back(Value());
        } while (Take(','));
        Expect('}');
      }
    } else if (c == '[') {
      v.Kind = TJson::jkArray;
      ++At;
      if (!Take(']')) {
        do {
          v.Items.push_back(Value());
        } while (Take(','));
        Expect(']');
      }
    } else if (c == '"') {
      v.Kind = TJson::jkString;
      v.Text = String();
    } else if (Word("null")) {
      v.Kind = TJson::jkNull;
    } else if (Word("true")) {
      v.Kind = TJson::jkBool;
      v.Number = 1;
    } else if (Word("false")) {
      v.Kind = TJson::jkBool;
    } else {
      // Takes the longest run of number characters and hands it to std::stod.
      size_t end = At;
      while (end < Text.size() && std::strchr("-+.eE0123456789", Text[end])) ++end;
      if (end == At) Fail("unexpected character");
      v.Kind = TJson::jkNumber;
      v.Number = std::stod(Text.substr(At, end - At));
      At = end;
    }
    return v;
  }

  // Only a reference is kept, so the parser must not outlive the string. ParseJson meets this by
  // using a temporary parser.
  const std::string& Text;
  size_t At = 0;
};

inline TJson ParseJson(const std::string& text) { return TJsonParser(text).ParseDocument(); }

}  // namespace json_parse
