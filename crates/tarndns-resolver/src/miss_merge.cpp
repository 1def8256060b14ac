#include "miss_merge.hpp"

#include <vector>

#include "question_hash.hpp"

namespace tarndns::resolver {

MissMerger::Ticket::Ticket(MissMerger& merger, const dns::Name& name, dns::RType type, std::uint16_t qclass)
    : shard_(merger.shard_for(question_hash(name, type, qclass))) {
  const std::uint64_t hash = question_hash(name, type, qclass);
  std::lock_guard lock(shard_.mutex);
  for (Flight* f = shard_.flights; f != nullptr; f = f->next) {
    if (f->hash == hash && f->type == type && f->qclass == qclass && *f->name == name) {
      joined_ = f;
      follower_.next = f->followers;
      f->followers = &follower_;
      return;
    }
  }
  leader_ = true;
  flight_.hash = hash;
  flight_.name = &name;
  flight_.type = type;
  flight_.qclass = qclass;
  flight_.next = shard_.flights;
  shard_.flights = &flight_;
}

void MissMerger::finish(Shard& shard, Flight& flight, const LookupResult& result) {
  std::vector<std::move_only_function<void()>> resumes;
  {
    std::lock_guard lock(shard.mutex);
    for (Flight** at = &shard.flights; *at != nullptr; at = &(*at)->next) {
      if (*at == &flight) {
        *at = flight.next;
        break;
      }
    }
    for (Follower* f = flight.followers; f != nullptr; f = f->next) {
      f->result.emplace(result);
      if (f->resume) resumes.push_back(std::move(f->resume)), f->resume = nullptr;
    }
    flight.followers = nullptr;
  }
  for (auto& r : resumes) r();
}

void MissMerger::Ticket::finish(const LookupResult& result) {
  finished_ = true;
  MissMerger::finish(shard_, flight_, result);
}

MissMerger::Ticket::~Ticket() {
  if (leader_) {
    if (!finished_) {
      try {
        MissMerger::finish(
            shard_, flight_,
            std::unexpected(LookupError{LookupError::Kind::Other, 0, false, "lookup abandoned"}));
      } catch (...) {
        // Out of memory for the copies: the followers run out with the runtime.
      }
    }
    return;
  }
  // A follower dropped while its flight still runs leaves it. Its flight
  // lives while it lists the follower: the leader takes them all under
  // this lock before it goes.
  std::lock_guard lock(shard_.mutex);
  if (joined_ == nullptr || follower_.result) return;
  for (Follower** at = &joined_->followers; *at != nullptr; at = &(*at)->next) {
    if (*at == &follower_) {
      *at = follower_.next;
      return;
    }
  }
}

}  // namespace tarndns::resolver
