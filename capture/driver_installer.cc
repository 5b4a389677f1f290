#include "capture/driver_installer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/resources.h"
#include "platform/service_registry.h"
#include "platform/unique_fd.h"

namespace hw::capture {
namespace {

constexpr const char* kDriverName = "ndis5pkt";
constexpr const char* kDriverResourceName = "NDIS5PKT";
constexpr const char* kDriverResourceType = "RCDATA";
// The service registry's folder under service_run_dir().
constexpr const char* kRegistryFolder = "/services";
// File creation is retried with another number this often before giving up on EEXIST.
constexpr int kTempFileAttempts = 100;
// Under service_run_dir(): held locked (flock) by the one service whose helper runs, with its
// pid.
constexpr const char* kLockFile = "/ndis5pkt.lock";
// Starts the failure of a start while another live service owns the helper; the run
// directory (the device socket's) and " (pid N)" follow.
constexpr const char* kOwnedByAnother = "another Hostwarden owns the packet driver in ";

std::string error_text(int code) { return std::system_category().message(code); }

[[noreturn]] void fail(const std::string& what, int code) {
  throw std::runtime_error(what + ": " + error_text(code));
}

// Whether a directory lets others than its owner replace files in it: writable by its group or
// everyone, without the sticky bit that keeps each file to its owner.
bool others_may_replace(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
}

// 0 when directory is a directory, made (with missing parents, mode 0700) if need be; EPERM for
// one that others may replace files in.
int ensure_directory(const std::string& directory) {
  struct stat info {};
  if (stat(directory.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    return others_may_replace(info) ? EPERM : 0;
  }
  if (errno != ENOENT) return errno;
  for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string part = directory.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
  }
  if (stat(directory.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

std::string join(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path.append(name);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The lock that makes one service the owner of the helper in a run directory: an exclusive
// flock on kLockFile, held for the life of the installation, released by the kernel when the
// service dies however it dies, and never inherited by the helper (close-on-exec). The file
// holds the owner's pid, for the refusal's text.
class OwnerLock {
 public:
  // Takes the lock, or throws std::runtime_error: kOwnedByAnother while another holds it.
  OwnerLock() : fd_(-1) {
    const std::string path = platform::service_run_dir() + kLockFile;
    if (const int error = ensure_directory(directory_of(path)); error != 0) {
      fail("cannot lock " + path, error);
    }
    fd_ = platform::UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd_.get() < 0) fail("cannot lock " + path, errno);
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) fail("cannot lock " + path, errno);
      // The owner writes its pid just after locking: an empty file names no one.
      char pid[24] = {};
      const ssize_t got = pread(fd_.get(), pid, sizeof pid - 1, 0);
      std::string text = kOwnedByAnother + platform::device_dir();
      if (got > 0) text += " (pid " + std::string(pid, static_cast<std::size_t>(got)) + ")";
      throw std::runtime_error(text);
    }
    const std::string pid = std::to_string(getpid());
    // Only the refusal's text depends on it: a pid that cannot be written is left out there.
    if (ftruncate(fd_.get(), 0) == 0) {
      [[maybe_unused]] const ssize_t written = pwrite(fd_.get(), pid.data(), pid.size(), 0);
    }
  }
  // Releases the lock; the file stays (removing it would let two services lock two files).
  void release() { fd_ = platform::UniqueFd(-1); }

 private:
  platform::UniqueFd fd_;
};

class PacketDriverInstallation : public DriverInstallation {
 public:
  PacketDriverInstallation(std::unique_ptr<clsDriverController> controller, std::string image,
                           OwnerLock lock)
      : controller_(std::move(controller)), image_(std::move(image)), lock_(std::move(lock)) {}
  ~PacketDriverInstallation() override { Remove(); }

  const std::string& DevicePath() const override { return controller_->DevicePath; }

  void Remove() override {
    if (removed_.exchange(true)) return;
    // The entry is only ours while it names our image: a later installation may have replaced
    // it, and its helper is not ours to stop. Nothing is left to do about a failure here: a
    // helper that will not stop or an entry that will not go is found and replaced by the next
    // installation.
    platform::ServiceConfig entry;
    if (controller_->ScmHandle->open_service(controller_->ServiceName, entry) == 0 &&
        entry.image_path == image_) {
      static_cast<void>(controller_->StopDriver());
      static_cast<void>(controller_->RemoveDriver());
    }
    controller_->CloseDriverService();
    unlink(image_.c_str());
    lock_.release();
  }

  void Kill() override {
    if (removed_.load()) return;
    // A registry that allows no grace sends SIGTERM and SIGKILL back to back and gives up
    // waiting at once; Remove() then waits the helper out and reaps it.
    platform::ServiceConfig entry;
    if (controller_->ScmHandle->open_service(controller_->ServiceName, entry) == 0 &&
        entry.image_path == image_) {
      static_cast<void>(
          platform::make_service_registry(platform::service_run_dir() + kRegistryFolder,
                                          {.stop_bound = std::chrono::milliseconds(0)})
              ->stop_service(controller_->ServiceName));
    }
    Remove();
  }

 private:
  const std::unique_ptr<clsDriverController> controller_;
  const std::string image_;
  OwnerLock lock_;
  std::atomic<bool> removed_{false};
};

// A name CreateTempFile gives, as it is or renamed to ".sys": "~", hexadecimal digits, and the
// extension.
bool is_extracted_image(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.size() < 6 || name.front() != '~') return false;
  const std::string extension = name.substr(name.size() - 4);
  if (extension != ".sys" && extension != ".tmp") return false;
  return std::all_of(name.begin() + 1, name.end() - 4,
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

clsDriverController::clsDriverController() = default;
clsDriverController::~clsDriverController() = default;

// The registry is a directory; there is nothing to connect to, and the directory is created
// when the first entry is.
int clsDriverController::ConnectScm() {
  ScmHandle = platform::make_service_registry();
  return 0;
}

int clsDriverController::OpenDriverService() {
  if (!ScmHandle) return EBADF;
  platform::ServiceConfig config;
  const int error = ScmHandle->open_service(ServiceName, config);
  ServiceHandle = error == 0;
  return error;
}

int clsDriverController::QueryDriverState(std::uint32_t& state) {
  if (!ScmHandle) return EBADF;
  return ScmHandle->query_service(ServiceName, state);
}

int clsDriverController::InstallDriver() {
  if (!ScmHandle) return EBADF;
  // An entry a crashed run left: its process is stopped only if it is still that entry's own,
  // and an entry that cannot be read (EINVAL) has no process to stop.
  platform::ServiceConfig earlier;
  const bool had_entry = ScmHandle->open_service(ServiceName, earlier) == 0;
  const int stopped = ScmHandle->stop_service(ServiceName);
  if (stopped != 0 && stopped != ENOENT && stopped != EINVAL) return stopped;
  const int deleted = ScmHandle->delete_service(ServiceName);
  if (deleted != 0 && deleted != ENOENT) return deleted;
  // Its image too, once nothing runs it, when it is a file this installer wrote.
  if (had_entry && earlier.image_path != ImagePath && is_extracted_image(earlier.image_path)) {
    unlink(earlier.image_path.c_str());
  }
  const int created = ScmHandle->create_service({.service_name = ServiceName,
                                                 .display_name = DisplayName,
                                                 .service_type = ServiceType,
                                                 .start_type = StartType,
                                                 .error_control = ErrorControl,
                                                 .image_path = ImagePath,
                                                 .arguments = ImageArguments,
                                                 .device_path = DevicePath});
  ServiceHandle = created == 0;
  return created;
}

int clsDriverController::RemoveDriver() {
  if (!ScmHandle) return EBADF;
  ServiceHandle = false;
  return ScmHandle->delete_service(ServiceName);
}

int clsDriverController::StartDriver() {
  if (!ScmHandle || !ServiceHandle) return EBADF;
  return ScmHandle->start_service(ServiceName);
}

int clsDriverController::StopDriver() {
  if (!ScmHandle || !ServiceHandle) return EBADF;
  return ScmHandle->stop_service(ServiceName);
}

void clsDriverController::CloseDriverService() { ServiceHandle = false; }

std::string GetTempDir() {
  std::vector<std::string> candidates;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    candidates.emplace_back(tmpdir);
  }
  candidates.emplace_back("/tmp");
  candidates.emplace_back("/var/tmp");
  std::string last_failure;
  for (auto& directory : candidates) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const int error = ensure_directory(directory);
    if (error == 0) return directory;
    last_failure =
        directory + ": " +
        (error == EPERM ? "writable by others without the sticky bit" : error_text(error));
  }
  throw std::runtime_error("no directory for temporary files (last tried " + last_failure + ")");
}

namespace {

// A new file "~HEX.tmp" in GetTempDir(), made exclusively, and its descriptor open for writing:
// what is written through it goes to that very file, whatever happens to the name meanwhile.
struct TempFile {
  std::string path;
  platform::UniqueFd fd;
};

TempFile create_temp_file() {
  const std::string directory = GetTempDir();
  std::random_device random;
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempFileAttempts && error == EEXIST; ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "~%X.tmp", static_cast<unsigned>(random()));
    std::string path = join(directory, name);
    platform::UniqueFd fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (fd.get() < 0) {
      error = errno;
      continue;
    }
    // The umask may have taken bits away.
    if (fchmod(fd.get(), 0700) != 0) {
      error = errno;
      unlink(path.c_str());
      break;
    }
    return {std::move(path), std::move(fd)};
  }
  fail("cannot create a temporary file in " + directory, error);
}

// Writes the resource's bytes through fd and closes it; what names the file in failures.
void write_resource(const std::string& name, const std::string& type, platform::UniqueFd fd,
                    const std::string& path) {
  const auto bytes = platform::find_resource(type, name);
  if (!bytes) throw std::runtime_error("resource " + type + "/" + name + " is not in this program");
  const std::string what = "cannot write resource " + type + "/" + name + " to " + path;
  for (std::span<const std::uint8_t> rest = *bytes; !rest.empty();) {
    const ssize_t written = write(fd.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(what, errno);
    }
    rest = rest.subspan(static_cast<std::size_t>(written));
  }
  // A full disk may show only when the file is closed.
  if (close(fd.release()) != 0) fail(what, errno);
}

}  // namespace

std::string CreateTempFile() { return create_temp_file().path; }

void SaveResourceToFile(const std::string& name, const std::string& type, const std::string& path) {
  if (!platform::find_resource(type, name)) {
    throw std::runtime_error("resource " + type + "/" + name + " is not in this program");
  }
  // Never through a symbolic link someone put in the file's place.
  platform::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (fd.get() < 0) fail("cannot open " + path, errno);
  write_resource(name, type, std::move(fd), path);
}

std::string ExtractResourceToTempFile(const std::string& name, const std::string& type) {
  TempFile file = create_temp_file();
  try {
    write_resource(name, type, std::move(file.fd), file.path);
  } catch (...) {
    unlink(file.path.c_str());
    throw;
  }
  return file.path;
}

std::unique_ptr<DriverInstallation> InstallPacketDriver() {
  // Before anything is written: a second service must leave the first's helper alone.
  OwnerLock lock;
  std::string image = ExtractResourceToTempFile(kDriverResourceName, kDriverResourceType);
  // "~HEX.tmp" becomes "~HEX.sys", unless a file of that name is there already or the
  // filesystem cannot rename without replacing: then the image keeps its ".tmp" name.
  const std::string renamed = image.substr(0, image.size() - 4) + ".sys";
  if (renameat2(AT_FDCWD, image.c_str(), AT_FDCWD, renamed.c_str(), RENAME_NOREPLACE) == 0) {
    image = renamed;
  }
  const std::string directory = directory_of(image);
  struct statvfs filesystem {};
  if (statvfs(directory.c_str(), &filesystem) == 0 && (filesystem.f_flag & ST_NOEXEC) != 0) {
    unlink(image.c_str());
    throw std::runtime_error("the temporary directory " + directory +
                             " is mounted noexec, so the packet driver cannot run from it; set "
                             "TMPDIR to another directory");
  }

  auto controller = std::make_unique<clsDriverController>();
  controller->ServiceName = kDriverName;
  controller->DisplayName = kDriverName;
  controller->ServiceType = platform::kServiceKernelDriver;
  controller->StartType = platform::kServiceDemandStart;
  controller->ErrorControl = platform::kServiceErrorNormal;
  controller->ImagePath = image;
  controller->DevicePath = platform::device_dir() + "/" + kDriverName;
  controller->ImageArguments = {"--socket", controller->DevicePath};

  int error = controller->ConnectScm();
  if (error == 0) error = controller->InstallDriver();
  if (error != 0) {
    unlink(image.c_str());
    fail("packet driver could not be installed", error);
  }
  error = controller->StartDriver();
  if (error != 0) {
    static_cast<void>(controller->RemoveDriver());  // the start's own failure is the one to tell
    unlink(image.c_str());
    fail("packet driver did not start", error);
  }
  return std::make_unique<PacketDriverInstallation>(std::move(controller), std::move(image),
                                                    std::move(lock));
}

}  // namespace hw::capture
