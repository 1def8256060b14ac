// The chain of trust: from the anchor down to the signer of each answer
// RRset, with insecure delegations proven by their parents' denials.

#include "dnssec/validator.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "dnssec/crypto.hpp"
#include "dnssec/denial.hpp"
#include "dnssec/names.hpp"
#include "ttl.hpp"

namespace tarndns::resolver::dnssec {
namespace {

using State = ZoneKeys::State;
using DsKind = DsState::State;

// How long what the validator learnt is kept at most.
constexpr std::uint32_t kMaxKeep = kTtlCeiling;
// How long a zone whose keys or DS fail to validate stays bogus at most,
// before its data is fetched and judged again (RFC 4035 4.7).
constexpr std::uint32_t kBogusKeep = 60;
constexpr std::uint16_t kDname = 39;

const RRset* find_set(const std::vector<RRset>& sets, const dns::Name& owner, std::uint16_t type) {
  for (const auto& s : sets)
    if (s.type == type && s.owner == owner) return &s;
  return nullptr;
}

// The signer named by the RRset's signatures, when it encloses the owner.
std::optional<dns::Name> signer_of(const RRset& set) {
  for (const auto& r : set.signatures)
    if (auto sig = read_rrsig(r); sig && is_at_or_below(set.owner, sig->signer)) return sig->signer;
  return std::nullopt;
}

// The signer of a negative answer: that of its SOA, else of a denial record.
std::optional<dns::Name> negative_signer(const std::vector<RRset>& authority) {
  for (std::uint16_t type : {std::uint16_t{dns::RType::SOA}, std::uint16_t{dns::RType::NSEC}, kNsec3})
    for (const auto& s : authority)
      if (s.type == type)
        if (auto z = signer_of(s)) return z;
  return std::nullopt;
}

// A CNAME that a DNAME of the answer synthesises (RFC 6672 5.3.1): it
// comes unsigned and is as good as the DNAME that it follows from.
bool synthesized(const RRset& cname, const std::vector<RRset>& answers) {
  if (!(cname.type == dns::RType::CNAME) || cname.records.size() != 1) return false;
  auto target = dns::cname_target(cname.records.front());
  if (!target) return false;
  for (const auto& d : answers) {
    if (!(d.type == kDname) || d.records.size() != 1 || !is_at_or_below(cname.owner, d.owner) ||
        cname.owner == d.owner)
      continue;
    auto dname_target = dns::Name::from_wire(d.records.front().rdata());
    if (!dname_target) continue;
    auto owner = cname.owner.wire();
    std::vector<std::uint8_t> w(owner.begin(),
                                owner.end() - static_cast<std::ptrdiff_t>(d.owner.wire().size()));
    w.insert(w.end(), dname_target->wire().begin(), dname_target->wire().end());
    if (auto expected = dns::Name::from_wire(w); expected && *expected == *target) return true;
  }
  return false;
}

ZoneKeys bogus(std::string reason) { return ZoneKeys{State::Bogus, {}, std::move(reason)}; }
DsState ds_bogus(std::string reason) { return DsState{DsKind::Bogus, {}, std::move(reason)}; }

// A bogus verdict that came for want of an answer, not from the data.
template <typename T>
T transient(std::string reason) {
  T t;
  t.state = T::State::Bogus;
  t.reason = std::move(reason);
  t.transient = true;
  return t;
}

// A bogus verdict concluded from another (`from`): transient when that was.
template <typename T, typename From>
T derived(const From& from) {
  T t;
  t.state = T::State::Bogus;
  t.reason = from.reason;
  t.transient = from.transient;
  return t;
}

// The lookup's time ran out: the reason, noted in the budget.
std::string out_of_time(Budget& budget) {
  if (budget.exhausted == Budget::Limit::None) budget.exhausted = Budget::Limit::Deadline;
  return std::string(Budget::describe(Budget::Limit::Deadline));
}

// TTLs as this resolver reads them (`usable_ttl`: top bit set is zero,
// none above a day). The answer is copied only when one needs it.
std::shared_ptr<const dns::Message> with_ttls_read(std::shared_ptr<const dns::Message> m) {
  auto off = [](const dns::Record& r) { return usable_ttl(r.ttl()) != r.ttl(); };
  const bool any = std::ranges::any_of(m->answers, off) || std::ranges::any_of(m->authority, off) ||
                   std::ranges::any_of(m->additional, off);
  if (!any) return m;
  auto copy = std::make_shared<dns::Message>(*m);
  for (auto* section : {&copy->answers, &copy->authority, &copy->additional}) make_ttls_usable(*section);
  return copy;
}

// The smallest TTL of an answer's records: what a verdict drawn from it
// may be kept for at most (kBogusKeep when it has none).
std::uint32_t smallest_ttl(const dns::Message& m) {
  std::uint32_t ttl = kBogusKeep;
  for (const auto* section : {&m.answers, &m.authority})
    for (const auto& r : *section) ttl = std::min(ttl, r.ttl());
  return ttl;
}

// Runs `find` once for every concurrent asker of (`name`, `type`): the first
// leads, the others wait for its result until their own deadline. A result
// that only says the leader ran out of its own budget or found no answer
// (transient) is not taken: the follower tries once more itself.
template <typename T, typename Find>
asio::awaitable<std::shared_ptr<const T>> once_for_all(BasicMissMerger<std::shared_ptr<const T>>& merger,
                                                       const dns::Name& name, dns::RType type, Budget& budget,
                                                       Find find) {
  for (int round = 0;; ++round) {
    typename BasicMissMerger<std::shared_ptr<const T>>::Ticket ticket(merger, name, type, dns::rclass::IN);
    if (ticket.leads()) {
      auto found = co_await find();
      ticket.finish(found);
      co_return found;
    }
    auto theirs = co_await ticket.wait_until(budget.deadline);
    if (theirs && !(*theirs)->transient) co_return std::move(*theirs);
    if (budget.expired(Clock::now())) co_return std::make_shared<const T>(transient<T>(out_of_time(budget)));
    if (round > 0)
      co_return theirs ? std::move(*theirs)
                       : std::make_shared<const T>(transient<T>("the validation waited for was abandoned"));
  }
}

// Denial records of `zone` whose signatures hold, by type.
struct Denials {
  std::vector<dns::Record> nsec, nsec3;
  std::uint32_t ttl = kMaxKeep;
  std::int64_t expiration = INT64_MAX;
};

std::expected<Denials, std::string> checked_denials(const std::vector<RRset>& authority,
                                                    const dns::Name& zone, std::span<const ZoneKey> keys,
                                                    std::int64_t now, Budget& budget) {
  Denials d;
  for (const auto& s : authority) {
    if (!(s.type == dns::RType::NSEC) && !(s.type == kNsec3) && !(s.type == dns::RType::SOA)) continue;
    auto signer = signer_of(s);
    if (!signer || !(*signer == zone)) continue;
    auto v = verify_rrset(s, keys, zone, now, budget);
    if (!v) return std::unexpected(v.error());
    d.ttl = std::min(d.ttl, v->ttl);
    d.expiration = std::min(d.expiration, v->expiration);
    if (s.type == dns::RType::NSEC) d.nsec.insert(d.nsec.end(), s.records.begin(), s.records.end());
    if (s.type == kNsec3) d.nsec3.insert(d.nsec3.end(), s.records.begin(), s.records.end());
  }
  return d;
}

// The bogus verdict of a proof or check that failed, naming the budget's
// limit when that is what stopped it.
Verdict failed(const Budget& budget, std::string why) {
  if (budget.exhausted == Budget::Limit::None) return Verdict::bogus(std::move(why));
  auto limit = Budget::describe(budget.exhausted);
  if (why.find(limit) != std::string::npos) return Verdict::bogus(std::move(why));
  return Verdict::bogus(fmt::format("{} ({})", limit, why));
}

// Gives the executor to other work: validation is CPU work, and the answer
// it judges may have come in on a channel's strand or poller.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The RRsets of the CNAME chain from `qname` in the order of its links,
// followed by owner names (RFC 2181 fixes no order within a section), and
// whether the chain ends at the type asked for.
struct Chain {
  std::vector<std::size_t> links;
  bool complete = false;
  dns::Name last;
};

Chain follow_chain(const std::vector<RRset>& sets, const dns::Name& qname, dns::RType qtype) {
  Chain c{{}, false, qname};
  std::vector<bool> taken(sets.size(), false);
  // Each step takes one set, so a loop ends when the sets do.
  for (std::size_t step = 0; step < sets.size(); ++step) {
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (taken[i] || !(sets[i].owner == c.last)) continue;
      if (sets[i].type == qtype || qtype == dns::RType::ANY) {
        c.links.push_back(i);
        taken[i] = true;
        c.complete = true;
      }
    }
    if (c.complete) return c;
    std::optional<dns::Name> next;
    for (std::size_t i = 0; i < sets.size() && !next; ++i) {
      if (taken[i] || !(sets[i].owner == c.last) || !(sets[i].type == dns::RType::CNAME)) continue;
      taken[i] = true;
      c.links.push_back(i);
      next = dns::cname_target(sets[i].records.front());
    }
    if (!next) break;
    c.last = std::move(*next);
  }
  return c;
}

}  // namespace

// The deepest secure zone above a name, or the end of the chain on the way there.
struct Validator::Walk {
  enum class Kind { Secure, Insecure, Bogus } kind = Kind::Bogus;
  dns::Name zone;
  std::string reason;
  bool transient = false;  // Bogus: for want of an answer (see ZoneKeys)
};

Validator::Validator(TrustAnchor anchor, Fetch fetch, std::function<Clock::time_point()> now,
                     std::function<std::int64_t()> unix_now)
    : anchor_(std::move(anchor)),
      fetch_(std::move(fetch)),
      now_(std::move(now)),
      unix_now_(std::move(unix_now)) {}

std::int64_t Validator::unix_now() const {
  if (unix_now_) return unix_now_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock::time_point Validator::expiry(std::uint32_t ttl, std::int64_t sig_expiration) const {
  std::int64_t keep = std::min<std::int64_t>({ttl, kMaxKeep, sig_expiration - unix_now()});
  return now() + std::chrono::seconds(std::max<std::int64_t>(keep, 0));
}

Clock::time_point Validator::bogus_expiry(std::uint32_t ttl) const {
  return now() + std::chrono::seconds(std::min(ttl, kBogusKeep));
}

asio::awaitable<FetchResult> Validator::fetch(const dns::Name& name, dns::RType type, Budget& budget) {
  if (budget.expired(Clock::now())) co_return std::unexpected(out_of_time(budget));
  if (!budget.spend_fetch())
    co_return std::unexpected(std::string(Budget::describe(Budget::Limit::KeyFetches)));
  fetches_.fetch_add(1, std::memory_order_relaxed);
  auto m = co_await fetch_(name, type, budget.deadline);
  if (!m) {
    if (budget.expired(Clock::now())) co_return std::unexpected(m.error() + "; " + out_of_time(budget));
    co_return m;
  }
  co_return with_ttls_read(std::move(*m));
}

asio::awaitable<Verdict> Validator::validate(const dns::Name& qname, dns::RType qtype, const dns::Message& m,
                                             Budget& budget) {
  // Signatures alone cannot be checked against anything.
  if (qtype == dns::RType::RRSIG) {
    Verdict v = Verdict::insecure();
    v.answers = m.answers;
    co_return v;
  }
  const auto answers = group_rrsets(m.answers);
  const auto authority = group_rrsets(m.authority);
  std::vector<std::uint32_t> caps(answers.size(), UINT32_MAX);
  bool insecure = false;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& set = answers[i];
    // The DNAME that synthesised an unsigned CNAME is judged in its place.
    if (set.signatures.empty() && synthesized(set, answers)) continue;
    co_await yield();
    if (budget.expired(Clock::now())) {
      budget.exhausted = Budget::Limit::Deadline;
      co_return Verdict::bogus(std::string(Budget::describe(budget.exhausted)));
    }
    auto v = co_await judge_rrset(set, authority, budget, caps[i]);
    if (!v.acceptable()) co_return failed(budget, std::move(v.reason));
    insecure = insecure || v.kind == Verdict::Kind::Insecure;
  }
  const Chain chain = follow_chain(answers, qname, qtype);
  Verdict out = insecure ? Verdict::insecure() : Verdict::secure();
  if (!chain.complete && (m.header.rcode == 0 || m.header.rcode == 3)) {
    co_await yield();
    auto v = co_await judge_negative(chain.last, qtype, m.header.rcode, authority, budget);
    if (!v.acceptable()) co_return failed(budget, std::move(v.reason));
    if (v.kind == Verdict::Kind::Insecure) out.kind = Verdict::Kind::Insecure;
  }
  // What is handed out: the other RRsets as they came, then the chain.
  std::vector<bool> linked(answers.size(), false);
  for (auto i : chain.links) linked[i] = true;
  auto emit = [&](std::size_t i) {
    for (const auto* part : {&answers[i].records, &answers[i].signatures})
      for (dns::Record r : *part) {
        r.set_ttl(std::min(r.ttl(), caps[i]));
        out.answers.push_back(std::move(r));
      }
  };
  out.answers.reserve(m.answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i)
    if (!linked[i]) emit(i);
  for (auto i : chain.links) emit(i);
  co_return out;
}

asio::awaitable<Verdict> Validator::judge_rrset(const RRset& set, const std::vector<RRset>& authority,
                                                Budget& budget, std::uint32_t& ttl_cap) {
  auto signer = signer_of(set);
  if (!signer) {
    auto w = co_await walk(set.owner, budget);
    if (w.kind == Walk::Kind::Insecure) co_return Verdict::insecure();
    if (w.kind == Walk::Kind::Bogus) co_return Verdict::bogus(w.reason);
    co_return Verdict::bogus(
        fmt::format("missing RRSIG over {} in signed zone {}", set.type.mnemonic(), w.zone.to_text()));
  }
  auto keys = co_await zone_keys(*signer, budget);
  if (keys->state == State::Insecure) co_return Verdict::insecure();
  if (keys->state == State::Bogus) co_return Verdict::bogus(keys->reason);
  const auto now = unix_now();
  auto v = verify_rrset(set, keys->dnskeys, *signer, now, budget);
  if (!v) co_return Verdict::bogus(v.error());
  // Kept and handed out no longer than the signature vouches for it.
  ttl_cap = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(std::min<std::int64_t>(v->ttl, v->expiration - now), 0, ttl_cap));
  if (v->labels >= set.owner.label_count() || set.owner.labels().front() == "*") co_return Verdict::secure();
  // Expanded from a wildcard: the name itself, and any closer encloser,
  // must be proven absent.
  auto denials = checked_denials(authority, *signer, keys->dnskeys, now, budget);
  if (!denials) co_return Verdict::bogus(denials.error());
  Proof p = std::unexpected(std::string("wildcard answer without an NSEC or NSEC3 proof"));
  if (!denials->nsec.empty()) {
    p = nsec_wildcard_expansion(denials->nsec, set.owner, v->labels);
  } else if (!denials->nsec3.empty()) {
    switch (nsec3_cost(denials->nsec3, *signer)) {
      case Nsec3Cost::Affordable: break;
      case Nsec3Cost::Insecure: co_return Verdict::insecure();
      case Nsec3Cost::Refused:
        co_return Verdict::bogus(fmt::format("NSEC3 of {} with more than {} iterations", signer->to_text(),
                                             kNsec3RefusedIterations));
    }
    p = nsec3_no_exact_match(denials->nsec3, *signer, set.owner, v->labels, budget);
  }
  if (!p) co_return Verdict::bogus(p.error());
  co_return Verdict::secure();
}

asio::awaitable<Verdict> Validator::judge_negative(const dns::Name& name, dns::RType type,
                                                   std::uint16_t rcode, const std::vector<RRset>& authority,
                                                   Budget& budget) {
  auto signer = negative_signer(authority);
  if (!signer || !is_at_or_below(name, *signer)) {
    auto w = co_await walk(name, budget);
    if (w.kind == Walk::Kind::Insecure) co_return Verdict::insecure();
    if (w.kind == Walk::Kind::Bogus) co_return Verdict::bogus(w.reason);
    co_return Verdict::bogus(
        fmt::format("negative answer from signed zone {} without signed NSEC proof", w.zone.to_text()));
  }
  auto keys = co_await zone_keys(*signer, budget);
  if (keys->state == State::Insecure) co_return Verdict::insecure();
  if (keys->state == State::Bogus) co_return Verdict::bogus(keys->reason);
  auto denials = checked_denials(authority, *signer, keys->dnskeys, unix_now(), budget);
  if (!denials) co_return Verdict::bogus(denials.error());
  const bool nx = rcode == 3;
  Proof p = std::unexpected(
      std::string(nx ? "NXDOMAIN without NSEC or NSEC3 proof" : "NODATA without NSEC or NSEC3 proof"));
  if (!denials->nsec.empty()) {
    p = nx ? nsec_nxdomain(denials->nsec, name) : nsec_nodata(denials->nsec, name, type.value);
  } else if (!denials->nsec3.empty()) {
    switch (nsec3_cost(denials->nsec3, *signer)) {
      case Nsec3Cost::Affordable: break;
      case Nsec3Cost::Insecure: co_return Verdict::insecure();
      case Nsec3Cost::Refused:
        co_return Verdict::bogus(fmt::format("{} denial fails: NSEC3 of {} with more than {} iterations",
                                             nx ? "NXDOMAIN" : "NODATA", signer->to_text(),
                                             kNsec3RefusedIterations));
    }
    p = nx ? nsec3_nxdomain(denials->nsec3, *signer, name, budget)
           : nsec3_nodata(denials->nsec3, *signer, name, type.value, budget);
  }
  if (!p) co_return Verdict::bogus(fmt::format("{} denial fails: {}", nx ? "NXDOMAIN" : "NODATA", p.error()));
  co_return Verdict::secure();
}

ZoneKeys Validator::root_keys(const RRset* set, std::uint32_t& ttl, std::int64_t& expiration) const {
  if (!set) return bogus("no DNSKEY set for the root");
  bool any_supported = false;
  std::vector<dns::Record> trusted;
  for (const auto& key : set->records) {
    auto k = read_dnskey(key);
    if (!k) continue;
    bool match = false;
    for (const auto& a : anchor_.dnskeys) {
      auto ak = read_dnskey(a);
      if (ak && algorithm_supported(ak->algorithm)) any_supported = true;
      if (std::ranges::equal(a.rdata(), key.rdata())) match = true;
    }
    for (const auto& ds : anchor_.ds) {
      auto d = read_ds(ds);
      if (d && algorithm_supported(d->algorithm) && digest_supported(d->digest_type)) any_supported = true;
      if (ds_matches(ds, key)) match = true;
    }
    if (match && algorithm_supported(k->algorithm)) trusted.push_back(key);
  }
  if (!any_supported && trusted.empty()) {
    ttl = kMaxKeep;
    return ZoneKeys{State::Insecure, {}, {}};
  }
  if (trusted.empty()) return bogus("no root DNSKEY matches the trust anchor");
  auto v = verify_rrset(*set, trusted, dns::Name(), unix_now());
  if (!v) return bogus("root DNSKEY set: " + v.error());
  ttl = v->ttl;
  expiration = v->expiration;
  return ZoneKeys{State::Secure, parse_keys(set->records), {}};
}

asio::awaitable<std::shared_ptr<const ZoneKeys>> Validator::zone_keys(const dns::Name& zone, Budget& budget) {
  if (auto hit = cache_.keys(zone, now())) co_return hit;
  co_return co_await once_for_all(keys_in_flight_, zone, dns::RType(dns::RType::DNSKEY), budget,
                                  [&] { return find_zone_keys(zone, budget); });
}

asio::awaitable<std::shared_ptr<const ZoneKeys>> Validator::find_zone_keys(const dns::Name& zone,
                                                                           Budget& budget) {
  // Kept by a validation that landed while this one was on its way here.
  if (auto hit = cache_.keys(zone, now())) co_return hit;
  const auto limit_before = budget.exhausted;
  ZoneKeys result;
  std::uint32_t ttl = 0;
  std::int64_t sig_expiration = INT64_MAX;
  // Set when a bogus verdict comes from the zone's own DNSKEY answer.
  std::optional<std::uint32_t> bogus_ttl;
  if (zone.is_root()) {
    auto m = co_await fetch(zone, dns::RType(dns::RType::DNSKEY), budget);
    if (!m)
      co_return std::make_shared<const ZoneKeys>(
          transient<ZoneKeys>("cannot fetch the root DNSKEY set: " + m.error()));
    auto sets = group_rrsets((*m)->answers);
    result = root_keys(find_set(sets, zone, dns::RType::DNSKEY), ttl, sig_expiration);
    bogus_ttl = smallest_ttl(**m);
  } else {
    auto ds = co_await ds_state(zone, budget);
    switch (ds->state) {
      case DsKind::Insecure: result.state = State::Insecure; break;
      case DsKind::Bogus: result = derived<ZoneKeys>(*ds); break;
      case DsKind::NotACut: result = bogus(fmt::format("signer {} is no zone cut", zone.to_text())); break;
      case DsKind::Secure: {
        std::vector<dns::Record> supported;
        for (const auto& r : ds->ds)
          if (auto d = read_ds(r); d && digest_supported(d->digest_type) && algorithm_supported(d->algorithm))
            supported.push_back(r);
        if (supported.empty()) {
          result.state = State::Insecure;  // RFC 4035 5.2: nothing we can check
          break;
        }
        auto m = co_await fetch(zone, dns::RType(dns::RType::DNSKEY), budget);
        if (!m) {
          result = transient<ZoneKeys>(
              fmt::format("cannot fetch the DNSKEY set of {}: {}", zone.to_text(), m.error()));
          break;
        }
        bogus_ttl = smallest_ttl(**m);
        auto sets = group_rrsets((*m)->answers);
        const RRset* set = find_set(sets, zone, dns::RType::DNSKEY);
        if (!set) {
          result = bogus(fmt::format("no DNSKEY set for {}", zone.to_text()));
          break;
        }
        std::vector<dns::Record> matched;
        for (const auto& key : set->records)
          if (std::ranges::any_of(supported, [&](const dns::Record& d) { return ds_matches(d, key); }))
            matched.push_back(key);
        if (matched.empty()) {
          result = bogus(fmt::format("no DNSKEY of {} matches its DS", zone.to_text()));
          break;
        }
        // Keys refused for their size count as an algorithm we do not know.
        if (std::ranges::none_of(matched, key_supported)) {
          result.state = State::Insecure;
          break;
        }
        const auto matched_keys = parse_keys(matched);
        auto v = verify_rrset(*set, std::span<const ZoneKey>(matched_keys), zone, unix_now(), budget);
        if (!v) {
          result = bogus(fmt::format("DNSKEY set of {}: {}", zone.to_text(), v.error()));
          break;
        }
        ttl = v->ttl;
        sig_expiration = v->expiration;
        result = ZoneKeys{State::Secure, parse_keys(set->records), {}};
        break;
      }
    }
  }
  // Below the root an insecure verdict rests on the cached DS state and is
  // derived from it again. A bogus one drawn from the zone's own keys is
  // kept for a short while, unless this lookup's budget ran out on the way:
  // then it says nothing of the zone, and a lookup waiting for it tries
  // with its own budget.
  if (budget.exhausted != limit_before) result.transient = true;
  if (result.state == State::Secure || (zone.is_root() && result.state == State::Insecure))
    cache_.put_keys(zone, result, now(), expiry(ttl, sig_expiration));
  else if (result.state == State::Bogus && bogus_ttl && !result.transient && budget.exhausted == limit_before)
    cache_.put_keys(zone, result, now(), bogus_expiry(*bogus_ttl));
  co_return std::make_shared<const ZoneKeys>(std::move(result));
}

asio::awaitable<std::shared_ptr<const DsState>> Validator::ds_state(const dns::Name& name, Budget& budget) {
  if (auto hit = cache_.ds(name, now())) co_return hit;
  co_return co_await once_for_all(ds_in_flight_, name, dns::RType(dns::RType::DS), budget,
                                  [&] { return find_ds_state(name, budget); });
}

asio::awaitable<std::shared_ptr<const DsState>> Validator::find_ds_state(const dns::Name& name,
                                                                         Budget& budget) {
  if (auto hit = cache_.ds(name, now())) co_return hit;
  const auto limit_before = budget.exhausted;
  auto remember = [&](DsState s, std::uint32_t ttl, std::int64_t sig_expiration) {
    cache_.put_ds(name, s, now(), expiry(ttl, sig_expiration));
    return std::make_shared<const DsState>(std::move(s));
  };
  // Bogus by what another verdict says (kept with that one) or for want of
  // an answer: not kept here.
  auto pass_on = [](DsState s) { return std::make_shared<const DsState>(std::move(s)); };
  auto m = co_await fetch(name, dns::RType(dns::RType::DS), budget);
  if (!m)
    co_return pass_on(
        transient<DsState>(fmt::format("cannot fetch DS of {}: {}", name.to_text(), m.error())));
  const dns::Message& msg = **m;
  // Bogus by the DS answer itself: kept for a short while.
  auto condemn = [&](std::string reason) {
    DsState s = ds_bogus(std::move(reason));
    if (budget.exhausted == limit_before)
      cache_.put_ds(name, s, now(), bogus_expiry(smallest_ttl(msg)));
    else
      s.transient = true;  // this lookup's budget, not the zone, decided
    return std::make_shared<const DsState>(std::move(s));
  };
  auto answers = group_rrsets(msg.answers);
  auto authority = group_rrsets(msg.authority);
  const dns::Name parent = parent_of(name);

  // Unsigned data about the DS: only acceptable where the parent is itself insecure.
  auto unsigned_case = [&](std::string why) -> asio::awaitable<std::shared_ptr<const DsState>> {
    auto w = co_await walk(parent, budget);
    if (w.kind == Walk::Kind::Insecure)
      co_return remember(DsState{DsKind::Insecure, {}, {}}, kMaxKeep, INT64_MAX);
    if (w.kind == Walk::Kind::Bogus) co_return pass_on(derived<DsState>(w));
    co_return condemn(std::move(why));
  };

  if (const RRset* set = find_set(answers, name, dns::RType::DS)) {
    auto signer = signer_of(*set);
    if (!signer || *signer == name)
      co_return co_await unsigned_case(fmt::format("missing RRSIG over DS of {}", name.to_text()));
    auto keys = co_await zone_keys(*signer, budget);
    if (keys->state == State::Insecure)
      co_return remember(DsState{DsKind::Insecure, {}, {}}, kMaxKeep, INT64_MAX);
    if (keys->state == State::Bogus) co_return pass_on(derived<DsState>(*keys));
    auto v = verify_rrset(*set, keys->dnskeys, *signer, unix_now(), budget);
    if (!v) co_return condemn(fmt::format("DS of {}: {}", name.to_text(), v.error()));
    co_return remember(DsState{DsKind::Secure, set->records, {}}, v->ttl, v->expiration);
  }
  if (msg.header.rcode != 0 && msg.header.rcode != 3)
    co_return pass_on(transient<DsState>(
        fmt::format("DS query for {} answered {}", name.to_text(), dns::rcode_name(msg.header.rcode))));
  auto signer = negative_signer(authority);
  if (!signer || !is_at_or_below(name, *signer))
    co_return co_await unsigned_case(
        fmt::format("DS denial for {} without signed NSEC proof", name.to_text()));
  if (*signer == name && !name.is_root())
    co_return condemn(fmt::format("DS denial for {} comes from the child zone", name.to_text()));
  auto keys = co_await zone_keys(*signer, budget);
  if (keys->state == State::Insecure)
    co_return remember(DsState{DsKind::Insecure, {}, {}}, kMaxKeep, INT64_MAX);
  if (keys->state == State::Bogus) co_return pass_on(derived<DsState>(*keys));
  auto denials = checked_denials(authority, *signer, keys->dnskeys, unix_now(), budget);
  if (!denials) co_return condemn(fmt::format("DS denial for {}: {}", name.to_text(), denials.error()));
  CutProof cut = CutProof::Unproven;
  if (!denials->nsec.empty())
    cut = nsec_cut(denials->nsec, name);
  else if (!denials->nsec3.empty())
    cut = nsec3_cut(denials->nsec3, *signer, name, budget);
  switch (cut) {
    case CutProof::Insecure:
      co_return remember(DsState{DsKind::Insecure, {}, {}}, denials->ttl, denials->expiration);
    case CutProof::NotACut:
      co_return remember(DsState{DsKind::NotACut, {}, {}}, denials->ttl, denials->expiration);
    case CutProof::HasDs: co_return condemn(fmt::format("DS denial for {} lists DS", name.to_text()));
    case CutProof::Unproven: break;
  }
  co_return condemn(fmt::format("no NSEC or NSEC3 proof that {} has no DS", name.to_text()));
}

asio::awaitable<Validator::Walk> Validator::walk(const dns::Name& name, Budget& budget) {
  auto root = co_await zone_keys(dns::Name(), budget);
  if (root->state == State::Insecure) co_return Walk{Walk::Kind::Insecure, dns::Name(), {}};
  if (root->state == State::Bogus)
    co_return Walk{Walk::Kind::Bogus, dns::Name(), root->reason, root->transient};
  dns::Name zone;
  for (std::size_t labels = 1; labels <= name.label_count(); ++labels) {
    dns::Name at = suffix_of(name, labels);
    auto ds = co_await ds_state(at, budget);
    switch (ds->state) {
      case DsKind::NotACut: continue;
      case DsKind::Insecure: co_return Walk{Walk::Kind::Insecure, at, {}};
      case DsKind::Bogus: co_return Walk{Walk::Kind::Bogus, at, ds->reason, ds->transient};
      case DsKind::Secure: {
        auto keys = co_await zone_keys(at, budget);
        if (keys->state == State::Insecure) co_return Walk{Walk::Kind::Insecure, at, {}};
        if (keys->state == State::Bogus) co_return Walk{Walk::Kind::Bogus, at, keys->reason, keys->transient};
        zone = at;
        break;
      }
    }
  }
  co_return Walk{Walk::Kind::Secure, zone, {}};
}

}  // namespace tarndns::resolver::dnssec
