// Temporary bodies so dependants link while the runtime is written.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/runtime/activity.h"
#include "platform/runtime/application.h"
#include "platform/runtime/exit.h"
#include "platform/runtime/file_manager.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/group.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/process_info.h"
#include "platform/runtime/run_loop_timer.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/signal_source.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/task.h"
#include "platform/runtime/thread_name.h"
#include "platform/runtime/timer_source.h"

namespace plat::rt {
const char* qosName(Qos) { return ""; }
class Queue::Impl {};
// The block is destroyed without being run, here and in sync and both asyncAfter overloads. Code
// that waits for something the block would signal gets no wake-up from it.
void Queue::async(Block) const {}
void Queue::sync(Block) const {}
void Queue::asyncAfter(std::chrono::nanoseconds, Block) const {}
void Queue::asyncAfter(double, Block) const {}
bool Queue::isCurrent() const { return false; }
void Queue::assertCurrent() const {}
// The result is a reference, so the string must outlive the call; one static empty string serves
// all queues.
const std::string& Queue::label() const { static std::string s; return s; }
Qos Queue::qos() const { return Qos::unspecified; }
size_t Queue::pendingCount() const { return 0; }
std::string currentQueueLabel() { return ""; }
SerialQueue::SerialQueue(std::string, Qos) {}
Queue globalQueue(Qos) { return Queue(); }
PoolStats globalPoolStats() { return {}; }
// False on every thread, even after adoptMainThread(), so callers that branch on it take their
// off-main path.
bool isMainThread() { return false; }
void adoptMainThread() {}
Queue mainQueue() { return Queue(); }
void onMain(std::function<void()>) {}
void MainLoop::run() {}
// Returns at once without calling the predicate or using the timeout. A caller that repeats it
// until it gets true never stops.
bool MainLoop::runUntil(const std::function<bool()>&, double) { return false; }
void MainLoop::runFor(double) {}
void MainLoop::stop() {}
bool MainLoop::isRunning() { return false; }
struct TimerSource::Owner {};
TimerSource::TimerSource(Queue, Clock::time_point, std::chrono::nanoseconds, std::chrono::nanoseconds, std::function<void()>) {}
TimerSource::TimerSource(Queue, std::chrono::nanoseconds, std::chrono::nanoseconds, std::chrono::nanoseconds, std::function<void()>) {}
void TimerSource::resume() const {}
void TimerSource::setHandler(std::function<void()>) const {}
void TimerSource::cancel() const {}
bool TimerSource::isCancelled() const { return false; }
uint64_t TimerSource::fireCount() const { return 0; }
std::chrono::nanoseconds TimerSource::leeway() const { return {}; }
// Only the interval is kept; the handler is dropped, so the timer never fires and isValid() is
// false from the start.
RunLoopTimer::RunLoopTimer(double i, bool, std::function<void()>) : interval_(i) {}
RunLoopTimer::~RunLoopTimer() = default;
void RunLoopTimer::invalidate() {}
bool RunLoopTimer::isValid() const { return false; }
struct SignalSource::Impl {};
// No handler is installed and impl_ stays null, so the signal keeps the disposition it had: a
// SIGTERM left at its default still ends the process.
SignalSource::SignalSource(int, std::function<void()>) {}
SignalSource::SignalSource(int, Queue, std::function<void()>) {}
SignalSource::~SignalSource() = default;
SignalSource::SignalSource(SignalSource&&) noexcept = default;
SignalSource& SignalSource::operator=(SignalSource&&) noexcept = default;
void SignalSource::cancel() {}
int SignalSource::signo() const { return 0; }
uint64_t SignalSource::deliveries(int) { return 0; }
void ignoreSignal(int) {}
struct Semaphore::State {};
Semaphore::Semaphore(int64_t) {}
void Semaphore::signal() const {}
// Returns without a matching signal(), so it orders nothing between threads. The timed overload
// returns false at once, and value() is 0 even for a semaphore constructed with 3.
void Semaphore::wait() const {}
bool Semaphore::wait(double) const { return false; }
int64_t Semaphore::value() const { return 0; }
struct Group::State {};
Group::Group() {}
void Group::enter() const {}
void Group::leave() const {}
void Group::async(const Queue&, Block) const {}
void Group::wait() const {}
bool Group::wait(double) const { return false; }
// The block is discarded, as in async() above, so completion work attached to a group does not
// happen.
void Group::notify(const Queue&, Block) const {}
struct TaskHandle::State {};
void TaskHandle::cancel() const {}
bool TaskHandle::isCancelled() const { return false; }
bool TaskHandle::isFinished() const { return false; }
bool TaskHandle::join(double) const { return false; }
// The one body here that runs the callback it is given, on a fresh thread and without regard to
// the Qos. The returned handle is empty and cannot reach that thread. An exception leaving fn ends
// the process through std::terminate.
TaskHandle Task::detach(std::function<void()> fn, Qos) { std::thread(std::move(fn)).detach(); return {}; }
std::optional<TaskHandle> Task::current() { return std::nullopt; }
// Never true, so a loop that ends only on cancellation runs on. With sleepFor() below returning
// immediately, such a loop also spins without pausing.
bool Task::isCancelled() { return false; }
bool Task::sleepFor(double) { return true; }
// Allocated once, on first use, and never deleted, so no destructor runs at exit. exists() reports
// true even before that first use.
Application& Application::shared() { static Application* a = new Application; return *a; }
bool Application::exists() { return true; }
ActivationPolicy Application::activationPolicy() const { return ActivationPolicy::regular; }
void Application::setActivationPolicy(ActivationPolicy) {}
void Application::setDelegate(ApplicationDelegate*) {}
ApplicationDelegate* Application::delegate() const { return nullptr; }
void Application::run() {}
bool Application::isRunning() const { return false; }
ActivityToken beginActivity(uint64_t, std::string) { return {}; }
void endActivity(ActivityToken) {}
std::vector<ActivityEvent> activityEvents() { return {}; }
std::vector<ActivityEvent> activeActivities() { return {}; }
void clearActivityEvents() {}
pid_t pid() { return getpid(); }
uid_t uid() { return getuid(); }
std::string osVersionString() { return ""; }
int processorCount() { return 1; }
pid_t parentPid() { return getppid(); }
void setParentPidOverride(std::optional<pid_t>) {}
// _exit skips atexit handlers, static destructors and the flushing of stdio buffers, so unflushed
// output is lost. Hooks passed to the functions below are not stored and do not run either.
void exitProcess(int status) { _exit(status); }
uint64_t addPreExitHook(std::string, double, std::function<void()>) { return 0; }
void removePreExitHook(uint64_t) {}
void setExitHook(std::function<void(int)>) {}
bool exitStarted() { return false; }
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;
bool Process::isRunning() { return false; }
void Process::terminate() {}
void Process::kill() {}
std::optional<ExitStatus> Process::waitExit(double) { return std::nullopt; }
// The variant always holds the Error, so callers take their failure path and no Process is created
// here.
std::variant<Process, Error> spawn(const std::string&, const std::vector<std::string>&, int, int) { return Error{"posix", 38, "not built"}; }
// An empty optional carries no Error, so callers see success although nothing on disk has changed.
// The other three item functions answer alike.
std::optional<Error> moveItem(const std::filesystem::path&, const std::filesystem::path&) { return std::nullopt; }
std::optional<Error> copyItem(const std::filesystem::path&, const std::filesystem::path&) { return std::nullopt; }
std::optional<Error> removeItem(const std::filesystem::path&) { return std::nullopt; }
std::optional<Error> replaceItem(const std::filesystem::path&, const std::filesystem::path&) { return std::nullopt; }
void setCurrentThreadName(std::string_view) {}
const std::string& currentThreadName() { static std::string s; return s; }
// substr clamps to the length: the 10-character "rt.signals" comes back whole, a 20-character
// label loses its last 5. It counts bytes, so a multi-byte character can be split.
std::string kernelThreadName(std::string_view l) { return std::string(l.substr(0, 15)); }
}  // namespace plat::rt
