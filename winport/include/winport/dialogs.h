#pragma once
// The common item dialogs: the COM apartment they need, IFileOpenDialog / IFileSaveDialog
// and the IShellItem of their result, one call per COM call the program makes, each
// answering with its HRESULT.
//
// Nobody sits in front of the simulated screen. Each dialog is recorded in its host (form,
// title, file name, file types, option bits, outcome), and Show() waits for an answer given
// through the control op "dialog.answer" ({"path": "..."} or {"cancel": true}) or
// FileDialogHost::answer(). An answer given while no dialog is showing waits for the next
// one. The answer is a path the simulated user typed or clicked: the save form applies its
// default extension and strict file type to it, an open form refuses a file that is not
// there. A dialog left unanswered is cancelled after kUnansweredDialogTimeout, so a
// forgotten dialog never holds its caller for good. Every step can be made to fail with an
// HRESULT ("dialog.fail" {"step", "hresult"} or FileDialogHost::fail_step()).
//
// Paths are the file system's bytes: GetDisplayName gives them unchanged, so a name that is
// not valid UTF-8 reaches the caller as Windows hands over a path with an unpaired
// surrogate, and the caller's strict conversion refuses it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "winport/win_error.h"

namespace quelto::winport {

class World;

inline constexpr HResult kEUnexpected = hresult(0x8000FFFF);
// HRESULT_FROM_WIN32(ERROR_CANCELLED): what Show() answers when the user cancelled.
inline constexpr HResult kHResultCancelled = hresult(0x800704C7);

constexpr bool hr_failed(HResult hr) { return hr < 0; }

// FILEOPENDIALOGOPTIONS bits.
inline constexpr std::uint32_t kFosOverwritePrompt = 0x2;
inline constexpr std::uint32_t kFosStrictFileTypes = 0x4;
inline constexpr std::uint32_t kFosNoChangeDir = 0x8;
inline constexpr std::uint32_t kFosForceFileSystem = 0x40;
inline constexpr std::uint32_t kFosPathMustExist = 0x800;
inline constexpr std::uint32_t kFosFileMustExist = 0x1000;
inline constexpr std::uint32_t kFosNoReadOnlyReturn = 0x8000;
inline constexpr std::uint32_t kFosNoDereferenceLinks = 0x100000;

// The options GetOptions reports for a fresh dialog, as Windows sets them.
inline constexpr std::uint32_t kOpenDialogDefaultOptions = kFosPathMustExist | kFosFileMustExist | kFosNoChangeDir;
inline constexpr std::uint32_t kSaveDialogDefaultOptions =
    kFosOverwritePrompt | kFosNoReadOnlyReturn | kFosPathMustExist | kFosNoChangeDir;

// How long Show() waits for an answer before the dialog cancels itself.
inline constexpr base::Clock::Duration kUnansweredDialogTimeout = std::chrono::minutes(5);

// CLSID_FileOpenDialog / CLSID_FileSaveDialog.
enum class FileDialogForm { open, save };

// COMDLG_FILTERSPEC: a display name and patterns such as "*.json" or "*.exe;*.lnk".
struct FileTypeSpec {
  std::string name;
  std::string pattern;

  friend bool operator==(const FileTypeSpec&, const FileTypeSpec&) = default;
};

// The calls that can be made to fail.
enum class DialogStep {
  co_initialize,       // CoInitializeEx
  co_create_instance,  // CoCreateInstance (with its QueryInterface for IFileDialog)
  set_title,
  set_file_types,
  get_options,
  set_file_name,
  set_default_extension,
  set_options,
  show,
  get_result,
  get_display_name,
};

// "coInitialize", "coCreateInstance", "setTitle", "setFileTypes", "getOptions",
// "setFileName", "setDefaultExtension", "setOptions", "show", "getResult",
// "getDisplayName": the names the control op takes.
std::string_view dialog_step_name(DialogStep step);
std::optional<DialogStep> dialog_step_from_name(std::string_view name);

// The simulated user's answer to one dialog: a path, or a cancel when empty.
struct FileDialogAnswer {
  std::optional<std::string> path;

  static FileDialogAnswer cancel() { return {}; }
  static FileDialogAnswer choose(std::string path) { return {std::move(path)}; }
};

// What the program asked of one dialog, and how it ended.
struct FileDialogRecord {
  enum class State { created, showing, chosen, cancelled, timed_out, failed };

  std::uint64_t id = 0;  // from 1, in creation order
  FileDialogForm form = FileDialogForm::open;
  std::string title;
  std::string file_name;          // SetFileName
  std::string default_extension;  // SetDefaultExtension
  std::vector<FileTypeSpec> file_types;
  std::uint32_t options = 0;  // as set last (the defaults until SetOptions)
  State state = State::created;
  std::string path;                 // the chosen item's path, once chosen
  bool overwrite_prompted = false;  // the save form asked before replacing an existing file
  std::vector<std::string> refused;  // answers the dialog did not take, and why
  std::string thread;                // the full name of the thread that created it
};

std::string_view file_dialog_form_name(FileDialogForm form);           // "open", "save"
std::string_view file_dialog_state_name(FileDialogRecord::State state);  // "created", ...

namespace detail {
struct DialogHostState;
}  // namespace detail

// The apartment of one thread (CoInitializeEx(COINIT_APARTMENTTHREADED)); destroying it
// calls CoUninitialize once.
class ComApartment {
 public:
  ComApartment() = default;
  ComApartment(ComApartment&& other) noexcept;
  ComApartment& operator=(ComApartment&& other) noexcept;
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment();

 private:
  friend class FileDialogHost;
  explicit ComApartment(std::shared_ptr<detail::DialogHostState> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<detail::DialogHostState> state_;
};

// IShellItem of a dialog's result.
class ShellItem {
 public:
  // GetDisplayName(SIGDN_FILESYSPATH): the path as the file system gives it.
  base::Expected<std::string, HResult> get_display_name() const;

 private:
  friend class FileDialog;
  ShellItem(std::shared_ptr<detail::DialogHostState> state, std::string path)
      : state_(std::move(state)), path_(std::move(path)) {}

  std::shared_ptr<detail::DialogHostState> state_;
  std::string path_;
};

// IFileOpenDialog / IFileSaveDialog through IFileDialog and IModalWindow. Releasing it
// (destruction) while another thread waits in its Show() is not allowed, as in COM.
class FileDialog {
 public:
  FileDialog(FileDialog&&) noexcept = default;
  FileDialog& operator=(FileDialog&&) noexcept = default;
  ~FileDialog() = default;

  HResult set_title(std::string_view title);
  // SetFileTypes: the dialog offers these types, the first selected.
  HResult set_file_types(std::span<const FileTypeSpec> types);
  base::Expected<std::uint32_t, HResult> get_options() const;
  HResult set_file_name(std::string_view name);
  // SetDefaultExtension, without the dot ("json").
  HResult set_default_extension(std::string_view extension);
  HResult set_options(std::uint32_t options);
  // IModalWindow::Show. S_OK once a path was chosen; kHResultCancelled for a cancel or an
  // unanswered dialog; the owner window is recorded nowhere (0: none).
  HResult show(std::uint64_t owner_window = 0);
  // The chosen item; E_UNEXPECTED when nothing was chosen.
  base::Expected<ShellItem, HResult> get_result() const;

  std::uint64_t id() const { return id_; }

 private:
  friend class FileDialogHost;
  FileDialog(std::shared_ptr<detail::DialogHostState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::DialogHostState> state_;
  std::uint64_t id_ = 0;
};

// The dialogs of one world. Constructing it registers the control ops "dialog.answer",
// "dialog.fail" and "dialog.requests" on the world; they stay usable for as long as the
// world lives (after the host is gone they fail).
class FileDialogHost {
 public:
  // `clock` (the unanswered dialog's time-out) null: the world's clock. `log` null: the
  // process-wide diagnostic log.
  explicit FileDialogHost(World& world, base::Clock* clock = nullptr, base::DiagnosticLog* log = nullptr);
  // Cancels the dialogs still showing.
  ~FileDialogHost();
  FileDialogHost(const FileDialogHost&) = delete;
  FileDialogHost& operator=(const FileDialogHost&) = delete;

  // CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED).
  base::Expected<ComApartment, HResult> co_initialize_ex();
  // CoCreateInstance(CLSID_File{Open,Save}Dialog, ..., CLSCTX_INPROC_SERVER, ...).
  base::Expected<FileDialog, HResult> co_create_instance(FileDialogForm form);

 private:
  // What tests and the control ops answer and see: through FileDialogSim
  // (winport/sim/dialog_sim.h).
  friend class FileDialogSim;
  base::Expected<void, std::string> answer(FileDialogAnswer answer);
  void fail_step(DialogStep step, HResult hr);
  std::vector<FileDialogRecord> requests() const;
  std::size_t open_apartments() const;

  std::shared_ptr<detail::DialogHostState> state_;
};

// The process-wide host, on the process-wide world.
FileDialogHost& file_dialog_host();

}  // namespace quelto::winport
