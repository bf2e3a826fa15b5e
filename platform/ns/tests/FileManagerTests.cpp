/*
 * Runs the path functions, the file manager, the replacing writes and the file handle against the
 * real file system. Tests that touch the disk make a scratch folder, build paths inside it, act on
 * them and read the outcome back with a separate call, so a wrong answer and a wrong effect both
 * show. Failures are read from an ns::Error passed by pointer, down to the POSIX error beneath it.
 * The home directory and the umask belong to the whole process, so the tests that change them move
 * them on before ending. The killed-writer test starts a disabled test as its child process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ns/FileHandle.h"
#include "ns/FileManager.h"
#include "ns/PathUtils.h"
#include "testkit/ChildTest.h"

namespace {

using ns::FileManager;

// Owns a new folder under /tmp for the length of a test and removes it with its contents on the
// way out, also when a failed ASSERT returns early. Declare it before handles or children that use
// the folder, so that they are destroyed first.
class ScratchDir {
public:
  ScratchDir() {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/ns-files-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Joins as plain text without tidying the name, so dir / "a/b" reaches into subfolders and the
  // result can be compared letter by letter with a path reported in an error.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

ns::Data bytes(const std::string& s) { return ns::Data::fromString(s); }

// Turns a failed read into a marker text, so a comparison fails with a readable message instead of
// reaching into an empty optional.
std::string contents(const std::string& path) {
  auto d = ns::readFile(path);
  return d ? d->toString() : std::string("<missing>");
}

// --- path text ---------------------------------------------------------------------------

struct PathCase {
  const char* input;
  const char* expected;
};

// The rows are resolved as text; folders such as /a/b/c need not exist. In "a/../../b" the first
// ".." cancels "a" and the second has nothing left to cancel, so a relative path keeps it and
// gives "../b". An absolute path drops it instead, as "/../a" becomes "/a", because nothing lies
// above the root.
TEST(PathUtils, StandardizingPath) {
  const PathCase cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b//c/", "/a/b/c"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"//", "/"},
      {"a/../../b", "../b"},
      {"./a/.", "a"},
      {"../../x", "../../x"},
      {"/a/b/c/../../..", "/"},
      {"", ""},
      {"a//b///", "a/b"},
      {"/tmp/x/..", "/tmp"},
  };
  // The input is streamed into the message because the two compared texts alone do not tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(ns::path::standardizingPath(c.input), c.expected) << c.input;
}

// The home set here is shared by the whole process, and the later calls read it, so the order of
// the lines matters: the expectations up to the second setHomeDirectory hold for the first home.
TEST(PathUtils, TildeExpandsToTheApplicationHome) {
  ScratchDir home;
  ns::setHomeDirectory(home.path());
  EXPECT_EQ(ns::path::expandingTildeInPath("~"), home.path());
  EXPECT_EQ(ns::path::expandingTildeInPath("~/Documents/x"), home.path() + "/Documents/x");
  // Standardizing expands the tilde as well as resolving "..": Library is cancelled, Documents
  // stays and the closing slash goes.
  EXPECT_EQ(ns::path::standardizingPath("~/Library/../Documents/"), home.path() + "/Documents");
  // A user who cannot be found leaves the text as it was, and in the next line a tilde that does
  // not open the path is an ordinary character.
  EXPECT_EQ(ns::path::expandingTildeInPath("~no-such-user-here/x"), "~no-such-user-here/x");
  EXPECT_EQ(ns::path::expandingTildeInPath("a/~"), "a/~");
  // Looks up a named user rather than the home set above. The expected text relies on root's home
  // being /root on the machine that runs the test.
  EXPECT_EQ(ns::path::expandingTildeInPath("~root/x"), "/root/x");
  EXPECT_EQ(ns::searchPathForDirectory(ns::SearchPathDirectory::Documents), home.path() + "/Documents");
  // Passing false keeps the tilde in the answer instead of expanding it to the home.
  EXPECT_EQ(ns::searchPathForDirectory(ns::SearchPathDirectory::Caches, false), "~/Library/Caches");
  EXPECT_EQ(ns::URLForDirectory(ns::SearchPathDirectory::Documents).path(), home.path() + "/Documents");
  // This home does not exist yet and the test makes no folder there. The existence check below
  // therefore shows that the layer itself has created the missing parents along with tmp.
  ns::setHomeDirectory(home.path() + "/deep/container");
  EXPECT_EQ(ns::temporaryDirectory(), home.path() + "/deep/container/tmp");
  EXPECT_TRUE(FileManager::defaultManager().fileExistsAtPath(home.path() + "/deep/container/tmp"));
  // Moves the shared home off the scratch folder before that folder is deleted; later tests would
  // otherwise resolve "~" into a removed place. What the home becomes depends on the machine, so
  // the check asks just that it differs.
  ns::setHomeDirectory("");
  EXPECT_NE(ns::homeDirectory(), home.path());
}

// Covers splitting, joining and the questions about the last component, with the slash cases that
// are easy to break.
TEST(PathUtils, ComponentsAndExtensions) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ns::path::pathComponents("/tmp/scratch.tiff"), (V{"/", "tmp", "scratch.tiff"}));
  // A closing slash is reported as a last component of its own, whereas the doubled slash in the
  // next line adds no component.
  EXPECT_EQ(ns::path::pathComponents("/tmp/scratch/"), (V{"/", "tmp", "scratch", "/"}));
  EXPECT_EQ(ns::path::pathComponents("tmp//scratch"), (V{"tmp", "scratch"}));
  EXPECT_EQ(ns::path::pathWithComponents({"/", "tmp", "x"}), "/tmp/x");

  // One row gives the four answers for the same path, because they have to agree: the parent and
  // the last component are the two halves of the path. Closing slashes are dropped first, so
  // "dir.bundle/" has the extension "bundle". A leading dot starts a name and not an extension,
  // hence ".hidden" has none, and "scratch.tar.gz" loses just its last one.
  const struct {
    const char* path;
    const char* last;
    const char* parent;
    const char* ext;
    const char* noExt;
  } cases[] = {
      {"/tmp/scratch.tiff", "scratch.tiff", "/tmp", "tiff", "/tmp/scratch"},
      {"/tmp/lock/", "lock", "/tmp", "", "/tmp/lock"},
      {"/tmp", "tmp", "/", "", "/tmp"},
      {"/", "/", "/", "", "/"},
      {"scratch.tar.gz", "scratch.tar.gz", "", "gz", "scratch.tar"},
      {"/a/.hidden", ".hidden", "/a", "", "/a/.hidden"},
      {"dir.bundle/", "dir.bundle", "", "bundle", "dir"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ns::path::lastPathComponent(c.path), c.last) << c.path;
    EXPECT_EQ(ns::path::deletingLastPathComponent(c.path), c.parent) << c.path;
    EXPECT_EQ(ns::path::pathExtension(c.path), c.ext) << c.path;
    EXPECT_EQ(ns::path::deletingPathExtension(c.path), c.noExt) << c.path;
  }
  // Slashes from both sides of the joint collapse to one and the closing ones go, so "/tmp/" and
  // "/x//" give "/tmp/x".
  EXPECT_EQ(ns::path::appendingPathComponent("/tmp/", "/x//"), "/tmp/x");
  EXPECT_EQ(ns::path::appendingPathComponent("", "x"), "x");
  EXPECT_EQ(ns::path::appendingPathComponent("/", "x"), "/x");
  EXPECT_EQ(ns::path::appendingPathExtension("/tmp/a.old", "tiff"), "/tmp/a.old.tiff");
  // The closing slash goes before the extension is added; otherwise the result would be a hidden
  // file inside /tmp.
  EXPECT_EQ(ns::path::appendingPathExtension("/tmp/", "tiff"), "/tmp.tiff");
  EXPECT_EQ(ns::path::appendingPathExtension("/", "tiff"), "");
}

// --- items -------------------------------------------------------------------------------

TEST(FileManager, CreatesListsMovesCopiesAndRemovesItems) {
  // The steps build on each other: the tree made first is listed, then copied, the copy is moved,
  // and the moved tree is removed. Steps that later ones need use ASSERT, so a failure stops the
  // test at its cause.
  ScratchDir dir;
  auto& fm = FileManager::defaultManager();
  ns::Error error;
  ASSERT_TRUE(fm.createDirectoryAtPath(dir / "a/b/c", true, &error)) << error.description();
  ASSERT_TRUE(fm.createDirectoryAtPath(dir / "a/b/c", true));  // existing: fine with intermediates
  ASSERT_TRUE(fm.createFileAtPath(dir / "a/b/c/f.txt", bytes("hello")));
  ASSERT_TRUE(fm.createFileAtPath(dir / "a/top.txt", bytes("top")));
  // The target is stored as the relative text "top.txt" and is resolved from the folder that holds
  // the link, so the link in the copied tree finds the copied file.
  ASSERT_TRUE(fm.createSymbolicLinkAtPath(dir / "a/link", "top.txt"));

  // The same variable serves both queries. It holds true after the first, so the second has to
  // write false into it and not merely leave it alone.
  bool isDir = false;
  EXPECT_TRUE(fm.fileExistsAtPath(dir / "a/b", &isDir));
  EXPECT_TRUE(isDir);
  EXPECT_TRUE(fm.fileExistsAtPath(dir / "a/top.txt", &isDir));
  EXPECT_FALSE(isDir);
  EXPECT_EQ(fm.contentsOfDirectoryAtPath(dir / "a").value(), (std::vector<std::string>{"b", "link", "top.txt"}));
  // The expected order puts a folder directly before what it contains, with paths relative to the
  // folder asked about.
  EXPECT_EQ(fm.subpathsOfDirectoryAtPath(dir / "a").value(),
            (std::vector<std::string>{"b", "b/c", "b/c/f.txt", "link", "top.txt"}));
  EXPECT_EQ(fm.destinationOfSymbolicLinkAtPath(dir / "a/link").value(), "top.txt");

  ASSERT_TRUE(fm.copyItemAtPath(dir / "a", dir / "copy", &error)) << error.description();
  EXPECT_EQ(contents(dir / "copy/b/c/f.txt"), "hello");
  // The copied link is still a link with the same text; had the copy followed it, there would be a
  // regular file here.
  EXPECT_EQ(fm.destinationOfSymbolicLinkAtPath(dir / "copy/link").value(), "top.txt");
  EXPECT_TRUE(fm.contentsEqualAtPath(dir / "a/b/c/f.txt", dir / "copy/b/c/f.txt"));

  ASSERT_TRUE(fm.moveItemAtPath(dir / "copy", dir / "moved", &error)) << error.description();
  EXPECT_FALSE(fm.fileExistsAtPath(dir / "copy"));
  EXPECT_EQ(contents(dir / "moved/top.txt"), "top");

  ASSERT_TRUE(fm.removeItemAtPath(dir / "moved", &error));
  EXPECT_FALSE(fm.fileExistsAtPath(dir / "moved"));
}

// Runs failing calls through one set of checks: the domain, the code, the path named in the error
// and the POSIX error beneath. The path is the one that stood in the way: moving a missing file
// names the source, moving onto an existing one names the destination.
TEST(FileManager, FailuresCarryThePlatformCodesAndThePath) {
  ScratchDir dir;
  auto& fm = FileManager::defaultManager();
  ASSERT_TRUE(fm.createFileAtPath(dir / "exists", bytes("keep")));
  ASSERT_TRUE(fm.createFileAtPath(dir / "other", bytes("other")));

  struct Case {
    const char* what;
    // Answers whether the operation succeeded. Calls that return an optional are reduced to
    // has_value() so that they fit the same shape.
    std::function<bool(ns::Error*)> op;
    int64_t code;
    std::string path;
  };
  // The code depends on the kind of operation as well as on the cause. Reading something missing
  // gives 260, while removing or moving it gives 4. A destination that already exists gives 516
  // for move, copy and mkdir alike.
  const std::vector<Case> cases = {
      {"read missing", [&](ns::Error* e) { return fm.contentsAtPath(dir / "missing", e).has_value(); }, 260,
       dir / "missing"},
      {"remove missing", [&](ns::Error* e) { return fm.removeItemAtPath(dir / "missing", e); }, 4, dir / "missing"},
      {"move missing", [&](ns::Error* e) { return fm.moveItemAtPath(dir / "missing", dir / "x", e); }, 4,
       dir / "missing"},
      {"move onto existing", [&](ns::Error* e) { return fm.moveItemAtPath(dir / "other", dir / "exists", e); }, 516,
       dir / "exists"},
      {"copy onto existing", [&](ns::Error* e) { return fm.copyItemAtPath(dir / "other", dir / "exists", e); }, 516,
       dir / "exists"},
      {"mkdir without parent", [&](ns::Error* e) { return fm.createDirectoryAtPath(dir / "p/q", false, e); }, 4,
       dir / "p/q"},
      {"mkdir existing", [&](ns::Error* e) { return fm.createDirectoryAtPath(dir.path(), false, e); }, 516, dir.path()},
      {"list a file", [&](ns::Error* e) { return fm.contentsOfDirectoryAtPath(dir / "exists", e).has_value(); }, 260,
       dir / "exists"},
      {"attributes of missing", [&](ns::Error* e) { return fm.attributesOfItemAtPath(dir / "missing", e).has_value(); },
       260, dir / "missing"},
  };
  for (const auto& c : cases) {
    // A new error for each row, so that details left by the previous row cannot satisfy the
    // checks.
    ns::Error error;
    EXPECT_FALSE(c.op(&error)) << c.what;
    EXPECT_EQ(error.domain(), ns::CocoaErrorDomain) << c.what;
    EXPECT_EQ(error.code(), c.code) << c.what;
    EXPECT_EQ(error.userInfo()[ns::FilePathErrorKey].stringValue(), c.path) << c.what;
    auto underlying = error.underlyingError();
    ASSERT_TRUE(underlying.has_value()) << c.what;
    EXPECT_EQ(underlying->domain(), ns::POSIXErrorDomain) << c.what;
  }
  // Nothing was lost on the way.
  EXPECT_EQ(contents(dir / "exists"), "keep");
  // The refused move must not have taken its source away.
  EXPECT_EQ(contents(dir / "other"), "other");
}

TEST(FileManager, AttributesSizeDatesAndPermissions) {
  ScratchDir dir;
  auto& fm = FileManager::defaultManager();
  std::string file = dir / "f";
  ASSERT_TRUE(ns::writeFile(file, bytes("12345")));
  auto a = fm.attributesOfItemAtPath(file);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, ns::FileTypeRegular);
  EXPECT_EQ(a->size, 5u);
  EXPECT_LE(a->creationDate, a->modificationDate);
  // The dictionary form has to carry the same size as the struct field.
  EXPECT_EQ(a->dictionary()[ns::FileSize].integerValue(), 5);

  // A quarter of a second is exact in binary, so the fraction must survive the round trip. Near
  // 1e9 doubles lie about 1.2e-7 apart, which the tolerance of 1e-6 below leaves room for.
  ns::Date past = ns::Date::fromTimeIntervalSince1970(1000000000.25);
  ASSERT_TRUE(fm.setModificationDate(file, past));
  ASSERT_TRUE(fm.setPosixPermissions(file, 0600));
  // The attributes are a snapshot, so they are read again after the changes.
  a = fm.attributesOfItemAtPath(file);
  EXPECT_NEAR(a->modificationDate.timeIntervalSince1970(), 1000000000.25, 1e-6);
  EXPECT_EQ(a->posixPermissions, 0600u);
  // Without a birth time the stand-in is never later than the modification.
  if (!a->creationDateIsBirthTime) {
    EXPECT_LE(a->creationDate, a->modificationDate);
  }

  auto d = fm.attributesOfItemAtPath(dir.path());
  EXPECT_EQ(d->type, ns::FileTypeDirectory);
  auto fsAttrs = fm.attributesOfFileSystemForPath(dir.path());
  ASSERT_TRUE(fsAttrs);
  EXPECT_GT(fsAttrs->size, 0u);
  EXPECT_LE(fsAttrs->freeSize, fsAttrs->size);
}

// Names are accepted with or without the "user." prefix and are reported without it.
TEST(FileManager, ExtendedAttributesLiveInTheUserNameSpace) {
  ScratchDir dir;
  auto& fm = FileManager::defaultManager();
  std::string file = dir / "log.txt";
  ASSERT_TRUE(ns::writeFile(file, bytes("x")));
  ns::Error error;
  // The first write also probes the file system: ENOTSUP skips the test, while another error fails
  // it. The value is empty on purpose, since an attribute may serve as a mere mark.
  if (!fm.setExtendedAttribute(file, "loghub.log.archived", ns::Data(), &error)) {
    auto u = error.underlyingError();
    if (u && u->code() == ENOTSUP) GTEST_SKIP() << "file system without user extended attributes";
    FAIL() << error.description();
  }
  // Stored with the prefix and read back below as "other", so both spellings reach the same
  // attribute.
  ASSERT_TRUE(fm.setExtendedAttribute(file, "user.other", bytes("value")));
  EXPECT_EQ(fm.extendedAttribute(file, "loghub.log.archived").value().length(), 0u);
  EXPECT_EQ(fm.extendedAttribute(file, "other").value().toString(), "value");
  EXPECT_EQ(fm.extendedAttributeNames(file).value(), (std::vector<std::string>{"loghub.log.archived", "other"}));

  ASSERT_TRUE(fm.removeExtendedAttribute(file, "loghub.log.archived"));
  // Cleared so that the code checked next can come from this call alone.
  error = ns::Error();
  EXPECT_FALSE(fm.extendedAttribute(file, "loghub.log.archived", &error));
  // ENODATA says that the file is there but the attribute is not. The second removal below reports
  // the same instead of passing as a success.
  EXPECT_EQ(error.underlyingError()->code(), ENODATA);
  error = ns::Error();
  EXPECT_FALSE(fm.removeExtendedAttribute(file, "loghub.log.archived", &error));
  EXPECT_EQ(error.underlyingError()->code(), ENODATA);
}

// --- atomic writes -----------------------------------------------------------------------

// Both replacing writes: the one flushed to disk and the one that is not.
using ReplacingWrite = bool (*)(const std::string&, const ns::Data&, ns::Error*);
// The child writer picks its function from this array by index modulo 2, so another entry needs a
// change there as well.
const ReplacingWrite kReplacingWrites[] = {ns::writeFileAtomically, ns::replaceFileContents};

TEST(FileManager, AtomicWriteKeepsPermissionsAndLeavesNoTemporaryFile) {
  for (ReplacingWrite write : kReplacingWrites) {
    // Each kind gets its own folder. In a shared one the second kind would find the file left at
    // 0640, and the check for a new file's 0600 would fail.
    ScratchDir dir;
    std::string file = dir / "settings.plist";
    // A new file is the user's alone; a replaced one keeps what it had.
    ASSERT_TRUE(write(file, bytes("one"), nullptr));
    EXPECT_EQ(FileManager::defaultManager().attributesOfItemAtPath(file)->posixPermissions, 0600u);
    // 0640 differs from the 0600 of a new file, so the check after the second write can tell kept
    // permissions from default ones.
    ASSERT_TRUE(FileManager::defaultManager().setPosixPermissions(file, 0640));
    ASSERT_TRUE(write(file, bytes("two"), nullptr));
    EXPECT_EQ(contents(file), "two");
    EXPECT_EQ(FileManager::defaultManager().attributesOfItemAtPath(file)->posixPermissions, 0640u);
    // The listing includes hidden names, so a temporary file left behind would appear as a second
    // entry.
    EXPECT_EQ(FileManager::defaultManager().contentsOfDirectoryAtPath(dir.path()).value(),
              std::vector<std::string>{"settings.plist"});

    ns::Error error;
    // Missing parent folders are not made by a write; the call fails and says so.
    EXPECT_FALSE(write(dir / "no-such-dir/x", bytes("x"), &error));
    EXPECT_EQ(error.code(), ns::FileNoSuchFileError);
  }
}

// Under the usual desktop umask, what the file layer makes is the user's alone; a folder made
// with other permissions gets exactly those, whatever the umask.
TEST(FileManager, WhatItMakesIsTheUsersAloneUnlessAskedOtherwise) {
  ScratchDir dir;
  auto& fm = FileManager::defaultManager();
  // Reads the result without testing it, so the path has to exist; the loop asserts that the
  // making succeeded first.
  const auto mode = [&](const std::string& path) { return fm.attributesOfItemAtPath(path)->posixPermissions; };
  // The rows run in order and some lean on earlier ones. "its subfolder" makes nothing and looks
  // at what the first row made on the way, and the last row tightens the album that the third row
  // left at 0755.
  const struct {
    const char* name;
    // Set for the length of the call. With 077 a plain mkdir of 0755 would come out as 0700, so
    // the third row passes only if the permissions are set apart from the umask.
    mode_t umask;
    std::function<bool()> make;
    std::string path;
    std::uint32_t expected;
  } cases[] = {
      {"folder", 022, [&] { return fm.createDirectoryAtPath(dir / "a/b", true); }, dir / "a", 0700},
      {"its subfolder", 022, [] { return true; }, dir / "a/b", 0700},
      {"folder asked for", 077, [&] { return fm.createDirectoryAtPath(dir / "album", false, nullptr, 0755); },
       dir / "album", 0755},
      {"atomic write", 022, [&] { return ns::writeFileAtomically(dir / "atomic", bytes("x")); }, dir / "atomic", 0600},
      {"plain write", 022, [&] { return ns::writeFile(dir / "plain", bytes("x")); }, dir / "plain", 0600},
      {"private file", 022, [&] { return ns::createPrivateFile(dir / "empty"); }, dir / "empty", 0600},
      {"folder an earlier version made open", 022, [&] { return ns::createPrivateDirectory(dir / "album"); },
       dir / "album", 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The umask belongs to the process. It is put back right after the call and before the ASSERT,
    // so a failing row cannot leave it changed for later tests.
    const mode_t before = ::umask(c.umask);
    const bool made = c.make();
    ::umask(before);
    ASSERT_TRUE(made);
    EXPECT_EQ(mode(c.path), c.expected);
  }
  // A private file is made only where nothing is: a link there is not followed.
  ASSERT_TRUE(fm.createSymbolicLinkAtPath(dir / "link", dir / "elsewhere"));
  // The link points at a name that does not exist. Following it would create that file, which the
  // next line rules out.
  EXPECT_FALSE(ns::createPrivateFile(dir / "link"));
  EXPECT_FALSE(fm.fileExistsAtPath(dir / "elsewhere"));
  // An existing regular file counts as success and keeps its content.
  EXPECT_TRUE(ns::createPrivateFile(dir / "atomic"));
  EXPECT_EQ(contents(dir / "atomic"), "x");
  // A link in a private folder's place is someone's choice: it and its folder are left.
  ASSERT_TRUE(fm.createDirectoryAtPath(dir / "elsewhere", false, nullptr, 0755));
  // The call succeeds, yet the folder behind the link stays at 0755, where a real folder would
  // have been tightened to 0700.
  EXPECT_TRUE(ns::createPrivateDirectory(dir / "link"));
  EXPECT_EQ(mode(dir / "elsewhere"), 0755u);
}

// The sizes cover the empty file, both sides of 64 KiB and a little over 1 MiB, where a reader
// that works in blocks could lose or repeat a piece.
TEST(FileManager, ReadsWholeFilesOfEverySize) {
  ScratchDir dir;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{(1 << 20) + 3}}) {
    std::string text(size, 'x');
    // Puts a changing letter at every 4093rd byte. That step is prime and does not line up with
    // blocks of a power of two, so swapped or repeated blocks change the text: index 0 gets 'a',
    // and 4093 % 26 is 11, so index 4093 gets 'l'.
    for (std::size_t i = 0; i < size; i += 4093) text[i] = static_cast<char>('a' + i % 26);
    const std::string file = dir / ("f" + std::to_string(size));
    ASSERT_TRUE(ns::writeFile(file, bytes(text)));
    EXPECT_EQ(contents(file), text) << size;
  }
  // A file that reports no size is read to its end all the same.
  auto status = ns::readFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->view().find("Pid:"), std::string_view::npos);
}

// The killed writer of the test below: replaces the file with one content after the other
// until it is killed.
TEST(FileManagerWriterChild, DISABLED_ReplacesUntilKilled) {
  // Both variables are set by the parent. Without them the test skips itself, so running the
  // disabled tests by hand does not end in an endless loop.
  const char* file = std::getenv("FILE_WRITER_PATH");
  const char* kind = std::getenv("FILE_WRITER_KIND");
  if (file == nullptr || kind == nullptr)
    GTEST_SKIP() << "runs only as the child of FileManager.AtomicWriteSurvivesAKilledWriter";
  // Size and letters must match those in the parent test, which compares the file with its own
  // copies. At 4 MiB a write lasts long enough for the kill to land inside it.
  const size_t size = 4 << 20;
  const ns::Data a = bytes(std::string(size, 'a')), b = bytes(std::string(size, 'b'));
  const ReplacingWrite write = kReplacingWrites[std::atoi(kind) % 2];
  std::printf("writing\n");
  // The loop below never returns, so text left in the stdout buffer would not reach the waiting
  // parent.
  std::fflush(stdout);
  // Starts with b, because the parent's first file holds a, so the first replacement already
  // changes the content. Results are ignored; the kill is what ends the loop.
  for (int i = 0;; ++i) write(file, i % 2 ? a : b, nullptr);
}

// A writer killed at any moment leaves the old file or the new one, whole (either kind of
// replacing write, round by round).
TEST(FileManager, AtomicWriteSurvivesAKilledWriter) {
  ScratchDir dir;
  std::string file = dir / "state.bin";
  const size_t size = 4 << 20;
  const std::string a(size, 'a');
  const std::string b(size, 'b');
  // There must be a whole file before the first child starts, since a kill may come before its
  // first replacement is done.
  ASSERT_TRUE(ns::writeFileAtomically(file, bytes(a)));

  for (int round = 0; round < 12; ++round) {
    // The name has to match the child test exactly. The round number is passed as the kind, so
    // even rounds use the first replacing write and odd rounds the second.
    testkit::ChildTest writer("FileManagerWriterChild.DISABLED_ReplacesUntilKilled",
                              {"FILE_WRITER_PATH=" + file, "FILE_WRITER_KIND=" + std::to_string(round)});
    // Waiting for the line puts the kill after start-up. The pause that follows differs from round
    // to round: round * 7 % 40 gives 0, 7, 14, 21, 28, 35, 2, 9 and so on up to 37 milliseconds.
    ASSERT_TRUE(writer.waitForOutput("writing\n")) << writer.output();
    ::usleep(static_cast<useconds_t>(1000 * (round * 7 % 40)));
    // SIGKILL cannot be caught, so the writer gets no chance to tidy up.
    ASSERT_TRUE(writer.kill(SIGKILL));
    const std::optional<int> status = writer.finish();
    // Death by signal proves that the child was still writing; a normal exit would mean that it
    // skipped or failed, and the round would show nothing.
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << writer.output();

    std::string now = contents(file);
    ASSERT_EQ(now.size(), size) << "round " << round;
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(now == a || now == b) << "torn file in round " << round;
  }
  // Temporary files of killed writers are hidden and never mistaken for the file.
  const auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(dir.path()).value();
  for (const auto& name : names) {
    if (name != "state.bin") {
      // rfind with position 0 looks at the start of the name and nowhere else, which makes it a
      // prefix test.
      EXPECT_EQ(name.rfind(".state.bin.tmp-", 0), 0u) << name;
    }
  }
}

// --- file handles ------------------------------------------------------------------------

TEST(FileHandle, ReadsAppendsSeeksTruncatesAndSyncs) {
  // One handle is followed through a file of known content, so the offsets below can be worked out
  // by hand.
  ScratchDir dir;
  std::string file = dir / "h.txt";
  ASSERT_TRUE(ns::writeFile(file, bytes("hello")));

  auto writer = ns::FileHandle::fileHandleForUpdatingAtPath(file);
  ASSERT_TRUE(writer);
  // Seeking to the end returns the new offset, 5 for "hello". The write that follows starts there
  // and makes "hello world", 11 bytes.
  EXPECT_EQ(writer->seekToEndOfFile().value(), 5u);
  ASSERT_TRUE(writer->writeData(bytes(" world")));
  ASSERT_TRUE(writer->synchronizeFile());
  ASSERT_TRUE(writer->seekToFileOffset(6));
  // Reading moves the shared offset: three bytes from 6 give "wor" and leave it at 9, so the rest
  // is "ld".
  EXPECT_EQ(writer->readDataOfLength(3)->toString(), "wor");
  EXPECT_EQ(writer->offsetInFile().value(), 9u);
  EXPECT_EQ(writer->readDataToEndOfFile()->toString(), "ld");
  // At the end of the file a read succeeds with no bytes; it is not an error.
  EXPECT_EQ(writer->readDataOfLength(10)->length(), 0u);
  ASSERT_TRUE(writer->truncateFileAtOffset(5));
  writer->closeFile();
  ns::Error error;
  // After closing, the handle object is still usable but its calls fail with EBADF, and the file
  // keeps the truncated "hello".
  EXPECT_FALSE(writer->writeData(bytes("x"), &error));
  EXPECT_EQ(error.underlyingError()->code(), EBADF);
  EXPECT_EQ(contents(file), "hello");

  auto reader = ns::FileHandle::fileHandleForReadingAtPath(file);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->readDataToEndOfFile()->toString(), "hello");
  EXPECT_FALSE(reader->writeData(bytes("x")));

  error = ns::Error();
  // Opening for writing does not create the file; the handle is null and the error tells why.
  EXPECT_EQ(ns::FileHandle::fileHandleForWritingAtPath(dir / "missing", &error), nullptr);
  EXPECT_EQ(error.code(), ns::FileNoSuchFileError);
}

}  // namespace
