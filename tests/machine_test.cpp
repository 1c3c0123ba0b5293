/*
 * Tests runReadingLines, which runs a program with an argument list and hands each line of its
 * output to a callback, throwing if the program fails, and on Linux checks that ownExecutable
 * finds this test binary.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/machine/process.h"

namespace parlune {
namespace {

// The lines a POSIX shell script prints, run with `arguments` as "$@".
std::vector<std::string> linesOf(const std::string& script, std::vector<std::string> arguments) {
  // With sh -c, the word after the script becomes $0, so the caller's arguments arrive as $1
  // onward, which is "$@".
  arguments.insert(arguments.begin(), {"-c", script, "sh"});
  std::vector<std::string> lines;
  runReadingLines("/bin/sh", arguments, [&](const std::string& line) { lines.push_back(line); });
  return lines;
}

TEST(RunReadingLines, ArgumentsArriveLiterallyAndEveryLineIsRead) {
  // Quote, dollar, backtick, backslash, empty and glob arguments would each be changed or split if
  // a shell re-parsed them, so getting them back unchanged shows they reach sh as separate
  // arguments.
  const std::vector<std::string> arguments{"it's one", "$HOME `true` \"q\" \\", "", "*"};
  auto lines = linesOf(R"(for a in "$@"; do printf '%s\n' "$a"; done; printf 'no newline')",
                       arguments);
  auto expected = arguments;
  // The last printf ends without a newline, so the final partial line must still reach the
  // callback.
  expected.push_back("no newline");
  EXPECT_EQ(lines, expected);
}

TEST(RunReadingLines, ThrowsSayingHowTheProgramEnded) {
  struct Case {
    std::string script;
    std::string message;
  };
  // Exit status 3 and SIGTERM (15) cover both ways a program can end badly; the message only has
  // to start with the expected text.
  for (const auto& [script, message] : {Case{"echo read; exit 3", "sh exited with status 3"},
                                        Case{"kill -TERM $$", "sh was stopped by signal 15"}}) {
    std::vector<std::string> lines;
    try {
      runReadingLines("/bin/sh", {"-c", script},
                      [&](const std::string& line) { lines.push_back(line); });
      ADD_FAILURE() << script << ": no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(message)) << error.what();
    }
    // The line printed before exit 3 reaches the callback before the exception; the killed shell
    // prints nothing.
    EXPECT_EQ(lines, script.starts_with("echo") ? std::vector<std::string>{"read"}
                                                : std::vector<std::string>{});
  }
}

#ifdef __linux__
TEST(OwnExecutable, IsThisTestProgram) {
  auto self = ownExecutable();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->filename(), "machine_test");
}
#endif

}  // namespace
}  // namespace parlune
