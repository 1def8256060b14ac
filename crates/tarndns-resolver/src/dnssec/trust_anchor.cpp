// Reading the trust anchor file with ldns's zone-file parser.

#include "tarndns/resolver/trust_anchor.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <ldns/ldns.h>

#include "dnssec/rdata.hpp"
#include "tarndns/core/file_read.hpp"

namespace tarndns::resolver {
namespace {

// Far above any real anchor file; guards against reading a device.
constexpr std::size_t kMaxAnchorBytes = 1 << 20;

// Deleter that lets unique_ptr close the FILE on every return path of load_trust_anchor.
struct FileClose {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};

// Opened without blocking (a FIFO without a writer reads as empty instead
// of holding start-up); nullptr with errno set when it cannot be opened.
FILE* open_anchor_file(const std::string& path) {
  const int fd = core::open_for_reading(path);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "r");
  if (!f) {
    // close may overwrite errno, so the fdopen error is saved and restored for the caller's
    // strerror.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

std::optional<dns::Record> from_ldns(const ldns_rr* rr) {
  const ldns_rdf* owner = ldns_rr_owner(rr);
  auto name = dns::Name::from_wire({ldns_rdf_data(owner), ldns_rdf_size(owner)});
  if (!name) return std::nullopt;
  // Serialises the rdata to wire form through an ldns buffer. A failed allocation or a failed
  // conversion gives nullopt, as does an owner name that dns::Name rejects.
  std::unique_ptr<ldns_buffer, decltype(&ldns_buffer_free)> buf(ldns_buffer_new(512), ldns_buffer_free);
  if (!buf || ldns_rr_rdata2buffer_wire(buf.get(), rr) != LDNS_STATUS_OK) return std::nullopt;
  const auto* data = ldns_buffer_begin(buf.get());
  std::vector<std::uint8_t> rdata(data, data + ldns_buffer_position(buf.get()));
  return dns::Record(std::move(*name), dns::RType(ldns_rr_get_type(rr)), ldns_rr_get_class(rr),
                     ldns_rr_ttl(rr), std::move(rdata));
}

}  // namespace

std::string trust_anchor_path() {
  const char* env = std::getenv("TARNDNS_TRUST_ANCHOR");
  // An unset or empty variable falls back to the default path.
  if (env && *env) return env;
  return "/usr/share/dns/root.key";
}

std::expected<TrustAnchor, std::string> load_trust_anchor(const std::string& path) {
  // Read whole first: a directory opens but fails only at its first read.
  std::string text;
  {
    std::unique_ptr<FILE, FileClose> f(open_anchor_file(path));
    if (!f)
      return std::unexpected(
          fmt::format("cannot read DNSSEC trust anchor {}: {}", path, std::strerror(errno)));
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
      text.append(buf, n);
      // The limit is checked after each append, so at most one buffer (4096 bytes) is read past it
      // before the error.
      if (text.size() > kMaxAnchorBytes)
        return std::unexpected(
            fmt::format("DNSSEC trust anchor {} is larger than {} bytes", path, kMaxAnchorBytes));
    }
    if (std::ferror(f.get()))
      return std::unexpected(
          fmt::format("cannot read DNSSEC trust anchor {}: {}", path, std::strerror(errno)));
  }
  if (text.empty()) return std::unexpected(fmt::format("DNSSEC trust anchor {} is empty", path));
  // ldns reads from a FILE*, so the text is served from memory. `file` is declared after `text`,
  // so it is closed before the buffer is destroyed.
  std::unique_ptr<FILE, FileClose> file(fmemopen(text.data(), text.size(), "r"));
  if (!file)
    return std::unexpected(fmt::format("cannot read DNSSEC trust anchor {}: {}", path, std::strerror(errno)));
  TrustAnchor anchor;
  // The TTL for records that give none; ldns updates it through the pointer when it meets a $TTL
  // line. The origin "." makes relative names resolve under the root, and prev carries the
  // previous owner for lines that leave it out.
  std::uint32_t default_ttl = 3600;
  ldns_rdf* origin = ldns_dname_new_frm_str(".");
  ldns_rdf* prev = nullptr;
  int line = 1;
  std::size_t records = 0;
  std::string error;
  // The guard caps the loop at 100000 parse calls even if the parser never reaches end of file.
  for (int guard = 0; guard < 100000 && !std::feof(file.get()); ++guard) {
    ldns_rr* rr = nullptr;
    ldns_status s = ldns_rr_new_frm_fp_l(&rr, file.get(), &default_ttl, &origin, &prev, &line);
    // Blank or comment lines and $TTL and $ORIGIN directives yield no record and are skipped.
    if (s == LDNS_STATUS_SYNTAX_EMPTY || s == LDNS_STATUS_SYNTAX_TTL || s == LDNS_STATUS_SYNTAX_ORIGIN)
      continue;
    if (s != LDNS_STATUS_OK) {
      // A syntax error reported at end of file is treated as trailing text, not as a failure.
      if (std::feof(file.get()) && s == LDNS_STATUS_SYNTAX_ERR) break;  // trailing blank text
      error = fmt::format("cannot parse DNSSEC trust anchor {} (line {}): {}", path, line,
                          ldns_get_errorstr_by_id(s));
      break;
    }
    // Counts every record parsed, including those skipped below. A file holding only non-root
    // records therefore passes the emptiness check and fails the root check instead.
    ++records;
    auto rec = from_ldns(rr);
    // Read before ldns_rr_free, since the owner belongs to rr.
    bool root = ldns_dname_label_count(ldns_rr_owner(rr)) == 0;
    ldns_rr_free(rr);
    if (!rec || !root) continue;
    // Only root DS and DNSKEY records whose RDATA parses are kept; other types are ignored.
    if (rec->type() == dns::RType::DS && dnssec::read_ds(*rec))
      anchor.ds.push_back(std::move(*rec));
    else if (rec->type() == dns::RType::DNSKEY && dnssec::read_dnskey(*rec))
      anchor.dnskeys.push_back(std::move(*rec));
  }
  // ldns may replace origin and prev while parsing, so the final pointers are the ones freed.
  ldns_rdf_deep_free(origin);
  if (prev) ldns_rdf_deep_free(prev);
  if (!error.empty()) return std::unexpected(std::move(error));
  if (records == 0) return std::unexpected(fmt::format("DNSSEC trust anchor {} is empty", path));
  if (anchor.ds.empty() && anchor.dnskeys.empty())
    return std::unexpected(
        fmt::format("DNSSEC trust anchor {} holds no DS or DNSKEY record for the root", path));
  return anchor;
}

}  // namespace tarndns::resolver
