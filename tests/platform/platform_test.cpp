/*
 * Checks paths, files, locks and processes through the platform layer's public functions, with
 * real files and real child processes. Most cases work in a temporary directory, and several use a
 * name that is hard to encode, so that a lossy conversion anywhere on the way shows up. Results
 * often have two layers: the outer one tells whether the call worked, the inner one whether there
 * was anything to return. The process cases start small helper programs and observe them through
 * the files they write or the directories they occupy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

// The platform layer through its own interface, so that the same cases hold on every system.
namespace brackwen::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Latin, CJK, an emoji outside the BMP and an apostrophe: none survives an ANSI code page.
constexpr const char* kWideName = "J\xC3\xB6rg's \xE5\xB1\xB1\xE7\x94\xB0 \xF0\x9F\x8E\xAE";

TEST(PathText, Utf8RoundTripsThroughPaths) {
  for (const std::string& text : {std::string("plain"), std::string(kWideName), std::string("")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
  }
}

TEST(Files, NonAsciiNamesReachTheDisk) {
  TempDir temp;
  const auto directory = temp.path() / path_from_utf8(kWideName);
  ASSERT_TRUE(create_directories_shared(directory / "a" / "b"));
  const auto file = directory / path_from_utf8(std::string(kWideName) + ".txt");
  ASSERT_TRUE(replace_file_contents(file, "first"));
  ASSERT_TRUE(replace_file_contents(file, "second"));
  // The fallback text differs from the expected content, so a failed read fails the comparison
  // instead of throwing.
  EXPECT_EQ(read_file_bytes(file).value_or("unreadable"), "second");

  // The directory holds the file under the same name and nothing left over from replacing it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(path_to_utf8(entry.path().filename()));
  }
  // Directory iteration has no specified order. Sorted by bytes, 'J' (0x4A) comes before 'a'
  // (0x61).
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kWideName) + ".txt", "a"}));
}

TEST(Files, QueryTellsFilesDirectoriesAndAbsence) {
  TempDir temp;
  ASSERT_TRUE(write_file_in_place(temp / "f", "12345"));
  const auto file = query_file(temp / "f");
  // Both layers have to hold before the double dereference below: the query worked, and it found
  // something.
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->kind, FileInfo::Kind::Regular);
  EXPECT_EQ((*file)->size, 5u);
  const auto directory = query_file(temp.path());
  ASSERT_TRUE(directory && *directory);
  EXPECT_EQ((*directory)->kind, FileInfo::Kind::Directory);
  // The last path goes through a regular file, which POSIX reports with a different error than a
  // missing name. It still has to count as absence and not as a failed query.
  for (const auto& missing : {temp / "none", temp / "none" / "deeper", temp / "f" / "below"}) {
    SCOPED_TRACE(path_to_utf8(missing));
    const auto answer = query_file(missing);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(path_exists(missing));
  }
  EXPECT_TRUE(platform::is_regular_file(temp / "f"));
  EXPECT_FALSE(platform::is_regular_file(temp.path()));
}

TEST(Files, PrivateFileNeverReplacesAnExistingOne) {
  TempDir temp;
  ASSERT_TRUE(create_private_file(temp / "key", "secret"));
  EXPECT_FALSE(create_private_file(temp / "key", "other"));
  EXPECT_EQ(read_file_bytes(temp / "key").value_or(""), "secret");
}

TEST(Files, AppendingAndKeepingLeaveWhatIsThere) {
  TempDir temp;
  {
    // The file does not exist yet, so this also shows that opening with Truncate creates it.
    auto file = File::open_for_writing(temp / "log", ExistingContent::Truncate);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("one,"));
    ASSERT_TRUE(file->flush_data());
    ASSERT_TRUE(file->close());
  }
  auto file = File::open_for_writing(temp / "log", ExistingContent::Append);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("two"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_file_bytes(temp / "log").value_or(""), "one,two");
  {
    // Kept content is written over where asked, not after the end.
    auto kept = File::open_for_writing(temp / "log", ExistingContent::Keep);
    ASSERT_TRUE(kept);
    // Three bytes are replaced at offset 0, so "one,two" becomes "ONE,two" with its length
    // unchanged.
    ASSERT_TRUE(kept->write_at(0, "ONE"));
    ASSERT_TRUE(kept->close());
  }
  EXPECT_EQ(read_file_bytes(temp / "log").value_or(""), "ONE,two");
  EXPECT_TRUE(rename_path(temp / "log", temp / "moved"));
  EXPECT_FALSE(path_exists(temp / "log"));
  EXPECT_TRUE(flush_file_system(temp.path()));
  EXPECT_TRUE(flush_directory(temp.path()));
}

TEST(Files, AFileHeldInMemoryReadsBackWhatWasWrittenAnywhere) {
  auto file = File::create_in_memory("platform-test");
#ifdef _WIN32
  EXPECT_FALSE(file);
#else
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write_at(1 << 20, "end"));
  ASSERT_TRUE(file->write_at(0, "start"));
  // The gap counts towards the size: 1048576 + 3 = 1048579, although just eight bytes were
  // written.
  EXPECT_EQ(file->size().value_or(0), (1u << 20) + 3);
  // One byte more than is read, and zeroed, so that the text is terminated for EXPECT_STREQ.
  char read[6] = {};
  ASSERT_EQ(file->read_at(0, read, 5).value_or(0), 5u);
  EXPECT_STREQ(read, "start");
  // Five bytes are asked for but three remain before the end, so the read is short. The rest of
  // the buffer still holds bytes of "start", which is why the next line compares three characters.
  ASSERT_EQ(file->read_at(1 << 20, read, 5).value_or(0), 3u);
  EXPECT_EQ(std::string(read, 3), "end");
#endif
}

// A timeout is not an error: acquire then succeeds with an empty inner value. The second attempt
// runs out after 100 ms while the first lock is held, and resetting that lock lets a third attempt
// succeed with no waiting time at all.
TEST(FileLock, ASecondHolderWaitsAndThenGivesUp) {
  TempDir temp;
  const auto lock_file = temp / "install.lock";
  auto first = FileLock::acquire(lock_file, 0ms);
  ASSERT_TRUE(first && *first);
  const auto second = FileLock::acquire(lock_file, 100ms);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  first->reset();
  const auto third = FileLock::acquire(lock_file, 0ms);
  ASSERT_TRUE(third && *third);
}

TEST(Process, IdsOfRunningAndUnknownProcesses) {
  EXPECT_TRUE(process_is_running(current_process_id()));
  // On POSIX, 0 and negative ids address process groups in kill, so a bare existence check through
  // it could answer yes for them.
  EXPECT_FALSE(process_is_running(0));
  EXPECT_FALSE(process_is_running(-5));
}

TEST(Process, ArgumentsAndWorkingDirectoryArriveUnchanged) {
  TempDir temp;
  const auto working = temp.path() / path_from_utf8(kWideName);
  ASSERT_TRUE(create_directories_shared(working));
  // An empty argument, embedded quotes and backslashes before a quote or at the end are the cases
  // that go wrong where arguments are joined into one command line and split again, as on Windows.
  const std::vector<std::string> arguments = {
      "plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\\"slash", kWideName,
      "--server=127.0.0.1:4000"};
  ASSERT_TRUE(start_detached_process(BRACKWEN_ARGUMENT_RECORDER, arguments, working));
  std::string expected = path_to_utf8(working) + "\n";
  for (const auto& argument : arguments) expected += argument + "\n";
  // The started process is detached, so its record is awaited here. The recorder writes its
  // working directory first and then one argument per line, which is the order built up in
  // expected.
  EXPECT_EQ(testing::wait_for_file(working / "arguments.txt"), expected);
}

// What keeps a game from being replaced while it runs: its program lying below a directory.
TEST(Process, RunsFromFindsTheDirectoriesOfARunningProgram) {
  TempDir temp;
  const std::filesystem::path idle = BRACKWEN_IDLE_PROGRAM;
  const auto game = temp.path() / path_from_utf8(kWideName);
  ASSERT_TRUE(create_directories_shared(game / "bin"));
  const auto program = game / "bin" / idle.filename();
  // The program is copied below the game directory because its own location is what the query
  // looks for. Until it is started, its mere presence there must not count.
  std::filesystem::copy_file(idle, program);
  EXPECT_FALSE(process_runs_from(game));
  {
    const testing::ChildProcess running(program, {"30"});
    ASSERT_TRUE(running.started()) << "system error " << running.start_error();
    auto folded = path_to_utf8(game);
    // The cast to unsigned char matters: passing a negative char to toupper is undefined, and the
    // UTF-8 bytes of the name are negative where char is signed.
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const struct {
      std::filesystem::path directory;
      bool runs;
    } cases[] = {
        {game, true},
        {game / "bin", true},
        {game / "bin" / "", true},
        {temp.path(), true},
        {game / "bin" / "..", true},
        // A name that only begins like the program's directory is another directory.
        {game / "bi", false},
        {game / "bin" / idle.filename() / "below", false},
        {temp / "elsewhere", false},
#ifdef _WIN32
        // Windows names differ by case only in letters it folds; the folded directory is the same.
        {path_from_utf8(folded), true},
#endif
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(path_to_utf8(c.directory));
      EXPECT_EQ(process_runs_from(c.directory), c.runs);
    }
  }
  // Leaving the block destroyed the child, and the directory has to count as free again.
  EXPECT_FALSE(process_runs_from(game));
}

#ifndef _WIN32
// A program started from elsewhere that works in a game's directory reads its files there.
TEST(Process, RunsFromFindsTheWorkingDirectoryOfARunningProgram) {
  TempDir temp;
  const auto game = temp.path() / "game";
  ASSERT_TRUE(create_directories_shared(game / "data"));
  const auto here = std::filesystem::current_path();
  // The child inherits the working directory that is current when it starts. The old one is
  // restored before the assertion, so a failed start does not leave later tests inside a directory
  // that is about to be removed.
  std::filesystem::current_path(game);
  const testing::ChildProcess running(BRACKWEN_IDLE_PROGRAM, {"30"});
  std::filesystem::current_path(here);
  ASSERT_TRUE(running.started()) << "system error " << running.start_error();
  EXPECT_TRUE(process_runs_from(game));
  EXPECT_TRUE(process_runs_from(temp.path()));
  // Neither a directory below the working directory nor a sibling whose name is a prefix of "game"
  // may match.
  EXPECT_FALSE(process_runs_from(game / "data"));
  EXPECT_FALSE(process_runs_from(temp / "gam"));
}
#endif

TEST(Process, AMissingProgramIsAnError) {
  TempDir temp;
  EXPECT_FALSE(start_detached_process(temp / "no-such-program", {}, std::nullopt));
}

}  // namespace
}  // namespace brackwen::platform
