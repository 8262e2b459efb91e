/*
 * Checks the workbench store against real directories and the system Os, mostly by comparing three
 * views of one state: the snapshot in memory, the exact text of the index, and the names left in
 * the assets directory. Tests of start-up write an index and files first and open the store
 * afterwards, because opening is what settles, drops and sweeps. Tests of a running store go
 * through its operations, and through the callbacks of persist_asset and apply, which change a
 * snapshot just before it is written. Child processes serve where a umask, a second writer or a
 * kill must not touch the test process.
 */
#include "desktop/workbench/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "desktop/workbench/testing.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::workbench {
namespace {

namespace fsys = std::filesystem;
using quorlane::testing::ChildChannel;
using quorlane::testing::ChildProcess;
using quorlane::testing::file_mode;
using quorlane::testing::file_text;
using quorlane::testing::names_in;
using quorlane::testing::put_file;
using quorlane::testing::TempDir;

// A failed open is recorded with EXPECT, since gtest's ASSERT macros need a function returning
// void. The caller then gets null, so it has to check the pointer before using it.
std::unique_ptr<WorkbenchStore> open_store(const fsys::path& data_dir) {
  auto store = WorkbenchStore::open(WorkbenchPaths::from_data_dir(data_dir), quorlane::fs::Os::system());
  EXPECT_TRUE(store);
  return store ? std::move(*store) : nullptr;
}

// Just the id, the owning conversation, the referenced image and the phase vary between tests. An
// error_kind is set on the finished record where a test needs one.
Message message(std::string id, std::string conversation, std::optional<std::string> reference,
                std::optional<std::string> phase = std::nullopt) {
  return Message{std::move(id), std::move(conversation), "user", "text", "t", std::move(reference),
                 std::move(phase), std::nullopt, {}, {}};
}

// The default status counts as finished, so start-up leaves such a job as it is. Pass "running"
// for a job that start-up has to settle.
ImageJob job(std::string id, std::string message_id, std::optional<std::string> output,
             std::string status = "succeeded") {
  return ImageJob{std::move(id), std::move(message_id), "generate", "p", "1024x1024",
                  std::move(status), std::move(output), std::nullopt, {}};
}

// The format is not always the file ending: an entry of format "jpeg" goes with a file named .jpg.
AssetMeta asset(std::string id, std::string format = "png") {
  return AssetMeta{std::move(id), std::move(format), 1, 1, 1, "generate", {}};
}

TEST(WorkbenchTime, FractionOnlyWhenNotZeroInThreeSixOrNineDigits) {
  using std::chrono::nanoseconds;
  const std::chrono::sys_seconds base{std::chrono::seconds(1767225600)};  // 2026-01-01
  EXPECT_EQ(time::format_rfc3339_offset(base), "2026-01-01T00:00:00+00:00");
  // The fraction takes the shortest of the three widths that loses nothing: 500,000,000 ns is 500
  // whole milliseconds, so three digits do.
  EXPECT_EQ(time::format_rfc3339_offset(base + nanoseconds(500'000'000)),
            "2026-01-01T00:00:00.500+00:00");
  // 5,000 ns is 5 microseconds, which three digits cannot hold, so six are written with their
  // leading zeros.
  EXPECT_EQ(time::format_rfc3339_offset(base + nanoseconds(5'000)), "2026-01-01T00:00:00.000005+00:00");
  EXPECT_EQ(time::format_rfc3339_offset(base + nanoseconds(123'456'789)),
            "2026-01-01T00:00:00.123456789+00:00");
  // One nanosecond before the base has to borrow from the seconds all the way up to the year, not
  // give a negative fraction.
  EXPECT_EQ(time::format_rfc3339_offset(base - nanoseconds(1)), "2025-12-31T23:59:59.999999999+00:00");
  // The current time is not known here, so just its shape is checked. The group is optional
  // because a fraction of zero is left out.
  EXPECT_TRUE(std::regex_match(now_text(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

TEST(WorkbenchIds, PrefixAndVersionFourUuid) {
  auto a = new_id("op"), b = new_id("op");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The fixed 4 is the UUID version, and the 8, 9, a or b opening the fourth group carries the
  // variant bits. Hex digits must be lower case.
  EXPECT_TRUE(std::regex_match(
      *a, std::regex("op_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(WorkbenchStore, TitleKeepsEighteenGraphemesOfTrimmedText) {
  // U+3000, the ideographic space, counts as white space too, so nothing is left after trimming
  // and the default title is used.
  EXPECT_EQ(WorkbenchStore::title_for_first_user(" \t\u3000\n "), kNewConversationTitle);
  EXPECT_EQ(WorkbenchStore::title_for_first_user(""), kNewConversationTitle);
  EXPECT_EQ(WorkbenchStore::title_for_first_user(std::string(30, 'a')), std::string(18, 'a'));
  EXPECT_EQ(WorkbenchStore::title_for_first_user("\u00a0 short \u2003"), "short");
  // A family emoji of seven code points and a flag count one cluster each.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  // A flag is a pair of regional indicator code points, here J and P, so cutting by code point
  // could split it.
  const std::string flag = "\U0001F1EF\U0001F1F5";
  // One family, one flag and sixteen letters make exactly 18 clusters, so the title must keep all
  // of this and drop the "yz" added below.
  std::string text = family + flag + std::string(16, 'x');
  EXPECT_EQ(WorkbenchStore::title_for_first_user(text + "yz"), text);
  // The e and its combining accent are one cluster, which leaves room for 17 of the 20 letters.
  // Counting code points would keep just 16.
  EXPECT_EQ(WorkbenchStore::title_for_first_user("e\u0301" + std::string(20, 'b')),
            "e\u0301" + std::string(17, 'b'));
}

// Modes and the first write, under the usual umask and a strict one.
TEST(WorkbenchStore, DirectoriesAndFilesArePrivateUnderAnyUmask) {
  // Under 022 a directory asked for with 0777 ends as 0755 and a file asked for with 0666 as 0644,
  // so the private modes must come from the store and not from the umask.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    TempDir dir;
    // The umask belongs to the whole process, so it is changed in a child. The child reports the
    // step that failed by its exit code, which the parent prints.
    auto exit = quorlane::testing::run_in_child([&](ChildChannel&) {
      ::umask(mask);
      auto store = WorkbenchStore::open(WorkbenchPaths::from_data_dir(dir.path()), quorlane::fs::Os::system());
      if (!store) return 1;
      if (fsys::exists((*store)->paths().index)) return 2;  // nothing written at start
      // A missing index is not an error: the store serves the empty snapshot until the first
      // write.
      if (!(*store)->snapshot() || *(*store)->snapshot() != empty_snapshot()) return 3;
      if (!(*store)->create_conversation("chat", "image", "1024x1024")) return 4;
      if (!(*store)->persist_asset(*validate_image(fixture("small-3x2.png")), "import")) return 5;
      return 0;
    });
    ASSERT_TRUE(exit.ok()) << "umask " << mask << " code " << exit.code;
    const auto paths = WorkbenchPaths::from_data_dir(dir.path());
    EXPECT_EQ(file_mode(paths.root), 0700u);
    EXPECT_EQ(file_mode(paths.assets), 0700u);
    EXPECT_EQ(file_mode(paths.index), 0600u);
    EXPECT_EQ(file_mode(paths.root / kLockFileName), 0600u);
    // The child stored one picture, so this loop covers the image file under its stored name
    // without having to know that name.
    for (const std::string& name : names_in(paths.assets)) {
      EXPECT_EQ(file_mode(paths.assets / name), 0600u) << name;
    }
    // A finished write must have renamed or removed its temporary file.
    EXPECT_EQ(quorlane::testing::count_prefix(paths.root, ".workbench-"), 0u);
  }
}

TEST(WorkbenchStore, StartSettlesInFlightRecordsOnDiskAndSweepsStrayFiles) {
  TempDir dir;
  const auto paths = WorkbenchPaths::from_data_dir(dir.path());
  // Ids of 64 hex characters have the form of a SHA-256 digest, which is how the store names
  // images.
  const std::string kept(64, 'a'), also_kept(64, 'b'), unreferenced(64, 'c'), stray(64, 'd');
  Snapshot s = empty_snapshot();
  // The conversation lists no message ids, yet its four messages survive the start: what ties a
  // message to its conversation is the id the message carries.
  s.conversations.push_back(Conversation{"c_1", "t", "a", "b", std::nullopt, std::nullopt, "1x1", {}, {}});
  // m_1 and m_4 are in flight, m_2 was already interrupted and m_3 has no phase. The last two must
  // come through unchanged, without gaining an error_kind.
  s.messages = {message("m_1", "c_1", kept, "thinking"), message("m_2", "c_1", std::nullopt, "interrupted"),
                message("m_3", "c_1", std::nullopt), message("m_4", "c_1", std::nullopt, "answering")};
  // An error left on a message that is still answering is replaced by WORKBENCH_INTERRUPTED when
  // the message is settled.
  s.messages[3].error_kind = "WORKBENCH_CHAT_FAILED";
  // The failed job keeps its status, and its output still counts as a reference, which is what
  // holds also_kept in place.
  s.jobs = {job("j_1", "m_1", std::nullopt, "running"), job("j_2", "m_1", also_kept, "failed")};
  s.assets = {asset(kept), asset(also_kept), asset(unreferenced)};
  ASSERT_TRUE(prepare_dirs(paths, quorlane::fs::Os::system()));
  ASSERT_TRUE(write_snapshot(paths.index, s, quorlane::fs::Os::system()));
  // The sweep goes by the part of the name before the ending: kept.txt stays because its id is
  // referenced, while the stray file goes with or without an ending. Of these seven files three
  // remain.
  for (const std::string& name : {kept + ".png", kept + ".txt", also_kept + ".png",
                                  unreferenced + ".png", stray + ".png", stray,
                                  std::string(".workbench-1.tmp")}) {
    put_file(paths.assets / name, "x");
  }
  // A directory inside assets is left alone, whatever its name.
  fsys::create_directory(paths.assets / stray.substr(0, 10));
  // The sweep covers the assets directory, not the root, so this temporary file is still there at
  // the end.
  put_file(paths.root / ".workbench-2.tmp", "x");

  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  Snapshot expected = s;
  expected.messages[0].phase = "interrupted";
  expected.messages[0].error_kind = "WORKBENCH_INTERRUPTED";
  expected.messages[3].phase = "interrupted";
  expected.messages[3].error_kind = "WORKBENCH_INTERRUPTED";
  expected.jobs[0].status = "interrupted";
  expected.jobs[0].error_kind = "WORKBENCH_INTERRUPTED";
  expected.assets.pop_back();  // nothing referenced it, and nothing is in flight at start
  EXPECT_EQ(*store->snapshot(), expected);
  EXPECT_EQ(file_text(paths.index), write_index(expected));  // already on disk
  std::vector<std::string> left = names_in(paths.assets);
  // Directory listings come in no fixed order, so names are sorted before they are compared.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{kept + ".png", kept + ".txt", also_kept + ".png",
                                            stray.substr(0, 10)}));
  EXPECT_TRUE(fsys::exists(paths.root / ".workbench-2.tmp"));
}

TEST(WorkbenchStore, StartDropsRecordsWhoseOwnerIsGoneAndTheImagesOnlyTheyReferenced) {
  // What a conversation deleted while its send ran could leave: a job of a message that is gone,
  // and messages of a conversation that is gone, each holding an image.
  TempDir dir;
  const auto paths = WorkbenchPaths::from_data_dir(dir.path());
  const std::string kept(64, 'a'), shared(64, 'b'), orphan_output(64, 'c'), orphan_reference(64, 'd');
  Snapshot s = empty_snapshot();
  s.conversations.push_back(Conversation{"c_1", "t", "a", "b", std::nullopt, std::nullopt, "1x1", {"m_1"}, {}});
  // The image `shared` is named by m_9, which is dropped, and by j_2, which stays. One surviving
  // reference is enough to keep it.
  s.messages = {message("m_1", "c_1", std::nullopt), message("m_8", "c_gone", orphan_reference),
                message("m_9", "c_gone", shared)};
  // j_8 has an owner in the index, m_8, but that message is itself dropped. Jobs must therefore be
  // judged against the messages that remain, or j_8 would outlive its owner. j_9 is running and
  // still goes instead of being settled.
  s.jobs = {job("j_1", "m_1", kept), job("j_2", "m_1", shared), job("j_8", "m_8", orphan_output),
            job("j_9", "m_gone", orphan_output, "running")};
  s.assets = {asset(kept), asset(shared), asset(orphan_output), asset(orphan_reference)};
  ASSERT_TRUE(prepare_dirs(paths, quorlane::fs::Os::system()));
  ASSERT_TRUE(write_snapshot(paths.index, s, quorlane::fs::Os::system()));
  for (const std::string& id : {kept, shared, orphan_output, orphan_reference}) put_file(paths.assets / (id + ".png"), "x");

  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  Snapshot expected = s;
  // Survivors come first in each list, so cutting the lists short gives the expected state: m_1,
  // then j_1 and j_2, then `kept` and `shared`.
  expected.messages.resize(1);
  expected.jobs.resize(2);
  expected.assets.resize(2);
  EXPECT_EQ(*store->snapshot(), expected);
  EXPECT_EQ(file_text(paths.index), write_index(expected));
  std::vector<std::string> left = names_in(paths.assets);
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{kept + ".png", shared + ".png"}));
}

// An index of a later format may name images in members this build does not read: at start
// nothing of it is dropped, neither records, image entries nor files; only what was in flight is
// settled and the temporaries of image writes go. The index is written back with its version.
TEST(WorkbenchStore, StartDropsNothingOfALaterFormat) {
  TempDir dir;
  const auto paths = WorkbenchPaths::from_data_dir(dir.path());
  const std::string cover(64, 'a'), unlisted(64, 'b'), orphan(64, 'c');
  Snapshot s = empty_snapshot();
  // Raising the version alone leaves the index readable. A min_reader_version of 2 is what makes
  // the store refuse one, as the next test shows.
  s.version = 2;
  Conversation c{"c_1", "t", "a", "b", std::nullopt, std::nullopt, "1x1", {"m_1"}, {}};
  // Members this build does not know are kept in `extra` and must be written back. `cover` and
  // `unlisted` are named nowhere else among the records, and `unlisted` has no asset entry either,
  // yet both files must stay.
  c.extra["cover_asset_id"] = json::Value(cover);
  c.extra["gallery"] = json::Value(json::Array{json::Value(unlisted)});
  s.conversations.push_back(std::move(c));
  // m_8 and j_8 name owners that are not in the index. In the current format they would be dropped
  // as orphans; here the owner may live in a member this build cannot read.
  s.messages = {message("m_1", "c_1", std::nullopt, "imaging"),
                message("m_8", "c_in_a_folder", orphan)};
  s.jobs = {job("j_1", "m_1", std::nullopt, "running"), job("j_8", "m_elsewhere", orphan)};
  s.assets = {asset(cover), asset(orphan)};
  ASSERT_TRUE(prepare_dirs(paths, quorlane::fs::Os::system()));
  ASSERT_TRUE(write_snapshot(paths.index, s, quorlane::fs::Os::system()));
  for (const std::string& name : {cover + ".png", unlisted + ".webp", orphan + ".png",
                                  std::string(".workbench-1.tmp")}) {
    put_file(paths.assets / name, "x");
  }

  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  Snapshot expected = s;
  expected.messages[0].phase = "interrupted";
  expected.messages[0].error_kind = "WORKBENCH_INTERRUPTED";
  expected.jobs[0].status = "interrupted";
  expected.jobs[0].error_kind = "WORKBENCH_INTERRUPTED";
  EXPECT_EQ(*store->snapshot(), expected);
  EXPECT_EQ(file_text(paths.index), write_index(expected));
  EXPECT_NE(file_text(paths.index).find("\"version\": 2,"), std::string::npos);
  std::vector<std::string> left = names_in(paths.assets);
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{cover + ".png", unlisted + ".webp", orphan + ".png"}));
}

TEST(WorkbenchStore, CorruptAndIncompatibleIndexesStayUntilRebuilt) {
  struct Case {
    std::string text;
    WorkbenchError error;
  };
  // The second text has a wrong type for "conversations" as well, so the reader version has to be
  // judged before the other members; otherwise it would be reported as corrupt.
  for (const Case& c : {Case{"not json", WorkbenchError::StoreCorrupt},
                        Case{R"({"min_reader_version": 2, "conversations": "broken"})",
                             WorkbenchError::StoreIncompatible}}) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    const auto paths = WorkbenchPaths::from_data_dir(dir.path());
    ASSERT_TRUE(prepare_dirs(paths, quorlane::fs::Os::system()));
    put_file(paths.index, c.text);
    put_file(paths.assets / (std::string(64, 'a') + ".png"), "x");
    // Opening succeeds even on an unusable index. The store keeps the error and returns it from
    // the calls below, which leaves the caller a store on which to call rebuild.
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->snapshot().error(), c.error);
    EXPECT_EQ(store->is_corrupt(), c.error == WorkbenchError::StoreCorrupt);
    EXPECT_EQ(store->is_incompatible(), c.error == WorkbenchError::StoreIncompatible);
    EXPECT_EQ(store->create_conversation(std::nullopt, std::nullopt, "1x1").error(), c.error);
    EXPECT_EQ(store->delete_conversation("c").error(), c.error);
    EXPECT_EQ(store->persist_asset(*validate_image(fixture("small-3x2.png")), "import").error(),
              c.error);
    EXPECT_EQ(store->read_asset(std::string(64, 'a')).error(), c.error);
    // None of the refused calls may overwrite the index, since its text is all that is left of the
    // user's data.
    EXPECT_EQ(file_text(paths.index), c.text);
    EXPECT_EQ(names_in(paths.assets).size(), 1u);  // not swept; the image is not written

    // Rebuilding is the one step here that discards data: the index becomes an empty one and the
    // images go with it, after which the same store object works again.
    auto rebuilt = store->rebuild();
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt, empty_snapshot());
    EXPECT_EQ(file_text(paths.index), write_index(empty_snapshot()));
    EXPECT_TRUE(names_in(paths.assets).empty());
    EXPECT_EQ(file_mode(paths.assets), 0700u);
    EXPECT_TRUE(store->snapshot());
  }
}

TEST(WorkbenchStore, ConversationOperations) {
  TempDir dir;
  auto store = open_store(dir.path());
  auto first = store->create_conversation("chat", std::nullopt, "1024x1024");
  auto second = store->create_conversation(std::nullopt, "img", "512x512");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->title, kNewConversationTitle);
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_TRUE(first->id.starts_with("c_"));
  auto s = *store->snapshot();
  ASSERT_EQ(s.conversations.size(), 2u);
  // New conversations go to the front and become the selected one, so `first` now stands at index
  // 1.
  EXPECT_EQ(s.conversations[0], *second);
  EXPECT_EQ(s.selected_conversation_id, second->id);

  EXPECT_EQ(store->select_conversation("c_missing").error(), WorkbenchError::Failed);
  EXPECT_EQ(store->select_conversation(first->id)->selected_conversation_id, first->id);

  EXPECT_EQ(store->set_options("c_missing", "x", "y", "z").error(), WorkbenchError::Failed);
  // Both times are stored as text, so the clock has to move on before updated_at can be seen to
  // differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // An option passed as nullopt means "leave as it is", not "clear": the chat model keeps its
  // value while the size changes.
  auto changed = store->set_options(first->id, std::nullopt, std::nullopt, "256x256");
  ASSERT_TRUE(changed);
  const Conversation& c = changed->conversations[1];
  EXPECT_EQ(c.selected_size, "256x256");
  EXPECT_EQ(c.selected_chat_model, "chat");
  EXPECT_EQ(c.selected_image_model, std::nullopt);
  EXPECT_NE(c.updated_at, first->updated_at);
  auto touched = store->set_options(first->id, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(touched);
  Conversation only_time = touched->conversations[1];
  // Copying the time over lets the comparison show that a call with no options touches updated_at
  // and nothing else.
  only_time.updated_at = c.updated_at;
  EXPECT_EQ(only_time, c);

  // Deleting the selected one selects the newest left; deleting the last leaves none.
  auto after = store->delete_conversation(first->id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->selected_conversation_id, second->id);
  after = store->delete_conversation(second->id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->selected_conversation_id, std::nullopt);
  EXPECT_TRUE(after->conversations.empty());
  // A second store on the same directory reads the index afresh, which proves that the last change
  // reached the disk.
  EXPECT_EQ(*open_store(dir.path())->snapshot(), *after);
}

TEST(WorkbenchStore, DeleteRemovesOnlyTheImagesItsRecordsAloneReferenced) {
  TempDir dir;
  // Used as a file name under assets, the id "../../x" would climb two levels up. This file must
  // still have its text after the deletion.
  const fsys::path outside = dir / "x.png";
  put_file(outside, "outside");
  auto store = open_store(dir.path());
  const std::string own(64, '1'), shared(64, '2'), picked(64, '3'), reference(64, '4');
  Snapshot s = empty_snapshot();
  for (const char* id : {"c_gone", "c_stays"}) {
    s.conversations.push_back(Conversation{id, "t", "a", "b", std::nullopt, std::nullopt, "1x1", {}, {}});
  }
  s.messages = {message("m_1", "c_gone", reference), message("m_2", "c_gone", std::nullopt),
                message("m_3", "c_stays", shared), message("m_4", "c_gone", "../../x")};
  // `own` is an output of the deleted conversation alone and goes. `shared` is an output there
  // too, but m_3 of the other conversation refers to it, so it stays.
  s.jobs = {job("j_1", "m_2", own), job("j_2", "m_2", shared), job("j_3", "m_3", std::nullopt)};
  // `picked` is referenced by nothing yet: an image a running send stored, or one picked as
  // the next reference. An id read from the index that is no content hash names no file.
  s.assets = {asset(own), asset(shared), asset(picked), asset(reference, "jpeg"), asset("../../x")};
  s.selected_conversation_id = "c_stays";
  ASSERT_TRUE(store->persist(s));
  const auto& assets = store->paths().assets;
  for (const std::string& name : {own + ".png", shared + ".png", picked + ".png", reference + ".jpg"}) {
    put_file(assets / name, "x");
  }

  auto after = store->delete_conversation("c_gone");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->conversations.size(), 1u);
  EXPECT_EQ(after->messages, (std::vector<Message>{s.messages[2]}));
  EXPECT_EQ(after->jobs, (std::vector<ImageJob>{s.jobs[2]}));
  // The entry with the id "../../x" leaves the index like the others its conversation alone
  // referenced, although no file is removed for it.
  EXPECT_EQ(after->assets, (std::vector<AssetMeta>{asset(shared), asset(picked)}));
  EXPECT_EQ(after->selected_conversation_id, "c_stays");
  std::vector<std::string> left = names_in(assets);
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{shared + ".png", picked + ".png"}));
  EXPECT_EQ(file_text(outside), "outside");

  // An unknown id changes nothing but is no error.
  auto same = store->delete_conversation("c_none");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *after);
}

TEST(WorkbenchStore, APictureWhoseEntryIsNotWrittenLeavesNoFile) {
  // A running job's picture arrives, and its entry and the job's end are written in one go. When
  // that write does not happen, no entry will ever name the file, so deleting the conversation
  // would leave it behind; a picture the store already had stays whatever happens.
  struct Case {
    const char* what;
    bool stored_before;  // the same picture is already recorded, as an import
    bool job_deleted;    // the conversation is deleted before the picture arrives
    bool disk_full;      // the index cannot be written (the picture can)
    WorkbenchError error;
  };
  for (const Case& c : {Case{"a full disk", false, false, true, WorkbenchError::StoreCorrupt},
                        Case{"a full disk, the picture stored before", true, false, true, WorkbenchError::StoreCorrupt},
                        Case{"the job deleted", false, true, false, WorkbenchError::Cancelled}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto store = open_store(dir.path());
    const std::string png = fixture("small-3x2.png");
    Snapshot s = empty_snapshot();
    s.conversations.push_back(Conversation{"c_1", "t", "a", "b", std::nullopt, std::nullopt, "1x1", {"m_1"}, {}});
    s.messages = {message("m_1", "c_1", std::nullopt, "imaging")};
    s.jobs = {job("j_1", "m_1", std::nullopt, "running")};
    s.jobs[0].prompt = std::string(8192, 'p');  // an index larger than the picture
    ASSERT_TRUE(store->persist(s));
    if (c.stored_before) {
      ASSERT_TRUE(store->persist_asset(*validate_image(png), "import"));
    }
    if (c.job_deleted) {
      ASSERT_TRUE(store->delete_conversation("c_1"));
    }
    const Snapshot before = *store->snapshot();
    const std::string on_disk = file_text(store->paths().index);

    auto stored = [&] {
      std::optional<FileSizeLimit> full;
      // The limit is set between the two writes: the picture fits, while the index with its prompt
      // of 8192 characters does not. The limit ends with this lambda, so the deletion further down
      // can write the index again.
      if (c.disk_full) full.emplace(png.size() + 1024);
      // The callback edits the snapshot about to be written, so the job's end and the asset entry
      // land together or not at all.
      return store->persist_asset(*validate_image(png), "generate", [](Snapshot& next, const AssetMeta& meta) -> Result<void> {
        for (ImageJob& j : next.jobs) {
          if (j.id != "j_1") continue;
          j.status = "succeeded";
          j.output_asset_id = meta.id;
          return {};
        }
        // With the job gone there is nothing to attach the picture to, and returning an error
        // gives up the whole write.
        return std::unexpected(WorkbenchError::Cancelled);
      });
    }();
    EXPECT_EQ(failure(stored), c.error);
    // In the full-disk cases the callback had already marked the job as succeeded in `next`. That
    // change must not show in the store once the write has failed.
    EXPECT_EQ(*store->snapshot(), before);
    EXPECT_EQ(file_text(store->paths().index), on_disk);
    EXPECT_EQ(names_in(store->paths().assets).size(), c.stored_before ? 1u : 0u);

    // Deleted afterwards, the conversation leaves nothing of its own either.
    ASSERT_TRUE(store->delete_conversation("c_1"));
    // The failed write never tied the job to the picture, so deleting the conversation leaves an
    // imported picture in place.
    EXPECT_EQ(names_in(store->paths().assets).size(), c.stored_before ? 1u : 0u);
    EXPECT_EQ(quorlane::testing::count_prefix(store->paths().root, ".workbench-"), 0u);
  }
}

TEST(WorkbenchStore, AnIndexReplacedWhileAPictureIsStoredKeepsTheFilesItOrTheStoreHad) {
  // Another program replaces the index after the picture's file is written and before its entry
  // is. The file goes when no readable index names it, unless the same picture was stored before.
  const std::string png = fixture("small-3x2.png");
  const std::string id = hex_sha256(png);
  Snapshot naming = empty_snapshot();
  naming.assets.push_back(asset(id));
  struct Case {
    const char* what;
    std::string replacement;
    bool stored_before;
    std::size_t files_left;
  };
  const std::string later = R"({"version": 2, "min_reader_version": 2, "conversations": []})";
  // The file's fate depends on two questions: does a readable index name it, and was it stored
  // before? The third case has an unreadable index and keeps the file on the second ground alone.
  for (const Case& c : {Case{"of a later format", later, false, 0},
                        Case{"corrupt", "{ broken", false, 0},
                        Case{"of a later format, the picture stored before", later, true, 1},
                        Case{"readable and naming the picture", write_index(naming), false, 1}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto store = open_store(dir.path());
    if (c.stored_before) {
      ASSERT_TRUE(store->persist_asset(*validate_image(png), "import"));
    }
    // The callback runs in the gap between writing the file and writing the index, so replacing
    // the index here hits that moment without any timing.
    auto stored = store->persist_asset(*validate_image(png), "generate", [&](Snapshot&, const AssetMeta&) -> Result<void> {
      EXPECT_TRUE(write_atomic(store->paths().index, c.replacement, quorlane::fs::Os::system()));
      return std::unexpected(WorkbenchError::Cancelled);
    });
    EXPECT_EQ(failure(stored), WorkbenchError::Cancelled);
    EXPECT_EQ(names_in(store->paths().assets).size(), c.files_left);
    // The store must not write its own state over what the other program put there.
    EXPECT_EQ(file_text(store->paths().index), c.replacement);
  }
}

TEST(WorkbenchStore, AFailedWriteChangesNeitherFileNorMemory) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store->create_conversation(std::nullopt, std::nullopt, "1x1"));
  const Snapshot before = *store->snapshot();
  const std::string on_disk = file_text(store->paths().index);
  // A directory where the temporary file would go is no failure; a root that is a file is.
  const fsys::path moved = dir / "moved";
  // Swapping the root for a plain file makes the write fail for every user, whereas permission
  // bits would not stop a test run as root.
  fsys::rename(store->paths().root, moved);
  put_file(store->paths().root, "blocked");
  EXPECT_EQ(store->create_conversation(std::nullopt, std::nullopt, "2x2").error(),
            WorkbenchError::StoreCorrupt);
  EXPECT_EQ(*store->snapshot(), before);
  // The real root is put back so that the index can be compared with the text read before the
  // failure.
  fsys::remove(store->paths().root);
  fsys::rename(moved, store->paths().root);
  EXPECT_EQ(file_text(store->paths().index), on_disk);
}

// Appends `count` conversations named after `who`, each in its own write.
bool add_conversations(WorkbenchStore& store, const std::string& who, int count) {
  for (int i = 0; i < count; ++i) {
    auto done = store.apply([&](Snapshot& s) -> Result<void> {
      // This appends at the end and leaves the selection alone, unlike create_conversation. The
      // name and counter keep ids distinct across writers.
      s.conversations.push_back(Conversation{who + "-" + std::to_string(i), "t", "a", "b",
                                             std::nullopt, std::nullopt, "1x1", {}, {}});
      return {};
    });
    // One failed write ends the run, and the caller learns of it by the result, which also works
    // from a child process.
    if (!done) return false;
  }
  return true;
}

TEST(WorkbenchStore, ThreadsAndAnotherProcessLoseNoChange) {
  constexpr int kThreads = 8, kEach = 25;
  TempDir dir;
  auto store = open_store(dir.path());
  auto conversation = store->create_conversation(std::nullopt, std::nullopt, "1x1");
  ASSERT_TRUE(conversation);
  // The other process opens its own store and starts when told.
  auto other = ChildProcess::start([&](ChildChannel& channel) {
    // Opening its own store gives this process its own copy in memory, so changes can be kept from
    // being lost just by reading the index again before a write.
    auto own = WorkbenchStore::open(WorkbenchPaths::from_data_dir(dir.path()), quorlane::fs::Os::system());
    if (!own) return 1;
    channel.send("ready");
    if (!channel.receive()) return 2;
    return add_conversations(**own, "process", kEach * 2) ? 0 : 3;
  });
  // Waiting for "ready" gets the slow opening out of the way, so that the child's writes overlap
  // with those of the threads.
  ASSERT_EQ(other.receive(), "ready");
  other.send("go");
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads count failures in an atomic, which is checked once they have all been joined.
      if (!add_conversations(*store, "thread" + std::to_string(t), kEach)) ++failures;
      // The lost update of a set_options against a job's end: both land.
      if (!store->set_options(conversation->id, std::nullopt, std::nullopt, std::to_string(t))) {
        ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(other.wait().ok());
  EXPECT_EQ(failures, 0);
  // One conversation made at the start, 8 × 25 from the threads and 50 from the other process make
  // 251. A single lost update would lower the count.
  const std::size_t expected = 1 + kThreads * kEach + kEach * 2;
  EXPECT_EQ(open_store(dir.path())->snapshot()->conversations.size(), expected);
  // This store saw the other process's changes before each of its own writes.
  ASSERT_TRUE(store->select_conversation(conversation->id));
  EXPECT_EQ(store->snapshot()->conversations.size(), expected);
}

// A writer killed at any point leaves an index that reads as one of the versions it wrote.
// QUORLANE_WORKBENCH_KILL_ROUNDS and _SEED set the rounds and the seed (`make workbench-crash`
// runs 200 rounds).
TEST(WorkbenchStore, AWriterKilledAnywhereLeavesAWrittenVersion) {
  const char* env = std::getenv("QUORLANE_WORKBENCH_KILL_ROUNDS");
  // A value that atoi cannot read gives 0 rounds, and the test then passes without killing
  // anything.
  const int rounds = env != nullptr ? std::atoi(env) : 12;
  const char* seed_env = std::getenv("QUORLANE_WORKBENCH_KILL_SEED");
  const unsigned seed = seed_env != nullptr ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10))
                                            : 2512u;
  // The seed fixes the delays and is printed for a repeat run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 random(seed);
  RecordProperty("seed", std::to_string(seed));
  std::printf("kill seed %u\n", seed);
  // All rounds share this directory, so each writer goes on from the index its killed predecessor
  // left.
  TempDir dir;
  const auto paths = WorkbenchPaths::from_data_dir(dir.path());
  std::int64_t last = 0;
  for (int round = 0; round < rounds; ++round) {
    auto writer = ChildProcess::start([&](ChildChannel& channel) {
      auto store = WorkbenchStore::open(paths, quorlane::fs::Os::system());
      if (!store) return 1;
      channel.send("ready");
      // The loop ends by a failed write or by the kill, so an exit code of 2 would show up below
      // as a missing signal.
      for (;;) {
        auto done = (*store)->apply([](Snapshot& s) -> Result<void> {
          auto it = s.extra.find("n");
          const std::int64_t n = it == s.extra.end() ? 0 : *it->second.to_i64();
          s.extra.insert_or_assign("n", json::Value(n + 1));
          // The padding is derived from the old n, so the index changes length with each write and
          // n and pad vouch for each other. From n = 5 it writes n = 6 with 5 characters; a mix of
          // two versions would not match.
          s.extra.insert_or_assign("pad", json::Value(std::string(static_cast<std::size_t>(n % 4096), 'p')));
          return {};
        });
        if (!done) return 2;
      }
    });
    // This also shows that the writer killed in the round before left no lock or file that keeps
    // the next store from opening.
    ASSERT_EQ(writer.receive(), "ready");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    ::kill(writer.pid(), SIGKILL);
    EXPECT_EQ(writer.wait().signal, SIGKILL);
    // A kill before the very first write leaves no index, which is a valid outcome.
    if (!fsys::exists(paths.index)) continue;
    // The index is parsed directly, without opening a store, so no start-up repair can hide
    // damage.
    auto read = read_index(file_text(paths.index));
    ASSERT_TRUE(read) << "round " << round;
    Snapshot expected = empty_snapshot();
    const std::int64_t n = read->extra.count("n") ? *read->extra.at("n").to_i64() : 0;
    // Equality is allowed because a writer may die before finishing its first write. A smaller n
    // would mean that a finished version had been lost.
    EXPECT_GE(n, last) << "round " << round;
    if (n > 0) {
      expected.extra.insert_or_assign("n", json::Value(n));
      // The writer took the length from the value before its increment, hence n - 1: for n = 4097
      // the padding is 4096 % 4096 = 0 characters.
      expected.extra.insert_or_assign("pad", json::Value(std::string(static_cast<std::size_t>((n - 1) % 4096), 'p')));
    }
    EXPECT_EQ(*read, expected) << "round " << round;
    last = n;
  }
}

}  // namespace
}  // namespace quorlane::desktop::workbench
