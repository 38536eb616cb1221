#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/os_error.h"

namespace quelto::base {

namespace detail {
struct ThreadState {
  std::string name;
  pthread_t thread{};
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;  // the body has returned and its captures are destroyed
};
}  // namespace detail

struct JoinHandleAccess {
  static JoinHandle make(std::shared_ptr<detail::ThreadState> state) {
    return JoinHandle(std::move(state));
  }
};

namespace {

// --- the thread-name registry ----------------------------------------------------------

// Read only by its own thread. A plain pointer, so a log line from a thread_local
// destructor late in the thread's life sees either the name or nothing, never a
// destroyed string.
constinit thread_local std::string* t_name = nullptr;

struct NameCleanup {
  ~NameCleanup() { delete std::exchange(t_name, nullptr); }
};

bool is_main_thread() { return gettid() == getpid(); }

// --- the spawn-failure hook ------------------------------------------------------------

struct SpawnFailures {
  std::mutex m;
  std::vector<std::string> names;
};

// Never destroyed: spawns may happen late at exit.
SpawnFailures& spawn_failures() {
  static auto* failures = new SpawnFailures;
  return *failures;
}

bool spawn_should_fail(const std::string& name) {
  SpawnFailures& f = spawn_failures();
  std::lock_guard g(f.m);
  return std::find(f.names.begin(), f.names.end(), name) != f.names.end();
}

// --- the live-thread count ------------------------------------------------------------

// Never destroyed: detached threads may end after the static destructors ran.
struct LiveThreads {
  std::mutex m;
  std::condition_variable changed;
  std::map<std::string, std::size_t, std::less<>> by_name;
};

LiveThreads& live_threads() {
  static auto* live = new LiveThreads;
  return *live;
}

void count_thread_started(const std::string& name) {
  LiveThreads& l = live_threads();
  std::lock_guard g(l.m);
  ++l.by_name[name];
}

void count_thread_ended(const std::string& name) {
  LiveThreads& l = live_threads();
  {
    std::lock_guard g(l.m);
    auto it = l.by_name.find(name);
    if (it != l.by_name.end() && --it->second == 0) l.by_name.erase(it);
  }
  l.changed.notify_all();
}

// --- the thread body ------------------------------------------------------------------

struct StartData {
  std::string name;
  std::string counted_name;  // the name the live-thread count holds it under
  std::unique_ptr<detail::ThreadBody> body;
  std::shared_ptr<detail::ThreadState> state;  // null for a detached thread
};

void* thread_main(void* arg) noexcept {
  std::unique_ptr<StartData> start(static_cast<StartData*>(arg));
  set_current_thread_name(std::move(start->name));
  start->body->run();
  // The body's captures (senders, receivers) go before anyone hears the thread is done.
  start->body.reset();
  count_thread_ended(start->counted_name);
  if (start->state) {
    std::lock_guard g(start->state->m);
    start->state->finished = true;
    start->state->cv.notify_all();
  }
  return nullptr;
}

class ThreadAttr {
 public:
  ThreadAttr() : rc_(pthread_attr_init(&attr_)) {}
  ~ThreadAttr() {
    if (rc_ == 0) pthread_attr_destroy(&attr_);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;

  int init_error() const { return rc_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  int rc_;
};

}  // namespace

// --- names -----------------------------------------------------------------------------

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;  // pthread_setname_np's limit without the NUL
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::optional<std::string> current_thread_name() {
  if (t_name == nullptr) return std::nullopt;
  return *t_name;
}

void set_current_thread_name(std::string name) {
  // The main thread keeps its name through exit (its thread_local destructors run before
  // the static ones, which may still log); other threads free it when they end.
  if (!is_main_thread()) {
    thread_local NameCleanup cleanup;
    (void)cleanup;
  }
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
  delete std::exchange(t_name, new std::string(std::move(name)));
}

// --- spawning --------------------------------------------------------------------------

Result<JoinHandle> detail::spawn_named(std::string name, std::unique_ptr<ThreadBody> body,
                                       const SpawnOptions& options) {
  if (spawn_should_fail(name)) return fail(os_error_from_errno(EAGAIN));

  ThreadAttr attr;
  if (attr.init_error() != 0) return fail(os_error_from_errno(attr.init_error()));
  if (int rc = pthread_attr_setstacksize(attr.get(), options.stack_size); rc != 0) {
    return fail(os_error_from_errno(rc));
  }
  if (options.detached) {
    if (int rc = pthread_attr_setdetachstate(attr.get(), PTHREAD_CREATE_DETACHED); rc != 0) {
      return fail(os_error_from_errno(rc));
    }
  }

  std::shared_ptr<ThreadState> state;
  if (!options.detached) {
    state = std::make_shared<ThreadState>();
    state->name = name;
  }
  std::string counted_name = name;
  auto start = std::make_unique<StartData>(StartData{std::move(name), counted_name, std::move(body), state});
  // Counted before it can run, so its end never comes first.
  count_thread_started(counted_name);
  pthread_t thread;
  if (int rc = pthread_create(&thread, attr.get(), thread_main, start.get()); rc != 0) {
    count_thread_ended(counted_name);
    return fail(os_error_from_errno(rc));
  }
  start.release();  // the thread owns it now

  if (!state) return JoinHandle();
  state->thread = thread;
  return JoinHandleAccess::make(std::move(state));
}

// --- live threads ----------------------------------------------------------------------

std::size_t live_named_threads(std::string_view name) {
  LiveThreads& l = live_threads();
  std::lock_guard g(l.m);
  auto it = l.by_name.find(name);
  return it == l.by_name.end() ? 0 : it->second;
}

std::size_t live_named_threads() {
  LiveThreads& l = live_threads();
  std::lock_guard g(l.m);
  std::size_t total = 0;
  for (const auto& [name, count] : l.by_name) total += count;
  return total;
}

bool wait_for_live_named_threads(std::string_view name, std::size_t count, std::chrono::milliseconds limit) {
  LiveThreads& l = live_threads();
  std::unique_lock lock(l.m);
  return l.changed.wait_for(lock, limit, [&] {
    auto it = l.by_name.find(name);
    return (it == l.by_name.end() ? 0 : it->second) <= count;
  });
}

// --- JoinHandle ------------------------------------------------------------------------

JoinHandle::JoinHandle(JoinHandle&& other) noexcept : state_(std::move(other.state_)) {}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

JoinHandle::~JoinHandle() { detach(); }

const std::string& JoinHandle::name() const {
  static const std::string* const empty = new std::string;
  return state_ ? state_->name : *empty;
}

void JoinHandle::join() {
  if (!state_) return;
  // A thread joining itself gets EDEADLK: let it go rather than leak it.
  if (pthread_join(state_->thread, nullptr) != 0) pthread_detach(state_->thread);
  state_.reset();
}

bool JoinHandle::finished_by(Clock::Instant deadline, Clock& clock) {
  if (!state_) return true;
  std::unique_lock lock(state_->m);
  return clock.wait_until(lock, state_->cv, deadline, [this] { return state_->finished; });
}

void JoinHandle::detach() {
  if (!state_) return;
  pthread_detach(state_->thread);
  state_.reset();
}

// --- stopping ------------------------------------------------------------------------

bool StopToken::sleep_until(Clock& clock, Clock::Instant deadline) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  (void)wait_until(clock, lock, cv, deadline, [] { return false; });
  return !stop_requested();
}

bool StopToken::wait_until(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           Clock::Instant deadline, const std::function<bool()>& ready) const {
  if (!token_.stop_possible()) return clock.wait_until(lock, cv, deadline, ready);
  const auto stopped_or_ready = [&] { return token_.stop_requested() || ready(); };
  if (stopped_or_ready()) return ready();
  std::mutex* m = lock.mutex();
  // The wake-up takes the waiter's mutex before it notifies, so it cannot slip in between
  // the waiter's look at the stop and its sleep. It is registered, and later removed,
  // without the mutex held: a stop already requested runs it at once, on this thread, and
  // the removal waits for one running on the stopping thread.
  lock.unlock();
  std::optional<std::stop_callback<std::function<void()>>> wake;
  wake.emplace(token_, std::function<void()>([m, &cv] {
                 std::lock_guard g(*m);
                 cv.notify_all();
               }));
  lock.lock();
  (void)clock.wait_until(lock, cv, deadline, stopped_or_ready);
  lock.unlock();
  wake.reset();
  lock.lock();
  return ready();
}

StoppableThread& StoppableThread::operator=(StoppableThread&& other) noexcept {
  if (this != &other) {
    if (handle_.joinable()) request_stop();
    handle_ = std::move(other.handle_);  // detaches the old thread
    stop_ = std::move(other.stop_);
    on_stop_ = std::move(other.on_stop_);
    repeat_ = other.repeat_;
  }
  return *this;
}

StoppableThread::~StoppableThread() {
  if (handle_.joinable()) request_stop();
}

void StoppableThread::request_stop() {
  if (stop_.request_stop() && on_stop_) on_stop_();
}

void StoppableThread::on_stop(std::function<void()> fn, Clock::Duration repeat) {
  on_stop_ = std::move(fn);
  repeat_ = repeat;
  if (stop_.stop_requested() && on_stop_) on_stop_();
}

bool StoppableThread::stop_and_join_until(Clock::Instant deadline, Clock& clock) {
  if (stop_and_wait_until(deadline, clock)) return true;
  handle_.detach();
  return false;
}

bool StoppableThread::stop_and_wait_until(Clock::Instant deadline, Clock& clock) {
  if (!handle_.joinable()) return true;
  request_stop();
  for (;;) {
    const bool repeats = on_stop_ && repeat_ > Clock::Duration::zero();
    const Clock::Instant next = repeats ? std::min(deadline, clock.now() + repeat_) : deadline;
    if (handle_.finished_by(next, clock)) {
      // The body is done; only the thread's own exit is left, so this join is short.
      handle_.join();
      return true;
    }
    if (!repeats || clock.now() >= deadline) break;
    on_stop_();
  }
  return false;
}

void StoppableThreads::add(StoppableThread thread) {
  std::lock_guard g(m_);
  threads_.push_back(std::move(thread));
}

std::vector<std::string> StoppableThreads::stop_and_join_until(Clock::Instant deadline, Clock& clock) {
  std::vector<StoppableThread> threads;
  {
    std::lock_guard g(m_);
    threads.swap(threads_);
  }
  for (StoppableThread& t : threads) t.request_stop();
  std::vector<std::string> running;
  for (StoppableThread& t : threads) {
    std::string name = t.name();
    if (!t.stop_and_join_until(deadline, clock)) running.push_back(std::move(name));
  }
  return running;
}

// --- the test hook ---------------------------------------------------------------------

ThreadSpawnFailureForTests::ThreadSpawnFailureForTests(std::string name) : name_(std::move(name)) {
  SpawnFailures& f = spawn_failures();
  std::lock_guard g(f.m);
  f.names.push_back(name_);
}

ThreadSpawnFailureForTests::~ThreadSpawnFailureForTests() {
  SpawnFailures& f = spawn_failures();
  std::lock_guard g(f.m);
  auto it = std::find(f.names.begin(), f.names.end(), name_);
  if (it != f.names.end()) f.names.erase(it);
}

}  // namespace quelto::base
