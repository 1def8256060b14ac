#pragma once
// Writing a document tree back as TOML text in a fixed layout: the root's
// plain values first, then every table depth-first under its header
// ([a.b] for tables, [[a.b]] per entry of an array of tables), each followed
// by its plain values as `key = value` in entry order; a blank line before
// every header except a first line. Lists of plain values and inline tables
// are written inline; an empty array of tables is written as `key = []`.
// Tables made by dotted keys are written as dotted keys where a header would
// pass the recursion limit (below the deepest header that fits) and inside
// inline tables, so that whatever the reader accepted is written in a form
// it accepts again.

#include <expected>
#include <string>

#include "tarndns/toml/document.hpp"

namespace tarndns::toml {

// Fails only when a string is not valid UTF-8 (the message says which key).
std::expected<std::string, std::string> write_document(const Item& root);

}  // namespace tarndns::toml
