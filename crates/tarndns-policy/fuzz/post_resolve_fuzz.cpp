// Any DNS message as an upstream answer: the policy's check of its answer
// records must hold to what it reports. A cloaked target is on the block
// set and not allowed; a rebinding finding names an address the records
// carry, with that address's class; with cloaking and rebinding off every
// answer passes.
//
// Input: one byte chooses the engine and whether rebinding is skipped, the
// rest is the message; its first question is the name that was asked.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarndns/core/name.hpp"
#include "tarndns/dns/message.hpp"
#include "tarndns/policy/engine.hpp"

namespace {

using namespace tarndns;
using policy::AnswerFinding;
using policy::PolicyEngine;
using policy::PostResolveDecision;

// Prints the broken property and any detail, then aborts so the fuzzer records the input as a
// crash.
[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "post_resolve_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::array kModes = {core::RebindingMode::BlockObvious, core::RebindingMode::BlockAll,
                               core::RebindingMode::Warn, core::RebindingMode::Off};

// Every engine shares the same rules. ok.blocked.test is on the allow set and exempts that one
// name from the blocked.test suffix rule. The rebinding allow-list has two entries; the make()
// result is dereferenced unchecked.
std::unique_ptr<const PolicyEngine> make_engine(core::RebindingMode mode, bool cloaking) {
  PolicyEngine::Parts parts;
  parts.block.insert_kind(blocking::MatchKind::Suffix, "blocked.test", "fuzz:block");
  parts.block.insert_kind(blocking::MatchKind::Wildcard, "ads.test", "fuzz:block");
  parts.block.insert_kind(blocking::MatchKind::Exact, "tracker.example.com", "fuzz:block");
  parts.allow.insert_kind(blocking::MatchKind::Exact, "ok.blocked.test", "fuzz:allow");
  const std::vector<std::string> rebinding_allow = {"internal.test", "*.lan.test"};
  parts.rebinding = *policy::RebindingPolicy::make(mode, rebinding_allow);
  parts.cname_cloaking = cloaking;
  return std::make_unique<const PolicyEngine>(std::move(parts));
}

// The eight engines are built once, on first use: cloaking on with the four modes in kModes order,
// then cloaking off with the same four. For example, choice 9 gives 9 % 8 = 1, which is cloaking
// on with BlockAll.
const PolicyEngine& engine(unsigned choice) {
  static const auto engines = [] {
    std::vector<std::unique_ptr<const PolicyEngine>> all;
    for (bool cloaking : {true, false})
      for (auto mode : kModes) all.push_back(make_engine(mode, cloaking));
    return all;
  }();
  return *engines[choice % engines.size()];
}

// Only the first 4 bytes of an IPv4 address, or all 16 of an IPv6 address, are compared, so unused
// trailing bytes cannot cause a mismatch.
bool same_address(const dns::IpAddress& a, const dns::IpAddress& b) {
  if (a.v6 != b.v6) return false;
  const std::size_t n = a.v6 ? 16 : 4;
  return std::equal(a.bytes.begin(), a.bytes.begin() + n, b.bytes.begin());
}

// A rebinding finding must be a RebindAddress whose class matches classify_ip and whose address is
// carried by some answer record; anything else aborts.
void check_rebinding(const AnswerFinding& finding, std::span<const dns::Record> answer) {
  const auto* rebind = finding.get<AnswerFinding::RebindAddress>();
  if (!rebind) fail("a warning that is not about an address");
  if (rebind->address_class != policy::classify_ip(rebind->addr)) fail("address reported with another class");
  for (const auto& record : answer)
    for (const auto& addr : policy::record_addresses(record))
      if (same_address(addr, rebind->addr)) return;
  fail("reported address is not in the answer", rebind->addr.to_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The low 7 bits choose the engine and the top bit skips rebinding; for example, 0x85 gives
  // choice 5 with rebinding skipped.
  const unsigned choice = data[0] & 0x7F;
  const bool skip_rebinding = (data[0] & 0x80) != 0;
  // Inputs whose remaining bytes do not decode as a message are ignored.
  auto message = dns::decode_message(std::span(data + 1, size - 1));
  if (!message) return 0;

  // The name falls back to example.com when there is no question or its name does not normalise.
  std::string name = "example.com";
  if (!message->questions.empty()) {
    auto normal = core::normalize_domain(message->questions.front().name.to_text());
    if (normal) name = std::move(*normal);
  }
  const PolicyEngine& e = engine(choice);
  const std::span<const dns::Record> answer = message->answers;
  const PostResolveDecision decision = e.post_resolve(name, answer, skip_rebinding);

  // When cloaking is off and rebinding is either skipped or Off, the engine has nothing to check
  // and must pass every answer.
  const bool checks_nothing =
      !e.cname_cloaking() && (skip_rebinding || e.rebinding().mode() == core::RebindingMode::Off);
  if (checks_nothing && !decision.is<PostResolveDecision::Pass>()) fail("nothing to check, yet not passed");

  // A warning can only come from rebinding, so it is impossible when rebinding was skipped.
  if (const auto* warned = decision.get<PostResolveDecision::PassWithWarning>()) {
    if (skip_rebinding) fail("a rebinding warning although rebinding was skipped");
    check_rebinding(warned->finding, answer);
  }
  // A blocked answer must carry the engine's own block response.
  if (const auto* blocked = decision.get<PostResolveDecision::Blocked>()) {
    if (blocked->block_response != e.block_response()) fail("blocked with another response");
    if (const auto* cloaked = blocked->finding.get<AnswerFinding::CnameCloaked>()) {
      if (!e.cname_cloaking()) fail("cloaking reported while it is off");
      if (!e.block().covers(cloaked->target)) fail("cloaked target not on the block set", cloaked->target);
      if (e.allow().covers(cloaked->target)) fail("cloaked target is allowed", cloaked->target);
      // match_domain is dereferenced only after covers() has already passed for the same target.
      if (cloaked->matched != *e.block().match_domain(cloaked->target)) fail("cloaked target's rule differs");
    } else if (blocked->finding.is<AnswerFinding::CnameTargetInvalid>()) {
      if (!e.cname_cloaking()) fail("invalid target reported while cloaking is off");
    } else {
      // Any finding other than cloaking or an invalid target must come from rebinding, which is
      // checked exactly like a warning.
      if (skip_rebinding) fail("blocked for rebinding although rebinding was skipped");
      check_rebinding(blocked->finding, answer);
    }
  }
  return 0;
}
