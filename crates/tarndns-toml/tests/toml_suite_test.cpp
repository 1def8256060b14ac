// Runs the TOML 1.0 conformance suite: every valid case must parse to exactly
// the values and types of its JSON twin, every invalid case must be refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tarndns/toml/parse.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tarndns::toml::Item;
using tarndns::toml::Type;

namespace {

fs::path suite_dir() {
  // TOML_TEST_DIR wins when set and non-empty. Otherwise the first parent_path drops the file
  // name, three more climb out of tests, tarndns-toml and crates, and the fifth leaves the project
  // root.
  if (const char* env = std::getenv("TOML_TEST_DIR"); env != nullptr && *env != '\0') return env;
  // Beside the project root: <root>/../shared/toml-test.
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() / "shared" /
         "toml-test";
}

std::string read_all(const fs::path& p) {
  // Binary mode hands the parser the file's bytes unchanged, line endings included.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string datetime_tag(const Item& item) {
  const auto& dt = item.datetime;
  // An offset decides first, so any value with one is tagged "datetime". A value with neither
  // offset nor date is "time-local".
  if (dt.offset) return "datetime";
  if (dt.date && dt.time) return "datetime-local";
  if (dt.date) return "date-local";
  return "time-local";
}

// Empty when equal, else what differs.
std::string compare(const Item& item, const json& want, const std::string& path) {
  // Walks the item and the JSON together and returns the first difference, labelled with a path
  // such as ".a.b[0]". Tables match when key counts agree and every item key is found; arrays
  // match element by element in order.
  if (item.is_table()) {
    if (!want.is_object()) return path + ": table where the suite has " + want.dump();
    if (want.size() != item.entries.size())
      return path + ": " + std::to_string(item.entries.size()) + " keys, suite has " +
             std::to_string(want.size());
    for (const auto& entry : item.entries) {
      auto it = want.find(entry.key.name);
      if (it == want.end()) return path + ": unexpected key " + entry.key.name;
      if (auto d = compare(entry.value, *it, path + "." + entry.key.name); !d.empty()) return d;
    }
    return {};
  }
  if (item.is_array()) {
    if (!want.is_array() || want.size() != item.elements.size())
      return path + ": array differs from " + want.dump();
    for (std::size_t i = 0; i < item.elements.size(); ++i)
      if (auto d = compare(item.elements[i], want[i], path + "[" + std::to_string(i) + "]"); !d.empty())
        return d;
    return {};
  }
  // Suite leaves are objects with string `type` and `value`. Checking both here keeps the lookups
  // below from reading absent keys.
  if (!want.is_object() || !want.contains("type") || !want.contains("value"))
    return path + ": leaf where the suite has " + want.dump();
  const std::string type = want["type"];
  const std::string value = want["value"];
  switch (item.type) {
    case Type::String:
      if (type != "string" || value != item.string)
        return path + ": string " + item.string + " vs " + want.dump();
      return {};
    case Type::Integer:
      if (type != "integer" || std::stoll(value) != item.integer)
        return path + ": integer " + std::to_string(item.integer) + " vs " + want.dump();
      return {};
    // Any NaN matches any NaN. Otherwise the sign bit must agree too, so 0.0 and -0.0 are told
    // apart.
    case Type::Float: {
      if (type != "float") return path + ": float vs " + want.dump();
      const double expected = std::strtod(value.c_str(), nullptr);
      const bool same = (std::isnan(expected) && std::isnan(item.floating)) ||
                        (expected == item.floating && std::signbit(expected) == std::signbit(item.floating));
      if (!same) return path + ": float " + std::to_string(item.floating) + " vs " + want.dump();
      return {};
    }
    case Type::Boolean:
      if (type != "bool" || value != (item.boolean ? "true" : "false"))
        return path + ": bool vs " + want.dump();
      return {};
    case Type::Datetime: {
      if (type != datetime_tag(item)) return path + ": " + datetime_tag(item) + " vs " + want.dump();
      // The suite writes date-times in RFC 3339; read them back as TOML.
      auto parsed = tarndns::toml::parse("v = " + value);
      if (!parsed) return path + ": suite value does not read: " + value;
      const Item* v = parsed->find("v");
      if (v == nullptr || v->type != Type::Datetime || !(v->datetime == item.datetime))
        return path + ": datetime " + item.datetime.to_string() + " vs " + value;
      return {};
    }
    default: return path + ": unexpected item";
  }
}

}  // namespace

// The list names one case per line, and lines not ending in .toml are skipped. Cases under
// invalid/ must be refused; every other case must parse and match the .json with the same stem.
// The test is skipped when the list is absent, and both counts must end above zero so an empty
// list cannot pass.
TEST(TomlSuite, EveryCaseOfTheList) {
  const fs::path dir = suite_dir();
  const fs::path list = dir / "files-toml-1.0.0";
  if (!fs::exists(list)) GTEST_SKIP() << "toml-test suite not found at " << dir << " (set TOML_TEST_DIR)";

  std::ifstream in(list);
  std::string line;
  std::size_t valid = 0, invalid = 0;
  while (std::getline(in, line)) {
    if (line.size() < 5 || line.substr(line.size() - 5) != ".toml") continue;
    const std::string text = read_all(dir / line);
    auto doc = tarndns::toml::parse(text);
    if (line.rfind("invalid/", 0) == 0) {
      ++invalid;
      EXPECT_FALSE(doc.has_value()) << line << " was accepted";
      continue;
    }
    ++valid;
    // A refused valid case is shown through render_error so the failure carries line, column and
    // caret.
    if (!doc) {
      ADD_FAILURE() << line << " was refused:\n"
                    << tarndns::toml::render_error(text, doc.error().span, doc.error().message);
      continue;
    }
    fs::path expected = dir / line;
    expected.replace_extension(".json");
    const json want = json::parse(read_all(expected));
    const std::string diff = compare(*doc, want, "");
    EXPECT_TRUE(diff.empty()) << line << ": " << diff;
  }
  RecordProperty("valid_cases", static_cast<int>(valid));
  RecordProperty("invalid_cases", static_cast<int>(invalid));
  EXPECT_GT(valid, 0u);
  EXPECT_GT(invalid, 0u);
}
