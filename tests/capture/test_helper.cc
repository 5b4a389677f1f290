/*
 * Provides the capture tests with an in-process packet helper and an installer for it. TestHelper
 * wires a one-adapter scripted layer into a Driver and a DeviceHost on the test's socket.
 * TestInstaller builds such helpers on demand and keeps the running one in a shared pointer under
 * its mutex. Each install returns an Installation that points back to the installer; Remove and
 * Kill on it drop the installer's reference, and the helper stops once the last shared pointer to
 * it goes. Every flag and counter is read and written under that one mutex.
 */
#include "tests/capture/test_helper.h"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace hw::capture {

// The initialisers run in declaration order: layer_ first, because adapter_ refers into it; then
// driver_ on layer_; then host_ on driver_. The driver's debug text is discarded.
TestHelper::TestHelper(const std::string& socket_path, const std::string& device_name)
    : adapter_(layer_.add(device_name)),
      driver_(layer_, [](std::string_view) {}),
      host_(driver_, socket_path) {}

class TestInstaller::Installation final : public DriverInstallation {
 public:
  Installation(TestInstaller& owner, const TestHelper* helper, std::string path)
      : owner_(owner), helper_(helper), path_(std::move(path)) {}

  const std::string& DevicePath() const override { return path_; }
  // removed_ makes Remove and Kill act once between them, so a second call, or Remove after Kill,
  // changes no counter.
  void Remove() override {
    if (removed_) return;
    removed_ = true;
    owner_.remove(helper_);
  }
  void Kill() override {
    if (removed_) return;
    // A kill is counted and then goes through Remove, which is why removed() includes kills.
    owner_.count_kill();
    Remove();
  }

 private:
  TestInstaller& owner_;
  // Only which helper it started: the installer owns the running one, so that a kill ends it.
  const TestHelper* const helper_;
  const std::string path_;
  bool removed_ = false;
};

TestInstaller::TestInstaller(std::string socket_path, std::string device_name)
    : socket_path_(std::move(socket_path)), device_name_(std::move(device_name)) {}

DriverInstaller TestInstaller::installer() {
  return [this] { return install(); };
}

// The request flags are sampled under the lock, and the helper is built outside it.
// installs_tried_ is raised before the failing check, so a refused install still counts as a try.
std::unique_ptr<DriverInstallation> TestInstaller::install() {
  bool adapter_fails = false;
  std::string path = socket_path_;
  {
    std::scoped_lock lock(mutex_);
    ++installs_tried_;
    if (failing_) throw std::runtime_error("helper failed to start");
    adapter_fails = adapter_fails_;
    // Only the path reported to the caller gets the suffix; the helper still listens on
    // socket_path_, so a client of that path finds no one.
    if (wrong_path_) path += ".absent";
  }
  auto helper = std::make_shared<TestHelper>(socket_path_, device_name_);
  if (adapter_fails) {
    helper->adapter().set_open({.status = driver::NDIS_STATUS_FAILURE, .pend = false});
  }
  {
    std::scoped_lock lock(mutex_);
    // Replacing running_ releases any earlier helper, which stops unless a test or an
    // installation's removal still holds it.
    running_ = helper;
    ++installed_;
  }
  return std::make_unique<Installation>(*this, helper.get(), path);
}

void TestInstaller::remove(const TestHelper* helper) {
  std::shared_ptr<TestHelper> stopped;
  {
    std::scoped_lock lock(mutex_);
    ++removed_;
    // Only the helper this installation started is released. If a later install has replaced
    // running_, removing the older installation still counts but leaves the current helper
    // running.
    if (running_.get() == helper) stopped = std::move(running_);
  }
  // The helper exits here, outside the lock, unless a test still holds it.
}

// Unlike Installation::Kill, this stops the helper without counting a removal or a kill.
void TestInstaller::kill() {
  std::shared_ptr<TestHelper> killed;
  {
    std::scoped_lock lock(mutex_);
    killed = std::move(running_);
  }
  // The helper exits here, outside the lock, unless a test still holds it.
}

void TestInstaller::set_failing(bool failing) {
  std::scoped_lock lock(mutex_);
  failing_ = failing;
}

void TestInstaller::set_wrong_path(bool wrong_path) {
  std::scoped_lock lock(mutex_);
  wrong_path_ = wrong_path;
}

void TestInstaller::set_adapter_fails(bool fails) {
  std::scoped_lock lock(mutex_);
  adapter_fails_ = fails;
}

std::shared_ptr<TestHelper> TestInstaller::running() const {
  std::scoped_lock lock(mutex_);
  return running_;
}

int TestInstaller::installs_tried() const {
  std::scoped_lock lock(mutex_);
  return installs_tried_;
}

int TestInstaller::installed() const {
  std::scoped_lock lock(mutex_);
  return installed_;
}

void TestInstaller::count_kill() {
  std::scoped_lock lock(mutex_);
  ++killed_;
}

int TestInstaller::killed() const {
  std::scoped_lock lock(mutex_);
  return killed_;
}

int TestInstaller::removed() const {
  std::scoped_lock lock(mutex_);
  return removed_;
}

}  // namespace hw::capture
