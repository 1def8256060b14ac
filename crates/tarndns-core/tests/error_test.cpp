/*
 * Checks that each ErrorKind maps to a fixed code and display text, that formatting with fmt
 * prints only the display text, and that detail strings are kept but never shown. The row table
 * follows the enum's numeric order and is tied to kErrorKindCount. A set of the codes shows that
 * no two kinds share one. A last test shows that format specs such as width, fill and precision
 * have no effect.
 */
#include "tarndns/core/error.hpp"

#include <gtest/gtest.h>

#include <set>

using tarndns::core::ErrorKind;
using tarndns::core::TarnDnsError;

TEST(TarnDnsError, CodesAndDisplaysOfEveryKind) {
  struct Row {
    ErrorKind kind;
    const char* code;
    const char* display;
  };
  const Row rows[] = {
      {ErrorKind::ResolverUnavailable, "TD-RESOLVER-UNAVAILABLE", "upstream resolver unavailable"},
      {ErrorKind::TlsValidationFailed, "TD-TLS-VALIDATION-FAILED", "TLS validation failed for upstream"},
      {ErrorKind::DnssecBogus, "TD-DNSSEC-BOGUS", "DNSSEC validation returned bogus"},
      {ErrorKind::DnssecIndeterminate, "TD-DNSSEC-INDETERMINATE", "DNSSEC validation indeterminate"},
      {ErrorKind::QueryMalformed, "TD-QUERY-MALFORMED", "malformed query"},
      {ErrorKind::QueryTimeout, "TD-QUERY-TIMEOUT", "query timed out"},
      {ErrorKind::ResponseMalformed, "TD-RESPONSE-MALFORMED", "malformed upstream response"},
      {ErrorKind::PolicyBlocked, "TD-POLICY-BLOCKED", "blocked by policy"},
      {ErrorKind::CnameBlocked, "TD-CNAME-BLOCKED", "blocked: CNAME chain target matched block policy"},
      {ErrorKind::RebindingBlocked, "TD-REBINDING-BLOCKED", "blocked: response classified as DNS rebinding"},
      {ErrorKind::CacheUnavailable, "TD-CACHE-UNAVAILABLE", "cache unavailable"},
      {ErrorKind::UpstreamAuthFailed, "TD-UPSTREAM-AUTH-FAILED", "upstream authentication failed"},
      {ErrorKind::FailClosed, "TD-FAIL-CLOSED", "fail-closed: no healthy permitted upstream"},
      {ErrorKind::BootstrapFailed, "TD-BOOTSTRAP-FAILED", "bootstrap resolution failed"},
      {ErrorKind::ProxyUnavailable, "TD-PROXY-UNAVAILABLE", "proxy unavailable"},
      {ErrorKind::ConfigInvalid, "TD-CONFIG-INVALID", "configuration invalid"},
      {ErrorKind::PolicySignatureInvalid, "TD-POLICY-SIGNATURE-INVALID", "managed policy signature invalid"},
      {ErrorKind::BackupIntegrityFailed, "TD-BACKUP-INTEGRITY-FAILED", "backup integrity check failed"},
      {ErrorKind::OperationCancelled, "TD-OPERATION-CANCELLED", "operation cancelled"},
  };
  // An ASSERT, so a kind added without a row stops the test before the loop indexes past the
  // table.
  ASSERT_EQ(std::size(rows), tarndns::core::kErrorKindCount);
  std::set<std::string_view> codes;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].kind), i);
    TarnDnsError e(rows[i].kind);
    EXPECT_EQ(e.code(), rows[i].code);
    EXPECT_EQ(e.display(), rows[i].display);
    EXPECT_EQ(fmt::format("{}", e), rows[i].display);
    codes.insert(e.code());
  }
  // The set drops duplicates, so its size matches the 19 rows only when all 19 codes differ.
  EXPECT_EQ(codes.size(), std::size(rows));
}

TEST(TarnDnsError, DisplayNeverShowsDetails) {
  // The detail is stored and can be read back, but the formatter drops it.
  TarnDnsError one(ErrorKind::QueryMalformed, std::string("name too long"));
  EXPECT_EQ(fmt::format("{}", one), "malformed query");
  EXPECT_EQ(one.detail(), "name too long");

  std::vector<std::string> fifty(50, "problem");
  // The vector form keeps all 50 entries, and formatting still gives only the display text.
  TarnDnsError many(ErrorKind::ConfigInvalid, fifty);
  EXPECT_EQ(fmt::format("{}", many), "configuration invalid");
  EXPECT_EQ(many.details().size(), 50u);

  // An empty detail list is accepted and leaves the code and display unchanged.
  TarnDnsError none(ErrorKind::ConfigInvalid, std::vector<std::string>{});
  EXPECT_EQ(none.code(), "TD-CONFIG-INVALID");
  EXPECT_EQ(none.display(), "configuration invalid");
  EXPECT_TRUE(none.details().empty());
}

TEST(TarnDnsError, FormatterIgnoresWidthAndFill) {
  TarnDnsError e(ErrorKind::QueryTimeout);
  // Width 40, fill-centre 60 and precision .3 all give the bare text, so a precision would not cut
  // it to "que".
  EXPECT_EQ(fmt::format("{:>40}", e), "query timed out");
  EXPECT_EQ(fmt::format("{:*^60}|", e), "query timed out|");
  EXPECT_EQ(fmt::format("[{:.3}]", e), "[query timed out]");
}
