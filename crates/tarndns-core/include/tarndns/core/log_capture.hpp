#pragma once
// A sink that keeps copies of the events it receives, for tests that check
// what was logged. Install it with `log::set_sink`; it accepts every event
// at or above `max_level` (every level by default).

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarndns/core/log.hpp"

namespace tarndns::core::log {

class CaptureSink : public Sink {
 public:
  struct CapturedField {
    std::string name;
    std::string value;
    Field::Form form;
  };
  struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<CapturedField> fields;

    // The value of the named field, or nullopt.
    std::optional<std::string> field(std::string_view name) const {
      for (const auto& f : fields)
        if (f.name == name) return f.value;
      return std::nullopt;
    }
  };

  explicit CaptureSink(Level max_level = Level::Trace) : max_level_(max_level) {}

  bool enabled(Level level, std::string_view) const noexcept override { return level <= max_level_; }

  void write(const Event& event) noexcept override {
    try {
      Record r{event.level, std::string(event.target), std::string(event.message), {}};
      for (const auto& f : event.fields) r.fields.push_back({std::string(f.name), f.value, f.form});
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(r));
    } catch (...) {
    }
  }

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Records of one target only.
  std::vector<Record> records_for(std::string_view target) const {
    std::vector<Record> out;
    for (auto& r : records())
      if (r.target == target) out.push_back(std::move(r));
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  Level max_level_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace tarndns::core::log
