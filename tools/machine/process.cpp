#include "tools/machine/process.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace parlune {

namespace fs = std::filesystem;

namespace {

// Single quotes keep everything literal in a POSIX shell but a single quote.
std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string endOf(const fs::path& program, int status) {
  std::string name = program.filename().string();
  if (status == -1) {
    return name + ": could not be waited for: " + std::strerror(errno);
  }
  if (WIFSIGNALED(status)) {
    return name + " was stopped by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return name + " exited with status " + std::to_string(WEXITSTATUS(status));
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
  std::string command = shellQuoted(program.string());
  for (const auto& argument : arguments) {
    command += ' ';
    command += shellQuoted(argument);
  }
  std::fflush(stdout);
  FILE* output = popen(command.c_str(), "r");
  if (!output) {
    throw std::runtime_error(program.filename().string() + ": could not start: " +
                             std::strerror(errno));
  }
  std::string line;
  for (int c; (c = std::fgetc(output)) != EOF;) {
    if (c == '\n') {
      onLine(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) {
    onLine(line);
  }
  int status = pclose(output);
  if (status != 0) {
    throw std::runtime_error(endOf(program, status));
  }
}

}  // namespace parlune
