#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_source.h"

namespace hw::fakes {

// A capture mode without devices: lists the adapters it is given, opens captures on them (or
// fails with the reason it is given), and lets the test hand frames to an open capture as its
// reader thread would. The factory that start-up owns forwards to one FakeCapture, which the
// test keeps.
class FakeCapture {
 public:
  std::vector<capture::CaptureAdapter> adapters;
  // Adapter name -> the reason opening it fails.
  std::map<std::string, std::string> open_failures;
  // Adapter name -> the message of the exception opening it throws.
  std::map<std::string, std::string> open_exceptions;

  // The names of the captures opened so far, in order, and whether each is still open.
  std::vector<std::pair<std::string, bool>> opened() const {
    std::scoped_lock lock(mutex_);
    std::vector<std::pair<std::string, bool>> result;
    for (const auto& s : sources_) result.emplace_back(s->name, s->open);
    return result;
  }

  // Whether the capture opened on adapter_name was asked to be promiscuous; none if none was.
  std::optional<bool> promiscuous(const std::string& adapter_name) const {
    std::scoped_lock lock(mutex_);
    for (const auto& s : sources_) {
      if (s->name == adapter_name) return s->options.promiscuous;
    }
    return std::nullopt;
  }

  // Hands the frame to the open capture on adapter_name, on the calling thread. False when
  // there is none.
  bool deliver(const std::string& adapter_name, std::span<const std::uint8_t> frame) {
    capture::FrameHandler handler;
    {
      std::scoped_lock lock(mutex_);
      for (const auto& s : sources_) {
        if (s->name == adapter_name && s->open) {
          handler = s->options.on_frame;
          ++s->received;
        }
      }
    }
    if (!handler) return false;
    handler(frame, std::nullopt);
    return true;
  }

  std::unique_ptr<capture::CaptureSourceFactory> factory() {
    return std::make_unique<Factory>(*this);
  }

 private:
  struct State {
    std::string name;
    capture::CaptureOptions options;
    bool open = true;
    std::uint64_t received = 0;
  };

  class Source final : public capture::CaptureSource {
   public:
    Source(FakeCapture& owner, State& state) : owner_(owner), state_(state) {}
    ~Source() override { Close(); }
    const std::string& AdapterName() const override { return state_.name; }
    std::optional<capture::CaptureCounts> Counts() override {
      std::scoped_lock lock(owner_.mutex_);
      return capture::CaptureCounts{.received = state_.received};
    }
    void Close() override {
      std::scoped_lock lock(owner_.mutex_);
      state_.open = false;
    }

   private:
    FakeCapture& owner_;
    State& state_;
  };

  class Factory final : public capture::CaptureSourceFactory {
   public:
    explicit Factory(FakeCapture& owner) : owner_(owner) {}
    std::vector<capture::CaptureAdapter> Adapters() override { return owner_.adapters; }
    Opened Open(const std::string& adapter_name, capture::CaptureOptions options) override {
      if (const auto thrown = owner_.open_exceptions.find(adapter_name);
          thrown != owner_.open_exceptions.end()) {
        throw std::runtime_error(thrown->second);
      }
      if (const auto failure = owner_.open_failures.find(adapter_name);
          failure != owner_.open_failures.end()) {
        return {nullptr, failure->second};
      }
      std::scoped_lock lock(owner_.mutex_);
      auto& state = *owner_.sources_.emplace_back(
          std::make_unique<State>(State{adapter_name, std::move(options)}));
      return {std::make_unique<Source>(owner_, state), ""};
    }

   private:
    FakeCapture& owner_;
  };

  // Guards sources_ and each state's open flag and count.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<State>> sources_;
};

}  // namespace hw::fakes
