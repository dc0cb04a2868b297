#include "agent/common/json_text.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "agent/common/errors.h"
#include "agent/common/text.h"

namespace bridge {
namespace {

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_scalar(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      append_integer(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      append_integer(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      out += format_real(v.get_double());
      break;
    case boost::json::kind::string:
      append_string(out, v.get_string());
      break;
    default:
      break;
  }
}

void append_indented(std::string& out, const boost::json::value& v, int depth,
                     std::string_view newline) {
  const auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out += "{";
    bool first = true;
    for (const auto& member : obj) {
      out += first ? "" : ",";
      first = false;
      out += newline;
      indent(depth + 1);
      append_string(out, member.key());
      out += ": ";
      append_indented(out, member.value(), depth + 1, newline);
    }
    out += newline;
    indent(depth);
    out += "}";
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += "[";
    bool first = true;
    for (const auto& element : arr) {
      out += first ? "" : ",";
      first = false;
      out += newline;
      indent(depth + 1);
      append_indented(out, element, depth + 1, newline);
    }
    out += newline;
    indent(depth);
    out += "]";
  } else {
    append_scalar(out, v);
  }
}

void append_line(std::string& out, const boost::json::value& v) {
  if (v.is_object()) {
    out += "{";
    bool first = true;
    for (const auto& member : v.get_object()) {
      out += first ? "" : ", ";
      first = false;
      append_string(out, member.key());
      out += ": ";
      append_line(out, member.value());
    }
    out += "}";
  } else if (v.is_array()) {
    out += "[";
    bool first = true;
    for (const auto& element : v.get_array()) {
      out += first ? "" : ", ";
      first = false;
      append_line(out, element);
    }
    out += "]";
  } else {
    append_scalar(out, v);
  }
}

}  // namespace

std::string format_real(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", re-laid out by
  // the decimal point's position: plain notation while -4 < exponent < 16.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const auto exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    const int magnitude = exponent < 0 ? -exponent : exponent;
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

std::string to_json_file_text(const boost::json::value& value, std::string_view newline) {
  std::string out;
  append_indented(out, value, 0, newline);
  out += newline;
  // A file that is not valid UTF-8 would stop every later reader of it: refuse to write one.
  if (!is_valid_utf8(out)) throw JsonError("a text to be written is not valid UTF-8");
  return out;
}

std::string to_json_reply_text(const boost::json::value& value) {
  std::string out;
  append_line(out, value);
  // A reply is read by a browser and shown: a stray byte becomes U+FFFD rather than a fault.
  if (!is_valid_utf8(out)) return utf8_or_replacement(out);
  return out;
}

namespace {

// Builds the value like the library's own parser, except that real numbers are converted
// from their text with std::from_chars: the library's quick conversion can miss the nearest
// double by one step, and then a written file would not read back as the value written.
class ExactNumberHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  boost::json::value_stack stack;

  ExactNumberHandler() { stack.reset(); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    number_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code& error) {
    number_.append(s.data(), s.size());
    double exact = 0;
    const auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    const bool converted = ec == std::errc() && end == number_.data() + number_.size();
    number_.clear();
    if (converted) {
      stack.push_double(exact);
      return true;
    }
    // A number too large for a double has no value the bridge could write back; one too
    // small to tell from zero keeps the library's zero.
    if (!std::isfinite(d)) {
      error = boost::json::error::exponent_overflow;
      return false;
    }
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  std::string number_;
};

}  // namespace

std::string json_syntax_problem(std::string_view text) {
  boost::json::basic_parser<ExactNumberHandler> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  const auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (!ec) return {};
  // The parser stops on the byte it refuses, or at the end of what it was given.
  const auto at = std::min(used, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < at;) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    next_code_point(text, i);
    ++column;
  }
  std::string out =
      "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + ec.message();
  // The parser stops just after a backslash that begins no escape it knows.
  if (ec == boost::json::error::invalid_escape || (at > 0 && text[at - 1] == '\\')) {
    out += " (a backslash in a text begins an escape: write \\\\ or / in a path)";
  }
  return out;
}

boost::json::value parse_json(std::string_view text) {
  boost::json::basic_parser<ExactNumberHandler> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  const auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) throw JsonError(ec.message());
  return parser.handler().stack.release();
}
}  // namespace bridge
