#include "agent/api/status_page.h"

#include "agent/api/status_page_files.h"

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/files/sha256.h"

namespace bridge {
namespace {

using embedded::kPage;
using embedded::kScript;
using embedded::kStyle;

std::string source_hash(std::string_view text) {
  Sha256 digest;
  digest.update(text.data(), text.size());
  const auto bytes = digest.finish();
  return "'sha256-" + base64({reinterpret_cast<const char*>(bytes.data()), bytes.size()}) + "'";
}

// Text put into HTML as element content.
std::string html_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every word of `language` by its name, as JSON that may stand inside a script element: no
// "<" that could end it.
std::string words_block(Language language) {
  boost::json::object all;
  for (std::size_t i = 0; i < kWordCount; ++i) {
    const auto word = static_cast<Word>(i);
    all[word_name(word)] = words(language, word);
  }
  std::string out;
  for (const char c : to_json_reply_text(all)) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// The word named `name`; a page that names another is a mistake of the build.
Word word_named(std::string_view name) {
  for (std::size_t i = 0; i < kWordCount; ++i) {
    const auto word = static_cast<Word>(i);
    if (word_name(word) == name) return word;
  }
  throw std::logic_error("the status page names no word " + std::string(name));
}

// The page in `language`: each "{{name}}" of page.html replaced by the word of that name, or
// by the page's language, style, script or words.
std::string page_text(Language language) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto open = kPage.find("{{", at);
    out += kPage.substr(at, open - at);
    if (open == std::string_view::npos) return out;
    const auto close = kPage.find("}}", open);
    if (close == std::string_view::npos) throw std::logic_error("the status page ends in a {{");
    const auto name = kPage.substr(open + 2, close - open - 2);
    if (name == "lang") {
      out += language_tag(language);
    } else if (name == "style") {
      out += kStyle;
    } else if (name == "script") {
      out += kScript;
    } else if (name == "words") {
      out += words_block(language);
    } else {
      out += html_text(words(language, word_named(name)));
    }
    at = close + 2;
  }
}

HttpResponse build(Language language) {
  HttpResponse response;
  response.status = 200;
  response.body = page_text(language);
  response.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Language", std::string(language_tag(language))},
      // The page's language follows the request's Accept-Language.
      {"Vary", "Accept-Language"},
      // The words data block is not a script that runs: only the page's own script needs a
      // digest.
      {"Content-Security-Policy", "default-src 'none'; script-src " + source_hash(kScript) +
                                      "; style-src " + source_hash(kStyle) +
                                      "; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                      "frame-ancestors 'none'"},
      // For browsers that know no frame-ancestors.
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Content-Length", std::to_string(response.body.size())},
  };
  return response;
}

}  // namespace

const HttpResponse& status_page_response(Language language) {
  static const std::array<HttpResponse, 2> pages = {build(Language::english),
                                                    build(Language::chinese)};
  return pages[language == Language::chinese ? 1 : 0];
}

}  // namespace bridge
