// The stand-in's piped PowerShell children (PowerShellHost::spawn).

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <utility>

#include "winport/powershell.h"
#include "winport/process_handle.h"
#include "winport/sim/powershell_program.h"
#include "winport/world.h"

namespace quelto::winport {

namespace detail {

// One piped child. Its script starts when its input is closed; it has finished once the
// configured run time has passed on the world's clock since then (never when it hangs).
struct PowerShellChildState {
  // Set for a script that a native program stands in for; every call goes to it.
  std::shared_ptr<NativeChild> native;
  bool error_pipe = false;  // started with standard error on a pipe
  base::Clock* clock = nullptr;
  // A program of the tool map: asked for its output when the input is closed.
  ProgramTool tool;
  std::string program;
  std::vector<std::string> arguments;
  PowerShellOutput output;
  PowerShellChildScript script;

  std::mutex m;
  std::condition_variable cv;
  std::string input;
  bool input_open = true;
  bool process_open = true;  // the process and thread handles
  bool output_open = true;
  bool error_open = true;
  std::optional<base::Clock::Instant> finish_at;  // set when the input is closed
  std::optional<std::uint32_t> terminated_with;
  std::size_t read_pos = 0;
  std::size_t error_read_pos = 0;

  bool finished_locked() const {
    return !terminated_with && finish_at && !script.hang && clock->now() >= *finish_at;
  }
  bool exited_locked() const { return terminated_with.has_value() || finished_locked(); }
  base::Clock::Instant exit_deadline_locked() const {
    return finish_at && !script.hang ? *finish_at : base::Clock::Instant::max();
  }
  // Until it has exited; the deadline is looked at again whenever it changes.
  void wait_exit_locked(std::unique_lock<std::mutex>& lock) {
    while (!exited_locked()) {
      const base::Clock::Instant deadline = exit_deadline_locked();
      clock->wait_until(lock, cv, deadline, [&] { return exited_locked() || exit_deadline_locked() != deadline; });
    }
  }
  // The input has been closed: the script starts (a tool decides it now, from the input).
  void start_script_locked() {
    if (finish_at) return;
    if (tool) {
      ToolAnswer answer = tool(ToolStart{program, arguments, input, false});
      output = std::move(answer.output);
      script.run_time = answer.script.run_time;
      script.hang = answer.script.hang;
      if (answer.script.read_error) script.read_error = answer.script.read_error;
      if (answer.script.exit_code_error) script.exit_code_error = answer.script.exit_code_error;
    }
    finish_at = clock->now() + script.run_time;
  }
  std::size_t open_handles_locked() const {
    return (process_open ? 2 : 0) + (input_open ? 1 : 0) + (output_open && !script.no_output_pipe ? 1 : 0) +
           (error_pipe && error_open ? 1 : 0);
  }
};

}  // namespace detail

using detail::PowerShellChildState;
using detail::NativeChild;
using detail::start_native_child;
using detail::native_read;
using detail::native_close_stream;
using detail::native_write_input;
using detail::native_close_input;
using detail::native_exit_code;
using detail::native_terminate;
using detail::native_wait;
using detail::native_release;

ChildOutputPipe& ChildOutputPipe::operator=(ChildOutputPipe&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    error_stream_ = other.error_stream_;
  }
  return *this;
}

Win32Result<std::size_t> ChildOutputPipe::read(std::span<char> buffer) {
  if (!state_) return base::fail(kErrorInvalidHandle);
  PowerShellChildState& s = *state_;
  if (s.native) return native_read(*s.native, error_stream_, buffer);
  std::unique_lock lock(s.m);
  if (s.script.read_error) return base::fail(*s.script.read_error);
  // The output appears when the script finishes; a terminated child wrote nothing.
  s.wait_exit_locked(lock);
  if (!s.finished_locked()) return std::size_t{0};
  const std::string& out = error_stream_ ? s.output.standard_error : s.output.standard_output;
  std::size_t& pos = error_stream_ ? s.error_read_pos : s.read_pos;
  const std::size_t n = std::min(buffer.size(), out.size() - pos);
  std::memcpy(buffer.data(), out.data() + pos, n);
  pos += n;
  return n;
}

void ChildOutputPipe::close() {
  if (!state_) return;
  if (state_->native) native_close_stream(*state_->native, error_stream_);
  {
    std::lock_guard g(state_->m);
    (error_stream_ ? state_->error_open : state_->output_open) = false;
  }
  state_.reset();
}

PowerShellChild& PowerShellChild::operator=(PowerShellChild&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

std::optional<ChildOutputPipe> PowerShellChild::take_output() {
  std::optional<ChildOutputPipe> out = std::move(output_);
  output_.reset();
  return out;
}

std::optional<ChildOutputPipe> PowerShellChild::take_error() {
  std::optional<ChildOutputPipe> err = std::move(error_);
  error_.reset();
  return err;
}

Win32Result<std::size_t> PowerShellChild::write_input(std::string_view bytes) {
  if (!state_) return base::fail(kErrorInvalidHandle);
  std::lock_guard g(state_->m);
  if (!state_->input_open) return base::fail(kErrorInvalidHandle);
  if (state_->native) {
    auto written = native_write_input(*state_->native, bytes);
    if (written) state_->input.append(bytes.substr(0, *written));
    return written;
  }
  if (state_->script.write_error) return base::fail(*state_->script.write_error);
  if (state_->exited_locked()) return base::fail(kErrorNoData);
  state_->input.append(bytes);
  return bytes.size();
}

void PowerShellChild::close_input() {
  if (!state_) return;
  {
    std::lock_guard g(state_->m);
    if (!state_->input_open) return;
    state_->input_open = false;
    if (state_->native) native_close_input(*state_->native);
    state_->start_script_locked();
  }
  state_->cv.notify_all();
}

Win32Result<std::uint32_t> PowerShellChild::exit_code() const {
  if (!state_) return base::fail(kErrorInvalidHandle);
  std::lock_guard g(state_->m);
  if (!state_->process_open) return base::fail(kErrorInvalidHandle);
  if (state_->native) return native_exit_code(*state_->native);
  if (state_->script.exit_code_error) return base::fail(*state_->script.exit_code_error);
  if (state_->terminated_with) return *state_->terminated_with;
  if (state_->finished_locked()) return state_->output.exit_code;
  return kStillActive;
}

Win32Result<void> PowerShellChild::terminate(std::uint32_t code) {
  if (!state_) return base::fail(kErrorInvalidHandle);
  {
    std::lock_guard g(state_->m);
    if (!state_->process_open) return base::fail(kErrorInvalidHandle);
    if (state_->native) return native_terminate(*state_->native, code);
    // TerminateProcess on a process that has exited is refused with access denied.
    if (state_->exited_locked()) return base::fail(std::uint32_t{5});
    state_->terminated_with = code;
  }
  state_->cv.notify_all();
  return {};
}

WaitResult PowerShellChild::wait() const {
  if (!state_) return WaitResult::failed;
  PowerShellChildState& s = *state_;
  std::unique_lock lock(s.m);
  if (!s.process_open) return WaitResult::failed;
  if (s.native) {
    std::shared_ptr<NativeChild> native = s.native;
    lock.unlock();
    return native_wait(*native);
  }
  s.wait_exit_locked(lock);
  return WaitResult::signaled;
}

void PowerShellChild::close() {
  output_.reset();
  error_.reset();
  if (!state_) return;
  {
    std::lock_guard g(state_->m);
    if (state_->native && state_->process_open) native_release(state_->native);
    state_->process_open = false;
    if (state_->input_open) {
      state_->input_open = false;
      state_->start_script_locked();
    }
  }
  state_->cv.notify_all();
  state_.reset();
}

base::Result<PowerShellChild> PowerShellHost::spawn(const PowerShellCommand& command, World& w) {
  return spawn_child(command, w, false);
}

base::Result<PowerShellChild> PowerShellHost::spawn_with_error(const PowerShellCommand& command, World& w) {
  return spawn_child(command, w, true);
}

namespace {

// PowerShell's answer to "-File" naming a script that does not exist.
constexpr std::uint32_t kMissingFileExitCode = 0xFFFD0000;

// The script of "-File <path>" and the arguments after it; none without "-File".
std::optional<std::pair<std::filesystem::path, std::vector<std::string>>> file_argument(
    const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "-File") {
      return std::make_pair(std::filesystem::path(arguments[i + 1]),
                            std::vector<std::string>(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                                                     arguments.end()));
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<PowerShellChild> PowerShellHost::spawn_child(const PowerShellCommand& command, World& w, bool error_pipe) {
  std::lock_guard g(m_);
  PowerShellRun run;
  run.program = command.program;
  run.arguments = command.arguments;
  run.command_line = windows_command_line(command.program, command.arguments);
  run.no_window = command.no_window;
  run.extra_environment = command.extra_environment;
  run.piped = true;
  auto state = std::make_shared<PowerShellChildState>();
  state->clock = &w.clock();
  state->error_pipe = error_pipe;
  if (const ProgramTool* tool = find_tool_locked(command.program)) {
    ToolAnswer answer = (*tool)(ToolStart{command.program, command.arguments, {}, true});
    run.started = !answer.start_failure.has_value();
    runs_.push_back(std::move(run));
    if (answer.start_failure) return base::fail(*answer.start_failure);
    state->script = answer.script;
    state->tool = *tool;
    state->program = command.program;
    state->arguments = command.arguments;
  } else {
    run.started = !start_failure_.has_value();
    if (start_failure_) {
      runs_.push_back(std::move(run));
      return base::fail(*start_failure_);
    }
    state->output = output_;
    state->script = child_script_;

    // A script the program's own counterpart stands in for runs that program.
    if (auto file = script_programs_enabled_ ? file_argument(command.arguments) : std::nullopt) {
      const std::string script = file->first.filename().string();
      for (const auto& [name, program] : script_programs_) {
        if (name != script) continue;
        const std::filesystem::path path = file->first.parent_path() / program;
        std::error_code ec;
        if (!file->first.is_absolute() || !std::filesystem::is_regular_file(path, ec)) {
          state->output = PowerShellOutput{kMissingFileExitCode, "",
                                           "The argument '" + file->first.string() +
                                               "' to the -File parameter does not exist. Provide the path to an "
                                               "existing '.ps1' file as an argument to the -File parameter.\r\n"};
          state->script = PowerShellChildScript{};
        } else {
          auto native = start_native_child(path, file->second, error_pipe);
          if (!native) {
            run.started = false;
            runs_.push_back(std::move(run));
            return base::fail(std::move(native).error());
          }
          state->native = std::move(*native);
          state->script = PowerShellChildScript{};
        }
        break;
      }
    }
    runs_.push_back(std::move(run));
  }
  children_.emplace_back(runs_.size() - 1, state);
  PowerShellChild child;
  child.state_ = state;
  if (!state->script.no_output_pipe) {
    ChildOutputPipe pipe;
    pipe.state_ = state;
    child.output_ = std::move(pipe);
  }
  if (error_pipe) {
    ChildOutputPipe pipe;
    pipe.state_ = state;
    pipe.error_stream_ = true;
    child.error_ = std::move(pipe);
  }
  return child;
}

void PowerShellHost::set_script_programs_enabled(bool enabled) {
  std::lock_guard g(m_);
  script_programs_enabled_ = enabled;
}

void PowerShellHost::set_script_program(std::string script, std::string program) {
  std::lock_guard g(m_);
  for (auto& entry : script_programs_) {
    if (entry.first == script) {
      entry.second = std::move(program);
      return;
    }
  }
  script_programs_.emplace_back(std::move(script), std::move(program));
}

void PowerShellHost::set_child_script(PowerShellChildScript script) {
  std::lock_guard g(m_);
  child_script_ = std::move(script);
}

std::vector<PowerShellRun> PowerShellHost::runs() const {
  std::lock_guard g(m_);
  std::vector<PowerShellRun> out = runs_;
  for (const auto& [index, state] : children_) {
    std::lock_guard sg(state->m);
    PowerShellRun& run = out[index];
    run.input = state->input;
    run.input_closed = !state->input_open;
    run.terminated = state->terminated_with.has_value();
    run.open_handles = state->open_handles_locked();
  }
  return out;
}

void PowerShellHost::clear_runs() {
  std::lock_guard g(m_);
  runs_.clear();
  children_.clear();
}

}  // namespace quelto::winport
