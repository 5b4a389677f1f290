#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/main_loop.h"

namespace hw::platform {

// How the service is registered with the service manager; the unit's text is the template
// resources/hostwarden.service.in.
struct ServiceDefinition {
  std::string name;  // the unit's file name, in lower case, + ".service"
};

// The service thread's view of the framework: its request loop and the stop request.
// Pause holds back requests posted with post() until continue; a stop ends the loop even
// while paused.
class ServiceThread {
 public:
  // The service thread has been told to terminate: a stop, a shutdown or request_stop().
  bool terminated() const;

  // The request loop. Runs the requests that are due; with wait, blocks and goes on running
  // them until the thread is told to terminate. Service thread only.
  void ProcessRequests(bool wait);

  // Any thread: the framework's own stop action. Reports stopping to the service manager and
  // tells the service thread to terminate, so the request loop ends at once.
  void request_stop();

  // Any thread: a start step that cannot go on, after it has logged reason. Stops as
  // request_stop() does, and the run then ends with exit status 1 and reason on standard error,
  // so that the service manager and a user at the terminal see a failure, not a clean stop.
  // The first reason is kept.
  void fail_start(std::string reason);
  std::optional<std::string> start_failure() const;

  // Any thread: runs the request on the service thread from its request loop. A request must
  // not throw; one that does is reported on standard error.
  void post(std::function<void()> request);

  // The framework's pause and continue; any thread.
  void pause();
  void resume();
  bool paused() const;

 private:
  // Guards everything below.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> requests_;
  bool terminated_ = false;
  bool paused_ = false;
  bool ready_reported_ = false;
  std::optional<std::string> start_failure_;
};

// What the framework runs.
class ServiceModule {
 public:
  virtual ~ServiceModule() = default;
  // The whole service run, on the service thread. A failure escaping it is written to the
  // system log and standard error, and the process exits non-zero.
  virtual void ServiceExecute(ServiceThread& thread) = 0;
  // SIGHUP, on the control dispatcher thread. Must not throw.
  virtual void ServiceReload() = 0;
};

// The service application: registration switches, and the run: control signals blocked for
// every thread and read by a dispatcher thread (SIGTERM and SIGINT stop, SIGTSTP pauses the
// service thread, SIGCONT continues it, SIGHUP asks the module to reload), the service thread
// running ServiceExecute, and the main loop on the calling thread.
// Construct it first in main(), before any other thread exists.
class ServiceApplication {
 public:
  explicit ServiceApplication(ServiceDefinition definition);
  ~ServiceApplication();

  // INSTALL, UNINSTALL and SILENT, each with a "/" or "-" prefix in any letter case. Returns
  // the exit code when the command line was handled (registered, removed or refused), or
  // nullopt when the service should run. The unit goes to /etc/systemd/system, or to the
  // folder named by HOSTWARDEN_UNIT_DIR (then nothing else is done). In /etc/systemd/system,
  // INSTALL also creates the system user hostwarden when missing and gives the program
  // directory the owners and modes the unit relies on, then enables the unit.
  std::optional<int> handle_switches(std::span<char* const> args);

  // Owned by the application; lives until it is destroyed.
  MainLoop& main_loop() { return *main_loop_; }

  // Runs the service until it stops. Returns 0 after a normal stop, 1 after a failure escaped
  // ServiceExecute or a start step failed (ServiceThread::fail_start).
  int run(ServiceModule& module);

 private:
  ServiceDefinition definition_;
  std::unique_ptr<MainLoop> main_loop_;
};

// Writes a failure the service cannot handle to the system log (facility daemon, priority
// error) and to standard error.
void report_service_failure(const std::string& text);

}  // namespace hw::platform
