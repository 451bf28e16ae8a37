// Atomic write, backups and the trash, against a real file system in a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "testkit/temp_home.h"
#include "vesk/util/atomic.h"
#include "vesk/util/backup.h"
#include "vesk/util/trash.h"

namespace vesk::util {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// Exercises atomic writes, backups, the trash and recursive copying on real files, and checks
// contents, permission bits, directory listings and error values afterwards. Each test works in
// its own temporary directory or home. The detail functions take the clock value, the target
// folder or the system calls as arguments, so the tests can fix backup and trash names in advance
// and make a write or rename fail on cue.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  // The iterator also yields names that begin with a dot, so a leftover temporary file would show
  // up. The set makes the comparison independent of directory order.
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A working directory for the test's lifetime.
class ScopedCwd {
 public:
  // The old directory is saved in the initialiser, before the body changes it. The working
  // directory belongs to the whole process, so other threads see the change too.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(AtomicWrite, CreatesParentsAndReplaces) {
  testkit::TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "f.txt";
  ASSERT_TRUE(atomic_write(target, "first"));
  ASSERT_TRUE(atomic_write(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  // The temporary file is made in this same folder, so a single name proves that both writes
  // renamed theirs away.
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"f.txt"});
}

TEST(AtomicWrite, BareNameGoesToCurrentDirectory) {
  testkit::TempDir dir;
  // Declared after dir and so destroyed first: the old working directory is back before the
  // temporary one goes away.
  ScopedCwd cwd(dir.path());
  // A bare name has no parent path, so atomic_write_with falls back to "." for the folder.
  ASSERT_TRUE(atomic_write("bare.txt", "x"));
  EXPECT_EQ(read_file(dir.path() / "bare.txt"), "x");
}

TEST(AtomicWrite, KeepsModeOfReplacedFile) {
  testkit::TempDir dir;
  const fs::path target = dir.path() / "run.sh";
  write_file(target, "old");
  // 0751 cannot come from creating a file with mode 0666, so finding it afterwards shows that the
  // bits were copied from the old file.
  ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
  ASSERT_TRUE(atomic_write(target, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
}

// Injected failures: a write that fails half-way, and a rename that fails.
ssize_t half_then_fail(int fd, const void* buf, size_t count) {
  // Remembers between calls that half was written. For the 16 bytes of "replacement text" the
  // first call writes 8, then write_all comes back with the other 8 and gets ENOSPC. The flag is
  // cleared on failure, so the next use starts afresh.
  static thread_local bool wrote = false;
  if (!wrote && count > 1) {
    wrote = true;
    return ::write(fd, buf, count / 2);
  }
  wrote = false;
  errno = ENOSPC;
  return -1;
}
int failing_rename(const char*, const char*) {
  errno = EIO;
  return -1;
}
ssize_t real_write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }

// Private writes make new files 0600 in new 0700 folders whatever the umask; a replaced file
// keeps its mode, an existing folder given to make_private_dirs loses its group and other bits,
// and the folders above it are left alone.
TEST(AtomicWrite, PrivateFilesAndFolders) {
  testkit::TempHome home;
  // With no umask in force, the modes checked below come from the code under test and not from the
  // environment's mask. The mask is process-wide and is put back at the end.
  const mode_t mask = ::umask(0);
  auto mode = [](const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
  };
  const fs::path top = home.path() / "top";
  ASSERT_TRUE(atomic_write_private(top / "a/b/s.toml", "secret"));
  EXPECT_EQ(mode(top / "a/b/s.toml"), 0600u);
  EXPECT_EQ(mode(top / "a/b"), 0700u);
  EXPECT_EQ(mode(top), 0700u);
  ::chmod((top / "a/b/s.toml").c_str(), 0640);
  // The temporary file starts as 0600, then takes over the 0640 of the file it replaces.
  ASSERT_TRUE(atomic_write_private(top / "a/b/s.toml", "again"));
  EXPECT_EQ(mode(top / "a/b/s.toml"), 0640u);
  EXPECT_EQ(read_file(top / "a/b/s.toml"), "again");
  // Folders made by an earlier version.
  fs::create_directories(home.path() / "old/sessions");
  ::chmod((home.path() / "old").c_str(), 0755);
  ::chmod((home.path() / "old/sessions").c_str(), 0755);
  // Only the folder named in the call is tightened, and only because it already existed; its
  // parent must still be 0755 below.
  ASSERT_TRUE(make_private_dirs(home.path() / "old/sessions"));
  EXPECT_EQ(mode(home.path() / "old/sessions"), 0700u);
  EXPECT_EQ(mode(home.path() / "old"), 0755u);
  write_file(home.path() / "file", "x");
  // The path exists, so nothing is created and the directory check after stat is what refuses it.
  EXPECT_EQ(make_private_dirs(home.path() / "file").error(),
            std::make_error_code(std::errc::not_a_directory));
  ::umask(mask);
}

TEST(AtomicWrite, InjectedFailureLeavesOldFileAndNoTemp) {
  struct Case {
    const char* name;
    detail::AtomicWriteOps ops;
    int errnum;
  };
  // The first case fails with half the data in the temporary file and never reaches rename; the
  // second has written and closed it completely.
  const Case cases[] = {{"write", {half_then_fail, ::rename}, ENOSPC},
                        {"rename", {real_write, failing_rename}, EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path target = dir.path() / "keep.txt";
    write_file(target, "precious");
    const auto r = detail::atomic_write_with(target, "replacement text", c.ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value(), c.errnum);
    EXPECT_EQ(read_file(target), "precious");
    // Shows that the temporary file was unlinked on both failure paths.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"keep.txt"});
  }
}

TEST(AtomicWrite, ParentThatIsAFileFails) {
  testkit::TempDir dir;
  write_file(dir.path() / "plain", "x");
  // A regular file stands where a parent folder is needed, so creating the directories fails
  // before a temporary file exists.
  EXPECT_FALSE(atomic_write(dir.path() / "plain" / "f", "y"));
}

TEST(Backup, NameAndContent) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "notes.txt";
  write_file(src, "v1");
  const fs::path backups = dir.path() / "backups";
  // The fixed seconds value stands in for the clock and makes the backup's name predictable.
  const auto r = detail::backup_file_at(src, backups, 1234);
  // The two tests differ: r says that the call succeeded, *r that there was something to copy.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, backups / "notes.txt.1234.bak");
  EXPECT_EQ(read_file(**r), "v1");
}

// Backups are copies of the project's files, secrets included: whatever the umask, the folder
// (also one an earlier version made) and each copy are readable by their owner alone.
TEST(Backup, TheFolderAndTheCopiesAreTheOwnersAlone) {
  testkit::TempDir dir;
  // Without a umask, any group or other bits the code let through would be visible.
  const mode_t mask = ::umask(0);
  auto mode = [](const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
  };
  const fs::path backups = dir.path() / "backups";
  fs::create_directories(backups);
  ::chmod(backups.c_str(), 0755);
  const fs::path env = dir.path() / ".env";
  const fs::path tool = dir.path() / "run.sh";
  write_file(env, "SECRET=1\n");
  write_file(tool, "#!/bin/sh\n");
  ::chmod(env.c_str(), 0644);
  ::chmod(tool.c_str(), 0755);
  // The copy's mode is the source's & 0700: 0644 gives 0600 here, and 0755 gives 0700 for the
  // script below, which stays executable.
  const auto a = detail::backup_file_at(env, backups, 1);
  const auto b = detail::backup_file_at(tool, backups, 1);
  ::umask(mask);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(mode(backups), 0700u);
  EXPECT_EQ(mode(**a), 0600u);
  EXPECT_EQ(mode(**b), 0700u);
  EXPECT_EQ(read_file(**a), "SECRET=1\n");
  // Only the copy is restricted; the source keeps its own mode.
  EXPECT_EQ(mode(env), 0644u);
}

TEST(Backup, SameSecondDoesNotOverwriteEarlierBackup) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "notes.txt";
  const fs::path backups = dir.path() / "backups";
  write_file(src, "v1");
  const auto first = detail::backup_file_at(src, backups, 1234);
  write_file(src, "v2");
  // The same name and second make the exclusive create fail with EEXIST, so the counter moves on:
  // ".1.bak" here, ".2.bak" for the third.
  const auto second = detail::backup_file_at(src, backups, 1234);
  write_file(src, "v3");
  const auto third = detail::backup_file_at(src, backups, 1234);
  ASSERT_TRUE(first && *first && second && *second && third && *third);
  EXPECT_EQ(read_file(**first), "v1");
  EXPECT_EQ(read_file(**second), "v2");
  EXPECT_EQ(read_file(**third), "v3");
  EXPECT_EQ(**second, backups / "notes.txt.1234.1.bak");
  EXPECT_EQ(**third, backups / "notes.txt.1234.2.bak");
}

TEST(Backup, OnlyARegularFileIsCopied) {
  testkit::TempDir dir;
  const fs::path backups = dir.path() / "backups";
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "d");
  // A FIFO without a writer is refused without waiting for one.
  for (const fs::path& p : {dir.path() / "pipe", fs::path("/dev/null")}) {
    // The first stat already refuses both kinds, so the path is never opened.
    const auto r = detail::backup_file_at(p, backups, 1);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), not_a_regular_file()) << p;
  }
  const auto d = detail::backup_file_at(dir.path() / "d", backups, 1);
  ASSERT_FALSE(d);
  // Directories are tested before the general case and get the system's own error code instead of
  // the custom one.
  EXPECT_EQ(d.error(), std::error_code(EISDIR, std::generic_category()));
  EXPECT_EQ(not_a_regular_file().message(),
            "not a regular file (a device, FIFO or socket is never backed up or replaced)");
  // Refusal comes before the backups folder is made, so a refused path leaves no trace on disk.
  EXPECT_FALSE(fs::exists(backups));
}

TEST(Backup, MissingFileMeansNothingToBackUp) {
  testkit::TempHome home;
  const auto r = backup_file(home.path() / "nope.txt");
  ASSERT_TRUE(r);
  // Success with an empty optional: a missing source is not an error.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(backups_dir()));
  EXPECT_EQ(backups_dir(), home.path() / ".vesk" / "backups");
}

TEST(Backup, RealClockUnderHome) {
  testkit::TempHome home;
  write_file(home.path() / "w" / "a.md", "x");
  const auto r = backup_file(home.path() / "w" / "a.md");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->parent_path(), home.path() / ".vesk" / "backups");
  // The real clock supplies the seconds, so only the start of the name can be checked.
  EXPECT_TRUE((*r)->filename().string().starts_with("a.md."));
}

TEST(Trash, MissingPathSucceedsWithoutTrashDir) {
  testkit::TempHome home;
  EXPECT_TRUE(move_to_trash(home.path() / "gone"));
  EXPECT_FALSE(fs::exists(trash_dir()));
  EXPECT_EQ(trash_dir(), home.path() / ".Trash");
}

TEST(Trash, DirectoryMovesWhole) {
  testkit::TempDir dir;
  write_file(dir.path() / "sess" / "a" / "b.json", "{}");
  const fs::path trash = dir.path() / ".Trash";
  // The last argument becomes the suffix: "sess" ends up as "sess.99".
  ASSERT_TRUE(detail::move_to_trash_at(dir.path() / "sess", trash, 99));
  EXPECT_FALSE(fs::exists(dir.path() / "sess"));
  EXPECT_EQ(read_file(trash / "sess.99" / "a" / "b.json"), "{}");
}

TEST(Trash, SameNameSameSecondKeepsBoth) {
  testkit::TempDir dir;
  const fs::path trash = dir.path() / ".Trash";
  write_file(dir.path() / "x" / "note.md", "one");
  ASSERT_TRUE(detail::move_to_trash_at(dir.path() / "x" / "note.md", trash, 7));
  // A different folder but the same leaf name, so both items compete for "note.md.7" and the
  // second becomes "note.md.7.1".
  write_file(dir.path() / "y" / "note.md", "two");
  ASSERT_TRUE(detail::move_to_trash_at(dir.path() / "y" / "note.md", trash, 7));
  EXPECT_EQ(read_file(trash / "note.md.7"), "one");
  EXPECT_EQ(read_file(trash / "note.md.7.1"), "two");
}

TEST(Trash, CrossVolumeFallsBackToCopy) {
  // /dev/shm is a separate tmpfs on Linux; the trash lies on the temp directory's volume.
  testkit::TempDir dir;
  struct stat a {
  }, b{};
  // The test needs two devices: within one, a plain rename(2) would succeed, while across two it
  // fails with EXDEV.
  if (::stat("/dev/shm", &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second volume at /dev/shm";
  // /dev/shm is shared by the whole machine, so the process id keeps parallel test runs apart.
  const fs::path item = fs::path("/dev/shm") / ("vesk-trash-" + std::to_string(::getpid()));
  write_file(item / "d" / "f.txt", "deep");
  // This is a file beside the folder, not inside it, so a single file and a whole tree are each
  // moved across.
  write_file(item.string() + ".file", "flat");
  const fs::path trash = dir.path() / ".Trash";
  const auto r1 = detail::move_to_trash_at(item, trash, 5);
  const auto r2 = detail::move_to_trash_at(item.string() + ".file", trash, 5);
  ASSERT_TRUE(r1) << r1.error().display();
  ASSERT_TRUE(r2) << r2.error().display();
  EXPECT_FALSE(fs::exists(item));
  EXPECT_FALSE(fs::exists(item.string() + ".file"));
  EXPECT_EQ(read_file(trash / (item.filename().string() + ".5") / "d" / "f.txt"), "deep");
  EXPECT_EQ(read_file(trash / (item.filename().string() + ".file.5")), "flat");
}

TEST(CopyDirRecursive, ReplacesSameNamesKeepsOthersFollowsLinks) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "src";
  const fs::path dst = dir.path() / "dst";
  write_file(src / "a.txt", "new a");
  write_file(src / "sub" / "b.txt", "new b");
  write_file(dir.path() / "outside.txt", "linked");
  // The link's target lies outside src, so its content can reach dst only if the link is followed.
  fs::create_symlink(dir.path() / "outside.txt", src / "link.txt");
  write_file(dst / "a.txt", "old a");
  write_file(dst / "keep.txt", "kept");

  ASSERT_TRUE(copy_dir_recursive(src, dst));
  EXPECT_EQ(read_file(dst / "a.txt"), "new a");
  EXPECT_EQ(read_file(dst / "sub" / "b.txt"), "new b");
  // Copying merges into an existing folder: names absent from the source survive.
  EXPECT_EQ(read_file(dst / "keep.txt"), "kept");
  // The copy must be a file of its own and not another link to outside.txt.
  EXPECT_FALSE(fs::is_symlink(dst / "link.txt"));
  EXPECT_EQ(read_file(dst / "link.txt"), "linked");
}

TEST(CopyDirRecursive, ErrorTexts) {
  testkit::TempDir dir;
  const auto missing = copy_dir_recursive(dir.path() / "none", dir.path() / "out");
  ASSERT_FALSE(missing);
  // Kind::Cli is displayed without a prefix, so the text below is the whole message.
  EXPECT_EQ(missing.error().kind(), Error::Kind::Cli);
  EXPECT_EQ(missing.error().display(), "readdir " + (dir.path() / "none").string() +
                                           ": No such file or directory (os error 2)");

  write_file(dir.path() / "file", "x");
  // A folder cannot be made beneath a regular file. Only the start of the message is checked,
  // which leaves the system's reason open.
  const auto blocked = copy_dir_recursive(dir.path(), dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().display().starts_with("mkdir " +
                                                    (dir.path() / "file" / "sub").string() + ": "));

  write_file(dir.path() / "src" / "ok.txt", "x");
  // The link is listed in the source folder but leads nowhere, so following it to copy the content
  // must fail. The message names the link, not its target.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "src" / "dangling");
  const auto dangling = copy_dir_recursive(dir.path() / "src", dir.path() / "dst");
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().display().starts_with(
      "copy " + (dir.path() / "src" / "dangling").string() + ": "));
}

}  // namespace
}  // namespace vesk::util
