#pragma once
// The file dialogs from outside the program: the answers a user would give, injected
// failures, and the record of what was asked.

#include <cstddef>
#include <string>
#include <vector>

#include "winport/dialogs.h"

namespace quelto::winport {

class FileDialogSim {
 public:
  explicit FileDialogSim(FileDialogHost& host) : host_(host) {}

  // Answers the oldest dialog showing, or the next one to show when none is. Fails, and
  // the dialog keeps waiting, when the showing dialog does not take the answer (a folder
  // that is not there, a file an open dialog cannot find, a relative path).
  base::Expected<void, std::string> answer(FileDialogAnswer answer) { return host_.answer(std::move(answer)); }
  // The next call of `step`, by any dialog, fails with `hr` (a negative HRESULT).
  void fail_step(DialogStep step, HResult hr) { host_.fail_step(step, hr); }

  std::vector<FileDialogRecord> requests() const { return host_.requests(); }
  // CoInitializeEx calls not yet balanced by CoUninitialize.
  std::size_t open_apartments() const { return host_.open_apartments(); }

 private:
  FileDialogHost& host_;
};

}  // namespace quelto::winport
