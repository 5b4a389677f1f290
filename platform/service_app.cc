#include "platform/service_app.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/resources.h"
#include "platform/unique_fd.h"

namespace hw::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUnitResourceType = "TEXT";
constexpr const char* kUnitResourceName = "HOSTWARDEN.SERVICE";
// The unit's User= and Group=.
constexpr const char* kServiceUser = "hostwarden";

// The control signals; blocked in every thread so that only the dispatcher receives them.
sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGTSTP, SIGCONT, SIGHUP}) sigaddset(&set, s);
  return set;
}

void run_request_guarded(const std::function<void()>& request) {
  try {
    request();
  } catch (const std::exception& e) {
    std::cerr << "hostwarden: unhandled failure in a service request: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "hostwarden: unhandled failure in a service request\n";
  }
}

// ---- registration ----

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The path as one ExecStart word: quoted, with systemd's specifier and variable characters and
// C escapes doubled so the path is taken literally.
std::string exec_start_word(const std::string& path) {
  std::string word = "\"";
  for (char c : path) {
    switch (c) {
      case '%':
        word += "%%";
        break;
      case '$':
        word += "$$";
        break;
      case '\\':
      case '"':
        word += '\\';
        word += c;
        break;
      default:
        word += c;
    }
  }
  return word + "\"";
}

// The path as one word of a path setting (ReadWritePaths=): quoted, with specifiers and C
// escapes doubled; such settings expand no variables.
std::string path_word(const std::string& path) {
  std::string word = "\"";
  for (char c : path) {
    if (c == '%') {
      word += "%%";
    } else {
      if (c == '\\' || c == '"') word += '\\';
      word += c;
    }
  }
  return word + "\"";
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The unit from its template (resources/hostwarden.service.in, which the package configures
// for /opt/hostwarden the same way), for the program at exe; nullopt when the template is not
// in this program.
std::optional<std::string> unit_text(const fs::path& exe) {
  const auto bytes = find_resource(kUnitResourceType, kUnitResourceName);
  if (!bytes) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  replace_all(text, "@EXEC_START@", exec_start_word(exe.string()));
  replace_all(text, "@PROGRAM_DIR@", path_word(exe.parent_path().string()));
  return text;
}

// What the unit's User=, Group= and ReadWritePaths= need: the system user, and a program
// directory the service may add files to but where it cannot replace root's: root:hostwarden,
// mode 1775, with log.txt and hostwarden.xml its own and config.INI (a password may be in it)
// readable by the group only. The package's postinst does the same. Empty, or what failed.
std::string prepare_program_dir(const fs::path& dir) {
  if (getpwnam(kServiceUser) == nullptr &&
      !run_and_wait({"useradd", "--system", "--user-group", "--no-create-home", "--no-log-init",
                     "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", "--comment",
                     "Hostwarden", kServiceUser})) {
    return std::string("the system user ") + kServiceUser + " could not be created (useradd)";
  }
  const passwd* user = getpwnam(kServiceUser);
  if (user == nullptr) return std::string("the system user ") + kServiceUser + " is not known";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  const auto failed = [](const fs::path& path) {
    return path.string() + ": " + std::strerror(errno);
  };
  if (chown(dir.c_str(), 0, gid) != 0 || chmod(dir.c_str(), 01775) != 0) return failed(dir);
  // The log is made here so that it is the service's even before its first start.
  const fs::path log = dir / "log.txt";
  UniqueFd log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (log_fd.get() < 0 || fchown(log_fd.get(), uid, gid) != 0) return failed(log);
  const fs::path table = dir / "hostwarden.xml";
  if (fchownat(AT_FDCWD, table.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
    return failed(table);
  }
  const fs::path config = dir / "config.INI";
  if (fchownat(AT_FDCWD, config.c_str(), 0, gid, AT_SYMLINK_NOFOLLOW) == 0) {
    if (chmod(config.c_str(), 0640) != 0) return failed(config);
  } else if (errno != ENOENT) {
    return failed(config);
  }
  return {};
}

bool systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  return run_and_wait(args);
}

struct UnitLocation {
  fs::path file;
  // False for a unit folder given by HOSTWARDEN_UNIT_DIR: writing the file is the whole job.
  bool register_with_systemd;
};

UnitLocation unit_location(const ServiceDefinition& definition) {
  const std::string file_name = lower(definition.name) + ".service";
  if (const char* dir = std::getenv("HOSTWARDEN_UNIT_DIR"); dir != nullptr && *dir != '\0') {
    return {fs::path(dir) / file_name, false};
  }
  return {fs::path("/etc/systemd/system") / file_name, true};
}

// systemctl only talks to a running systemd, which marks itself so.
bool systemd_running() { return fs::is_directory("/run/systemd/system"); }

int install(const ServiceDefinition& definition, bool silent) {
  const UnitLocation where = unit_location(definition);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const std::string exe_text = exe.string();
  if (ec || std::any_of(exe_text.begin(), exe_text.end(),
                        [](unsigned char c) { return std::iscntrl(c) != 0; })) {
    std::cerr << "Service failed to install with error: the program's path cannot be used in a "
                 "unit file\n";
    return 1;
  }
  const std::optional<std::string> unit = unit_text(exe);
  if (!unit) {
    std::cerr << "Service failed to install with error: the unit's template is not in this "
                 "program\n";
    return 1;
  }
  const fs::path temporary = where.file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << *unit;
    out.close();
    if (!out) {
      const int error = errno;
      fs::remove(temporary, ec);
      std::cerr << "Service failed to install with error: " << where.file.string() << ": "
                << std::strerror(error) << '\n';
      return 1;
    }
  }
  fs::rename(temporary, where.file, ec);
  if (ec) {
    fs::remove(temporary, ec);
    std::cerr << "Service failed to install with error: " << where.file.string() << ": "
              << ec.message() << '\n';
    return 1;
  }
  if (where.register_with_systemd) {
    const std::string unit_name = where.file.filename().string();
    if (const std::string failure = prepare_program_dir(exe.parent_path()); !failure.empty()) {
      std::cerr << "Service failed to install with error: wrote " << where.file.string()
                << ", but the program directory is not ready for the service: " << failure << '\n';
      return 1;
    }
    // The unit file stays: it is right, and enabling it later is all that is missing.
    if (!systemd_running()) {
      std::cerr << "Service failed to install with error: wrote " << where.file.string()
                << ", but systemd is not running, so it was not enabled (systemctl "
                   "daemon-reload and systemctl enable "
                << unit_name << " need a running systemd)\n";
      return 1;
    }
    if (!(systemctl({"daemon-reload"}) && systemctl({"enable", unit_name}))) {
      std::cerr << "Service failed to install with error: wrote " << where.file.string()
                << ", but systemctl could not enable " << unit_name << '\n';
      return 1;
    }
  }
  if (!silent) std::cout << "Service installed successfully" << std::endl;
  return 0;
}

int uninstall(const ServiceDefinition& definition, bool silent) {
  const UnitLocation where = unit_location(definition);
  std::error_code ec;
  if (!fs::exists(where.file, ec)) {
    std::cerr << "Service failed to uninstall with error: " << where.file.string()
              << " does not exist\n";
    return 1;
  }
  const bool use_systemctl = where.register_with_systemd && systemd_running();
  if (use_systemctl) {
    // A unit that is already disabled is no reason to keep its file.
    (void)systemctl({"disable", where.file.filename().string()});
  }
  if (!fs::remove(where.file, ec) || ec) {
    std::cerr << "Service failed to uninstall with error: " << where.file.string() << ": "
              << ec.message() << '\n';
    return 1;
  }
  if (use_systemctl) (void)systemctl({"daemon-reload"});
  if (!silent) std::cout << "Service uninstalled successfully" << std::endl;
  return 0;
}

void print_usage(std::ostream& out) {
  out << "usage: hostwarden [/INSTALL | /UNINSTALL] [/SILENT]\n"
         "  without switches the service runs in the foreground (as systemd starts it)\n"
         "  switches start with '/' or '-', in any letter case\n";
}

}  // namespace

// ---- ServiceThread ----

bool ServiceThread::terminated() const {
  std::scoped_lock lock(mutex_);
  return terminated_;
}

void ServiceThread::ProcessRequests(bool wait) {
  std::unique_lock lock(mutex_);
  // A start that already asked for the stop never reports ready.
  if (wait && !ready_reported_ && !terminated_) {
    ready_reported_ = true;
    sd_notify(0, "READY=1");
  }
  while (!terminated_) {
    if (!paused_ && !requests_.empty()) {
      std::function<void()> request = std::move(requests_.front());
      requests_.pop_front();
      lock.unlock();
      run_request_guarded(request);
      lock.lock();
      continue;
    }
    if (!wait) return;
    wake_.wait(lock);
  }
}

void ServiceThread::request_stop() {
  std::scoped_lock lock(mutex_);
  if (terminated_) return;
  terminated_ = true;
  sd_notify(0, "STOPPING=1");
  wake_.notify_all();
}

void ServiceThread::fail_start(std::string reason) {
  {
    std::scoped_lock lock(mutex_);
    if (!start_failure_) start_failure_ = std::move(reason);
  }
  request_stop();
}

std::optional<std::string> ServiceThread::start_failure() const {
  std::scoped_lock lock(mutex_);
  return start_failure_;
}

void ServiceThread::post(std::function<void()> request) {
  std::scoped_lock lock(mutex_);
  requests_.push_back(std::move(request));
  wake_.notify_all();
}

void ServiceThread::pause() {
  std::scoped_lock lock(mutex_);
  if (paused_ || terminated_) return;
  paused_ = true;
  sd_notify(0, "STATUS=Paused");
}

void ServiceThread::resume() {
  std::scoped_lock lock(mutex_);
  if (!paused_) return;
  paused_ = false;
  sd_notify(0, "STATUS=Running");
  wake_.notify_all();
}

bool ServiceThread::paused() const {
  std::scoped_lock lock(mutex_);
  return paused_;
}

// ---- ServiceApplication ----

ServiceApplication::ServiceApplication(ServiceDefinition definition)
    : definition_(std::move(definition)) {
  const sigset_t signals = control_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  main_loop_ = make_main_loop();
}

ServiceApplication::~ServiceApplication() = default;

std::optional<int> ServiceApplication::handle_switches(std::span<char* const> args) {
  bool do_install = false;
  bool do_uninstall = false;
  bool silent = false;
  for (const char* arg : args) {
    const std::string text(arg);
    const std::string name =
        (text.size() > 1 && (text[0] == '/' || text[0] == '-')) ? lower(text.substr(1)) : "";
    if (name == "install") {
      do_install = true;
    } else if (name == "uninstall") {
      do_uninstall = true;
    } else if (name == "silent") {
      silent = true;
    } else {
      std::cerr << "hostwarden: unknown switch '" << text << "'\n";
      print_usage(std::cerr);
      return 2;
    }
  }
  if (do_install && do_uninstall) {
    std::cerr << "hostwarden: INSTALL and UNINSTALL cannot be given together\n";
    return 2;
  }
  if (do_install) return install(definition_, silent);
  if (do_uninstall) return uninstall(definition_, silent);
  if (silent) {
    std::cerr << "hostwarden: SILENT goes only with INSTALL or UNINSTALL\n";
    return 2;
  }
  return std::nullopt;
}

int ServiceApplication::run(ServiceModule& module) {
  ServiceThread service;
  int exit_code = 0;

  const sigset_t signals = control_signals();
  UniqueFd signal_fd(signalfd(-1, &signals, SFD_CLOEXEC));
  UniqueFd quit_fd(eventfd(0, EFD_CLOEXEC));
  if (signal_fd.get() < 0 || quit_fd.get() < 0) {
    report_service_failure(std::string("Service failed on start: ") + std::strerror(errno));
    return 1;
  }

  // The control dispatcher: turns signals into service requests until the run ends.
  std::jthread dispatcher([&] {
    pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {quit_fd.get(), POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (read(signal_fd.get(), &info, sizeof info) != sizeof info) continue;
      switch (info.ssi_signo) {
        case SIGTERM:
        case SIGINT:
          service.request_stop();
          break;
        case SIGTSTP:
          service.pause();
          break;
        case SIGCONT:
          service.resume();
          break;
        case SIGHUP:
          module.ServiceReload();
          break;
        default:
          break;
      }
    }
  });

  std::jthread service_thread([&] {
    try {
      module.ServiceExecute(service);
    } catch (const std::exception& e) {
      report_service_failure(std::string("Service failed on execute: ") + e.what());
      exit_code = 1;
    } catch (...) {
      report_service_failure("Service failed on execute: unknown failure");
      exit_code = 1;
    }
    main_loop_->quit();
  });

  main_loop_->run();
  service_thread.join();
  if (const auto failure = service.start_failure(); failure && exit_code == 0) {
    std::cerr << "hostwarden: " << *failure << std::endl;
    exit_code = 1;
  }
  const std::uint64_t one = 1;
  if (write(quit_fd.get(), &one, sizeof one) != sizeof one) {
    // The dispatcher would then block forever in poll(); nothing else can end it.
    std::terminate();
  }
  dispatcher.join();
  return exit_code;
}

void report_service_failure(const std::string& text) {
  openlog("hostwarden", LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s", text.c_str());
  closelog();
  std::cerr << "hostwarden: " << text << std::endl;
}

}  // namespace hw::platform
