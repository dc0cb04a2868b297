#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/api/bridge_handler.h"
#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/service/bridge_service.h"
#include "agent/service/support_file.h"
#include "agent/service/zip_archive.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace json = boost::json;

json::object object_of(std::string_view text) { return parse_json(text).as_object(); }

TEST(SupportFileTest, TheConfigurationShowsNoSecretAndNoAddressCredentials) {
  static const struct {
    const char* label;
    const char* file;
    const char* shown;
  } cases[] = {
      {"a token that is set", R"j({"access_token": "abc"})j", R"j({"access_token": "(set)"})j"},
      {"an empty token", R"j({"access_token": ""})j", R"j({"access_token": "(empty)"})j"},
      {"a null token", R"j({"access_token": null})j", R"j({"access_token": "(empty)"})j"},
      {"a token of the wrong type is still a secret", R"j({"access_token": 12345})j",
       R"j({"access_token": "(set)"})j"},
      {"an address loses user information, query and fragment",
       R"j({"platform_base_url": "https://u:p@h.example:8443/base?sig=x#frag"})j",
       R"j({"platform_base_url": "https://h.example:8443/base"})j"},
      {"every entry of a list of addresses",
       R"j({"allowed_origins": ["https://a:b@one.example", "http://two.example?k=v", ""]})j",
       R"j({"allowed_origins": ["https://one.example", "http://two.example", ""]})j"},
      {"an address given as an object shows nothing of it",
       R"j({"platform_base_url": {"url": "https://u:p@h"}})j",
       R"j({"platform_base_url": "(set)"})j"},
      {"an address of the wrong type stays, it holds no text", R"j({"platform_base_url": 7})j",
       R"j({"platform_base_url": 7})j"},
      {"plain settings as they are", R"j({"listen_port": 18787, "workspace_dir": "/w"})j",
       R"j({"listen_port": 18787, "workspace_dir": "/w"})j"},
      // A member that is no setting may be a misspelled secret.
      {"a member that is no setting by name only", R"j({"acess_token": "abcdefgh"})j",
       R"j({"acess_token": "(set)"})j"},
      {"an empty member that is no setting", R"j({"note": []})j", R"j({"note": "(empty)"})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::serialize(support_config(object_of(c.file))),
              json::serialize(object_of(c.shown)))
        << c.label;
  }
}

TEST(SupportFileTest, OnlyTheSecretsTextsLongEnoughAreSought) {
  static const struct {
    const char* label;
    const char* file;
    std::vector<std::string> sought;
  } cases[] = {
      {"a token", R"j({"access_token": "tok-0123456789"})j", {"tok-0123456789"}},
      {"a short token would cut words out of every line", R"j({"access_token": "abc"})j", {}},
      {"eight characters are enough", R"j({"access_token": "12345678"})j", {"12345678"}},
      {"a misspelled secret is not known as one", R"j({"acess_token": "tok-0123456789"})j", {}},
      {"settings are no secrets", R"j({"workspace_dir": "/a/long/folder/name"})j", {}},
      {"no text, nothing to seek", R"j({"access_token": 123456789})j", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_values(object_of(c.file)), c.sought) << c.label;
  }
}

TEST(SupportFileTest, TextLosesUrlSecretsAndTheConfiguredSecretsLineByLine) {
  const std::vector<std::string> token = {"tok-0123456789"};
  static const struct {
    const char* label;
    std::string text;
    std::string shown;
  } cases[] = {
      {"a signed URL's query", "get https://h.example/a.mp4?sig=S3CR3T&exp=1 ok\n",
       "get https://h.example/a.mp4 ok\n"},
      {"user information", "to https://user:pass@h.example/x failed\n",
       "to https://h.example/x failed\n"},
      {"two URLs on a line", "http://a/x?k=1 then https://u@b/y#f end",
       "http://a/x then https://b/y end"},
      {"the rule is per line: a query ends at the line's end", "https://h/p?s=1\nnext line\n",
       "https://h/p\nnext line\n"},
      {"line ends as they were", "a\r\nb\nc\r\n", "a\r\nb\nc\r\n"},
      {"no line end at the end", "last", "last"},
      {"a control character cannot forge a line", "a\x1b[2Jb\n", "a\\u001B[2Jb\n"},
      {"the token wherever it is", "Bearer tok-0123456789 and tok-0123456789x\n",
       "Bearer (removed) and (removed)x\n"},
      {"the token inside a URL's path", "https://h/tok-0123456789/x\n", "https://h/(removed)/x\n"},
      {"nothing", "", ""},
      {"bytes that are no UTF-8",
       "a\xff"
       "b\n",
       "a\xef\xbf\xbd"
       "b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support_text(c.text, token), c.shown) << c.label;
  }
}

TEST(SupportFileTest, JsonIsMadeSafeBeforeItIsWrittenSoItStaysJson) {
  const std::vector<std::string> token = {"tok-0123456789"};
  const auto value = parse_json(
      R"({"events": [{"fields": {"url": "https://u:p@h/a?sig=1\",x", "n": 3}}],
          "https://h/?k=name": "tok-0123456789"})");
  const auto safe = support_json(value, token);
  const auto text = to_json_file_text(safe, "\n");
  EXPECT_EQ(text.find("sig="), std::string::npos) << text;
  EXPECT_EQ(text.find("k=name"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-0123456789"), std::string::npos) << text;
  EXPECT_EQ(text.find("u:p@"), std::string::npos) << text;
  // Still JSON, of the same shape.
  const auto back = parse_json(text);
  EXPECT_EQ(back.at("events").at(0).at("fields").at("n"), 3);
  EXPECT_EQ(back.at("https://h/"), "(removed)");
}

TEST(SupportFileTest, TheDefaultNameTellsTheTimeInUtc) {
  static const struct {
    double wall_seconds;
    const char* name;
  } cases[] = {
      {1798794000.0, "tevak-bridge-support-20270101-090000.zip"},
      {1798794000.999, "tevak-bridge-support-20270101-090000.zip"},
      {951825599.0, "tevak-bridge-support-20000229-115959.zip"},
      {0.0, "tevak-bridge-support-19700101-000000.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(support_file_name(c.wall_seconds), c.name) << c.name;
}

// The little-endian integer of `bytes` at `at`, `n` bytes long.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, int n) {
  std::uint32_t out = 0;
  for (int i = n - 1; i >= 0; --i) {
    out = (out << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return out;
}

TEST(SupportFileTest, AnArchiveHoldsItsMembersAndRefusesNamesTheFormatCannotHold) {
  ZipArchive zip;
  const std::string log(300000, 'x');
  zip.add("README.txt", "hello\n", 1798796400.0);
  zip.add("logs/bridge.log", log, 1798796400.0);
  zip.add("empty.txt", "", 0.0);
  EXPECT_THROW(zip.add("", "x", 0.0), BadValue);
  EXPECT_THROW(zip.add(std::string(70000, 'n'), "x", 0.0), BadValue);
  const auto bytes = zip.finish();
  ASSERT_GE(bytes.size(), 22u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  // The end of the central directory: its signature and the number of members (nothing
  // follows it, as no comment was written).
  const auto end = bytes.size() - 22;
  EXPECT_EQ(bytes.substr(end, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(little_endian(bytes, end + 10, 2), 3u);
  // Deflated: a log of one letter takes a small part of its size.
  EXPECT_LT(bytes.size(), log.size() / 10);
  EXPECT_NE(bytes.find("logs/bridge.log"), std::string::npos);
}

class SupportRouteTest : public test_support::ScratchTest {};

TEST_F(SupportRouteTest, OnlyTheStatusPageOrNoPageGetsTheSupportFile) {
  BridgeConfig config;
  config.workspace_dir = path_to_utf8(dir_ / "workspace");
  config.allowed_origins = {"https://allowed.example"};
  BridgeService service(config);
  Routes routes = service.routes();
  int made = 0;
  routes.push_back(support_file_route([&made] {
    ++made;
    return Download{"tevak-bridge-support-20270101-090000.zip", "application/zip", "PK-bytes"};
  }));
  const BridgeHandler handler(service.config, service.origins(), routes, service.activity);
  const auto own = "http://127.0.0.1:" + std::to_string(config.listen_port);
  static const struct {
    const char* label;
    std::vector<HttpHeader> headers;
    int status;
  } cases[] = {
      {"a program, no page", {}, 200},
      {"the status page's own fetch", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"the status page's link", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"an address typed in", {{"Sec-Fetch-Site", "none"}}, 200},
      {"localhost is the bridge's own too", {{"Origin", "http://localhost:18787"}}, 200},
      {"an allowed platform origin", {{"Origin", "https://allowed.example"}}, 403},
      {"another site", {{"Origin", "https://evil.example"}}, 403},
      {"the own address on another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"another site's link, which sends no Origin", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a sibling site", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"a sandboxed frame", {{"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    const int before = made;
    const auto reply =
        std::get<HttpResponse>(handler.begin(HttpRequest{"GET", "/v1/diagnostics", c.headers, {}}));
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(made - before, c.status == 200 ? 1 : 0) << c.label << ": made only when sent";
    // A refusal may be read by an allowed page, as every refusal is; the file never is.
    if (c.status != 200) continue;
    EXPECT_EQ(reply.body, "PK-bytes") << c.label;
    std::string headers;
    for (const auto& h : reply.headers) headers += h.name + ": " + h.value + "\n";
    EXPECT_EQ(headers,
              "Content-Type: application/zip\n"
              "Content-Disposition: attachment; "
              "filename=\"tevak-bridge-support-20270101-090000.zip\"\n"
              "Cache-Control: no-store\n"
              "Content-Length: 8\n")
        << c.label;
  }
}

}  // namespace
}  // namespace bridge
