// The kept backups: a backup tampered with in any way is refused with its own message by
// every later start (the chain is verified before it is relied on), and the names the
// assistant folder may hold beside it.
#include "app/components/runtime_backups.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/components/package_paths.h"
#include "app/components/runtime_steps.h"
#include "app/components/runtime_transaction.h"
#include "app/components/tests/runtime_install_fixture.h"
#include "base/sha256.h"

namespace quelto::app::components {
namespace runtime_backups_test {

namespace fs = std::filesystem;
using install_fixture::Installation;
using source_fixture::read_tree;
using source_fixture::Tree;

// One tampering case: a name shown in the trace, a step that damages what the first apply left,
// and the exact refusal message expected from the next start.
struct Tampering {
  const char* name;
  // Called with the assistant folder and the backup folder (the assistant folder joined with
  // kBackupFolderName), in that order.
  std::function<void(const fs::path& assistant, const fs::path& backup)> tamper;
  std::string_view message;
};

// Removes the old entry first, so the new contents are written to a path that no longer exists.
void replace_file(const fs::path& path, const std::string& contents) {
  fs::remove(path);
  testing::write_file(path, contents);
}

// Each case gets its own installation. One apply leaves a backup, the case tampers with it, and
// the whole root is snapshotted. A second apply on a fresh seam must then be refused with the
// case's message, after zero seam operations and with the tree unchanged.
TEST(RuntimeBackups, ATamperedBackupIsRefusedWithItsMessage) {
  const Tampering cases[] = {
      {"committed with a line end", [](auto&, auto& b) { replace_file(b / "committed", "ok\n"); },
       kBackupSignatureMismatchText},
      {"committed is a folder",
       [](auto&, auto& b) {
         // The record file is swapped for a folder of the same name, which counts as an invalid
         // record rather than a signature mismatch.
         fs::remove(b / "committed");
         fs::create_directory(b / "committed");
       },
       kBackupRecordInvalidText},
      {"state.json over its limit", [](auto&, auto& b) { replace_file(b / "state.json", std::string(4097, ' ')); },
       kBackupRecordInvalidText},
      {"state.json not a journal", [](auto&, auto& b) { replace_file(b / "state.json", "{}"); },
       kBackupJournalInvalidText},
      {"journal names another capsule",
       [](auto&, auto& b) {
         // The journal stays valid JSON. Only the capsule digest it records is swapped for the
         // digest of other text, so it names a capsule that is not there.
         std::string state = testing::read_file(b / "state.json");
         const std::string digest = base::sha256_hex(testing::read_file(b / "capsule.json"));
         state.replace(state.find(digest), digest.size(), base::sha256_hex("another"));
         replace_file(b / "state.json", state);
       },
       kBackupSignatureMismatchText},
      {"a kept runtime file changed",
       [](auto&, auto& b) { replace_file(b / "old" / "edge_tts" / "__init__.py", "changed"); },
       kBackupOldRuntimeChangedText},
      {"a kept runtime file added", [](auto&, auto& b) { testing::write_file(b / "old" / "edge_tts" / "extra.py", "x"); },
       kBackupOldRuntimeChangedText},
      {"a kept source file changed",
       [](auto&, auto& b) { replace_file(b / "source-before" / "core" / "ota.py", "changed"); },
       kBackupOldSourcesChangedText},
      {"capsule.json is a link",
       [](auto&, auto& b) {
         // The real contents stay under another name and the link points at them, so only the link
         // itself differs.
         fs::rename(b / "capsule.json", b / "capsule.real");
         fs::create_symlink(b / "capsule.real", b / "capsule.json");
       },
       kReparsePointText},
      {"a copy of the base taken for a successor",
       [](auto& a, auto& b) {
         // Copies the whole base backup to the successor name that source_backup_path derives from
         // the capsule text.
         fs::copy(b, source_backup_path(a, testing::read_file(b / "capsule.json")), fs::copy_options::recursive);
       },
       kSuccessorBackupUnknownText},
      {"a successor named in upper case",
       [](auto& a, auto& b) {
         std::string name = source_backup_path(a, testing::read_file(b / "capsule.json")).filename().string();
         // Only the characters after kSourceBackupPrefix are upper-cased, so the name still starts
         // with the prefix.
         for (std::size_t i = kSourceBackupPrefix.size(); i < name.size(); ++i) name[i] = static_cast<char>(std::toupper(name[i]));
         fs::copy(b, a / name, fs::copy_options::recursive);
       },
       kSuccessorBackupUnknownText},
      {"a plain file named as a successor",
       [](auto& a, auto&) { testing::write_file(a / (std::string(kSourceBackupPrefix) + "x"), "x"); },
       kParentNotFolderText},
      {"a child whose name is not Unicode", [](auto& a, auto&) { testing::write_file(a / "bad\xff", "x"); },
       kBackupNameInvalidText},
  };
  // A fresh installation per case keeps one case's tampering out of the next.
  for (const Tampering& c : cases) {
    SCOPED_TRACE(c.name);
    Installation at;
    RuntimeFs seam(*at.world.world);
    auto applied = apply_fixed_runtime(at.env(seam), at.app());
    ASSERT_TRUE(applied) << applied.error().message;
    const fs::path backup = at.assistant() / kBackupFolderName;
    c.tamper(at.assistant(), backup);
    const Tree tampered = read_tree(at.root());

    // A new seam, so the operation count below covers only this second apply.
    RuntimeFs again(*at.world.world);
    auto refused = apply_fixed_runtime(at.env(again), at.app());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    // Zero operations shows the chain was checked before anything was written.
    EXPECT_EQ(again.operations(), 0u);
    EXPECT_EQ(read_tree(at.root()), tampered);
  }
}

// After one apply the base backup holds the carried package. Asking for a destination for that
// same package, with the flag set true and JournalInitial::old, must be refused.
TEST(RuntimeBackups, NothingMayFollowABackupOfTheLastKnownRevision) {
  Installation at;
  RuntimeFs seam(*at.world.world);
  const RuntimeEnvironment env = at.env(seam);
  ASSERT_TRUE(apply_fixed_runtime(env, at.app()));
  auto carried = load_carried_package(env);
  ASSERT_TRUE(carried);
  auto destination = choose_backup_destination(env, at.assistant(), carried->capsule_text, carried->package, true,
                                               model::runtime_package::JournalInitial::old);
  ASSERT_FALSE(destination);
  EXPECT_EQ(destination.error().message, kSuccessorRefusedText);
}

// Before any apply, the search succeeds but holds an empty optional: having no backup is not an
// error.
TEST(RuntimeBackups, NoBackupIsNoRecordAndTheFirstGoesToTheBaseName) {
  Installation at;
  RuntimeFs seam(*at.world.world);
  const RuntimeEnvironment env = at.env(seam);
  auto none = find_latest_runtime_backup(env, at.assistant());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto carried = load_carried_package(env);
  ASSERT_TRUE(carried);
  // The same call with the flag false and JournalInitial::target is accepted.
  auto destination = choose_backup_destination(env, at.assistant(), carried->capsule_text, carried->package, false,
                                               model::runtime_package::JournalInitial::target);
  ASSERT_TRUE(destination);
  // The first destination is the bare kBackupFolderName, with no suffix added.
  EXPECT_EQ(*destination, at.assistant() / kBackupFolderName);
}

}  // namespace runtime_backups_test
}  // namespace quelto::app::components
