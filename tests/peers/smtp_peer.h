#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/temp_dir.h"

extern char** environ;

namespace hw::peers {

// One message as the sink decoded it: field name -> text (UTF-8).
using ReceivedMail = std::map<std::string, std::string>;

// The SMTP sink (smtp_sink.py, aiosmtpd under Debian's python3) as a child process; each
// message it accepts lands as a folder of field files in a temporary folder. options go to the
// script as they are ("--greeting-delay", "0.5" or "--stall-after-ehlo").
class SmtpPeer {
 public:
  explicit SmtpPeer(std::vector<std::string> options = {}) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string script = HW_SOURCE_DIR "/tests/peers/smtp_sink.py";
    const std::string folder = folder_.path().string();
    const std::string session_log = session_log_path().string();
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                               const_cast<char*>(script.c_str()), const_cast<char*>(folder.c_str()),
                               const_cast<char*>("--session-log"),
                               const_cast<char*>(session_log.c_str())};
    for (std::string& option : options) argv.push_back(option.data());
    argv.push_back(nullptr);
    const int e = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    if (e != 0) {
      pid_ = -1;
      close(from_child[0]);
      return;
    }
    FILE* out = fdopen(from_child[0], "r");
    char line[64] = {};
    if (out != nullptr && fgets(line, sizeof line, out) != nullptr) {
      unsigned port = 0;
      if (std::sscanf(line, "PORT %u", &port) == 1) port_ = static_cast<std::uint16_t>(port);
    }
    if (out != nullptr) fclose(out);
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;
  ~SmtpPeer() {
    if (stdin_ >= 0) close(stdin_);  // the sink stops when its input closes
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  // 0 when the sink could not start (no python3 or no aiosmtpd).
  std::uint16_t port() const { return port_; }

  // The messages received so far, in arrival order.
  std::vector<ReceivedMail> messages() const {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      if (entry.path().extension() != ".tmp") folders.push_back(entry.path());
    }
    std::sort(folders.begin(), folders.end());
    std::vector<ReceivedMail> mails;
    for (const auto& folder : folders) {
      ReceivedMail mail;
      for (const auto& field : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(field.path(), std::ios::binary);
        mail[field.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      mails.push_back(std::move(mail));
    }
    return mails;
  }

  // The connections the sink has taken so far, as it saw them.
  struct Sessions {
    int total = 0;      // taken
    int open = 0;       // not yet ended
    int most_open = 0;  // the most open at any one time
  };
  Sessions sessions() const {
    std::ifstream in(session_log_path());
    Sessions s;
    std::string line;
    while (std::getline(in, line)) {
      if (line == "open") {
        ++s.total;
        s.most_open = std::max(s.most_open, ++s.open);
      } else if (line == "close") {
        --s.open;
      }
    }
    return s;
  }

  // Waits up to 10 s until at least count messages have arrived.
  std::vector<ReceivedMail> wait_for(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto got = messages();
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = messages();
    }
    return got;
  }

 private:
  std::filesystem::path session_log_path() const { return session_dir_.path() / "sessions"; }

  fakes::TempDir folder_;
  fakes::TempDir session_dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace hw::peers
