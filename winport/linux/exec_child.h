#pragma once
// What the two starts of a program (create_process.cpp, kept_process.cpp) share: the
// vectors made before the fork, the forked child's exec, and the records it reports on the
// start's close-on-exec pipe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "winport/create_process.h"

namespace quelto::winport::exec_child {

inline constexpr std::size_t kRecordSize = 1 + sizeof(std::int32_t);
// What the report pipe is read up to: more than both records together.
inline constexpr std::size_t kRecordsCap = 64;

// One tagged record on the report pipe: 'P' and the started program's id from an
// intermediate child, or 'E' and the errno of a failed start. Each goes out in a single
// write, which a pipe keeps whole (it is far below PIPE_BUF), because two children may
// write at the same time and their records may arrive in either order. Async-signal-safe.
void write_record(int fd, char tag, std::int32_t value);

// The program's argument and environment vectors, made before the fork: nothing is
// allocated in the child.
struct ExecVectors {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// The caller's environment with the request's entries set over it: names set again leave
// the inherited entry out and come last, in the order given.
ExecVectors exec_vectors(const DetachedProcessRequest& request);

// In the forked child that becomes the program: its streams, folder and exec; a failure is
// reported on `report_fd` as an 'E' record.
[[noreturn]] void exec_program(const DetachedProcessRequest& request, ExecVectors& v, int report_fd);

}  // namespace quelto::winport::exec_child
