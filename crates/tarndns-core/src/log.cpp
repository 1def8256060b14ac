#include "tarndns/core/log.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tarndns::core::log {
namespace {

// The one piece of global state the design names: the installed sink.
// Readers take the raw pointer without a lock; owners keep it alive.
std::atomic<Sink*> g_sink{nullptr};
std::mutex g_owner_mutex;
std::vector<std::shared_ptr<Sink>>& owners() {
  static auto* list = new std::vector<std::shared_ptr<Sink>>();  // never destroyed: threads may log at exit
  return *list;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_owner_mutex);
  Sink* raw = sink.get();
  if (sink) owners().push_back(std::move(sink));
  g_sink.store(raw, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) noexcept {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) noexcept {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(Event{level, target, message, fields});
}

}  // namespace tarndns::core::log
