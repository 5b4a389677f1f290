#include "platform/service_registry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/spawn_setup.h"
#include "platform/unique_fd.h"

// Debian 12's glibc (2.36) declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

// An entry is the file DIRECTORY/NAME: text lines "key=value", the value being the rest of the
// line as it stands. For example:
//
//   name=ndis5pkt
//   display_name=ndis5pkt
//   type=1                   service type (1 = kernel driver)
//   start=3                  start type (3 = on demand)
//   error_control=1
//   image=/tmp/~3F2A91C0.sys
//   argument=--socket        one line per argument, in order
//   argument=/run/ndis5pkt
//   device=/run/ndis5pkt     the socket that accepts once the service runs
//   pid=4711                 while started: its process,
//   start_time=1234567       and that process's start (clock ticks after boot, field 22 of
//                            /proc/PID/stat), which tells it from a later one with its number
//   stopping=1               only while a stop waits for the process to end
//
// name and image are required; other keys are optional, and unknown keys and lines starting
// with '#' are ignored. Every write goes to a temporary file ".NAME.XXXXXX" in the directory,
// which is then linked (a new entry) or renamed (an update) into place, so a reader sees a whole
// entry or none, and two creators of one name cannot both succeed.

namespace hw::platform {
namespace {

struct Entry {
  ServiceConfig config;
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  bool stopping = false;
};

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool is_valid_name(std::string_view name) {
  return !name.empty() && name.size() <= NAME_MAX - 8 && name.front() != '.' &&
         name.find('/') == std::string_view::npos && !has_line_break(name);
}

std::string format_entry(const Entry& e) {
  const ServiceConfig& c = e.config;
  std::string text = "# hostwarden service registry entry\n";
  const auto line = [&text](std::string_view key, std::string_view value) {
    text.append(key).append("=").append(value).append("\n");
  };
  line("name", c.service_name);
  line("display_name", c.display_name);
  line("type", std::to_string(c.service_type));
  line("start", std::to_string(c.start_type));
  line("error_control", std::to_string(c.error_control));
  line("image", c.image_path);
  for (const auto& argument : c.arguments) line("argument", argument);
  line("device", c.device_path);
  if (e.pid > 0) {
    line("pid", std::to_string(e.pid));
    line("start_time", std::to_string(e.start_time));
  }
  if (e.stopping) line("stopping", "1");
  return text;
}

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<Entry> parse_entry(std::string_view text) {
  Entry e;
  bool has_name = false;
  bool has_image = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    bool ok = true;
    if (key == "name") {
      e.config.service_name = value;
      has_name = true;
    } else if (key == "display_name") {
      e.config.display_name = value;
    } else if (key == "type") {
      ok = parse_number(value, e.config.service_type);
    } else if (key == "start") {
      ok = parse_number(value, e.config.start_type);
    } else if (key == "error_control") {
      ok = parse_number(value, e.config.error_control);
    } else if (key == "image") {
      e.config.image_path = value;
      has_image = true;
    } else if (key == "argument") {
      e.config.arguments.emplace_back(value);
    } else if (key == "device") {
      e.config.device_path = value;
    } else if (key == "pid") {
      ok = parse_number(value, e.pid) && e.pid >= 0;
    } else if (key == "start_time") {
      ok = parse_number(value, e.start_time);
    } else if (key == "stopping") {
      e.stopping = value == "1";
    }
    if (!ok) return std::nullopt;
  }
  if (!has_name || !has_image || e.config.image_path.empty()) return std::nullopt;
  return e;
}

// Creates directory and its missing parents, each new one with mode 0700.
int make_directories(const std::string& directory) {
  for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string part = directory.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int read_whole_file(const std::string& path, std::string& text) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// What /proc/PID/stat says about a process: its state letter and its start time.
struct ProcStat {
  char state = '?';
  std::uint64_t start_time = 0;
};

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  std::string text;
  if (read_whole_file("/proc/" + std::to_string(pid) + "/stat", text) != 0) return std::nullopt;
  // "PID (COMM) STATE PPID ...": COMM may hold blanks and parentheses, so fields are counted
  // from the last ')'. STATE is field 3, the start time field 22.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(close + 1);
  ProcStat stat;
  for (int field = 3; field <= 22; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (field == 3) stat.state = value.front();
    if (field == 22 && !parse_number(value, stat.start_time)) return std::nullopt;
    rest.remove_prefix(value.size());
  }
  return stat;
}

// Whether the process's executable is image. The kernel shows the path with its directory's
// symbolic links resolved, and with " (deleted)" once the file is gone.
bool runs_image(pid_t pid, const std::string& image) {
  char link[PATH_MAX];
  const std::string proc = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(proc.c_str(), link, sizeof link);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return false;
  const std::string_view exe(link, static_cast<std::size_t>(length));
  std::string candidates[2] = {image, image};
  const auto slash = image.rfind('/');
  if (slash != std::string::npos) {
    char directory[PATH_MAX];
    const std::string parent = slash == 0 ? "/" : image.substr(0, slash);
    if (realpath(parent.c_str(), directory) != nullptr) {
      candidates[1] = std::string(directory) + image.substr(slash);
      if (candidates[1].starts_with("//")) candidates[1].erase(0, 1);
    }
  }
  for (const auto& candidate : candidates) {
    if (exe == candidate || exe == candidate + " (deleted)") return true;
  }
  return false;
}

// Reaps the process when it is a child of ours; a process that is not gives ECHILD, which is
// fine: its own parent reaps it.
void reap(int pidfd) {
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                WEXITED | WNOHANG) != 0 &&
         errno == EINTR) {
  }
}

// Waits up to bound for the process to end (a pidfd turns readable then, child or not), and
// reaps it if it is our child.
bool wait_for_exit(int pidfd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) {
      reap(pidfd);
      return true;
    }
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && left.count() <= 0) return false;
  }
}

bool has_exited(int pidfd) { return wait_for_exit(pidfd, std::chrono::milliseconds(0)); }

// Whether path accepts a connection from a socket that process pid listens on. The peer's
// credentials are the listener's, so a socket some other process holds never counts.
bool device_accepts(const std::string& path, pid_t pid) {
  if (path.empty()) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == pid;
}

class DirectoryRegistry : public ServiceRegistry {
 public:
  DirectoryRegistry(std::string directory, ServiceTimings timings)
      : directory_(std::move(directory)), timings_(timings) {}

  int create_service(const ServiceConfig& config) override {
    if (!is_valid_name(config.service_name)) return EINVAL;
    for (const std::string* field :
         {&config.display_name, &config.image_path, &config.device_path}) {
      if (has_line_break(*field)) return EINVAL;
    }
    for (const auto& argument : config.arguments) {
      if (has_line_break(argument)) return EINVAL;
    }
    if (config.image_path.empty()) return EINVAL;
    if (const int error = make_directories(directory_); error != 0) return error;
    return write_entry(Entry{.config = config}, /*is_new=*/true);
  }

  int open_service(const std::string& name, ServiceConfig& config) override {
    Entry entry;
    if (const int error = read_entry(name, entry); error != 0) return error;
    config = entry.config;
    return 0;
  }

  int delete_service(const std::string& name) override {
    if (!is_valid_name(name)) return EINVAL;
    return unlink(path_of(name).c_str()) == 0 ? 0 : errno;
  }

  int start_service(const std::string& name) override {
    Entry entry;
    if (const int error = read_entry(name, entry); error != 0) return error;
    if (const auto running = identify(name, entry); running && !has_exited(running->get())) {
      return EBUSY;
    }
    const auto deadline = std::chrono::steady_clock::now() + timings_.start_bound;
    pid_t pid = 0;
    for (;;) {
      std::vector<std::string> argv = {entry.config.image_path};
      argv.insert(argv.end(), entry.config.arguments.begin(), entry.config.arguments.end());
      // Its own process group, so that a terminal's ^C reaches only the service, which then
      // stops the image in order; standard error inherited for the image's own complaints.
      const int error =
          SpawnSetup({.streams = SpawnOptions::Streams::kErrorOnly, .own_process_group = true})
              .spawn(entry.config.image_path.c_str(), /*search_path=*/false, argv, pid);
      if (error == 0) break;
      // The image was written by this process a moment ago; another thread's fork may still
      // hold a descriptor of it open for writing until its child execs.
      if (error != ETXTBSY || std::chrono::steady_clock::now() >= deadline) return error;
      std::this_thread::sleep_for(timings_.start_poll);
    }
    // Our own child stays ours (its number cannot be reused) until it is reaped, so the pidfd
    // opened now is certain to be it.
    UniqueFd pidfd(pidfd_open(pid, 0));
    const int open_error = errno;
    const auto stat = read_proc_stat(pid);
    if (pidfd.get() < 0 || !stat) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return pidfd.get() < 0 ? open_error : ESRCH;
    }
    entry.pid = pid;
    entry.start_time = stat->start_time;
    entry.stopping = false;
    if (const int error = write_entry(entry, /*is_new=*/false); error != 0) {
      pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0);
      wait_for_exit(pidfd.get(), timings_.stop_bound);
      return error;
    }
    const int pidfd_number = pidfd.get();
    children_.insert_or_assign(name, Child{pid, stat->start_time, std::move(pidfd)});

    int result = 0;
    for (;;) {
      if (device_accepts(entry.config.device_path, pid)) return 0;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result = ETIMEDOUT;
        pidfd_send_signal(pidfd_number, SIGKILL, nullptr, 0);
        wait_for_exit(pidfd_number, timings_.stop_bound);
        break;
      }
      if (wait_for_exit(pidfd_number, std::min(left, timings_.start_poll))) {
        result = ESRCH;
        break;
      }
    }
    children_.erase(name);
    mark_stopped(entry);
    return result;
  }

  int stop_service(const std::string& name) override {
    Entry entry;
    if (const int error = read_entry(name, entry); error != 0) return error;
    const auto process = identify(name, entry);
    if (process) {
      entry.stopping = true;
      // Best effort: the mark only lets a concurrent query tell stopping from starting.
      [[maybe_unused]] const int marked = write_entry(entry, /*is_new=*/false);
      pidfd_send_signal(process->get(), SIGTERM, nullptr, 0);
      if (!wait_for_exit(process->get(), timings_.stop_bound)) {
        pidfd_send_signal(process->get(), SIGKILL, nullptr, 0);
        if (!wait_for_exit(process->get(), timings_.stop_bound)) return ETIMEDOUT;
      }
    }
    children_.erase(name);
    if (entry.pid != 0 || entry.stopping) mark_stopped(entry);
    return 0;
  }

  int query_service(const std::string& name, std::uint32_t& state) override {
    Entry entry;
    if (const int error = read_entry(name, entry); error != 0) return error;
    const auto process = identify(name, entry);
    if (!process || has_exited(process->get())) {
      state = kServiceStopped;
    } else if (entry.stopping) {
      state = kServiceStopPending;
    } else {
      state = device_accepts(entry.config.device_path, entry.pid) ? kServiceRunning
                                                                  : kServiceStartPending;
    }
    return 0;
  }

 private:
  // A process this object spawned and has not yet reaped.
  struct Child {
    pid_t pid;
    std::uint64_t start_time;
    UniqueFd pidfd;
  };

  std::string path_of(const std::string& name) const { return directory_ + "/" + name; }

  int read_entry(const std::string& name, Entry& entry) const {
    if (!is_valid_name(name)) return EINVAL;
    std::string text;
    if (const int error = read_whole_file(path_of(name), text); error != 0) return error;
    auto parsed = parse_entry(text);
    if (!parsed || parsed->config.service_name != name) return EINVAL;
    entry = std::move(*parsed);
    return 0;
  }

  int write_entry(const Entry& entry, bool is_new) const {
    std::string temporary = directory_ + "/." + entry.config.service_name + ".XXXXXX";
    const UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return errno;
    int error = write_all(fd.get(), format_entry(entry));
    const std::string path = path_of(entry.config.service_name);
    if (error == 0) {
      if (is_new) {
        // link() refuses an existing name, where rename() would replace it.
        if (link(temporary.c_str(), path.c_str()) != 0) error = errno;
        unlink(temporary.c_str());
        return error;
      }
      if (rename(temporary.c_str(), path.c_str()) == 0) return 0;
      error = errno;
    }
    unlink(temporary.c_str());
    return error;
  }

  void mark_stopped(Entry& entry) const {
    entry.pid = 0;
    entry.start_time = 0;
    entry.stopping = false;
    // An entry that cannot be updated keeps a process number that no longer matches; the next
    // look at it finds that process gone or foreign and treats the entry as stopped anyway.
    [[maybe_unused]] const int error = write_entry(entry, /*is_new=*/false);
  }

  // The entry's process, as a pidfd that may be signalled, or none when the entry has no
  // process, it is gone, or the number now belongs to another process. A child this object
  // spawned is known by its pidfd; any other process must match the recorded start time (when
  // recorded) and run the entry's image. The pidfd is opened before /proc is read and checked
  // alive after, so what /proc said is about the process the pidfd holds.
  std::optional<UniqueFd> identify(const std::string& name, const Entry& entry) const {
    if (entry.pid <= 0) return std::nullopt;
    if (const auto child = children_.find(name); child != children_.end() &&
                                                 child->second.pid == entry.pid &&
                                                 child->second.start_time == entry.start_time) {
      const int copy = fcntl(child->second.pidfd.get(), F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) return UniqueFd(copy);
    }
    UniqueFd pidfd(pidfd_open(entry.pid, 0));
    if (pidfd.get() < 0) return std::nullopt;
    const auto stat = read_proc_stat(entry.pid);
    if (!stat || (entry.start_time != 0 && stat->start_time != entry.start_time)) {
      return std::nullopt;
    }
    if (stat->state == 'Z') {
      // It has ended, and its executable can no longer be read. Reaped here if it is a child of
      // this process that an earlier registry object spawned, which only the start time shows.
      if (entry.start_time != 0) reap(pidfd.get());
      return std::nullopt;
    }
    if (!runs_image(entry.pid, entry.config.image_path)) return std::nullopt;
    if (pidfd_send_signal(pidfd.get(), 0, nullptr, 0) != 0) return std::nullopt;
    return pidfd;
  }

  const std::string directory_;
  const ServiceTimings timings_;
  std::map<std::string, Child> children_;
};

}  // namespace

std::string run_dir() {
  const char* dir = std::getenv("HOSTWARDEN_RUN_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/run";
}

namespace {

// systemd's run-time folder for this service, or nothing when HOSTWARDEN_RUN_DIR (which tests
// and admins set on purpose) or no RuntimeDirectory= says otherwise.
std::optional<std::string> systemd_runtime_directory() {
  if (const char* own = std::getenv("HOSTWARDEN_RUN_DIR"); own != nullptr && *own != '\0') {
    return std::nullopt;
  }
  const char* dirs = std::getenv("RUNTIME_DIRECTORY");
  if (dirs == nullptr) return std::nullopt;
  std::string first(dirs, std::strcspn(dirs, ":"));
  if (first.empty()) return std::nullopt;
  return first;
}

}  // namespace

std::string service_run_dir() {
  return systemd_runtime_directory().value_or(run_dir() + "/hostwarden");
}

std::string device_dir() { return systemd_runtime_directory().value_or(run_dir()); }

std::unique_ptr<ServiceRegistry> make_service_registry(std::string directory,
                                                       ServiceTimings timings) {
  return std::make_unique<DirectoryRegistry>(std::move(directory), timings);
}

std::unique_ptr<ServiceRegistry> make_service_registry() {
  return make_service_registry(service_run_dir() + "/services");
}

}  // namespace hw::platform
