#include "agent/common/words.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace bridge {
namespace {

TEST(Words, LanguageFollowsTheBrowsersFirstChoiceOfTheTwo) {
  static const struct {
    const char* header;
    Language language;
  } cases[] = {
      {"", Language::english},
      {"zh-CN,zh;q=0.9", Language::chinese},
      {"zh", Language::chinese},
      {"ZH-cn", Language::chinese},
      {"zh-TW,zh;q=0.9,en;q=0.8", Language::chinese},
      {"zh-Hans-CN", Language::chinese},
      {"en-US,en;q=0.9", Language::english},
      {"en-US,zh-CN;q=0.9", Language::english},
      // The first listed of the two wins unless a weight says otherwise.
      {"fr-FR,zh-CN;q=0.8,en;q=0.7", Language::chinese},
      {"fr-FR,en;q=0.8,zh;q=0.7", Language::english},
      {"en;q=0.5,zh;q=0.8", Language::chinese},
      {"zh;q=0.5, en;q=0.5", Language::chinese},
      {" zh-CN ; q=1.0 , en ; q=0.9", Language::chinese},
      // Neither language: English, the one for everybody else.
      {"fr-FR,de;q=0.9", Language::english},
      {"*", Language::english},
      // Not acceptable, or a weight that cannot be read: counts for nothing.
      {"zh;q=0, en;q=0.1", Language::english},
      {"zh;q=abc", Language::english},
      {"zh;q=2", Language::english},
      {"zho", Language::english},
      {"zh-CN;q=0.001", Language::chinese},
      {",,;,zh", Language::chinese},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_from_accept_language(c.header), c.language) << "\"" << c.header << "\"";
  }
}

TEST(Words, LanguageFollowsWindowsUiLanguage) {
  static const struct {
    std::uint16_t langid;
    Language language;
  } cases[] = {
      {0x0804, Language::chinese},  // zh-CN
      {0x0404, Language::chinese},  // zh-TW
      {0x0C04, Language::chinese},  // zh-HK
      {0x1004, Language::chinese},  // zh-SG
      {0x7804, Language::chinese},  // zh
      {0x0409, Language::english},  // en-US
      {0x0809, Language::english},  // en-GB
      {0x0411, Language::english},  // ja-JP
      {0x0407, Language::english},  // de-DE
      {0x0000, Language::english},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_from_windows_ui(c.langid), c.language) << std::hex << c.langid;
  }
  EXPECT_EQ(language_tag(Language::chinese), "zh-CN");
  EXPECT_EQ(language_tag(Language::english), "en");
}

TEST(Words, PlacesAreFilledInOrder) {
  static const struct {
    const char* pattern;
    std::initializer_list<std::string_view> values;
    const char* filled;
  } cases[] = {
      {"{1} of {2}", {"3 MiB", "8 MiB"}, "3 MiB of 8 MiB"},
      {"第 {1} 集 · 第 {2} 场", {"01", "03"}, "第 01 集 · 第 03 场"},
      {"{2} before {1}", {"a", "b"}, "b before a"},
      {"{1}{1}", {"x"}, "xx"},
      {"no places", {"x"}, "no places"},
      // A place without a value, and braces that are no place, stand as written.
      {"{1} and {3}", {"x", "y"}, "x and {3}"},
      {"{0} {} {a} {1", {"x"}, "{0} {} {a} {1"},
      {"{123}", {"x"}, "{123}"},
      // A value is put in as it is: braces in it are not places.
      {"{1} {2}", {"{2}", "z"}, "{2} z"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_words(c.pattern, c.values), c.filled) << c.pattern;
  }
}

// Both tables hold every word, with the same places: a translation that drops "{2}" would
// hide a figure from half of the people.
TEST(Words, BothLanguagesHaveEveryWordWithTheSamePlaces) {
  const std::regex place(R"(\{[0-9]+\})");
  std::set<std::string> names;
  for (std::size_t i = 0; i < kWordCount; ++i) {
    const auto word = static_cast<Word>(i);
    const auto name = std::string(word_name(word));
    EXPECT_TRUE(names.insert(name).second) << "name used twice: " << name;
    std::set<std::string> places[2];
    int n = 0;
    for (const auto language : {Language::english, Language::chinese}) {
      const std::string text(words(language, word));
      EXPECT_FALSE(text.empty()) << name;
      for (std::sregex_iterator it(text.begin(), text.end(), place), end; it != end; ++it) {
        places[n].insert(it->str());
      }
      ++n;
    }
    EXPECT_EQ(places[0], places[1]) << name;
  }
  EXPECT_EQ(words(Language::english, Word::retry), "Retry now");
  EXPECT_EQ(words(Language::chinese, Word::retry), "立即重试");
  EXPECT_EQ(word_name(Word::banner_ok), "banner_ok");
}

}  // namespace
}  // namespace bridge
