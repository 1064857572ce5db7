#include "bean/LocalInnerWear.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/DisplayWidth.h"

namespace raziviz::bean {

LocalInnerWear::LocalInnerWear(const LocalInnerWear& other)
    : ServerIp(other.ServerIp),
      ServerPort(other.ServerPort),
      LocalIp(other.LocalIp),
      LocalPort(other.LocalPort),
      ConfigKey(other.ConfigKey),
      ConnectType(other.ConnectType),
      Md5(other.Md5),
      InLimit(other.InLimit),
      OutLimit(other.OutLimit),
      Status(other.Status.load()) {}

LocalInnerWear& LocalInnerWear::operator=(const LocalInnerWear& other) {
  if (this == &other) return *this;
  ServerIp = other.ServerIp;
  ServerPort = other.ServerPort;
  LocalIp = other.LocalIp;
  LocalPort = other.LocalPort;
  ConfigKey = other.ConfigKey;
  ConnectType = other.ConnectType;
  Md5 = other.Md5;
  InLimit = other.InLimit;
  OutLimit = other.OutLimit;
  Status.store(other.Status.load());
  return *this;
}

std::int32_t MessageTypeOf(std::string_view connectType) {
  if (connectType == "UDP") return 1;
  if (connectType == "TCP_UDP") return 2;
  return 0;
}

namespace {

using Json = nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// hexEscape reads "\uXXXX" at text[pos]; returns the code unit or nothing.
std::optional<unsigned> hexEscape(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    if (!isHex(text[i])) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(text[i] <= '9' ? text[i] - '0' : (text[i] | 0x20) - 'a' + 10);
  }
  return v;
}

// sanitise makes the text acceptable to the JSON parser without changing its
// meaning for well-formed input: ill-formed UTF-8 becomes U+FFFD (one per
// maximal subpart) and a "\u" escape of an unpaired surrogate becomes
// "\ufffd", since the server's texts are to be decoded, not rejected, when
// their encoding is broken. Everything else, syntax errors included, is left
// for the parser to judge.
std::string sanitise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const platform::Utf8Step step = platform::DecodeUtf8(text, pos);
      if (step.valid) {
        out.append(text.substr(pos, step.length));
      } else {
        out.append(kReplacement);
      }
      pos += step.length;
      continue;
    }
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++pos;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++pos;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++pos;
      continue;
    }
    if (std::optional<unsigned> unit = hexEscape(text, pos)) {
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        std::optional<unsigned> low = hexEscape(text, pos + 6);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          out.append(text.substr(pos, 12));
          pos += 12;
        } else {
          out.append("\\ufffd");
          pos += 6;
        }
        continue;
      }
      if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
        out.append("\\ufffd");
      } else {
        out.append(text.substr(pos, 6));
      }
      pos += 6;
      continue;
    }
    // Any other escape: keep the backslash and, when it is ASCII, the next
    // character, so that an escaped quote does not end the string.
    out.push_back(c);
    ++pos;
    if (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) {
      out.push_back(text[pos]);
      ++pos;
    }
  }
  return out;
}

enum class Field { None, ServerIp, ServerPort, LocalIp, LocalPort, ConfigKey, ConnectType, Md5, InLimit, OutLimit };

bool isIntegerField(Field f) {
  return f == Field::ServerPort || f == Field::LocalPort || f == Field::InLimit || f == Field::OutLimit;
}

// foldKey applies Unicode simple case folding as far as it matters here:
// the field keys are ASCII, and the only non-ASCII characters whose simple
// folding is ASCII are U+017F (long s) and U+212A (Kelvin sign).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t pos = 0;
  while (pos < key.size()) {
    const platform::Utf8Step step = platform::DecodeUtf8(key, pos);
    if (step.codePoint >= 'A' && step.codePoint <= 'Z') {
      out.push_back(static_cast<char>(step.codePoint - 'A' + 'a'));
    } else if (step.codePoint == 0x017F) {
      out.push_back('s');
    } else if (step.codePoint == 0x212A) {
      out.push_back('k');
    } else {
      out.append(key.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

Field fieldOf(std::string_view key) {
  // Exact matches are a subset of folded ones, since the field keys fold to
  // themselves apart from case, and no two keys fold alike.
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"serverip", Field::ServerIp},
      {"serverport", Field::ServerPort},
      {"localip", Field::LocalIp},
      {"localport", Field::LocalPort},
      {"configkey", Field::ConfigKey},
      {"connecttype", Field::ConnectType},
      {"md5", Field::Md5},
      {"inlimit", Field::InLimit},
      {"outlimit", Field::OutLimit},
  };
  const std::string folded = foldKey(key);
  for (const auto& [name, field] : kFields) {
    if (folded == name) return field;
  }
  return Field::None;
}

std::string quoted(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

// RouteListReader builds the records while the parser reads the text, so
// that members are applied in the order they are written (a later duplicate
// wins, whichever spelling of the key it uses). A type error is remembered
// and reading goes on: a syntax error anywhere in the text takes precedence.
class RouteListReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Kind::Null, "null"); }
  bool boolean(bool) override { return scalar(Kind::Other, "a boolean"); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(Kind::Other, "the number " + std::to_string(v) + ", which is out of range");
    }
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t& text) override {
    const bool whole = text.find_first_of(".eE") == std::string::npos;
    return scalar(Kind::Other, "the number " + text + (whole ? ", which is out of range" : ", which is not whole"));
  }
  bool string(string_t& v) override {
    if (skipDepth_ == 0 && where_ == Where::Route && isTextField(pending_)) {
      textField(pending_) = std::move(v);
      pending_ = Field::None;
      return true;
    }
    return scalar(Kind::Other, "a string");
  }
  bool binary(binary_t&) override { return scalar(Kind::Other, "binary data"); }

  bool start_object(std::size_t) override { return open(Kind::Object, "an object"); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array, "an array"); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skipDepth_ == 0 && where_ == Where::Route) {
      pending_ = fieldOf(k);
      pendingKey_ = k;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The parser's text ends with the input it last read, which may be a
    // route key: a secret that must not reach the log.
    std::string what = e.what();
    if (std::size_t at = what.find("; last read:"); at != std::string::npos) what.resize(at);
    syntaxError_ = std::move(what);
    return false;
  }

  Result<RouteList> Finish(bool parsed) && {
    if (!parsed || syntaxError_) {
      return Error{syntaxError_ ? *syntaxError_ : std::string("route list: malformed JSON")};
    }
    if (typeError_) return Error{*typeError_};
    return std::move(routes_);
  }

 private:
  enum class Where { Top, List, Route, Done };
  enum class Kind { Null, Object, Array, Other };

  bool isTextField(Field f) const {
    return f == Field::ServerIp || f == Field::LocalIp || f == Field::ConfigKey || f == Field::ConnectType ||
           f == Field::Md5;
  }

  std::string& textField(Field f) {
    switch (f) {
      case Field::ServerIp:
        return current_->ServerIp;
      case Field::LocalIp:
        return current_->LocalIp;
      case Field::ConfigKey:
        return current_->ConfigKey;
      case Field::ConnectType:
        return current_->ConnectType;
      default:
        return current_->Md5;
    }
  }

  std::int64_t& integerField(Field f) {
    switch (f) {
      case Field::ServerPort:
        return current_->ServerPort;
      case Field::LocalPort:
        return current_->LocalPort;
      case Field::InLimit:
        return current_->InLimit;
      default:
        return current_->OutLimit;
    }
  }

  void fail(std::string text) {
    if (!typeError_) typeError_ = std::move(text);
  }

  std::string memberName() const {
    return "route list element " + std::to_string(index_) + ": member " + quoted(pendingKey_);
  }

  // mismatch reports a value of the wrong type in the current context.
  void mismatch(const std::string& found) {
    switch (where_) {
      case Where::Top:
        fail("route list: expected an array of routes, found " + found);
        break;
      case Where::List:
        fail("route list element " + std::to_string(index_) + ": expected an object, found " + found);
        break;
      case Where::Route:
        if (pending_ == Field::None) break;
        fail(memberName() +
             (isIntegerField(pending_) ? " takes a whole number within 64 bits, not " : " takes a string, not ") +
             found);
        break;
      case Where::Done:
        break;
    }
  }

  // valueDone moves on after one complete value in the current context.
  void valueDone() {
    switch (where_) {
      case Where::Top:
        where_ = Where::Done;
        break;
      case Where::List:
        ++index_;
        break;
      case Where::Route:
        pending_ = Field::None;
        break;
      case Where::Done:
        break;
    }
  }

  bool integer(std::int64_t v) {
    if (skipDepth_ == 0 && where_ == Where::Route && isIntegerField(pending_)) {
      integerField(pending_) = v;
      pending_ = Field::None;
      return true;
    }
    return scalar(Kind::Other, "the number " + std::to_string(v));
  }

  bool scalar(Kind kind, const std::string& found) {
    if (skipDepth_ > 0) return true;
    // A null leaves a field at its default, skips an array element and
    // stands for an empty list at the top.
    if (kind != Kind::Null) mismatch(found);
    valueDone();
    return true;
  }

  bool open(Kind kind, const std::string& found) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (kind == Kind::Array && where_ == Where::Top) {
      where_ = Where::List;
      return true;
    }
    if (kind == Kind::Object && where_ == Where::List) {
      current_ = std::make_shared<LocalInnerWear>();
      where_ = Where::Route;
      pending_ = Field::None;
      return true;
    }
    mismatch(found);
    skipDepth_ = 1;
    return true;
  }

  bool close() {
    if (skipDepth_ > 0) {
      if (--skipDepth_ == 0) valueDone();
      return true;
    }
    if (where_ == Where::Route) {
      routes_.push_back(std::move(current_));
      where_ = Where::List;
      valueDone();
    } else if (where_ == Where::List) {
      where_ = Where::Done;
    }
    return true;
  }

  Where where_ = Where::Top;
  // skipDepth_ counts the open containers of a value being passed over
  // (ignored or already reported); 0 when none.
  std::size_t skipDepth_ = 0;
  std::size_t index_ = 0;
  Field pending_ = Field::None;
  std::string pendingKey_;
  std::shared_ptr<LocalInnerWear> current_;
  RouteList routes_;
  std::optional<std::string> typeError_;
  std::optional<std::string> syntaxError_;
};

}  // namespace

Result<RouteList> NewLocalInnerWear(std::string_view text) {
  try {
    const std::string input = sanitise(text);
    RouteListReader reader;
    const bool parsed = Json::sax_parse(input, &reader);
    return std::move(reader).Finish(parsed);
  } catch (const std::exception& e) {
    return Error{std::string("route list: ") + e.what()};
  }
}

}  // namespace raziviz::bean
