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
#include <cstdio>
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

// The program directory's owner and mode as /INSTALL found them, for /UNINSTALL to put back:
// "UID GID MODE" (the mode in octal). Root's, in the directory whose sticky bit keeps the
// service from replacing it.
constexpr const char* kInstallRecord = "hostwarden.install";

// What the service itself keeps in its directory: the binary, the settings, the table and its
// save's temporary files, the log, the web assets, the admin scripts, and the install record.
bool is_own_file(std::string_view name, std::string_view binary) {
  static constexpr std::string_view kOwn[] = {
      "config.INI", "hostwarden.xml", "log.txt",   "style.xsl",    "style.css",
      "bar.js",     "new.cmd",        "daily.cmd", "conflict.cmd", kInstallRecord};
  if (name == binary || std::find(std::begin(kOwn), std::end(kOwn), name) != std::end(kOwn)) {
    return true;
  }
  constexpr std::string_view kTablePrefix = "hostwarden.xml.tmp-";
  if (!name.starts_with(kTablePrefix)) return false;
  const std::string_view suffix = name.substr(kTablePrefix.size());
  return suffix.size() == 8 && std::all_of(suffix.begin(), suffix.end(),
                                           [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A regular file with one name: never a link, nor a second name of another file.
bool is_single_regular_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// The first name, in order, in dir that is not the service's own, or a record that is not
// root's; empty when there is none, or what failed.
std::string first_stranger(const fs::path& dir, const std::string& binary, std::string& failure) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    failure = dir.string() + ": " + ec.message();
    return {};
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!is_own_file(name, binary)) return name;
    struct stat info {};
    if (name == kInstallRecord && (lstat((dir / name).c_str(), &info) != 0 ||
                                   !is_single_regular_file(info) || info.st_uid != 0)) {
      return name;
    }
  }
  return {};
}

// Notes the directory's owner and mode unless an earlier /INSTALL did: the first state is the
// one to put back. Empty, or what failed.
std::string record_program_dir(const fs::path& dir) {
  const fs::path record = dir / kInstallRecord;
  struct stat info {};
  if (lstat(record.c_str(), &info) == 0) return {};
  if (stat(dir.c_str(), &info) != 0) return dir.string() + ": " + std::strerror(errno);
  UniqueFd fd(open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return record.string() + ": " + std::strerror(errno);
  char text[64];
  const int size = std::snprintf(text, sizeof text, "%u %u %04o\n", info.st_uid, info.st_gid,
                                 static_cast<unsigned>(info.st_mode & 07777));
  if (write(fd.get(), text, static_cast<std::size_t>(size)) != size) {
    const int error = errno;
    unlink(record.c_str());
    return record.string() + ": " + std::strerror(error);
  }
  return {};
}

// Gives a regular file at path owner and group, and mode unless it is 0: the file itself, never
// what a link there names nor a file of which this is a second name; those are left as they
// are. A missing file is no failure. False with errno otherwise.
bool adopt_file(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return false;
  if (!is_single_regular_file(info)) return true;
  if (fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0) return false;
  // A descriptor opened for the path alone takes no fchmod; its /proc name reaches the file.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd.get());
  return mode == 0 || chmod(by_fd.c_str(), mode) == 0;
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
  if (std::string failure = record_program_dir(dir); !failure.empty()) return failure;
  if (chown(dir.c_str(), 0, gid) != 0 || chmod(dir.c_str(), 01775) != 0) return failed(dir);
  // The log is made here so that it is the service's even before its first start.
  const fs::path log = dir / "log.txt";
  {
    UniqueFd log_fd(
        open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (log_fd.get() < 0) return failed(log);
  }
  if (!adopt_file(log, uid, gid, 0)) return failed(log);
  const fs::path table = dir / "hostwarden.xml";
  if (!adopt_file(table, uid, gid, 0)) return failed(table);
  const fs::path config = dir / "config.INI";
  if (!adopt_file(config, 0, gid, 0640)) return failed(config);
  return {};
}

// Puts back the owner and mode the record holds, then removes it; without a record of root's
// nothing changes. Empty, or what failed.
std::string restore_program_dir(const fs::path& dir) {
  const fs::path record = dir / kInstallRecord;
  UniqueFd fd(open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return errno == ENOENT ? std::string() : record.string() + ": " + std::strerror(errno);
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return record.string() + ": " + std::strerror(errno);
  if (!is_single_regular_file(info) || info.st_uid != 0) return {};
  char text[64] = {};
  const ssize_t size = read(fd.get(), text, sizeof text - 1);
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned mode = 0;
  if (size <= 0 || std::sscanf(text, "%u %u %o", &uid, &gid, &mode) != 3 || mode > 07777) {
    return record.string() + ": not an owner, group and mode";
  }
  UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0 || fchown(dir_fd.get(), uid, gid) != 0 ||
      fchmod(dir_fd.get(), static_cast<mode_t>(mode)) != 0) {
    return dir.string() + ": " + std::strerror(errno);
  }
  if (unlink(record.c_str()) != 0) return record.string() + ": " + std::strerror(errno);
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
  if (where.register_with_systemd) {
    // The unit makes the folder writable by the service: a folder shared with other programs
    // (a bin folder on root's PATH) would let it plant one.
    std::string failure;
    const std::string stranger =
        first_stranger(exe.parent_path(), exe.filename().string(), failure);
    if (!failure.empty() || !stranger.empty()) {
      std::cerr << "Service failed to install with error: "
                << (failure.empty() ? exe.parent_path().string() + " holds '" + stranger +
                                          "', which is not Hostwarden's: give it a folder of its "
                                          "own"
                                    : failure)
                << '\n';
      return 1;
    }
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
  if (where.register_with_systemd) {
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const std::string failure =
        ec ? "the program's path: " + ec.message() : restore_program_dir(exe.parent_path());
    if (!failure.empty()) {
      std::cerr << "Service failed to uninstall with error: removed " << where.file.string()
                << ", but the program directory's owner and mode were not put back: " << failure
                << '\n';
      return 1;
    }
  }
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
