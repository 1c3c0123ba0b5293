/*
 * Runs a child program and streams its standard output line by line. runReadingLines flushes
 * stdout and then calls spawnWritingToPipe, which starts the child with its stdout on a pipe.
 * readLines drains that pipe until end of file, and only then does runReadingLines wait for the
 * child and turn a signal or a nonzero exit into std::runtime_error. ownExecutable is separate: on
 * Linux it reads /proc/self/exe, and everywhere else it returns nullopt.
 */
#include "tools/machine/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace parlune {

namespace fs = std::filesystem;

namespace {

// The code is passed in rather than read from errno, because posix_spawn returns its error instead
// of setting errno. The message reads "name: could not WHAT: reason".
[[noreturn]] void failTo(const std::string& what, const fs::path& program, int error) {
  throw std::runtime_error(program.filename().string() + ": could not " + what + ": " +
                           std::strerror(error));
}

// Starts `program` with its standard output on a new pipe; returns the
// pipe's reading end.
int spawnWritingToPipe(const fs::path& program, const std::vector<std::string>& arguments,
                       pid_t& child) {
  int ends[2];
  if (pipe(ends) != 0) {
    failTo("make a pipe", program, errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and both original descriptors are then closed
  // in the child. No stray write end stays open there, so the reader sees end of file once the
  // child exits.
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  std::string path = program.string();
  // argv[0] is the program path. The pointers borrow from path and arguments, which outlive the
  // posix_spawn call.
  std::vector<char*> argv{path.data()};
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  int error = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or the read loop would never reach end of file.
  close(ends[1]);
  if (error != 0) {
    close(ends[0]);
    failTo("start", program, error);
  }
  return ends[0];
}

// The descriptor is taken over and closed by fclose. A last line without a newline is still
// delivered, so "a\n\nb" yields "a", "" and "b".
void readLines(int descriptor, const std::function<void(const std::string&)>& onLine) {
  FILE* output = fdopen(descriptor, "r");
  std::string line;
  for (int c; (c = std::fgetc(output)) != EOF;) {
    if (c == '\n') {
      onLine(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  std::fclose(output);
  if (!line.empty()) {
    onLine(line);
  }
}

}  // namespace

std::optional<fs::path> ownExecutable() {
#ifdef __linux__
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    return path;
  }
#endif
  return std::nullopt;
}

void runReadingLines(const fs::path& program, const std::vector<std::string>& arguments,
                     const std::function<void(const std::string&)>& onLine) {
  std::fflush(stdout);
  pid_t child = 0;
  readLines(spawnWritingToPipe(program, arguments, child), onLine);
  int status = 0;
  // The wait comes only after the output is fully read, so a child never stays blocked on a full
  // pipe while this process waits on it.
  if (waitpid(child, &status, 0) != child) {
    failTo("be waited for", program, errno);
  }
  std::string name = program.filename().string();
  if (WIFSIGNALED(status)) {
    throw std::runtime_error(name + " was stopped by signal " + std::to_string(WTERMSIG(status)) +
                             " (" + strsignal(WTERMSIG(status)) + ")");
  }
  // This check is reached only when no signal ended the child.
  if (WEXITSTATUS(status) != 0) {
    throw std::runtime_error(name + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
}

}  // namespace parlune
