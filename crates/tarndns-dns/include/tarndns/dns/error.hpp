#pragma once
// The DNS layer's own error: a short human text saying what was wrong.

#include <string>

namespace tarndns::dns {

struct DnsError {
  std::string message;
};

}  // namespace tarndns::dns
