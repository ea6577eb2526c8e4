#include "platform/kovaobjs/valid_json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr int kMaxCheckDepth = 128;

// The length of the well-formed UTF-8 sequence at the start of `s` (not
// empty), or 0 when it is ill-formed; then *bad is the length of its maximal
// ill-formed subpart (at least 1). Ranges as in the Unicode table of
// well-formed byte sequences.
size_t sequence_length(std::string_view s, size_t *bad) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  size_t tail;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    tail = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    tail = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    tail = 3;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  size_t i = 1;
  for (; i <= tail && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  if (i == tail + 1) return i;
  *bad = i;
  return 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
// Returns the length of the number at the start of `s`, 0 when there is
// none.
size_t number_length(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i < s.size() && is_digit(s[i])) {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return 0;
  }
  return i;
}

// Mends `v` in place where it can. Returns true when the container must put
// *replacement (a new value, or nullptr for null) in its place instead.
bool mend(json_object *v, json_object **replacement) {
  switch (json_object_get_type(v)) {
    case json_type_string: {
      std::string_view text(json_object_get_string(v), size_t(json_object_get_string_len(v)));
      if (!kova_utf8_valid(text)) {
        const std::string repaired = kova_utf8_repair(text);
        json_object_set_string_len(v, repaired.data(), int(repaired.size()));
      }
      return false;
    }
    case json_type_double: {
      // A parsed number is rendered as it was written.
      std::string_view text(json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN));
      if (!text.empty() && number_length(text) == text.size()) return false;
      const double d = json_object_get_double(v);
      if (!std::isfinite(d)) {
        *replacement = nullptr;  // NaN and Infinity have no JSON form
        return true;
      }
      json_object_set_double(v, d);  // drops the text as written
      return false;
    }
    case json_type_array: {
      const size_t n = json_object_array_length(v);
      for (size_t i = 0; i < n; ++i) {
        json_object *with = nullptr;
        if (mend(json_object_array_get_idx(v, i), &with)) json_object_array_put_idx(v, i, with);
      }
      return false;
    }
    case json_type_object: {
      struct Member {
        std::string name;
        json_object *value;
        bool replace;
        json_object *with;
      };
      std::vector<Member> members;
      bool bad_name = false, any_replaced = false;
      json_object_object_foreach(v, name, child) {
        Member m{name, child, false, nullptr};
        m.replace = mend(child, &m.with);
        bad_name |= !kova_utf8_valid(m.name);
        any_replaced |= m.replace;
        members.push_back(std::move(m));
      }
      if (bad_name) {
        // Names cannot change in place: rebuild the members in their order.
        for (Member &m : members) m.value = m.replace ? m.with : json_object_get(m.value);
        for (const Member &m : members) json_object_object_del(v, m.name.c_str());
        for (const Member &m : members)
          json_object_object_add(v, kova_utf8_repair(m.name).c_str(), m.value);
      } else if (any_replaced) {
        for (const Member &m : members)
          if (m.replace) json_object_object_add(v, m.name.c_str(), m.with);
      }
      return false;
    }
    default:
      return false;  // null, booleans and integers always render validly
  }
}

// Recursive-descent check of one JSON text.
class TextChecker {
 public:
  explicit TextChecker(std::string_view text) : s_(text) {}

  bool whole_text() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return i_ == s_.size();
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skip_space() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool value(int depth) {
    if (depth >= kMaxCheckDepth || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return members(depth);
      case '[':
        return elements(depth);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        size_t n = number_length(s_.substr(i_));
        i_ += n;
        return n > 0;
      }
    }
  }
  bool members(int depth) {
    ++i_;  // '{'
    skip_space();
    if (at('}')) return ++i_, true;
    for (;;) {
      skip_space();
      if (!at('"') || !string()) return false;
      skip_space();
      if (!at(':')) return false;
      ++i_;
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (at('}')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
    }
  }
  bool elements(int depth) {
    ++i_;  // '['
    skip_space();
    if (at(']')) return ++i_, true;
    for (;;) {
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (at(']')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
    }
  }
  // Four hex digits after "\u"; false when they are not there.
  bool hex4(unsigned *unit) {
    if (s_.size() - i_ < 4) return false;
    *unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      const int d = is_digit(c)              ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
      if (d < 0) return false;
      *unit = *unit * 16 + unsigned(d);
    }
    return true;
  }
  // An escape after the backslash; a surrogate escape must be a pair.
  bool escape() {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_++];
    if (c != 'u') return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    unsigned unit;
    if (!hex4(&unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    unsigned low;
    return literal("\\u") && hex4(&low) && low >= 0xDC00 && low <= 0xDFFF;
  }
  bool string() {
    size_t run = ++i_;  // '"'; the plain bytes since `run` are checked as UTF-8 at once
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c != '"' && c != '\\' && c >= 0x20) {
        ++i_;
        continue;
      }
      if (c < 0x20 || !kova_utf8_valid(s_.substr(run, i_ - run))) return false;
      ++i_;
      if (c == '"') return true;
      if (!escape()) return false;
      run = i_;
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool kova_utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t n = sequence_length(text.substr(i), &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string kova_utf8_repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    size_t n = sequence_length(text.substr(i), &bad);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

json_object *kova_json_make_valid(json_object *value) {
  if (value == nullptr) return nullptr;
  json_object *replacement = nullptr;
  if (!mend(value, &replacement)) return value;
  json_object_put(value);
  return replacement;
}

bool kova_json_text_valid(std::string_view text) {
  return TextChecker(text).whole_text();
}
