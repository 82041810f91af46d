// The scan engine's records and the Scanner: the configuration a caller fills
// in, the Result of one probe that every writer prints, the progress snapshot
// handed to an optional callback, and the object that runs single checks and
// batch scans.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "netsafe/address_set.h"
#include "netsafe/rate_limiter.h"
#include "platform/base/error.h"
#include "platform/library/location.h"
#include "platform/library/tls.h"

namespace virelle::scanner {

using platform::Duration;
class ScanMemo;

// A snapshot of a batch scan's progress, copied to ScanObserver::OnProbe.
struct ProgressInfo {
  int64_t Probed = 0;    // probes of this scan finished so far, this one included
  int64_t Total = 0;     // probe tasks of this scan
  int64_t Feasible = 0;  // finished probes whose result was feasible
  std::string LastIP;    // dial host of the probe just finished
};

// What a caller configures. The engine applies no defaults and checks
// nothing: callers guarantee Concurrency >= 1, ScanMaxTotal >= 1 and
// DiscoverMaxIPs >= 0.
struct Config {
  int64_t Concurrency = 0;      // most probes in flight in one batch scan
  Duration ScanTimeout{};       // per probe of a named host and of every single-target check
  Duration DiscoverTimeout{};   // per probe of an address target or a range address
  int64_t DiscoverMaxIPs = 0;   // most addresses taken from one range; 0 means no limit
  int64_t ScanMaxTotal = 0;     // most probe tasks one batch scan creates
  bool AllowPrivate = false;    // the guarded dialer may connect to blocked addresses
  // Visit the range addresses of a batch scan in a pseudo-random order, a
  // fresh one per scan, instead of address order; rows come out the same.
  bool ShuffleRanges = false;
  // Starts per second shared by every probe of every scan that holds it (see
  // netsafe/rate_limiter.h for who takes a start); none for no limit.
  std::shared_ptr<netsafe::RateLimiter> Limiter;
  // Addresses never dialled, whatever AllowPrivate says: range addresses in
  // it are left out of a batch scan, and a target that leads only there gets
  // a "connection failed: excluded address ..." row. None for no list.
  std::shared_ptr<const netsafe::AddressSet> Excluded;
  // Inspect every row whose handshake completed with TLS 1.3 and h2 (see
  // Inspection): a GET of its front page on the probe's connection, then,
  // once a batch scan's probes are done, further handshakes to the address
  // the probe reached (the browser profile's, four plain ones, the
  // certificate's other names, one without a name), each a start under
  // Limiter, at most kInspectionConcurrency rows at once.
  bool Inspect = false;
  // The browser whose offer the inspection's browser-like handshakes make.
  platform::TlsOffer Client = platform::TlsOffer::kChrome;
  // The user-agent of that GET, naming the program and its version.
  std::string UserAgent;
  // The location database: AS targets ("AS64500") stand for its networks of
  // that system, and with Locate every row that reached an address gets its
  // Location. None: AS targets are rejected rows and nothing is located.
  std::shared_ptr<const platform::LocationDb> Locations;
  bool Locate = false;
  // This server's autonomous system, which Location::SameAs compares with;
  // 0 when unknown (SameAs is then false).
  uint32_t SelfAsn = 0;
};

// What -inspect adds to a row whose handshake completed with TLS 1.3 and h2:
// how the site looks to a visitor, beyond whether it can serve at all. The
// member names are those of the JSON object "inspection".
struct HttpFacts {
  int64_t Status = 0;      // status of the answer to GET /, 0 when none came
  std::string Location;    // its location header, as sent
  bool H3 = false;         // its alt-svc header advertises HTTP/3
  std::string Error;       // why no answer came; empty when one did
  bool operator==(const HttpFacts&) const = default;
};
// Handshake times in milliseconds, rounded to 0.1 ms.
struct HandshakeTimes {
  double Min = 0;
  double Median = 0;
  double Max = 0;
  bool operator==(const HandshakeTimes&) const = default;
};
// One SETTINGS parameter the server sent over HTTP/2 (RFC 9113, 6.5.1).
struct H2Setting {
  int64_t Id = 0;
  int64_t Value = 0;
  bool operator==(const H2Setting&) const = default;
};
// A further handshake of the inspection that did not complete: which one
// ("browser", "plain", "name:<name>", "no-sni") and why.
struct HandshakeFailure {
  std::string Handshake;
  std::string Error;
  bool operator==(const HandshakeFailure&) const = default;
};
// Unknown values (a handshake that failed, an offer that was not a
// browser's) are empty optionals, printed as null.
struct Inspection {
  HttpFacts Http;
  int64_t LargestRecord = 0;      // longest record of the server's handshake flight (its length field)
  int64_t ServerFlightBytes = 0;  // bytes of the server's handshake flight
  std::optional<bool> HelloRetry; // the browser-like offer met a HelloRetryRequest; none unknown
  std::string BrowserGroup;       // group the browser-like offer ended in; "" unknown
  HandshakeTimes HandshakeMs;     // dial + handshake of the samples
  std::optional<bool> OcspStapled;  // the browser-like handshake got a stapled OCSP response; none unknown
  int64_t DaysLeft = 0;           // whole days until the leaf expires; negative once it has
  std::vector<std::string> Notes; // codes of kInspectionNotes, in that order
  std::string Client;                       // the browser profile of the browser-like offer ("chrome")
  std::optional<int64_t> CertificateBytes;  // Certificate message length on that offer's handshake; none unknown
  bool OcspResponder = false;               // the leaf names an OCSP responder
  std::vector<int64_t> Tickets;             // NewSessionTicket message lengths, in the order sent
  std::vector<H2Setting> H2Settings;        // the server's HTTP/2 SETTINGS, as sent
  std::vector<std::string> AcceptedNames;   // names whose handshake completed and served them
  bool NoSni = false;                       // a handshake without a name completed with TLS 1.3 and h2
  std::vector<HandshakeFailure> Errors;     // the further handshakes that did not complete
  bool operator==(const Inspection&) const = default;
};

// Where the address a probe reached sits, from the location database. The
// member names are those of the JSON object "location".
struct Location {
  std::string Address;  // the address reached (for a named target, the one the dial chose)
  std::string Network;  // the database's network holding it, CIDR text; "" when none
  int64_t Asn = 0;      // its autonomous system, 0 when unknown
  std::string AsName;
  std::string Country;  // ISO 3166 code, "" when unknown
  bool Anycast = false; // the network is flagged anycast: a front for many sites
  bool SameAs = false;  // the same autonomous system as this server (known and not 0)
  bool operator==(const Location&) const = default;
};

// The outcome of one probe, or of a rejected target. The field order is the
// order of the JSON keys.
struct Result {
  std::string Target;
  std::string Host;
  std::string IP;
  int64_t Port = 0;
  bool Feasible = false;
  bool PrivateTarget = false;
  bool DirectIP = false;
  bool TLS13 = false;
  std::string TLSVersion;
  bool H2 = false;
  std::string ALPN;
  bool X25519 = false;
  std::string CurveID;
  bool CertValid = false;
  bool CertChainValid = false;
  std::string CertSubject;
  std::string CertIssuer;
  std::string NotAfter;
  // Absent when no certificate was examined; an empty list when the
  // certificate had no usable name.
  std::optional<std::vector<std::string>> ServerNames;
  int64_t LatencyMs = 0;
  std::string Reason;
  // Present iff -inspect inspected the row; printed as "inspection".
  std::optional<Inspection> Inspected;
  // Present iff the scan locates rows and the probe reached an address;
  // printed as "location".
  std::optional<Location> Located;
  // The same time as LatencyMs at the clock's full precision, present iff
  // the handshake completed. Not printed: it ranks rows, where a handshake
  // under a millisecond (LatencyMs 0) must still count as one, and as faster
  // than one of 0.9 ms.
  std::optional<Duration> Latency;

  bool operator==(const Result&) const = default;
};

// One queued probe of a batch scan.
struct probeTask {
  std::string dialHost;  // an address literal or a host name
  int64_t port = 0;
  std::string sni;       // empty for address targets
  Duration timeout{};
  bool bulk = false;     // the task came from a range
};

// What one AS target stood for: its networks in the location database and
// how many of their addresses the scan takes.
struct AsTargetPlan {
  std::string Target;            // "AS64500"
  int64_t Networks4 = 0;         // its IPv4 networks
  std::string Addresses4;        // the addresses they hold, as text ("768", "2^33")
  int64_t Taken = 0;             // of those, the addresses the scan probes (before -exclude)
  int64_t NetworksLeft = 0;      // IPv4 networks ScanMaxTotal left unexamined
  int64_t Networks6 = 0;         // its IPv6 networks, never scanned
  std::string FirstNetwork6;     // the first of them, "" when none
};

// How the limits cut a batch scan's work, for the notices the front ends
// print. Everything here is known before the first probe.
struct ScanCuts {
  // Ranges that hold more addresses than DiscoverMaxIPs, how many there are,
  // and the first of them with its number of addresses as text ("512",
  // "2^109" when it does not fit in 64 bits).
  int64_t RangesCut = 0;
  std::string FirstRangeCut;
  std::string FirstRangeSize;
  // A range that ScanMaxTotal cut part-way: its text, the addresses taken
  // and, as text, the addresses it would have given otherwise. Empty text
  // when none.
  std::string RangeCutByTotal;
  int64_t RangeTaken = 0;
  std::string RangeAvailable;
  // Targets left unexamined once ScanMaxTotal tasks existed, and the first.
  int64_t TargetsNotProbed = 0;
  std::string FirstNotProbed;
  // Range addresses left out because they are in Config::Excluded.
  int64_t AddressesExcluded = 0;
  // What each AS target gave, in target order.
  std::vector<AsTargetPlan> AsTargets;
};

// One probe under way: when it started and when it ends at the latest.
struct ProbeUnderWay {
  platform::Clock::time_point Started;
  platform::Clock::time_point Deadline;
};

// How far a batch scan has come at one moment, with what an estimate of the
// time left needs: the probes in flight and their deadlines, and how long the
// finished ones took.
struct ScanSnapshot {
  int64_t Total = 0;        // probe tasks
  int64_t Finished = 0;     // probes finished
  int64_t Handshakes = 0;   // finished probes that completed a TLS handshake
  int64_t Feasible = 0;     // finished probes whose result was feasible
  int64_t Concurrency = 0;  // most probes in flight at once
  Duration FinishedTime{};  // the durations of the finished probes, summed
  // The timeout of the probe started last: the likeliest for those not
  // started yet, since tasks of one target come together.
  Duration NextTimeout{};
  std::vector<ProbeUnderWay> InFlight;
  // The inspection's phase of further handshakes (-inspect), which follows
  // the probes: rows it has to inspect, and rows it has finished; both 0
  // until it starts.
  int64_t ToInspect = 0;
  int64_t Inspected = 0;
};

// What a caller watches of one batch scan, all in one place; every member
// is optional.
struct ScanObserver {
  // Called with each row as its probe finishes (the rejected targets' rows
  // first), neither de-duplicated nor sorted; range addresses that completed
  // no handshake give no row. Calls never overlap.
  std::function<void(const Result&)> OnRow;
  // Called once after each probe finishes, row or not, possibly from several
  // workers at once and in any order.
  std::function<void(const ProgressInfo&)> OnProbe;
  // Called on the thread that runs the scan every TickInterval while probes
  // are under way, whether or not one finished, so a display stays current
  // over silent addresses. Never called when the scan runs no probe.
  std::function<void(const ScanSnapshot&)> OnTick;
  std::chrono::milliseconds TickInterval{1000};
};

// What a caller may ask of a batch scan besides its targets.
struct BatchOptions {
  ScanObserver Observer;
  // When false the scan keeps no rows, so its memory does not grow with
  // them, and Rows comes back empty.
  bool KeepRows = true;
  // Once this is cancelled the scan starts no new probe, ends those in
  // flight at once and returns the rows of the probes that finished.
  platform::Context Stop = platform::Context::Background();
};

// What a batch scan found and what it left out.
struct BatchScan {
  std::vector<Result> Rows;  // one per distinct target, feasible first, fastest first
  int64_t Total = 0;         // probe tasks
  int64_t Finished = 0;      // probes finished
  int64_t Handshakes = 0;    // finished probes that completed a TLS handshake
  int64_t Feasible = 0;      // finished probes whose result was feasible
  bool Stopped = false;      // BatchOptions::Stop ended the scan early
  ScanCuts Cuts;
};

// Runs probes with one configuration. It keeps no state between scans, so any
// number of scans may run on one Scanner, one after another or at once.
// What an inspected row's further handshakes need from its probe
// (scanner/internal/site_inspection.h).
struct PendingInspection;

class Scanner {
 public:
  explicit Scanner(Config cfg) : cfg(std::move(cfg)) {}

  // Checks one target (host, host:port or [v6]:port) with an optional SNI
  // override and PROXY header version (0, 1 or 2). Fails only for an invalid
  // target or override; every other failure is the Result's Reason. Once
  // `stop` is cancelled the probe's waits end at once.
  platform::ErrorOr<Result> ScanOne(const std::string& target, const std::string& sniOverride,
                                   int proxyVersion,
                                   const platform::Context& stop = platform::Context::Background()) const;

  // Scans comma-separated targets (hosts, addresses, ranges; the built-in
  // candidates when none) concurrently and returns one row per distinct
  // target, feasible first and fastest first, with what the limits left out.
  // Tasks are made as they are taken and only the rows to print are kept, so
  // memory follows the concurrency and the rows, not the number of tasks.
  // Invalid targets become rows; the call fails only when memory runs out
  // part-way. No worker outlives the call on any path.
  platform::ErrorOr<BatchScan> ScanBatch(const std::string& targets, const BatchOptions& options) const;

  // Returns how many probes ScanBatch would make of `targets` (its Total),
  // without probing anything.
  int64_t ProbeCount(const std::string& targets) const;

  // Probes one endpoint. Never fails as a call: every failure is recorded in
  // the Result. With `memo`, the probes of one scan share chain verdicts and
  // name lookups; the result is the same as without. The probe's waits end
  // early when `parent` is cancelled.
  Result probeAddr(const std::string& dialHost, int64_t port, const std::string& sni,
                   Duration timeout, int proxyVersion, ScanMemo* memo = nullptr,
                   const platform::Context& parent = platform::Context::Background()) const;

  const Config cfg;

 private:
  // The parent's context with this scan's guards (private addresses, the
  // excluded ones, the rate limiter), for every connection a probe makes.
  platform::Context guardedContext(const platform::Context& parent) const;
  // probeAddr, leaving the further handshakes of an inspection to the caller
  // when `pending` is given: it then says whether the row wants them.
  Result probeAddrDeferring(const std::string& dialHost, int64_t port, const std::string& sni, Duration timeout,
                            int proxyVersion, ScanMemo* memo, const platform::Context& parent,
                            PendingInspection* pending) const;
  // The further handshakes of an inspected row, and the notes they lead to;
  // leaves the row without an inspection when `parent` ended meanwhile.
  void completeInspection(Result& r, const PendingInspection& pending, const platform::Context& parent) const;
};

// Returns a Scanner holding a copy of `cfg`.
inline Scanner New(Config cfg) { return Scanner(std::move(cfg)); }

}  // namespace virelle::scanner
