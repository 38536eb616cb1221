/*
 * Simulates the Windows file dialogs (COM apartment setup, dialog creation, its setters, Show, the
 * result and its display name) on one DialogHostState. That state is shared by the host, every
 * FileDialog, ShellItem and ComApartment it returns, and the control ops it registers. Each step
 * first consumes any injected failure for that step under the state's mutex. show() parks the
 * calling thread until the dialog is answered through answer() or dialog.answer, the host closes,
 * or kUnansweredDialogTimeout passes on the host's clock. Answers given while no dialog shows wait
 * in a queue for the next show(), and dialog.requests reports every record as JSON.
 */
#include "winport/dialogs.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/log_sink.h"
#include "base/thread.h"
#include "winport/sim/op_args.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/stand_in_ops.h"

namespace quelto::winport {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

struct StepName {
  DialogStep step;
  std::string_view name;
};

// Each step's wire name, used by dialog.fail and by logs; both lookups below scan this table
// linearly.
constexpr StepName kStepNames[] = {
    {DialogStep::co_initialize, "coInitialize"},
    {DialogStep::co_create_instance, "coCreateInstance"},
    {DialogStep::set_title, "setTitle"},
    {DialogStep::set_file_types, "setFileTypes"},
    {DialogStep::get_options, "getOptions"},
    {DialogStep::set_file_name, "setFileName"},
    {DialogStep::set_default_extension, "setDefaultExtension"},
    {DialogStep::set_options, "setOptions"},
    {DialogStep::show, "show"},
    {DialogStep::get_result, "getResult"},
    {DialogStep::get_display_name, "getDisplayName"},
};

// The extensions a file type's patterns name ("*.exe;*.lnk" gives exe and lnk); "*" or "*.*"
// gives an empty entry, which takes any name.
std::vector<std::string> pattern_extensions(std::string_view patterns) {
  // "*.exe; *.lnk" gives {"exe", "lnk"} once spaces are trimmed, and "*.txt;*" gives {"txt", ""}.
  // A piece that is neither a star nor starts with "*.", such as "readme", adds nothing.
  std::vector<std::string> out;
  while (!patterns.empty()) {
    const auto semi = patterns.find(';');
    std::string_view one = patterns.substr(0, semi);
    // Without a ';' the whole remainder is the last piece, and patterns becomes empty so the loop
    // ends.
    patterns = semi == std::string_view::npos ? std::string_view() : patterns.substr(semi + 1);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (one == "*" || one == "*.*") {
      out.emplace_back();
    } else if (one.starts_with("*.")) {
      out.emplace_back(one.substr(2));
    }
  }
  return out;
}

// The extension of a file name without its dot; empty when there is none (".profile" has none).
std::string_view name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // "archive.tar.gz" gives "gz". A leading dot gives nothing, and "name." gives an empty view
  // because the dot is the last character.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::string_view dialog_step_name(DialogStep step) {
  for (const StepName& s : kStepNames) {
    if (s.step == step) return s.name;
  }
  // A step value missing from kStepNames is named "unknown".
  return "unknown";
}

std::optional<DialogStep> dialog_step_from_name(std::string_view name) {
  for (const StepName& s : kStepNames) {
    // The match is exact and case-sensitive, so "Show" finds nothing.
    if (s.name == name) return s.step;
  }
  return std::nullopt;
}

std::string_view file_dialog_form_name(FileDialogForm form) { return form == FileDialogForm::save ? "save" : "open"; }

std::string_view file_dialog_state_name(FileDialogRecord::State state) {
  switch (state) {
    case FileDialogRecord::State::created: return "created";
    case FileDialogRecord::State::showing: return "showing";
    case FileDialogRecord::State::chosen: return "chosen";
    case FileDialogRecord::State::cancelled: return "cancelled";
    case FileDialogRecord::State::timed_out: return "timedOut";
    case FileDialogRecord::State::failed: return "failed";
  }
  return "unknown";
}

namespace detail {

// One state per host. Every access except the clock and the log is guarded by m, and changed is
// signalled whenever a showing dialog ends or the host closes.
struct DialogHostState {
  DialogHostState(base::Clock& c, base::DiagnosticLog* l) : clock(c), log(l) {}

  base::Clock& clock;
  base::DiagnosticLog* const log;

  mutable std::mutex m;
  std::condition_variable changed;
  bool closed = false;  // the host is gone: dialogs showing give up, control ops fail
  // Ids start at 1 and have no gaps, because co_create_instance assigns size + 1 before appending.
  std::vector<FileDialogRecord> records;  // records[id - 1]
  std::deque<FileDialogAnswer> queued;    // answers given while no dialog was showing
  std::vector<std::uint64_t> showing;     // dialogs waiting in Show(), oldest first
  // At most one pending failure per step; a second injection for the same step replaces the first.
  std::map<DialogStep, HResult> failures;
  std::size_t apartments = 0;

  void log_line(std::string message) const { base::log_to(log, std::move(message)); }

  // The injected failure of `step`, used up by this call; S_OK when there is none.
  HResult take_failure_locked(DialogStep step) {
    // An injected failure is one-shot: the first call of its step consumes it.
    auto it = failures.find(step);
    if (it == failures.end()) return kSOk;
    const HResult hr = it->second;
    failures.erase(it);
    return hr;
  }

  // at() throws std::out_of_range for an id past the end, and for id 0, whose id - 1 wraps around.
  FileDialogRecord& record_locked(std::uint64_t id) { return records.at(id - 1); }

  // The path the dialog gives for `typed` under its settings, or why it does not take it.
  static base::Expected<std::string, std::string> resolve_answer(const FileDialogRecord& r, const std::string& typed,
                                                                  bool& overwrite_prompt) {
    fs::path p(typed);
    // Only absolute paths are taken; "docs/a.txt" is refused before the filesystem is consulted.
    if (!p.is_absolute()) return base::fail("the dialog needs an absolute path, got \"" + typed + "\"");
    // A path ending in a separator, such as "/tmp/", has an empty filename.
    if (p.filename().empty()) return base::fail("the path names a folder, not a file: " + typed);
    std::error_code ec;
    const fs::path parent = p.parent_path();
    // An error while checking the folder makes is_directory return false, so the folder counts as
    // missing.
    if ((r.options & kFosPathMustExist) != 0 && !fs::is_directory(parent, ec)) {
      return base::fail("the folder does not exist: " + parent.string());
    }
    if (r.form == FileDialogForm::save) {
      const std::string name = p.filename().string();
      const std::string_view ext = name_extension(name);
      std::string append;
      if (ext.empty()) {
        append = r.default_extension;
      } else if ((r.options & kFosStrictFileTypes) != 0 && !r.file_types.empty()) {
        const auto allowed = pattern_extensions(r.file_types.front().pattern);
        const bool matches = std::any_of(allowed.begin(), allowed.end(),
                                         [&](const std::string& a) { return a.empty() || base::equals_ignoring_ascii_case(a, ext); });
        if (!matches) append = !r.default_extension.empty() ? r.default_extension : (allowed.empty() ? "" : allowed.front());
      }
      // With no extension typed, the default one is appended, so "/tmp/report" with "txt" becomes
      // "/tmp/report.txt".
      if (!append.empty()) p += "." + append;
      if (fs::is_directory(p, ec)) return base::fail("the path names a folder, not a file: " + p.string());
      // symlink_status does not follow links, so a dangling link at the path also sets the
      // overwrite prompt.
      overwrite_prompt = (r.options & kFosOverwritePrompt) != 0 && fs::exists(fs::symlink_status(p, ec));
      return p.string();
    }
    const auto status = fs::symlink_status(p, ec);
    // Open form: a link is followed one level, unless the options ask for the link itself.
    if (fs::is_symlink(status) && (r.options & kFosNoDereferenceLinks) == 0) {
      // The dialog hands over the target of a link, not the link.
      fs::path target = fs::read_symlink(p, ec);
      if (ec) return base::fail("the link cannot be read: " + p.string());
      // A relative target is resolved against the folder of the typed path.
      if (target.is_relative()) target = parent / target;
      p = target.lexically_normal();
    }
    // Whether the file must exist is checked on the resolved target, not on the link.
    if ((r.options & kFosFileMustExist) != 0 && !fs::exists(p, ec)) {
      return base::fail("the file does not exist: " + p.string());
    }
    if (fs::is_directory(p, ec)) return base::fail("the path names a folder, not a file: " + p.string());
    return p.string();
  }

  // Gives `answer` to the showing dialog `id`; on refusal it keeps showing.
  base::Expected<void, std::string> apply_locked(std::uint64_t id, const FileDialogAnswer& answer) {
    // A cancel always succeeds. A refused path is added to the record's refused list, and the
    // dialog stays in showing.
    FileDialogRecord& r = record_locked(id);
    if (!answer.path) {
      r.state = FileDialogRecord::State::cancelled;
    } else {
      bool overwrite_prompt = false;
      auto path = resolve_answer(r, *answer.path, overwrite_prompt);
      if (!path) {
        r.refused.push_back(path.error());
        return base::fail(std::move(path).error());
      }
      r.path = std::move(*path);
      r.overwrite_prompted = overwrite_prompt;
      r.state = FileDialogRecord::State::chosen;
    }
    // Leaving showing and notifying wakes the thread blocked in show() for this id.
    std::erase(showing, id);
    changed.notify_all();
    return {};
  }

  // True when the answer waits for the next dialog.
  base::Expected<bool, std::string> answer(FileDialogAnswer answer) {
    std::lock_guard g(m);
    if (closed) return base::fail(std::string("the dialog host is gone"));
    // With no dialog showing, the answer is queued; otherwise it goes to the oldest dialog
    // showing, which is the front of showing.
    if (showing.empty()) {
      queued.push_back(std::move(answer));
      return true;
    }
    if (auto applied = apply_locked(showing.front(), answer); !applied) return base::fail(std::move(applied).error());
    return false;
  }

  HResult show(std::uint64_t id) {
    std::unique_lock lock(m);
    FileDialogRecord& r = record_locked(id);
    // An injected show failure marks the dialog failed without it ever entering showing.
    if (const HResult hr = take_failure_locked(DialogStep::show); hr_failed(hr)) {
      r.state = FileDialogRecord::State::failed;
      return hr;
    }
    if (closed) {
      r.state = FileDialogRecord::State::cancelled;
      return kHResultCancelled;
    }
    r.state = FileDialogRecord::State::showing;
    showing.push_back(id);
    // Queued answers are tried in order until one is taken. With the queue {"rel", "/tmp/x"}, the
    // relative path is refused, logged and dropped, and "/tmp/x" is then chosen.
    while (r.state == FileDialogRecord::State::showing && !queued.empty()) {
      FileDialogAnswer next = std::move(queued.front());
      queued.pop_front();
      if (auto applied = apply_locked(id, next); !applied) {
        log_line("sim_dialog action=answer_refused id=" + std::to_string(id) + " reason=\"" + applied.error() + "\"");
      }
    }
    // The deadline comes from the host's clock, which can be one passed to the constructor instead
    // of the world's.
    const auto deadline = clock.now() + kUnansweredDialogTimeout;
    const bool ended = clock.wait_until(lock, changed, deadline, [&] {
      // The predicate indexes records again instead of using r: co_create_instance can append
      // while the wait has released the lock, and the vector may then move its elements.
      return closed || records[id - 1].state != FileDialogRecord::State::showing;
    });
    FileDialogRecord& now = record_locked(id);  // records may have grown meanwhile
    // On timeout the dialog leaves showing itself, since nothing else removed it.
    if (!ended) {
      std::erase(showing, id);
      now.state = FileDialogRecord::State::timed_out;
      log_line("sim_dialog action=timeout id=" + std::to_string(id) + " form=" +
               std::string(file_dialog_form_name(now.form)) + " title=\"" + now.title + "\"");
      return kHResultCancelled;
    }
    if (now.state == FileDialogRecord::State::showing) {  // the host closed
      std::erase(showing, id);
      now.state = FileDialogRecord::State::cancelled;
    }
    // Only a chosen dialog succeeds; cancel, close and timeout all give kHResultCancelled.
    return now.state == FileDialogRecord::State::chosen ? kSOk : kHResultCancelled;
  }
};

}  // namespace detail

namespace {

json::Value record_to_value(const FileDialogRecord& r) {
  json::Object o;
  o.set("id", r.id);
  o.set("form", file_dialog_form_name(r.form));
  o.set("title", r.title);
  o.set("fileName", r.file_name);
  o.set("defaultExtension", r.default_extension);
  json::Array types;
  for (const FileTypeSpec& t : r.file_types) {
    json::Object spec;
    spec.set("name", t.name);
    spec.set("pattern", t.pattern);
    types.emplace_back(std::move(spec));
  }
  o.set("fileTypes", std::move(types));
  o.set("options", r.options);
  o.set("state", file_dialog_state_name(r.state));
  // The path is JSON null unless the dialog was chosen, even when a path was stored.
  o.set("path", r.state == FileDialogRecord::State::chosen ? json::Value(r.path) : json::Value());
  o.set("overwritePrompted", r.overwrite_prompted);
  json::Array refused;
  for (const std::string& reason : r.refused) refused.emplace_back(reason);
  o.set("refused", std::move(refused));
  o.set("thread", r.thread);
  return o;
}

// An HRESULT given as a JSON integer (signed or as the unsigned 32-bit pattern) or as a
// "0x..." string.
std::optional<HResult> hresult_from_json(const json::Value& v) {
  // Accepts the range from INT32_MIN to UINT32_MAX; casting through uint32 makes 2147500037 and
  // -2147467259 the same code, the one written "0x80004005".
  if (auto i = v.as_i64();
      i && *i >= std::numeric_limits<std::int32_t>::min() && *i <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<HResult>(static_cast<std::uint32_t>(*i));
  }
  // At most eight digits after the prefix.
  if (const std::string* s = v.as_string(); s && s->size() <= 10) {
    if (auto u = base::parse_hex_code(*s)) return static_cast<HResult>(*u);
  }
  return std::nullopt;
}

// The members of the control ops, read with the record layer. A path or cancel of the
// wrong type reads as neither, so dialog.answer keeps its one usage text.
struct AnswerArgs {
  std::optional<std::string> path;
  std::optional<bool> cancel;
};
constexpr auto json_schema(json::Type<AnswerArgs>) {
  return json::record<AnswerArgs>("dialog.answer", json::optional("path", &AnswerArgs::path),
                                  json::optional("cancel", &AnswerArgs::cancel))
      .without_sequence_form();
}

// "hresult" is a number or a hex string, read by hresult_from_json.
struct DialogFailArgs {
  std::optional<std::string> step;
  std::optional<json::Value> hresult;
};
constexpr auto json_schema(json::Type<DialogFailArgs>) {
  return json::record<DialogFailArgs>("dialog.fail", json::optional("step", &DialogFailArgs::step),
                                json::optional("hresult", &DialogFailArgs::hresult))
      .without_sequence_form();
}

// dialog.requests takes no members.
struct RequestsArgs {};
constexpr auto json_schema(json::Type<RequestsArgs>) {
  return json::record<RequestsArgs>("dialog.requests").without_sequence_form();
}

}  // namespace

// --- ComApartment ---------------------------------------------------------------------------

ComApartment::ComApartment(ComApartment&& other) noexcept : state_(std::move(other.state_)) {}

// The object's own apartment is released first, so each count taken by co_initialize_ex is given
// back exactly once.
ComApartment& ComApartment::operator=(ComApartment&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ComApartment::~ComApartment() { release(); }

void ComApartment::release() {
  // A moved-from apartment holds a null state and does nothing, since moving a shared_ptr empties
  // the source.
  if (!state_) return;
  std::lock_guard g(state_->m);
  --state_->apartments;
  state_.reset();
}

// --- ShellItem ------------------------------------------------------------------------------

base::Expected<std::string, HResult> ShellItem::get_display_name() const {
  std::lock_guard g(state_->m);
  // A failure injected for this step is consumed before the path is returned.
  if (const HResult hr = state_->take_failure_locked(DialogStep::get_display_name); hr_failed(hr)) return base::fail(hr);
  return path_;
}

// --- FileDialog -----------------------------------------------------------------------------

HResult FileDialog::set_title(std::string_view title) {
  std::lock_guard g(state_->m);
  // The injected failure is consumed before the record changes, so a failed setter leaves the
  // record unchanged; every setter below follows this order.
  if (const HResult hr = state_->take_failure_locked(DialogStep::set_title); hr_failed(hr)) return hr;
  state_->record_locked(id_).title = title;
  return kSOk;
}

HResult FileDialog::set_file_types(std::span<const FileTypeSpec> types) {
  std::lock_guard g(state_->m);
  if (const HResult hr = state_->take_failure_locked(DialogStep::set_file_types); hr_failed(hr)) return hr;
  // An empty list is refused only after any injected failure has been consumed.
  if (types.empty()) return kEInvalidArg;
  state_->record_locked(id_).file_types.assign(types.begin(), types.end());
  return kSOk;
}

base::Expected<std::uint32_t, HResult> FileDialog::get_options() const {
  std::lock_guard g(state_->m);
  if (const HResult hr = state_->take_failure_locked(DialogStep::get_options); hr_failed(hr)) return base::fail(hr);
  return state_->record_locked(id_).options;
}

HResult FileDialog::set_file_name(std::string_view name) {
  std::lock_guard g(state_->m);
  if (const HResult hr = state_->take_failure_locked(DialogStep::set_file_name); hr_failed(hr)) return hr;
  state_->record_locked(id_).file_name = name;
  return kSOk;
}

HResult FileDialog::set_default_extension(std::string_view extension) {
  std::lock_guard g(state_->m);
  if (const HResult hr = state_->take_failure_locked(DialogStep::set_default_extension); hr_failed(hr)) return hr;
  state_->record_locked(id_).default_extension = extension;
  return kSOk;
}

HResult FileDialog::set_options(std::uint32_t options) {
  std::lock_guard g(state_->m);
  if (const HResult hr = state_->take_failure_locked(DialogStep::set_options); hr_failed(hr)) return hr;
  state_->record_locked(id_).options = options;
  return kSOk;
}

// The owner window is ignored. The call blocks like the state's show(), and the lock is released
// while it waits.
HResult FileDialog::show(std::uint64_t /*owner_window*/) { return state_->show(id_); }

base::Expected<ShellItem, HResult> FileDialog::get_result() const {
  std::lock_guard g(state_->m);
  if (const HResult hr = state_->take_failure_locked(DialogStep::get_result); hr_failed(hr)) return base::fail(hr);
  const FileDialogRecord& r = state_->record_locked(id_);
  // After a cancel, a timeout or a failed show, there is no result, and the call gives
  // kEUnexpected.
  if (r.state != FileDialogRecord::State::chosen) return base::fail(kEUnexpected);
  return ShellItem(state_, r.path);
}

// --- FileDialogHost -------------------------------------------------------------------------

FileDialogHost::FileDialogHost(World& world, base::Clock* clock, base::DiagnosticLog* log)
    : state_(std::make_shared<detail::DialogHostState>(clock != nullptr ? *clock : world.clock(), log)) {
  using Reply = SimWorld::ControlReply;
  SimWorld& sim = sim_world_of(world);
  // The ops keep the state alive; once the host is gone they report that.
  auto state = state_;
  sim.register_control_op("dialog.answer", [state](const json::Value& request) -> Reply {
    auto args = op_args<AnswerArgs>("dialog.answer", request);
    FileDialogAnswer answer;
    // Exactly one form is taken: {"cancel": true} without a path, or a path without cancel.
    // {"cancel": false}, both members, or neither gets the usage text.
    if (args && args->cancel == true && !args->path) {
      answer = FileDialogAnswer::cancel();
    } else if (args && args->path && !args->cancel) {
      answer = FileDialogAnswer::choose(*args->path);
    } else {
      return base::fail(std::string(R"(dialog.answer needs {"path": "..."} or {"cancel": true})"));
    }
    auto queued = state->answer(std::move(answer));
    if (!queued) return base::fail(std::move(queued).error());
    json::Object reply;
    reply.set("queued", *queued);
    return reply;
  });
  sim.register_control_op("dialog.fail", [state](const json::Value& request) -> Reply {
    auto args = op_args<DialogFailArgs>("dialog.fail", request);
    if (!args) return base::fail(std::move(args).error());
    std::optional<DialogStep> which = args->step ? dialog_step_from_name(*args->step) : std::nullopt;
    std::optional<HResult> code = args->hresult ? hresult_from_json(*args->hresult) : std::nullopt;
    // The step is checked before the code, so a request that is wrong in both ways reports the
    // step.
    if (!which) return base::fail(std::string(R"(dialog.fail needs a "step", one of the dialog's call names)"));
    // A success code is refused, so every stored injection makes its step fail.
    if (!code || !hr_failed(*code)) {
      return base::fail(std::string(R"(dialog.fail needs a failing "hresult" (e.g. "0x80004005"))"));
    }
    std::lock_guard g(state->m);
    if (state->closed) return base::fail(std::string("the dialog host is gone"));
    // The failure waits here until a call of that step consumes it.
    state->failures[*which] = *code;
    return json::Object{};
  });
  sim.register_control_op("dialog.requests", [state](const json::Value& request) -> Reply {
    auto args = op_args<RequestsArgs>("dialog.requests", request);
    if (!args) return base::fail(std::move(args).error());
    json::Array dialogs;
    std::lock_guard g(state->m);
    // The snapshot is built under the lock, so it shows each dialog in one consistent state.
    for (const FileDialogRecord& r : state->records) dialogs.push_back(record_to_value(r));
    json::Object reply;
    reply.set("dialogs", std::move(dialogs));
    return reply;
  });
}

FileDialogHost::~FileDialogHost() {
  std::lock_guard g(state_->m);
  // Setting closed wakes every dialog in show(), which then ends cancelled; after this, the ops
  // and answer() report that the host is gone.
  state_->closed = true;
  state_->changed.notify_all();
}

base::Expected<ComApartment, HResult> FileDialogHost::co_initialize_ex() {
  std::lock_guard g(state_->m);
  if (const HResult hr = state_->take_failure_locked(DialogStep::co_initialize); hr_failed(hr)) return base::fail(hr);
  // Each successful call raises the count by one, and destroying the returned ComApartment lowers
  // it again.
  ++state_->apartments;
  return ComApartment(state_);
}

base::Expected<FileDialog, HResult> FileDialogHost::co_create_instance(FileDialogForm form) {
  std::lock_guard g(state_->m);
  if (const HResult hr = state_->take_failure_locked(DialogStep::co_create_instance); hr_failed(hr)) {
    return base::fail(hr);
  }
  FileDialogRecord r;
  r.id = state_->records.size() + 1;
  r.form = form;
  // A new record starts with its form's default options until set_options replaces them.
  r.options = form == FileDialogForm::save ? kSaveDialogDefaultOptions : kOpenDialogDefaultOptions;
  // The creating thread's name is recorded, or an empty string when it has none.
  r.thread = base::current_thread_name().value_or("");
  state_->records.push_back(std::move(r));
  return FileDialog(state_, state_->records.back().id);
}

base::Expected<void, std::string> FileDialogHost::answer(FileDialogAnswer answer) {
  // The host drops the difference between an answer queued and one applied.
  auto queued = state_->answer(std::move(answer));
  if (!queued) return base::fail(std::move(queued).error());
  return {};
}

void FileDialogHost::fail_step(DialogStep step, HResult hr) {
  std::lock_guard g(state_->m);
  // Unlike dialog.fail, this neither checks closed nor whether hr fails; a success code here is
  // consumed by the next call of that step, which then proceeds as usual.
  state_->failures[step] = hr;
}

std::vector<FileDialogRecord> FileDialogHost::requests() const {
  std::lock_guard g(state_->m);
  return state_->records;
}

std::size_t FileDialogHost::open_apartments() const {
  std::lock_guard g(state_->m);
  return state_->apartments;
}

// --- The process-wide host ------------------------------------------------------------------

namespace {
std::mutex g_host_m;
FileDialogHost* g_host = nullptr;  // never destroyed, like the world
}  // namespace

void install_file_dialog_host(SimWorld& world) {
  std::lock_guard g(g_host_m);
  // Only the first install creates the host; later calls, even with another world, change nothing.
  if (g_host == nullptr) g_host = new FileDialogHost(world);
}

FileDialogHost& file_dialog_host() {
  // Installing first ensures g_host is set before it is dereferenced.
  install_file_dialog_host(sim_world());
  std::lock_guard g(g_host_m);
  return *g_host;
}

}  // namespace quelto::winport
