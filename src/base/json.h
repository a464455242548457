// JSON reading and writing on nlohmann::ordered_json.
//
// Reading follows the rules of the stored files and wire records: object keys
// match fields without regard to letter case (the last matching key wins),
// unknown keys are ignored, missing keys and nulls leave the field as it is,
// and a value of the wrong type is reported while the other fields are still
// taken. Writing keeps the insertion order of keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"

namespace ottersend {

using Json = nlohmann::ordered_json;

Result<Json> ParseJson(std::string_view text);
// Reads only the first JSON value of `text`, as a stream decoder would, and
// leaves whatever follows it alone.
Result<Json> ParseFirstJson(std::string_view text);

// Two-space indentation and no final line break; invalid UTF-8 in text is
// replaced rather than failing the whole write.
std::string DumpIndented(const Json& j);
// No whitespace between tokens.
std::string DumpCompact(const Json& j);

// Reads the fields of one JSON object. Each getter fills `out` when a key
// matching `key` (any letter case) holds a value of the right type; the first
// type mismatch is kept in error().
class ObjectReader {
 public:
  // `where` names the record in error texts.
  ObjectReader(const Json& obj, std::string where);

  // The value under `key` (any letter case), or null when absent.
  const Json* Find(std::string_view key) const;

  void Text(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Bool(std::string_view key, bool& out);
  void Instant(std::string_view key, Time& out);

  // Records a failure found by the caller (e.g. a nested record).
  void Fail(std::string text);
  bool ok() const { return !error_; }
  Status status() const { return error_ ? Status(Error(*error_)) : Status(); }

 private:
  void TypeError(std::string_view key, const Json& got, const char* want);

  const Json& obj_;
  std::string where_;
  std::optional<std::string> error_;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF): only such text is written to a JSON file unchanged,
// anything else comes back with U+FFFD in place of the bad bytes.
bool IsValidUTF8(std::string_view text);

// "json: cannot unmarshal <kind> into <where> of type <type>" helper text.
std::string JsonKind(const Json& j);

}  // namespace ottersend
