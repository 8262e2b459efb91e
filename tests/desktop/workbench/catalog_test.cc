// Catalog bodies and model choices.
#include "desktop/workbench/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/workbench/testing.h"

namespace quorlane::desktop::workbench {
namespace {

using Ids = std::vector<std::string>;

// Each id goes through json::write, so quotes and control characters in a test id arrive escaped
// instead of breaking the body. An empty list gives "data":[].
std::string catalog(const Ids& ids) {
  std::string body = "{\"object\":\"list\",\"data\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    body += (i ? "," : "") + std::string("{\"id\":") + json::write(json::Value(ids[i])) + ",\"owned_by\":\"x\"}";
  }
  return body + "]}";
}

TEST(Catalog, ReadsStrictly) {
  // The count limit is tested on both sides: 1000 ids are accepted in their order, and one more
  // refuses the whole body rather than cutting it short.
  Ids thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back("m" + std::to_string(i));
  EXPECT_EQ(parse_ids(catalog(thousand)), thousand);
  Ids more = thousand;
  more.push_back("m1000");
  EXPECT_FALSE(parse_ids(catalog(more)));

  // A repeated id keeps its first position, so b, a, b becomes b, a.
  EXPECT_EQ(parse_ids(catalog({"b", "a", "b"})), (Ids{"b", "a"}));
  // Repeated keys are tolerated where the parser has no use for them, here "x" and "note". A
  // second "data" or "id" is refused below, because it would leave two possible answers.
  EXPECT_EQ(parse_ids(" {\"data\":[{\"id\":\"a\",\"x\":1,\"x\":2}],\"note\":1,\"note\":2} "), (Ids{"a"}));
  EXPECT_EQ(parse_ids(catalog({std::string(256, 'x')})), (Ids{std::string(256, 'x')}));
  // These two bytes are U+00A0, a no-break space, so blank ids are judged by Unicode whitespace
  // and not just ASCII.
  EXPECT_EQ(failure(parse_ids(catalog({"\xC2\xA0"}))), WorkbenchError::NotReady);
  const std::vector<std::string> refused = {
      catalog({std::string(257, 'x')}), catalog({""}), catalog({" gpt"}), catalog({"gpt\u3000"}),
      catalog({"g\tpt"}), catalog({"g\xC2\x85pt"}), catalog({}), "{}", "{\"data\":null}", "[]",
      "{\"data\":[{\"id\":\"a\"}]} x", "{\"data\":[{\"id\":\"a\"}],\"data\":[{\"id\":\"b\"}]}",
      "{\"data\":[{\"id\":\"a\",\"id\":\"b\"}]}", "{\"data\":[{\"id\":7}]}", "{\"data\":[\"a\"]}",
      "{\"data\":[{\"id\":\"a\xff\"}]}", std::string(1'048'577, ' ')};
  for (const auto& body : refused) {
    EXPECT_EQ(failure(parse_ids(body)), WorkbenchError::NotReady) << body.substr(0, 80);
  }
}

TEST(Catalog, ChoosesModels) {
  EXPECT_EQ(parse_chat_models({"a/b", "gpt", "c/d"}), (Ids{"gpt"}));
  EXPECT_EQ(parse_chat_models({"a/b"}), Ids{});

  // Without a saved choice the gemini id wins although it is listed second. With only gpt-x on
  // offer, nothing is picked.
  EXPECT_EQ(select_chat_model(std::nullopt, {"gpt-x", "gemini-3.8-flash"}), (ModelChoice{"gemini-3.8-flash", true}));
  EXPECT_EQ(select_chat_model(std::nullopt, {"gpt-x"}), ModelChoice{});
  // A saved choice is kept even when the list lacks it; the flag then turns false.
  EXPECT_EQ(select_chat_model("gpt-y", {"gpt-x"}), (ModelChoice{"gpt-y", false}));
  EXPECT_EQ(select_chat_model("gpt-x", {"gpt-x"}), (ModelChoice{"gpt-x", true}));

  EXPECT_EQ(select_image_model(std::nullopt, {"b/img", "c/img"}), (ModelChoice{"b/img", true}));
  // The preferred image model beats the first entry; without it the first entry is taken, as
  // above.
  EXPECT_EQ(select_image_model(std::nullopt, {"b/img", "ag/gemini-3.1-flash-image"}),
            (ModelChoice{"ag/gemini-3.1-flash-image", true}));
  EXPECT_EQ(select_image_model("old/model", {"b/img"}), (ModelChoice{"old/model", false}));
  EXPECT_EQ(select_image_model(std::nullopt, {}), ModelChoice{});

  const ImageChoice verified{"cx/gpt-5.5-image", "cx/gpt-5.5-image", true, false};
  // The verified model leads the list even when it is not offered, with allowed false. When it is
  // offered, it appears once with allowed true.
  EXPECT_EQ(grouped_image_choices({"b/img"}, "cx/gpt-5.5-image"),
            (std::vector<ImageChoice>{verified, {"b/img", "b/img", false, true}}));
  EXPECT_EQ(grouped_image_choices({"cx/gpt-5.5-image", "b/img"}, "cx/gpt-5.5-image"),
            (std::vector<ImageChoice>{{"cx/gpt-5.5-image", "cx/gpt-5.5-image", true, true}, {"b/img", "b/img", false, true}}));
  EXPECT_EQ(grouped_image_choices({"b/img"}, std::nullopt), (std::vector<ImageChoice>{{"b/img", "b/img", false, true}}));
  EXPECT_EQ(json::write(verified.to_json()),
            R"({"id":"cx/gpt-5.5-image","display_name":"cx/gpt-5.5-image","verified_edit":true,"allowed":false})");

  // Sizes match exactly, so a capital X or a trailing space is enough to refuse one.
  for (std::string_view s : {"1024x1024", "1792x1024", "1024x1792"}) EXPECT_TRUE(valid_size(s));
  for (std::string_view s : {"1024X1024", "1024x1024 ", "512x512", ""}) EXPECT_FALSE(valid_size(s));
}

}  // namespace
}  // namespace quorlane::desktop::workbench
