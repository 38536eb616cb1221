/*
 * Builds a started program's argument and environment vectors before the fork, then runs its exec
 * in the forked child and reports any failure as a tagged record on the start's pipe.
 */
#include "winport/linux/exec_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelto::winport::exec_child {

namespace {

// A name is what comes before the first '='; an entry with no '=' counts whole as its name. For
// example, overrides {"A=1","A=2"} over an inherited "A=0","B=3" give "B=3","A=2".
std::vector<std::string> environment_block(const std::vector<std::string>& overrides) {
  std::vector<std::string> names;
  for (const std::string& entry : overrides) names.push_back(entry.substr(0, entry.find('=')));
  std::vector<std::string> block;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& n : names) replaced = replaced || n == name;
    if (!replaced) block.push_back(entry);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    // A later entry of the same name wins.
    bool later = false;
    for (std::size_t j = i + 1; j < overrides.size(); ++j) later = later || names[j] == names[i];
    if (!later) block.push_back(overrides[i]);
  }
  return block;
}

}  // namespace

void write_record(int fd, char tag, std::int32_t value) {
  char record[1 + sizeof value];
  record[0] = tag;
  std::memcpy(record + 1, &value, sizeof value);
  // A pipe takes a record this small whole or not at all: one write.
  while (::write(fd, record, sizeof record) < 0 && errno == EINTR) {
  }
}

ExecVectors exec_vectors(const DetachedProcessRequest& request) {
  ExecVectors v;
  v.argv_text.push_back(request.application);
  for (const std::string& a : request.arguments) v.argv_text.push_back(a);
  v.env_text = environment_block(request.environment);
  // These pointers point into argv_text and env_text, so those strings must stay unchanged until
  // the exec.
  for (std::string& a : v.argv_text) v.argv.push_back(a.data());
  v.argv.push_back(nullptr);
  for (std::string& e : v.env_text) v.envp.push_back(e.data());
  v.envp.push_back(nullptr);
  return v;
}

[[noreturn]] void exec_program(const DetachedProcessRequest& request, ExecVectors& v, int report_fd) {
  if (request.null_standard_streams) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // The descriptor is closed only when it is not one of the three it was just duplicated onto.
      if (null_fd > 2) ::close(null_fd);
    }
  }
  if (!request.working_directory.empty() && ::chdir(request.working_directory.c_str()) != 0) {
    write_record(report_fd, 'E', errno);
    ::_exit(127);
  }
  ::execve(request.application.c_str(), v.argv.data(), v.envp.data());
  // execve returns only on failure; 127 is the shell's usual status for a program that could not
  // be run.
  write_record(report_fd, 'E', errno);
  ::_exit(127);
}

}  // namespace quelto::winport::exec_child
