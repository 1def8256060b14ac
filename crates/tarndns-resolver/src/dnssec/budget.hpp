#pragma once
// What one lookup may spend on its validation: a deadline, and fixed counts
// of key fetches, signature verifications and NSEC3 hash rounds. Each is
// sized well above what the deepest honest chain of trust needs, so only a
// zone built to make validators work reaches one; past any of them the
// answer is bogus, and the reason names the limit.

#include <string_view>

#include "tarndns/resolver/channel.hpp"

namespace tarndns::resolver::dnssec {

struct Budget {
  // DNSKEY and DS queries of one lookup.
  static constexpr unsigned kMaxKeyFetches = 48;
  // Cryptographic signature verifications of one lookup (cheap checks of
  // signer, type, window and key tag are not counted). The walk down to an
  // unsigned name checks one to three denial RRsets per label, so this sits
  // above three per allowed key fetch; at the slowest key accepted (RSA
  // 4096) it is still a few tens of milliseconds of CPU.
  static constexpr unsigned kMaxSignatureChecks = 160;
  // SHA-1 rounds of NSEC3 hashing of one lookup: one name hashed at N
  // iterations costs N + 1.
  static constexpr unsigned kMaxNsec3Hashes = 8000;

  enum class Limit { None, Deadline, KeyFetches, SignatureChecks, Nsec3Hashes };

  Clock::time_point deadline = Clock::time_point::max();
  unsigned key_fetches = 0;
  unsigned signature_checks = 0;
  unsigned nsec3_hashes = 0;
  // The first limit that ran out, if any.
  Limit exhausted = Limit::None;

  // Each takes its share and says whether it was still there; a refusal
  // records the limit in `exhausted`.
  bool spend_signature() { return spend(signature_checks, 1, kMaxSignatureChecks, Limit::SignatureChecks); }
  bool spend_hashes(unsigned n) { return spend(nsec3_hashes, n, kMaxNsec3Hashes, Limit::Nsec3Hashes); }
  bool spend_fetch() { return spend(key_fetches, 1, kMaxKeyFetches, Limit::KeyFetches); }
  bool expired(Clock::time_point now) const { return now >= deadline; }

  // The limit that ran out, as a reason for a bogus verdict.
  static std::string_view describe(Limit limit) {
    switch (limit) {
      case Limit::None: return "no limit reached";
      case Limit::Deadline: return "the lookup's deadline passed during validation";
      case Limit::KeyFetches: return "too many DNSKEY and DS fetches for one lookup";
      case Limit::SignatureChecks: return "too many signature verifications for one lookup";
      case Limit::Nsec3Hashes: return "too many NSEC3 hash computations for one lookup";
    }
    return "unknown limit";
  }

 private:
  bool spend(unsigned& used, unsigned n, unsigned ceiling, Limit limit) {
    if (n > ceiling - used) {
      if (exhausted == Limit::None) exhausted = limit;
      return false;
    }
    used += n;
    return true;
  }
};

}  // namespace tarndns::resolver::dnssec
