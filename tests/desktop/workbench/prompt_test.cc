// The chat messages of a send, the reading of image blocks and the choice of image jobs.
#include "desktop/workbench/prompt.h"

#include <gtest/gtest.h>

#include "desktop/workbench/testing.h"

namespace quorlane::desktop::workbench {
namespace {

// Sizes here are UTF-8 bytes, and a Chinese character takes three of them. The reference mark, for
// example, adds up to 55: 2 newlines, 2 brackets, 13 wide characters at 39 bytes, a space and the
// 11 of action=edit. A change to one of these texts, even in its punctuation, has to be matched
// here.
TEST(PromptTexts, AreByteExact) {
  EXPECT_EQ(kSystemPrompt.size(), 752u);
  EXPECT_EQ(std::count(kSystemPrompt.begin(), kSystemPrompt.end(), '\n'), 12);
  EXPECT_FALSE(kSystemPrompt.ends_with('\n'));
  EXPECT_TRUE(kSystemPrompt.starts_with("你是对话生图助手。"));
  // The prompt shows the model the same three keys that coerce_spec reads back out of a block.
  EXPECT_NE(kSystemPrompt.find("\n```image\n{\"action\":\"generate\",\"prompt\":\"完整画面描述\",\"size\":\"1024x1024\"}\n```\n"),
            std::string_view::npos);
  EXPECT_EQ(kGeneratedImagesMark.size(), 20u);
  EXPECT_EQ(kReferenceMark.size(), 55u);
  EXPECT_EQ(kGenerateDirective.size(), 94u);
  EXPECT_EQ(kEditDirective.size(), 90u);
  EXPECT_EQ(create_words().size(), 16u);
  EXPECT_EQ(create_words().front(), "画");
  EXPECT_EQ(create_words().back(), "illustration");
  EXPECT_EQ(edit_words().size(), 5u);
  EXPECT_EQ(edit_words().back(), "变成");
  EXPECT_EQ(english_edit_phrases().size(), 5u);
}

// For calls that ought to succeed. On an error it records a failure and returns an empty list, so
// a caller that indexes the result has to assert its size first.
std::vector<ChatMessage> rebuilt(const std::optional<std::string>& last, const std::vector<HistoryTurn>& history,
                                 bool force, bool reference) {
  auto r = rebuild_chat_messages(last, history, force, reference);
  EXPECT_TRUE(r);
  return r.value_or(std::vector<ChatMessage>{});
}

TEST(RebuildChatMessages, BuildsNoteTurnsAndDirective) {
  const ChatMessage system{"system", std::string(kSystemPrompt)};
  EXPECT_EQ(rebuilt(std::nullopt, {}, false, false), std::vector<ChatMessage>{system});

  // The fields are role, text, the prompts of generated images and an optional reference. One of
  // the four turns is dropped, so with the system prompt and the note five messages remain.
  const std::vector<HistoryTurn> history = {
      {"user", "画一只猫", {}, std::nullopt},
      {"assistant", "好的", {"a cat", "a black cat"}, std::nullopt},
      {"assistant", "", {}, std::nullopt},  // left out: nothing to say
      {"user", "", {}, std::string()},      // kept: it carried a reference
  };
  auto messages = rebuilt("a cat", history, false, false);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1], (ChatMessage{"system", "上一张已生成的画面描述：a cat。用户若改图，action 用 edit，并写出完整新 prompt。"}));
  EXPECT_EQ(messages[2], (ChatMessage{"user", "画一只猫"}));
  EXPECT_EQ(messages[3], (ChatMessage{"assistant", "好的\n\n[已生成图片] a cat / a black cat"}));
  // An empty string still counts as a reference: presence decides, not content, and the mark is
  // appended to the empty text.
  EXPECT_EQ(messages[4], (ChatMessage{"user", "\n\n[用户附带了参考图。改图必须 action=edit]"}));

  struct Case {
    bool force, reference;
    std::optional<std::string_view> directive;
  };
  // The reference chooses between the two directives and outweighs force: with both set the edit
  // directive is sent, and with neither there is none.
  for (const Case& c : {Case{true, false, kGenerateDirective}, Case{true, true, kEditDirective},
                        Case{false, true, kEditDirective}, Case{false, false, std::nullopt}}) {
    auto m = rebuilt(std::nullopt, {{"user", "hi", {}, std::nullopt}}, c.force, c.reference);
    if (c.directive) {
      ASSERT_EQ(m.size(), 3u);
      EXPECT_EQ(m.back(), (ChatMessage{"system", std::string(*c.directive)}));
    } else {
      EXPECT_EQ(m.size(), 2u);
    }
  }
  // Keys come out in alphabetical order, and the whole text is compared, so a change of key order
  // fails here.
  EXPECT_EQ(chat_messages_json(std::vector<ChatMessage>{{"user", "a\"b"}}), R"([{"content":"a\"b","role":"user"}])");
  EXPECT_EQ(chat_body("m-1", std::vector<ChatMessage>{{"user", "x"}}),
            R"({"messages":[{"content":"x","role":"user"}],"model":"m-1","stream":true})");
}

TEST(RebuildChatMessages, DropsTheOldestTurnsToFitTheBudget) {
  const std::string big(100'000, 'x');
  // Each turn is a little over 100,000 bytes, and the budget takes two of them but not three. The
  // word at the start of each text shows which turns stayed and that their order is kept.
  std::vector<HistoryTurn> history = {{"user", "first " + big, {}, std::nullopt},
                                      {"assistant", "second " + big, {}, std::nullopt},
                                      {"user", "third " + big, {}, std::nullopt}};
  auto m = rebuilt("last", history, true, false);
  ASSERT_EQ(m.size(), 5u);  // system, note, two newest turns, directive
  EXPECT_EQ(m[1].role, "system");
  EXPECT_TRUE(m[2].content.starts_with("second "));
  EXPECT_TRUE(m[3].content.starts_with("third "));
  // The budget applies to the serialised array, with its keys, quotes and escapes, not to the sum
  // of the texts.
  EXPECT_LE(chat_messages_json(m).size(), kChatMessagesBudget);

  // The array exactly at the budget fits; one byte more drops the turn.
  const std::size_t fixed = chat_messages_json(std::vector<ChatMessage>{{"system", std::string(kSystemPrompt)},
                                                                        {"user", ""}}).size();
  // The fixed part was measured with an empty user text, and y needs no escape, so each one adds a
  // single byte and the array reaches the budget exactly.
  HistoryTurn exact{"user", std::string(kChatMessagesBudget - fixed, 'y'), {}, std::nullopt};
  EXPECT_EQ(rebuilt(std::nullopt, {exact}, false, false).size(), 2u);
  exact.text.push_back('y');
  EXPECT_EQ(rebuilt(std::nullopt, {exact}, false, false).size(), 1u);

  // Nothing but system messages left and still too large.
  EXPECT_EQ(failure(rebuild_chat_messages(std::string(kChatMessagesBudget, 'z'), history, false, false)),
            WorkbenchError::InputTooLarge);
}

TEST(CoerceSpec, ReadsBlocksLeniently) {
  struct Case {
    std::string_view block;
    std::optional<ImageSpec> spec;
  };
  // An object needs an action or a prompt key to count: size alone gives nothing, while action
  // alone gives a spec with an empty prompt. The action is edit only for exactly that word; draw
  // and Edit both become generate. A prompt that is no string becomes empty, and a size that is
  // none falls back to the default passed in. Of a repeated key the last wins, and trimming takes
  // in the wide space U+3000 too.
  const std::vector<Case> cases = {
      {"  {\"action\":\"edit\",\"prompt\":\" a cat \",}  ", ImageSpec{"edit", "a cat", "1024x1024"}},
      {"{\"size\":\"512x512\"}", std::nullopt},
      {"{\"action\":\"draw\"}", ImageSpec{"generate", "", "1024x1024"}},
      {"{\"prompt\":\"x\",\"size\":\"512x512\"}", ImageSpec{"generate", "x", "512x512"}},
      {"{\"prompt\":7,\"action\":\"Edit\",\"size\":3}", ImageSpec{"generate", "", "1024x1024"}},
      {"{\"prompt\":[\"a\",\"b\",],}", ImageSpec{"generate", "", "1024x1024"}},
      {"{\"prompt\":\"a ,} sign\",}", ImageSpec{"generate", "a } sign", "1024x1024"}},  // blind to strings
      {"{\"prompt\":\"a\"} tail", std::nullopt},
      {"[1,2]", std::nullopt},
      {"\"prompt\"", std::nullopt},
      {"", std::nullopt},
      {"{\"prompt\":\"a\",\"prompt\":\"b\"}", ImageSpec{"generate", "b", "1024x1024"}},
      {"\u3000{\"prompt\":\"\u3000猫\u3000\"}\u3000", ImageSpec{"generate", "猫", "1024x1024"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(coerce_spec(c.block, "1024x1024"), c.spec);
  }
}

TEST(ContainsAny, MatchesAsciiWordsInAnyCaseAndOthersExactly) {
  // Matching is by substring, not by whole word: DRAWER counts because it contains draw.
  EXPECT_TRUE(contains_any("a DRAWER", create_words()));
  EXPECT_TRUE(contains_any("画面", create_words()));
  EXPECT_FALSE(contains_any("hello", create_words()));
  // Letters are folded on both sides, so Cd from the list meets cD in the text. Ä lies outside
  // ASCII and has to match byte for byte.
  const std::vector<std::string_view> upper = {"ÄB", "Cd"};
  EXPECT_FALSE(contains_any("äb", upper));  // only ASCII folds
  EXPECT_TRUE(contains_any("xcDx", upper));
  EXPECT_TRUE(contains_any("ÄB", upper));
}

TEST(DecideJobs, FromSpecsOrTheUsersWords) {
  using Specs = std::vector<ImageSpec>;
  using Jobs = std::vector<JobDecision>;
  const std::optional<std::string> none;
  const std::optional<std::string> last = "asset-last";
  const std::optional<std::string> ref = "asset-ref";
  struct Case {
    std::string name;
    Specs specs;
    std::string text;
    bool force;
    std::optional<std::string> reference, last;
    bool english;
    Result<Jobs> expected;
  };
  // When a spec has a prompt, the jobs come from the specs and the user's words add none. An edit
  // works on the reference if there is one, otherwise on the last image. Lacking both, an edit
  // spec is an error, but an edit word in the text falls back to generate. The English phrases
  // need their flag: without it the same sentence yields a generate job. A prompt of exactly
  // kJobPromptLimit still passes.
  const std::vector<Case> cases = {
      {"words ask to draw", {}, "画一只猫", false, none, none, false, Jobs{{"generate", "画一只猫", "1024x1024", none}}},
      {"plain chat", {}, "hello", false, none, none, false, Jobs{}},
      {"edit word with a last image", {}, "把它改成蓝色", false, none, last, false,
       Jobs{{"edit", "把它改成蓝色", "1024x1024", last}}},
      {"edit word without one", {}, "把它改成蓝色", false, none, none, false,
       Jobs{{"generate", "把它改成蓝色", "1024x1024", none}}},
      {"english edit phrase", {}, "Draw it again but make it blue", false, none, last, true,
       Jobs{{"edit", "Draw it again but make it blue", "1024x1024", last}}},
      {"english phrase outside english mode", {}, "Draw it again but make it blue", false, none, last, false,
       Jobs{{"generate", "Draw it again but make it blue", "1024x1024", none}}},
      {"force image", {}, "hello", true, none, none, false, Jobs{{"generate", "hello", "1024x1024", none}}},
      {"reference turns words into an edit", {}, "hello", false, ref, last, false,
       Jobs{{"edit", "hello", "1024x1024", ref}}},
      {"specs first, empty prompts dropped",
       Specs{{"generate", "", "512x512"}, {"generate", "a fox", ""}, {"generate", "a cat", "512x512"}}, "画", false,
       none, none, false, Jobs{{"generate", "a fox", "1024x1024", none}, {"generate", "a cat", "512x512", none}}},
      {"edit spec without anything to edit", Specs{{"edit", "bluer", "1024x1024"}}, "x", false, none, none, false,
       std::unexpected(WorkbenchError::NoReference)},
      {"edit spec edits the last image", Specs{{"edit", "bluer", "1024x1024"}}, "x", false, none, last, false,
       Jobs{{"edit", "bluer", "1024x1024", last}}},
      {"reference turns a generate spec into an edit", Specs{{"generate", "a dog", "1024x1024"}}, "x", false, ref,
       last, false, Jobs{{"edit", "a dog", "1024x1024", ref}}},
      {"prompt at the limit", Specs{{"generate", std::string(kJobPromptLimit, 'p'), "1024x1024"}}, "", false, none,
       none, false, Jobs{{"generate", std::string(kJobPromptLimit, 'p'), "1024x1024", none}}},
      {"prompt over the limit", Specs{{"generate", std::string(kJobPromptLimit + 1, 'p'), "1024x1024"}}, "", false,
       none, none, false, std::unexpected(WorkbenchError::InputTooLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Results compare value with value and error with error, so one check serves accepted and
    // refused cases.
    EXPECT_EQ(decide_jobs(c.specs, c.text, c.force, c.reference, c.last, "1024x1024", c.english), c.expected);
  }
}

}  // namespace
}  // namespace quorlane::desktop::workbench
