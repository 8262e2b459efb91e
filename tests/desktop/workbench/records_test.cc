/*
 * Pins the text form of the workbench index in both directions: what write_index emits for a
 * Snapshot, and which texts read_index turns into one or refuses with an error. Hand-written JSON
 * and hand-built snapshots go through both functions and are compared as whole values and as exact
 * bytes or key positions, so a change in key order, null handling or number range fails here. The
 * last test checks how asset ids are gathered from messages and jobs.
 */
#include "desktop/workbench/records.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace quorlane::desktop::workbench {
namespace {

// Compared byte for byte, so the two-space indent, the written null and the absent final newline
// are all part of the expected format.
constexpr std::string_view kEmptyDocument =
    "{\n"
    "  \"version\": 1,\n"
    "  \"min_reader_version\": 1,\n"
    "  \"selected_conversation_id\": null,\n"
    "  \"conversations\": [],\n"
    "  \"messages\": [],\n"
    "  \"jobs\": [],\n"
    "  \"assets\": []\n"
    "}";

// Puts top ahead of the four arrays and adds the comma only when top has content, so an empty top
// still gives valid JSON that merely lacks a version.
std::string document(std::string_view top, std::string_view messages = "[]") {
  return std::string("{") + std::string(top) + (top.empty() ? "" : ",") +
         "\"conversations\":[],\"messages\":" + std::string(messages) +
         ",\"jobs\":[],\"assets\":[]}";
}

TEST(WorkbenchIndex, EmptyStoreIsExactlyTheSevenKeys) {
  EXPECT_EQ(write_index(empty_snapshot()), kEmptyDocument);
  auto back = read_index(kEmptyDocument);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, empty_snapshot());
}

TEST(WorkbenchIndex, UnknownKeysComeBackAfterTheKnownOnesInByteOrder) {
  // Unknown keys stand before and between known ones here, so the order checked below must come
  // from the writer. Byte order puts capitals first: A is 0x41 and z is 0x7a, so Alpha precedes
  // zeta and Zed precedes zz.
  const std::string text = document(
      R"("zeta":{"a":[1]},"version":1,"Alpha":true)",
      R"([{"zz":1,"id":"m_1","conversation_id":"c_1","role":"robot","visible_text":"hi",)"
      R"("created_at":"t","job_ids":[],"Zed":"x","phase":null}])");
  auto snapshot = read_index(text);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->messages.at(0).role, "robot");
  const std::string written = write_index(*snapshot);
  const auto assets = written.find("\"assets\"");
  const auto alpha = written.find("\"Alpha\"");
  const auto zeta = written.find("\"zeta\"");
  EXPECT_LT(assets, alpha);
  EXPECT_LT(alpha, zeta);
  const auto job_ids = written.find("\"job_ids\"");
  const auto upper = written.find("\"Zed\"");
  const auto lower = written.find("\"zz\"");
  EXPECT_LT(job_ids, upper);
  EXPECT_LT(upper, lower);
  // The message's own extras stay inside the messages array, which is written before the top-level
  // assets key.
  EXPECT_LT(lower, assets);
  EXPECT_NE(written.find("\"phase\": null"), std::string::npos);
  EXPECT_NE(written.find("\"reference_asset_id\": null"), std::string::npos);
  // What is written reads back as the same snapshot and writes the same bytes.
  auto again = read_index(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *snapshot);
  EXPECT_EQ(write_index(*again), written);
}

TEST(WorkbenchIndex, ClassifiesDocuments) {
  struct Case {
    std::string text;
    std::optional<WorkbenchError> error;  // nothing: loads
    std::uint32_t version = 1;
  };
  // 4294967296 is 2^32, one past what 32 bits hold, while version 0 loads as 1. Numbers spelled
  // 2.0, 1.5 or 1e0 are refused even when their value is whole. A min_reader_version too big for
  // 64 bits still counts as newer, but a negative or quoted one is corrupt.
  const Case cases[] = {
      // A newer reader is decided before the rest of the content is looked at.
      {R"({"min_reader_version":2,"conversations":7})", WorkbenchError::StoreIncompatible},
      {R"({"min_reader_version":99999999999999999999999})", WorkbenchError::StoreIncompatible},
      {document(R"("version":1,"min_reader_version":"2")"), WorkbenchError::StoreCorrupt},
      {document(R"("version":1,"min_reader_version":-2)"), WorkbenchError::StoreCorrupt},
      {document(R"("version":1,"min_reader_version":2.0)"), WorkbenchError::StoreCorrupt},
      {document(R"("version":1,"min_reader_version":1)"), std::nullopt},
      {document(R"("version":1)"), std::nullopt},
      {document(""), WorkbenchError::StoreCorrupt},
      {document(R"("version":-1)"), WorkbenchError::StoreCorrupt},
      {document(R"("version":1.5)"), WorkbenchError::StoreCorrupt},
      {document(R"("version":1e0)"), WorkbenchError::StoreCorrupt},
      {document(R"("version":4294967296)"), WorkbenchError::StoreCorrupt},
      {document(R"("version":0)"), std::nullopt, 1},
      {document(R"("version":7,"min_reader_version":1)"), std::nullopt, 7},
      // A repeated key keeps its last value.
      {document(R"("version":3,"version":5)"), std::nullopt, 5},
      {"[]", WorkbenchError::StoreCorrupt},
      {"", WorkbenchError::StoreCorrupt},
      {"{}", WorkbenchError::StoreCorrupt},
      {document(R"("version":1)") + " x", WorkbenchError::StoreCorrupt},
      {document(R"("version":1)", R"([{"id":"m"}])"), WorkbenchError::StoreCorrupt},
      {document(R"("version":1)", "[1]"), WorkbenchError::StoreCorrupt},
      {document(R"("version":1,"selected_conversation_id":5)"), WorkbenchError::StoreCorrupt},
      {"{\"version\":1,\"conversations\":[],\"messages\":[],\"jobs\":[],\"assets\":[],"
       "\"bad\":\"\xff\"}",
       WorkbenchError::StoreCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto snapshot = read_index(c.text);
    if (c.error) {
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error(), *c.error);
    } else {
      ASSERT_TRUE(snapshot);
      EXPECT_EQ(snapshot->version, c.version);
      EXPECT_EQ(snapshot->min_reader_version, 1u);
      // The comma in the pattern ends the number, so 10 could not pass for 1. Rows that left the
      // key out must write it too.
      EXPECT_NE(write_index(*snapshot).find("\"min_reader_version\": 1,"), std::string::npos);
    }
  }
}

TEST(WorkbenchIndex, RecordsReadAndWriteEveryField) {
  Snapshot s = empty_snapshot();
  s.selected_conversation_id = "c_1";
  s.conversations.push_back(Conversation{"c_1", "标题", "2026-01-01T00:00:00+00:00",
                                         "2026-01-01T00:00:00.5+00:00", "chat", std::nullopt,
                                         "1024x1024", {"m_1"}, {{"later", json::Value(1)}}});
  s.messages.push_back(Message{"m_1", "c_1", "user", "say \"hi\"\n", "t", "ab", "imaging",
                               "WORKBENCH_INTERRUPTED", {"j_1"}, {}});
  s.jobs.push_back(ImageJob{"j_1", "m_1", "edit", "p", "1024x1024", "running", std::nullopt,
                            std::nullopt, {}});
  // The first number is 2^64-1, which neither a double nor a signed 64-bit integer can hold
  // exactly; the second is 2^32-1, the largest 32-bit value.
  s.assets.push_back(AssetMeta{"ab", "gif", 18446744073709551615ull, 4294967295u, 1, "import", {}});
  const std::string text = write_index(s);
  auto back = read_index(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_NE(text.find("\"selected_image_model\": null"), std::string::npos);
  EXPECT_NE(text.find("\"visible_text\": \"say \\\"hi\\\"\\n\""), std::string::npos);
  EXPECT_FALSE(text.ends_with('\n'));
}

TEST(WorkbenchIndex, ReferencedAssetsAreDistinct) {
  Snapshot s = empty_snapshot();
  s.messages.resize(2);
  s.messages[0].reference_asset_id = "b";
  s.jobs.resize(2);
  s.jobs[0].output_asset_id = "a";
  s.jobs[1].output_asset_id = "b";
  // Asset b is named by a message and by a job but comes back once, and the result is sorted
  // although b was set first.
  EXPECT_EQ(referenced_assets(s), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quorlane::desktop::workbench
