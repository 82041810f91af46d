#include "cli/man_page.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/internal/messages.h"
#include "cli/options.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "scanner/target_list.h"

namespace virelle::cli {

namespace {

// Text for roff: backslashes and dashes escaped, so that option names stay
// ASCII hyphens when copied from the rendered page, and a line that would
// start with a control character made literal.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string optionsSection() {
  std::array<const OptionDef*, kOptions.size()> sorted;
  for (size_t i = 0; i < kOptions.size(); ++i) sorted[i] = &kOptions[i];
  std::sort(sorted.begin(), sorted.end(), [](const OptionDef* a, const OptionDef* b) { return a->name < b->name; });
  std::string out = ".SH OPTIONS\n"
                    "Options come before the first target; one or two dashes are the same, and a value\n"
                    "follows as the next argument or after \\fB=\\fR.\n";
  for (const OptionDef* def : sorted) {
    out += ".TP\n\\fB\\-" + roff(def->name) + "\\fR";
    if (std::string_view word = ListingWord(def->kind); !word.empty()) out += " \\fI" + std::string(word) + "\\fR";
    out += "\n" + roff(def->help);
    if (std::string shown = ShownDefault(*def); !shown.empty()) out += " (default " + roff(shown) + ")";
    out += ".\n";
  }
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-help\\fR\nprint the usage text and exit.\n";
  return out;
}

}  // namespace

std::string ManPage() {
  std::string out;
  out += platform::Format(".TH VIRELLE\\-SCANNER 1 \"\" \"virelle-scanner %s\" \"User Commands\"\n",
                          messages::kVersion);
  out += ".SH NAME\nvirelle\\-scanner \\- find TLS servers fit to be a camouflage destination\n";
  out += ".SH SYNOPSIS\n.B virelle\\-scanner\n[\\fIoptions\\fR] [\\fItarget\\fR ...]\n";
  out += ".SH DESCRIPTION\n"
         "\\fBvirelle\\-scanner\\fR probes TLS servers from the machine it runs on and tells which\n"
         "ones qualify as the destination a proxy inbound imitates: the server must negotiate\n"
         "TLS 1.3, choose h2 by ALPN, use the X25519 (or X25519MLKEM768) key exchange, present a\n"
         "certificate trusted by the system and valid for the name, and be reached directly at\n"
         "the address its name resolves to. Run it on the server that will host the inbound:\n"
         "latency and reachability are measured from there.\n"
         ".PP\n"
         "With no option and no target it starts an interactive wizard. With options but no\n"
         "target it scans ten built-in candidates. One target with \\fB\\-sni\\fR or\n"
         "\\fB\\-xver\\fR is a single-target check; anything else is a batch scan, which probes\n"
         "many endpoints at once, keeps one row per target and prints the feasible rows first,\n"
         "fastest first.\n";
  out += ".SH TARGETS\n"
         "On the command line each argument is a target, or several separated by commas.\n"
         ".TP\n\\fIdomain\\fR, \\fIdomain\\fB:\\fIport\\fR\n"
         "a host name, probed with itself as the server name (SNI); port 443 unless given.\n"
         ".TP\n\\fIIP\\fR, \\fIIP\\fB:\\fIport\\fR, \\fB[\\fIIPv6\\fB]:\\fIport\\fR\n"
         "an address, probed without a server name; the name on its certificate becomes the row's target.\n"
         ".TP\n\\fIaddress\\fB/\\fIprefix\\fR\n"
         "a range (prefix /19 or longer), every address probed on port 443 without a server name;\n"
         "addresses that complete no handshake give no row, and addresses serving one name give one row.\n"
         "At most \\fB\\-max\\-addrs\\fR addresses are taken from each range.\n"
         ".TP\n\\fBAS\\fInumber\\fR\n"
         "an autonomous system (\\fBAS64500\\fR, either case): its IPv4 networks in the location\n"
         "database, each scanned as a range (no /19 minimum), in the database's order; its IPv6 networks\n"
         "are named in a notice and not scanned. Needs the database, not \\fB\\-locate\\fR.\n"
         ".PP\n"
         "A target file (\\fB\\-input\\fR) holds one target per line, or several separated by commas;\n"
         "blanks around a target are dropped, but blanks inside a line separate nothing: the line\n"
         "\\fBa.test b.test\\fR is one target, which gives a row with an invalid-host reason. Blank\n"
         "lines and lines starting with \\fB#\\fR are skipped; \\fB\\-input \\-\\fR reads standard input.\n";
  out += optionsSection();
  out += ".SH OUTPUT\n"
         "Results go to standard output as a table, JSON (an array, indented unless\n"
         "\\fB\\-indent=false\\fR), JSON lines (\\fB\\-output jsonl\\fR: one compact object per line,\n"
         "written as each probe finishes, neither sorted nor merged by target) or CSV. When nothing\n"
         "is left to print, \\fBno results\\fR goes to standard error. Notices (lines starting with\n"
         "\\fBnotice:\\fR) and warnings (\\fBwarning:\\fR) go to standard error: among them one for\n"
         "each limit that left targets or addresses out, with the option that includes them.\n"
         "A scan stopped by an interrupt ends with \\fBinterrupted:\\fR and how many probes finished.\n"
         "On a terminal a batch scan shows a status line on standard error while it runs, and a\n"
         "summary line in its place when it ends.\n";
  out += ".SH INSPECTION\n"
         "With \\fB\\-inspect\\fR, each row whose handshake completed with TLS 1.3 and h2 is measured\n"
         "after its verdict, which does not change: one \\fBGET /\\fR over h2 on the probe's connection\n"
         "(user-agent \\fBvirelle\\-scanner/\\fR\\fIversion\\fR, no cookies, no redirect followed, at most\n"
         "64 KiB of body read) and the records of the server's handshake. Once the scan's probes are done,\n"
         "at most 4 rows at a time, further handshakes follow, each to the address the probe reached and\n"
         "each a start under \\fB\\-rate\\fR: one with the offer of the browser \\fB\\-client\\fR names\n"
         "(\\fBchrome\\fR, \\fBfirefox\\fR or \\fBsafari\\fR: its groups, key shares, signature algorithms,\n"
         "certificate compression, OCSP and timestamp requests), four plain ones (with the browser's,\n"
         "the five samples), one for each of up to four other names of the certificate, and one without\n"
         "a name. Rows gain an\n"
         "\\fBinspection\\fR member (JSON), 22 columns (CSV) or a second table: the front page's status,\n"
         "location and error (server text escaped, cut at 2 KiB), HTTP/3 offered (alt\\-svc or ALTSVC, \\fBh3\\fR\n"
         "only), the largest handshake record, the server flight, the Certificate message's length, the\n"
         "browser profile, the group and retry of its offer, the handshake times, OCSP stapled and an OCSP\n"
         "responder named, the days left, the session tickets' lengths, the server's HTTP/2 SETTINGS, the\n"
         "names the address accepts, whether a handshake without a name completes, the further handshakes\n"
         "that failed, and notes. Unknown values are \\fBnull\\fR (JSON), empty (CSV) or \\fB?\\fR (table).\n"
         ".PP\nNotes that break (the inbound or its visitors will notice):\n"
         ".TP\n\\fBrecord\\-over\\-8k\\fR\na handshake record longer than 8,192 bytes, which older inbounds refuse.\n"
         ".TP\n\\fBredirect\\-other\\-site\\fR, \\fBhttp\\-error\\fR\nthe front page leads elsewhere, or answers with an error or not at all.\n"
         ".TP\n\\fBrefuses\\-repeat\\fR\na further connection to the probed address was refused, reset or timed out.\n"
         ".TP\n\\fBexpired\\fR\nthe certificate has expired.\n"
         ".PP\nNotes that stand out (it works, but an observer may tell):\n"
         ".TP\n\\fBhello\\-retry\\fR, \\fBno\\-hybrid\\fR\na browser's offer meets a retry, or does not end in X25519MLKEM768.\n"
         ".TP\n\\fBh3\\-advertised\\fR\nthe site sends visitors to HTTP/3, which the inbound never carries.\n"
         ".TP\n\\fBtwin\\-tickets\\fR\nexactly two session tickets of one length, the default of OpenSSL-based servers.\n"
         ".TP\n\\fBexpires\\-soon\\fR\nfewer than 14 days and less than a third of the certificate's lifetime left.\n"
         ".TP\n\\fBjitter\\fR\nhandshake times that spread widely.\n"
         ".TP\n\\fBother\\-as\\fR\nwith \\fB\\-locate\\fR: the site is in another AS than this server.\n"
         ".PP\nWith \\fB\\-locate\\fR, \\fBanycast\\fR breaks: the site's address is in a network flagged anycast\n"
         "(a CDN's front, also for names).\n"
         ".PP\nFeasible inspected rows come fewest notes that break first, then fewest that stand out, then\n"
         "lowest median handshake time to the whole millisecond (ties keep the order of the targets); on a\n"
         "terminal a line on standard error names the best pick.\n";
  out += ".SH LOCATION\n"
         "With \\fB\\-locate\\fR each row that reached an address gains \\fBlocation\\fR (JSON):\n"
         "\\fBaddress\\fR, \\fBnetwork\\fR, \\fBasn\\fR, \\fBasName\\fR, \\fBcountry\\fR, \\fBanycast\\fR and\n"
         "\\fBsameAs\\fR (the same AS as this server); CSV gains those 7 columns last, the table an\n"
         "\\fBAS/CC\\fR column. They come from an offline location database (libloc's format, the IPFire\n"
         "location database, CC BY-SA 4.0): \\fB\\-location\\-db\\fR, else\n"
         "\\fI/var/lib/location/database.db\\fR (kept by \\fBlocation update\\fR), else\n"
         "\\fI/usr/share/libloc\\-location/location.db\\fR (package libloc-database). Before the scan a\n"
         "notice names this server's place: \\fB\\-self\\fR, else the first public address of its\n"
         "interfaces; behind NAT it is unknown. No database is an error before any probe.\n";
  out += ".SH VERDICT\n"
         "A row is feasible when all of TLS 1.3, h2, X25519, a valid certificate and a direct\n"
         "address hold. Otherwise its reason names the first failed check, for example:\n"
         ".TP\n\\fBconnection failed:\\fR ...\nthe TCP connection did not open (refused, timed out, or a private address without \\fB\\-allow\\-private\\fR).\n"
         ".TP\n\\fBTLS handshake failed:\\fR ...\nthe server did not complete a TLS handshake.\n"
         ".TP\n\\fBno certificate presented\\fR, \\fBno usable domain in certificate\\fR\nno name to check the server by.\n"
         ".TP\n\\fBcertificate not trusted:\\fR ...\nthe chain does not verify for the name against the system trust store.\n"
         ".TP\n\\fBCDN/indirect:\\fR \\fIname\\fR \\fBdoes not resolve to\\fR \\fIaddress\\fR\nthe name points elsewhere (a CDN or a shared front).\n"
         ".TP\n\\fBserver does not negotiate TLS 1.3\\fR\n.TQ\n\\fBserver does not negotiate HTTP/2 (h2)\\fR\n.TQ\n"
         "\\fBserver did not use X25519 key exchange\\fR\nthe protocol checks.\n";
  out += ".SH EXIT STATUS\n"
         ".TP\n\\fB0\\fR\nresults printed, or no results; version or help shown.\n"
         ".TP\n\\fB1\\fR\nan error: an invalid option value, an unreadable target file, a failed write, no memory left.\n"
         ".TP\n\\fB2\\fR\nthe command line did not parse.\n"
         ".TP\n\\fB130\\fR, \\fB143\\fR\n"
         "interrupted by Ctrl\\-C (SIGINT) or a termination request (SIGTERM): the rows found so far are\n"
         "printed and standard error says how many probes finished. A second signal ends the program at once.\n";
  out += ".SH ENVIRONMENT\n"
         ".TP\n\\fBSSL_CERT_FILE\\fR, \\fBSSL_CERT_DIR\\fR\n"
         "the trust store (a bundle file, a hashed directory) used instead of the system's.\n";
  out += ".SH FILES\n"
         ".TP\n\\fI/etc/ssl/certs/ca\\-certificates.crt\\fR\n"
         "the system trust store on Debian, used unless the environment names another.\n"
         ".TP\n\\fI/etc/hosts\\fR, \\fI/etc/resolv.conf\\fR\nhow names are looked up.\n"
         ".TP\n\\fI/var/lib/location/database.db\\fR, \\fI/usr/share/libloc\\-location/location.db\\fR\n"
         "the location database of \\fB\\-locate\\fR and AS targets, in that order.\n";
  out += ".SH EXAMPLES\n"
         ".TP\n\\fBvirelle\\-scanner\\fR\nthe interactive wizard.\n"
         ".TP\n\\fBvirelle\\-scanner \\-output json www.example.com www.example.org\\fR\ntwo names, as JSON.\n"
         ".TP\n\\fBvirelle\\-scanner 192.0.2.0/24\\fR\nthe addresses of a range.\n"
         ".TP\n\\fBvirelle\\-scanner \\-concurrency 64 \\-disc\\-timeout 3s 192.0.2.0/24\\fR\nthe same, faster.\n"
         ".TP\n\\fBvirelle\\-scanner \\-sni www.example.com 192.0.2.7:443\\fR\none server checked under one name.\n"
         ".TP\n\\fBvirelle\\-scanner \\-output csv \\-feasible\\-only \\-input targets.txt\\fR\nthe feasible rows of a target file, as CSV.\n"
         ".TP\n\\fBvirelle\\-scanner \\-max\\-addrs 0 \\-max\\-total 8192 198.51.100.0/19\\fR\n"
         "every address of a /19.\n"
         ".TP\n\\fBvirelle\\-scanner \\-locate \\-inspect AS64500\\fR\n"
         "the sites of this server's own AS (here AS64500), placed and inspected.\n";
  out += ".SH NOTES\n"
         "Only the command line configures a run; there is no configuration file. The built-in candidates\n"
         "are " + std::to_string(scanner::defaultCandidates().size()) + " large public sites.\n";
  return out;
}

}  // namespace virelle::cli
