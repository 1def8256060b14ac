#pragma once
// The process-wide structured log facility: events with a level, a target,
// a message and fields. It writes nothing until a sink is installed (the
// daemon installs its filter and line formatter; tests install a capture).
//
// Callers check `enabled` first so that nothing is built for an event that
// the filter drops:
//
//   if (log::enabled(log::Level::Warn, "tarndns_blocking"))
//     log::emit(log::Level::Warn, "tarndns_blocking", "list exceeds max_bytes; refused",
//               {log::text("source", label), log::display("bytes", std::to_string(n))});

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarndns::core::log {

// Ordered from least to most verbose.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Field {
  enum class Form : std::uint8_t {
    Text,     // written quoted and escaped
    Display,  // written as is
  };
  std::string_view name;
  std::string value;
  Form form = Form::Text;
};

inline Field text(std::string_view name, std::string value) {
  return Field{name, std::move(value), Field::Form::Text};
}
inline Field display(std::string_view name, std::string value) {
  return Field{name, std::move(value), Field::Form::Display};
}

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Where events go. Implementations must be safe to call from many threads.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void write(const Event& event) noexcept = 0;
};

// Installs the sink for the whole process (nullptr: nothing is written).
// A replaced sink is kept alive until exit so that a thread still using it
// is never left with a dangling pointer.
void set_sink(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target) noexcept;
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {}) noexcept;
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) noexcept {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace tarndns::core::log
