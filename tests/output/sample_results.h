// The records the writer tests print.
#pragma once

#include <vector>

#include "scanner/scanner.h"

namespace virelle::output::samples {

inline scanner::Result Feasible() {
  scanner::Result r;
  r.Target = "example.test:443";
  r.Host = "example.test";
  r.IP = "127.0.0.1";
  r.Port = 443;
  r.Feasible = true;
  r.DirectIP = true;
  r.TLS13 = true;
  r.TLSVersion = "1.3";
  r.H2 = true;
  r.ALPN = "h2";
  r.X25519 = true;
  r.CurveID = "X25519MLKEM768";
  r.CertValid = true;
  r.CertChainValid = true;
  r.CertSubject = "example.test";
  r.CertIssuer = "Virelle Test CA";
  r.NotAfter = "2030-01-02T03:04:05Z";
  r.ServerNames = std::vector<std::string>{"example.test", "www.example.test"};
  r.LatencyMs = 1234;
  return r;
}

// Feasible and inspected: a site that redirects away and makes browsers
// retry, with text that needs escaping in the location.
inline scanner::Result Inspected() {
  scanner::Result r = Feasible();
  r.Inspected = scanner::Inspection{
      .Http = {.Status = 301, .Location = "https://other.test/?a=1&b=\"2\"", .H3 = true, .Error = ""},
      .LargestRecord = 9123,
      .ServerFlightBytes = 12045,
      .HelloRetry = true,
      .BrowserGroup = "X25519",
      .HandshakeMs = {.Min = 1.2, .Median = 3.0, .Max = 10.5},
      .OcspStapled = false,
      .DaysLeft = -2,
      .Notes = {"record-over-8k", "redirect-other-site", "hello-retry", "no-hybrid", "h3-advertised",
                "expires-soon", "jitter"},
      .Client = "chrome",
      .CertificateBytes = 9001,
      .OcspResponder = true,
      .Tickets = {250, 250},
      .H2Settings = {{.Id = 3, .Value = 100}, {.Id = 4, .Value = 65536}},
      .AcceptedNames = {"example.test", "www.example.test"},
      .NoSni = false,
      .Errors = {{.Handshake = "no-sni", .Error = "TLS handshake failed: alert \"unrecognized name\""}},
  };
  return r;
}

// Inspected, but the browser-like handshake failed and the front page never
// answered: the facts it would have given are unknown.
inline scanner::Result InspectedUnknowns() {
  scanner::Result r = Feasible();
  r.Inspected = scanner::Inspection{
      .Http = {.Status = 0, .Error = "h2 goaway: PROTOCOL_ERROR"},
      .LargestRecord = 4100,
      .ServerFlightBytes = 5200,
      .HandshakeMs = {.Min = 2.0, .Median = 2.5, .Max = 3.0},
      .DaysLeft = 60,
      .Notes = {"http-error", "refuses-repeat"},
      .Client = "firefox",
      .AcceptedNames = {"example.test"},
      .Errors = {{.Handshake = "browser", .Error = "connection failed: connection refused"},
                 {.Handshake = "plain", .Error = "TLS handshake failed: i/o timeout"}},
  };
  return r;
}

// Probed, with an empty Host and IP and a certificate without usable names.
inline scanner::Result Infeasible() {
  scanner::Result r;
  r.Target = "old.test:8443";
  r.Port = 8443;
  r.PrivateTarget = true;
  r.TLSVersion = "1.2";
  r.CurveID = "P-256";
  r.CertChainValid = true;
  r.CertSubject = "old.test";
  r.CertIssuer = "Old CA";
  r.NotAfter = "2029-12-31T23:59:59Z";
  r.ServerNames = std::vector<std::string>{};
  r.LatencyMs = 87;
  r.Reason = "no ALPN h2";
  return r;
}

// A rejected target: only Target and Reason are set.
inline scanner::Result Rejected() {
  scanner::Result r;
  r.Target = "bad:port";
  r.Reason = "invalid port \"port\"";
  return r;
}

inline scanner::Result Unicode() {
  scanner::Result r;
  r.Target = "日本語.test:443";
  r.Host = "日本語.test";
  r.IP = "::1";
  r.Port = 443;
  r.TLS13 = true;
  r.TLSVersion = "1.3";
  r.H2 = true;
  r.ALPN = "h2";
  r.X25519 = true;
  r.CurveID = "X25519";
  r.CertValid = true;
  r.CertChainValid = true;
  r.CertSubject = "日本語.test";
  r.CertIssuer = "Ünïcode CA";
  r.NotAfter = "2031-05-06T07:08:09Z";
  r.ServerNames = std::vector<std::string>{"日本語.test"};
  r.LatencyMs = 5;
  r.Reason = "名前 ✔ ok";
  return r;
}

inline std::vector<scanner::Result> Standard() {
  return {Feasible(), Infeasible(), Rejected(), Unicode()};
}

}  // namespace virelle::output::samples
