#pragma once
// Process entry and start-up: the helper-mode choice by the first argument, then the
// application's start-up up to the shell's event loop: diagnostic log and its first line,
// the Windows version gate, the single-instance guard, the desktop shell with its handlers
// and generated context, and the loop itself.

#include <memory>
#include <span>
#include <string>

#include "app/app_state.h"
#include "base/result.h"
#include "winport/system.h"

namespace quelto::app {

inline constexpr int kExitOk = 0;
// A fatal start-up failure.
inline constexpr int kExitFatal = 101;

inline constexpr const char* kSingleInstanceMutexName = "Quelto.Windows.SingleInstance";
inline constexpr std::size_t kGeneratedContextStackSize = std::size_t{8} << 20;  // 8 MiB

// The result of a failed version gate. Display text: "当前 Windows 版本 <current> 不受支持；
// ziz Quelto 需要 Windows 10 1809（10.0.17763）或更高版本".
struct UnsupportedWindowsVersion {
  winport::WindowsVersion current;
  winport::WindowsVersion required{10, 0, 17763};

  std::string display_text() const;
};

// Windows 10 build 17763 or later (any later minor or major version too).
base::Expected<void, UnsupportedWindowsVersion> check_windows_version_supported(const winport::WindowsVersion& version);

// The error box: the display text, a blank line and the English sentence; caption
// "ziz Quelto"; error icon, one OK button.
void show_unsupported_windows_message(winport::World& world, const UnsupportedWindowsVersion& unsupported);

// The process entry after the platform port is ready: a helper mode when the first of
// `args` (the arguments after the program path) asks for one, else the application.
// Returns the exit status.
int app_main(std::span<const std::string> args, std::shared_ptr<const AppEnv> env);

// The application's start-up; returns when the event loop has ended (or start-up stopped),
// with the exit status.
int run(std::shared_ptr<const AppEnv> env);

}  // namespace quelto::app
