// The HTTP/2 client's response path over arbitrary server bytes: what nghttp2
// hands over to us (header blocks, data, resets, GOAWAY, its own errors). The
// first byte sets the size of the pieces the rest arrives in, as reads of a
// connection would cut it. Whatever arrives, the exchange ends once the
// stream does, and its outcome is either a final status (200 to 999) and no
// error, or status 0 with an error and nothing else; the text it keeps from
// the server is inert (TerminalSafe leaves it as it is) and capped; the
// SETTINGS it records fit in what the server sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/base/text.h"
#include "platform/library/http2.h"

using virelle::fuzz::Show;
using virelle::platform::Http2Exchange;
using virelle::platform::TerminalSafe;
using virelle::platform::kHttp2ServerTextCap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto exchange = Http2Exchange::Start({.authority = "a.test", .userAgent = "fuzz"});
  FUZZ_CHECK(exchange.ok(), exchange.ok() ? "" : exchange.error().message());
  Http2Exchange& x = **exchange;
  (void)x.TakeOutgoing();
  for (size_t at = 0; at < input.size() && !x.done(); at += piece) {
    x.Receive(input.substr(at, piece));
    (void)x.TakeOutgoing();
  }
  if (!x.done()) x.Abandon("EOF");

  const auto& r = x.response();
  FUZZ_CHECK(x.done(), Show(input));
  if (r.status == 0) {
    FUZZ_CHECK(!r.error.empty() && r.location.empty() && !r.h3Advertised, Show(input) + " error " + Show(r.error));
  } else {
    FUZZ_CHECK(r.status >= 200 && r.status <= 999 && r.error.empty(),
               Show(input) + " status " + std::to_string(r.status) + " error " + Show(r.error));
  }
  for (const std::string* text : {&r.location, &r.error}) {
    FUZZ_CHECK(text->size() <= kHttp2ServerTextCap && TerminalSafe(*text) == *text, Show(input) + " text " + Show(*text));
  }
  FUZZ_CHECK(r.settings.size() * 6 <= input.size(), Show(input) + " settings " + std::to_string(r.settings.size()));
  return 0;
}
