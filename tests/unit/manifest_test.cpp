/*
 * Follows a handoff record from the payload that creates it, through its JSON text on disk, and
 * back into a record or a summary for matching. The two ways in have different rules. from_payload
 * converts leniently, so a number becomes text and "12.5" becomes a time, while read_manifest
 * refuses a member of the wrong type with a JsonError. The payload tests lay small changes over
 * one valid payload, and the file tests write either whole records or raw text into dir_. The last
 * tests hold the matching readers to what read_manifest accepts.
 */
#include "agent/handoff/manifest.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::file_lines;
using test_support::write_bytes;

// A payload with the seven required members, then `extra` merged over it (a member whose
// value is the string "<absent>" is removed).
json::object payload(std::string_view extra = "{}") {
  json::object out = json::parse(R"({
    "handoffId": "h1", "projectId": "p1", "taskId": "t1", "sourceNodeId": "n1",
    "sourceVersionId": "v1", "sourceMediaUrl": "/media/clip.mp4", "createdBy": "u1"})")
                         .as_object();
  // The parsed value needs a name of its own: as_object() refers into it, and before C++23 a
  // temporary in the loop header would be gone by the time the loop ran.
  const auto changes = json::parse(extra);
  for (const auto& [name, value] : changes.as_object()) {
    // Removal needs a mark of its own because null is a value that the tests also send: a null
    // member is still present in the payload, an erased one is not.
    if (value.is_string() && value.get_string() == "<absent>") {
      out.erase(name);
    } else {
      out[name] = value;
    }
  }
  return out;
}

// The missing members are gathered into one message, in a fixed order that does not follow the
// payload. Zero, false, null, an empty list, an empty object and blank text all count as missing.
// In the first row "   " is blank and createdBy is erased, so the message names exactly those two.
// A value that is present but cannot be converted gets a message about that member.
TEST(HandoffFromPayload, RefusesMissingAndUnconvertibleMembers) {
  static const struct {
    const char* label;
    const char* extra;
    const char* message;  // the whole message, or the member it must name when `exact` is false
    // False for lists, objects and true, where the test asks only that the message name the member
    // and leaves the wording open.
    bool exact;
  } cases[] = {
      {"blank id and no creator", R"({"handoffId": "   ", "createdBy": "<absent>"})",
       "Missing handoff fields: handoffId, createdBy", true},
      {"empty values count as missing",
       R"({"projectId": 0, "taskId": false, "sourceNodeId": null, "sourceVersionId": [],)"
       R"( "sourceMediaUrl": {}})",
       "Missing handoff fields: projectId, taskId, sourceNodeId, sourceVersionId, sourceMediaUrl",
       true},
      {"ideographic spaces are blank", R"({"taskId": "\u3000 \u3000", "createdBy": 0.0})",
       "Missing handoff fields: taskId, createdBy", true},
      {"everything missing",
       R"({"handoffId": "<absent>", "projectId": "<absent>", "taskId": "<absent>",)"
       R"( "sourceNodeId": "<absent>", "sourceVersionId": "<absent>",)"
       R"( "sourceMediaUrl": "<absent>", "createdBy": "<absent>"})",
       "Missing handoff fields: handoffId, projectId, taskId, sourceNodeId, sourceVersionId, "
       "sourceMediaUrl, createdBy",
       true},
      {"created at not a number", R"({"createdAt": "abc"})", "createdAt must be a number", true},
      {"created at a number and more", R"({"createdAt": "12.5s"})", "createdAt must be a number",
       true},
      {"export version not an integer", R"({"exportVersion": "x"})",
       "exportVersion must be an integer", true},
      {"export version a fractional numeral", R"({"exportVersion": "2.5"})",
       "exportVersion must be an integer", true},
      {"created at a list", R"({"createdAt": [1]})", "createdAt", false},
      {"created at an object", R"({"createdAt": {"a": 1}})", "createdAt", false},
      {"created at true", R"({"createdAt": true})", "createdAt", false},
      {"export version a list", R"({"exportVersion": [1]})", "exportVersion", false},
      {"export version an object", R"({"exportVersion": {"a": 1}})", "exportVersion", false},
  };
  for (const auto& c : cases) {
    // Caught by hand, since both the type and the message are checked. An exception of another
    // type escapes the loop and fails the test.
    try {
      HandoffManifest::from_payload(payload(c.extra), 0.0);
      // Reached only when from_payload returned, which means that a bad payload was taken.
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const BadValue& e) {
      if (c.exact) {
        EXPECT_STREQ(e.what(), c.message) << c.label;
      } else {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << c.label << ": " << e.what();
      }
    }
  }
}

// The conversions that are easy to break are the mixed ones. The default editor is chosen before
// the text is trimmed: "" and null become "jianying", but "   " is not empty, so it is kept and
// then trimmed to "". A real export version is cut toward zero, 2.9 to 2 and -2.9 to -2, while the
// text "2.5" is refused in the test above. An id keeps the kind of its number, so 42 gives "42"
// and 42.0 gives "42.0".
TEST(HandoffFromPayload, TurnsMembersIntoFields) {
  static const struct {
    const char* label;
    const char* extra;
    // The member's name in the written record, not in the payload, so the row also checks that
    // projectId ends up as project_id.
    const char* field;
    const char* expected;  // JSON text of the field's value
  } cases[] = {
      {"integer id", R"({"projectId": 42})", "project_id", R"("42")"},
      {"negative integer", R"({"taskId": -7})", "task_id", R"("-7")"},
      {"whole real keeps its point", R"({"projectId": 42.0})", "project_id", R"("42.0")"},
      {"real in shortest form", R"({"projectId": 0.1})", "project_id", R"("0.1")"},
      {"large real in exponent form", R"({"projectId": 1e16})", "project_id", R"("1e+16")"},
      {"small real in exponent form", R"({"projectId": 0.00001})", "project_id", R"("1e-05")"},
      {"text trimmed", R"({"handoffId": " \t h1 \u3000\n"})", "handoff_id", R"("h1")"},
      {"inner spaces kept", R"({"projectName": " 第1集  终剪 "})", "project_name",
       R"("第1集  终剪")"},
      {"empty editor", R"({"editor": ""})", "editor", R"("jianying")"},
      {"absent editor", R"({})", "editor", R"("jianying")"},
      {"null editor", R"({"editor": null})", "editor", R"("jianying")"},
      {"blank editor", R"({"editor": "   "})", "editor", R"("")"},
      {"other editor", R"({"editor": " capcut "})", "editor", R"("capcut")"},
      {"optional text absent", R"({})", "canvas_key", R"("")"},
      {"optional text false", R"({"canvasKey": false})", "canvas_key", R"("")"},
      {"optional text zero", R"({"taskNo": 0})", "task_no", R"("")"},
      {"token", R"({"handoffToken": "tok"})", "handoff_token", R"("tok")"},
      {"return url", R"({"returnUrl": "https://r.example/x"})", "return_url",
       R"("https://r.example/x")"},
      {"suggested name", R"({"suggestedExportFileName": "Cut 1.mp4"})", "suggested_export_filename",
       R"("Cut 1.mp4")"},
      {"status never from the payload", R"({"status": "returned"})", "status", R"("sent")"},
      {"returns never from the payload",
       R"({"returned_file": "a.mp4", "returnedFile": "a.mp4", "returned_exports": {"a": "b"}})",
       "returned_exports", "{}"},
      {"created at a string", R"({"createdAt": "12.5"})", "created_at", "12.5"},
      {"created at an integer", R"({"createdAt": 1765432100})", "created_at", "1765432100.0"},
      {"export version truncated", R"({"exportVersion": 2.9})", "export_version", "2"},
      {"negative export version truncated", R"({"exportVersion": -2.9})", "export_version", "-2"},
      {"export version numeral", R"({"exportVersion": "7"})", "export_version", "7"},
      {"export version absent", R"({})", "export_version", "0"},
      {"export version empty list", R"({"exportVersion": []})", "export_version", "0"},
      {"export version empty object", R"({"exportVersion": {}})", "export_version", "0"},
      {"export version empty text", R"({"exportVersion": ""})", "export_version", "0"},
  };
  for (const auto& c : cases) {
    // The second argument stands in for an empty creation time. The rows here that look at
    // created_at bring their own time, so 0.0 does not show in them.
    const auto record = HandoffManifest::from_payload(payload(c.extra), 0.0).to_json();
    // JSON equality looks at the kind as well as the value: a whole and a real number are not
    // equal, so 1765432100.0 also checks that the time is stored as a real number.
    EXPECT_EQ(record.at(c.field), json::parse(c.expected)) << c.label;
  }
}

TEST(HandoffFromPayload, EmptyCreationTimeIsNow) {
  static const char* const extras[] = {
      R"({})",
      R"({"createdAt": 0})",
      R"({"createdAt": 0.0})",
      R"({"createdAt": null})",
      R"({"createdAt": ""})",
      R"({"createdAt": []})",
      R"({"createdAt": {}})",
  };
  for (const char* extra : extras) {
    // The current time is passed in, so the test needs no clock. A quarter of a second is exact in
    // binary, which lets the next line compare without a tolerance.
    const auto record = HandoffManifest::from_payload(payload(extra), 1765432100.25);
    EXPECT_EQ(record.created_at, 1765432100.25) << extra;
  }
}

// A record with each written member set, and with characters that JSON text must handle: quotes in
// the media URL, a backslash in the token, and Chinese text. The return URL is set to empty text
// to show that an empty member is written too.
HandoffManifest full_record() {
  HandoffManifest m;
  m.handoff_id = "h-001";
  m.project_id = "proj-9";
  m.task_id = "task-3";
  m.source_node_id = "node-1";
  m.source_version_id = "ver-2";
  m.source_media_url = "https://cdn.example/clip.mp4?sig=\"1\"";
  m.created_by = "编辑 A";
  m.source_file_name = "clip.mp4";
  m.canvas_key = "画布 1";
  m.project_name = "Show: Part 1";
  m.task_no = "T-07";
  m.episode_code = "EP01";
  m.scene_code = "SC03";
  m.editor = "jianying";
  m.status = "returned";
  m.created_at = 1765432100.0;
  m.returned_file = "h-001__cut.mp4";
  m.returned_sha256 = "ab12";
  // Added in the reverse of alphabetical order on purpose. The expected text has "old" before
  // "cut", so the entries must keep the order in which they were added; a sorted map would swap
  // them.
  m.returned_exports["h-001__old.mp4"] = "cd34";
  m.returned_exports["h-001__cut.mp4"] = "ab12";
  m.handoff_token = "tok\\en";
  m.return_url = "";
  m.export_version = 3;
  m.suggested_export_filename = "EP01_SC03_V001.mp4";
  return m;
}

TEST(HandoffManifestFile, IsWrittenInFieldOrder) {
  EXPECT_EQ(to_json_file_text(full_record().to_json(), std::string(line_separator())),
            file_lines({
                "{",
                "  \"handoff_id\": \"h-001\",",
                "  \"project_id\": \"proj-9\",",
                "  \"task_id\": \"task-3\",",
                "  \"source_node_id\": \"node-1\",",
                "  \"source_version_id\": \"ver-2\",",
                "  \"source_media_url\": \"https://cdn.example/clip.mp4?sig=\\\"1\\\"\",",
                "  \"created_by\": \"编辑 A\",",
                "  \"source_file_name\": \"clip.mp4\",",
                "  \"canvas_key\": \"画布 1\",",
                "  \"project_name\": \"Show: Part 1\",",
                "  \"task_no\": \"T-07\",",
                "  \"episode_code\": \"EP01\",",
                "  \"scene_code\": \"SC03\",",
                "  \"editor\": \"jianying\",",
                "  \"status\": \"returned\",",
                "  \"created_at\": 1765432100.0,",
                "  \"returned_file\": \"h-001__cut.mp4\",",
                "  \"returned_sha256\": \"ab12\",",
                "  \"returned_exports\": {",
                "    \"h-001__old.mp4\": \"cd34\",",
                "    \"h-001__cut.mp4\": \"ab12\"",
                "  },",
                "  \"handoff_token\": \"tok\\\\en\",",
                "  \"return_url\": \"\",",
                "  \"export_version\": 3,",
                "  \"suggested_export_filename\": \"EP01_SC03_V001.mp4\"",
                "}",
            }));
}

class ManifestFileTest : public test_support::ScratchTest {};

TEST_F(ManifestFileTest, WrittenFileReadsBackIntoAnEqualRecord) {
  // These values are easily lost on the way. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold: passing through one would give ...992. The time needs all of its six decimals. The blank
  // editor is stored as "", which must come back as "" and not as the default for an absent
  // member.
  auto from_payload = HandoffManifest::from_payload(
      payload(R"({"canvasKey": "画布 1", "projectName": "节目", "createdAt": 1765432100.123456,)"
              R"( "exportVersion": 9007199254740993, "handoffToken": "t", "editor": "   "})"),
      0.0);
  auto returned = full_record();
  // A number this small may be written with an exponent, and the reader must give back the same
  // double.
  returned.created_at = 1e-05;
  HandoffManifest fresh;  // every optional field at its default
  fresh.handoff_id = "h";
  fresh.project_id = "p";
  fresh.task_id = "t";
  fresh.source_node_id = "n";
  fresh.source_version_id = "v";
  fresh.source_media_url = "u";
  fresh.created_by = "c";

  // The line end is only white space between JSON tokens, so a file written with either one must
  // load as the same record.
  static const struct {
    const char* label;
    std::string_view newline;
  } forms[] = {{"LF", "\n"}, {"CR LF", "\r\n"}};
  for (const auto& record : {from_payload, returned, fresh}) {
    for (const auto& form : forms) {
      // The three ids h1, h-001 and h give three files. The CR LF round then replaces the file
      // that the LF round wrote.
      const auto path = dir_ / "manifests" / (record.handoff_id + ".json");
      fs::create_directories(path.parent_path());
      write_file_atomically(path, to_json_file_text(record.to_json(), form.newline));
      EXPECT_EQ(read_manifest(path), record) << record.handoff_id << ", " << form.label;
    }
  }
}

// What decides is whether canvas_key is there, not whether it holds anything. With "canvas_key":
// "" beside "canvasKey": "camel" the record gets the empty key; testing for empty text instead
// would wrongly bring in "camel".
TEST_F(ManifestFileTest, CanvasKeyFallsBackToTheCamelCaseMember) {
  const std::string required =
      R"("handoff_id": "h", "project_id": "p", "task_id": "t", "source_node_id": "n",)"
      R"( "source_version_id": "v", "source_media_url": "u", "created_by": "c")";
  static const struct {
    const char* label;
    const char* members;
    const char* canvas_key;
  } cases[] = {
      {"only the camel-case member", R"("canvasKey": "画布 1")", "画布 1"},
      {"the field wins", R"("canvasKey": "camel", "canvas_key": "snake")", "snake"},
      {"the field wins even when empty", R"("canvas_key": "", "canvasKey": "camel")", ""},
      {"neither", R"("status": "sent")", ""},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / "manifest.json";
    write_bytes(path, "{" + required + ", " + c.members + "}");
    const auto record = read_manifest(path);
    EXPECT_EQ(record.canvas_key, c.canvas_key) << c.label;
    // The camel-case member is accepted on reading only. Writing the record again yields
    // canvas_key and drops the other name.
    EXPECT_EQ(record.to_json().count("canvasKey"), 0u) << c.label;
  }
}

TEST_F(ManifestFileTest, AbsentOptionalMembersTakeTheirDefaults) {
  const auto path = dir_ / "manifest.json";
  // Raw text, because the optional members must really be absent here and not present with empty
  // values.
  write_bytes(path,
              R"({"handoff_id": "h", "project_id": "p", "task_id": "t", "source_node_id": "n",)"
              R"( "source_version_id": "v", "source_media_url": "u", "created_by": "c"})");
  HandoffManifest expected;
  expected.handoff_id = "h";
  expected.project_id = "p";
  expected.task_id = "t";
  expected.source_node_id = "n";
  expected.source_version_id = "v";
  expected.source_media_url = "u";
  expected.created_by = "c";
  const auto record = read_manifest(path);
  EXPECT_EQ(record, expected);
  // Spelled out as well, because the comparison above would still hold if a default were changed
  // in the record type itself: both sides would change together.
  EXPECT_EQ(record.editor, "jianying");
  EXPECT_EQ(record.status, "sent");
}

// Two failures are kept apart: a file that is there but holds no manifest is a JsonError, even
// when it is empty, while a file that is not there is an IoError. A missing required member
// belongs to the first kind and is not filled with a default.
TEST_F(ManifestFileTest, FileThatIsNotAManifestIsAJsonError) {
  static const struct {
    const char* label;
    std::string_view bytes;
  } cases[] = {
      {"lacks created_by",
       R"({"handoff_id": "h", "project_id": "p", "task_id": "t", "source_node_id": "n",)"
       R"( "source_version_id": "v", "source_media_url": "u"})"},
      {"lacks handoff_id",
       R"({"project_id": "p", "task_id": "t", "source_node_id": "n",)"
       R"( "source_version_id": "v", "source_media_url": "u", "created_by": "c"})"},
      {"array", "[]"},
      {"not JSON", "{\"handoff_id\": "},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / "manifest.json";
    write_bytes(path, c.bytes);
    EXPECT_THROW(read_manifest(path), JsonError) << c.label;
  }
  EXPECT_THROW(read_manifest(dir_ / "absent.json"), IoError);
}

// Matching and loading read a manifest by the same rules: matching never chooses a manifest
// that loading then refuses, and ignores one of any other status whatever else it holds.
TEST_F(ManifestFileTest, MatchingReadsUsableManifestsByTheLoadingRules) {
  // Valid in each row, so the outcome hangs on the members that the row adds.
  static constexpr std::string_view kRequired =
      R"("handoff_id": "h", "project_id": "p", "task_id": "t", "source_node_id": "n", )"
      R"("source_version_id": "v", "source_media_url": "u", "created_by": "c")";
  static const struct {
    const char* label;
    std::string_view members;
    // Whether matching may choose the manifest. That takes a status member of "sent" or
    // "returned"; the row without one loads, since loading fills in "sent", yet it is not usable.
    bool usable;
    bool loads;
  } cases[] = {
      {"sent", R"("status": "sent", "created_at": 5)", true, true},
      {"returned", R"("status": "returned")", true, true},
      {"sent, time as text", R"("status": "sent", "created_at": "5")", true, false},
      {"sent, time true", R"("status": "sent", "created_at": true)", true, false},
      {"sent, episode a number", R"("status": "sent", "episode_code": 5)", true, false},
      {"archived, time as text", R"("status": "archived", "created_at": "5")", false, false},
      {"status true", R"("status": true)", false, false},
      {"no status", R"("created_at": 5)", false, true},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / "manifest.json";
    write_bytes(path, "{" + std::string(kRequired) + ", " + std::string(c.members) + "}");
    // A usable status obliges the summary to check the rest. With "sent" and a time of "5" the
    // summary throws just as loading does. With "archived" and the same time it answers "not
    // usable" and does not complain, although loading still refuses the file.
    if (c.usable && !c.loads) {
      EXPECT_THROW(read_manifest_summary(path), JsonError) << c.label;
    } else {
      EXPECT_EQ(read_manifest_summary(path).usable, c.usable) << c.label;
    }
    if (c.loads) {
      EXPECT_NO_THROW(read_manifest(path)) << c.label;
    } else {
      EXPECT_THROW(read_manifest(path), JsonError) << c.label;
    }
  }
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// One read gives matching both the summary and, for a usable manifest, the record: each as the
// reader of its own would give it.
TEST(ManifestReadingTest, OneReadGivesTheSummaryAndTheRecord) {
  // A plain TEST has no fixture to supply dir_, so the folder is made here and removed on the last
  // line.
  const auto dir = test_support::make_scratch_folder();
  static const struct {
    const char* label;
    const char* status;
    bool usable;
  } cases[] = {
      {"sent", "sent", true},
      {"returned", "returned", true},
      {"another status", "archived", false},
  };
  for (const auto& c : cases) {
    // The seven required members are filled in because read_manifest, used below as the yardstick,
    // refuses a file that lacks one.
    HandoffManifest m;
    m.handoff_id = "h1";
    m.project_id = "p";
    m.task_id = "t";
    m.source_node_id = "n";
    m.source_version_id = "v";
    m.source_media_url = "/clip.mp4";
    m.created_by = "u";
    m.status = c.status;
    m.suggested_export_filename = "Cut.MP4";
    m.returned_exports["a.mp4"] = std::string(64, 'b');
    const auto path = dir / "manifest.json";
    write_manifest(path, m);
    const auto reading = read_manifest_for_matching(path);
    EXPECT_EQ(reading.summary, read_manifest_summary(path)) << c.label;
    EXPECT_EQ(reading.summary.usable, c.usable) << c.label;
    // The record comes along exactly when the status is usable. An archived manifest yields a
    // summary alone, so callers must test the optional before they use it.
    EXPECT_EQ(reading.manifest.has_value(), c.usable) << c.label;
    if (reading.manifest) {
      EXPECT_EQ(*reading.manifest, read_manifest(path)) << c.label;
      // The summary can also be drawn from a record already in memory, and must equal the one read
      // from the file.
      EXPECT_EQ(summary_of(*reading.manifest), reading.summary) << c.label;
    }
  }
  // EXPECT checks do not leave the test, so the folder is removed even after a mismatch.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bridge
