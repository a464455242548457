/*
 * Parses JSON text into values, dumps values back to text and reads typed fields out of one
 * object. The parse functions turn nlohmann's exceptions into an Error, so callers test a Result.
 * ObjectReader's getters look keys up through Find and pass mismatches to Fail, which keeps the
 * first, so a caller can read all its fields and check status() once at the end.
 */
#include "base/json.h"

#include <cmath>
#include <sstream>
#include <strings.h>

namespace ottersend {

namespace {

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
Error ParseError(const Json::exception& e) {
  std::string msg = e.what();
  // Both tests are needed: "] " can also occur in the message proper, so the cut is made only when
  // the text opens with the tag.
  if (auto close = msg.find("] "); msg.starts_with("[json.") && close != std::string::npos) msg.erase(0, close + 2);
  return Error(msg);
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return ParseError(e);
  }
}

Result<Json> ParseFirstJson(std::string_view text) {
  // Stream extraction stops after one value, so `{"a":1} tail` gives the object here, while
  // Json::parse in ParseJson rejects the tail.
  std::istringstream in{std::string(text)};
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    return ParseError(e);
  }
  return j;
}

std::string DumpIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string DumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Steps from lead byte to lead byte; empty text is valid. For C3 A9 the lead gives len 2, A9 lies
// within 80 to BF, and i moves on by 2. C0 fits no lead range and fails at once.
bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte, which
    // is where overlong forms, surrogates and values past U+10FFFF show.
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      // ED A0 80 would encode the surrogate U+D800, so the second byte may go no higher than 9F.
      // In the same way F4 90 80 80 would be U+110000, hence the 8F limit below.
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // Has to come before text[i + 1] is read. As i is below size(), the subtraction cannot wrap.
    if (text.size() - i < len) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < lo || second > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::string JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// Only a reference to `obj` is kept, so it must outlive the reader. After a failure here Find
// returns null for each key, and the getters leave their fields alone.
ObjectReader::ObjectReader(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {
  if (!obj_.is_object()) Fail("json: cannot unmarshal " + JsonKind(obj_) + " into value of type " + where_);
}

const Json* ObjectReader::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  const Json* found = nullptr;
  // The loop runs on after a match so that the last one wins. Null is tested only afterwards:
  // {"Size":5,"size":null} counts as absent and does not fall back to 5.
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) found = &it.value();
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

void ObjectReader::Fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

void ObjectReader::TypeError(std::string_view key, const Json& got, const char* want) {
  Fail("json: cannot unmarshal " + JsonKind(got) + " into field " + where_ + "." + std::string(key) + " of type " +
       want);
}

void ObjectReader::Text(std::string_view key, std::string& out) {
  if (const Json* v = Find(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      TypeError(key, *v, "string");
  }
}

void ObjectReader::Int(std::string_view key, int64_t& out) {
  if (const Json* v = Find(key)) {
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
      // The parser stores non-negative integers as unsigned, so 9223372036854775808, one past
      // INT64_MAX, arrives here and gets a type error.
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        TypeError(key, *v, "int64");
    } else if (v->is_number_float()) {
      // An integral float (e.g. 2e9) is still an integer to a reader.
      double d = v->get<double>();
      // The bound stays below 2^63, about 9.223e18, because casting a double outside int64_t's
      // range is undefined. 1.5 fails the trunc test.
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18)
        out = static_cast<int64_t>(d);
      else
        TypeError(key, *v, "int64");
    } else {
      TypeError(key, *v, "int64");
    }
  }
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  if (const Json* v = Find(key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      TypeError(key, *v, "bool");
  }
}

void ObjectReader::Instant(std::string_view key, Time& out) {
  if (const Json* v = Find(key)) {
    if (!v->is_string()) return TypeError(key, *v, "time");
    auto t = Time::Parse(v->get_ref<const std::string&>());
    if (!t) return Fail(t.error().text());
    out = *t;
  }
}

}  // namespace ottersend
