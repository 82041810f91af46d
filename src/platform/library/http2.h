// Our HTTP/2 client over nghttp2: one GET of a page over a byte stream that is
// already open (a TLS connection that negotiated h2), as a visitor's browser
// would send it, and the few facts of the answer a destination is judged by.
// It never follows a redirect, never sends a cookie, and reads no more of the
// body than kHttp2BodyCap bytes, which it discards. nghttp2 does the framing,
// the header compression and the flow control; nothing above this layer sees
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"

namespace virelle::platform {

// How much of the response body the client reads before it stops.
inline constexpr std::size_t kHttp2BodyCap = 64 * 1024;

// The request: `authority` becomes :authority, `path` :path; the method is GET
// and the scheme https. The header set is fixed, so that every server sees the
// same request: user-agent (`userAgent`), accept ("text/html,*/*;q=0.8") and
// accept-encoding ("identity", so the cap counts the page's own bytes).
struct Http2Request {
  std::string authority;
  std::string path = "/";
  std::string userAgent;
};

// How many decoded bytes (names and values) of one header block the client
// looks at; the rest of a longer block is passed over.
inline constexpr std::size_t kHttp2HeaderBlockBudget = 64 * 1024;

// The most bytes of text taken from the server (a location, an error that
// quotes what the server sent) that a response keeps.
inline constexpr std::size_t kHttp2ServerTextCap = 2 * 1024;

// One parameter of a SETTINGS frame (RFC 9113, 6.5.1).
struct Http2Setting {
  uint32_t id = 0;
  uint32_t value = 0;
  bool operator==(const Http2Setting&) const = default;
};

// What the server answered. A response (status != 0) leaves `error` empty,
// even when the stream ends badly after the headers; no response gives status
// 0 and the reason in `error`: "h2 stream reset: REFUSED_STREAM", "h2 goaway:
// PROTOCOL_ERROR", "h2 protocol error: ...", the stream's own read or write
// error ("i/o timeout", "EOF"), or the context's. Text that came from the
// server is valid UTF-8 with its control characters escaped (TerminalSafe) and
// at most kHttp2ServerTextCap bytes.
struct Http2Response {
  int status = 0;
  std::string location;       // the location header; empty when none
  // An alt-svc header of the response, or an ALTSVC frame (RFC 7838, 4) for
  // the request's origin, offers HTTP/3 ("h3"; drafts do not count).
  bool h3Advertised = false;
  // The server's first SETTINGS frame, its parameters in the order sent,
  // unknown identifiers and repeats included; kept with or without a
  // response.
  std::vector<Http2Setting> settings;
  std::string error;
};

// Returns true iff the alt-svc field value `value` (RFC 7838) advertises
// HTTP/3: one of its entries has the protocol id "h3" (percent-decoded). The
// drafts ("h3-29") do not count: browsers no longer speak them.
bool AltSvcAdvertisesH3(std::string_view value);

// One exchange, fed by hand: the bytes the client sends come out of
// TakeOutgoing() and the server's bytes go into Receive(). Http2Get drives one
// over a stream; the fuzz target drives one with arbitrary server bytes.
// Not safe for concurrent use.
class Http2Exchange {
 public:
  // Starts a session and queues the client preface, its SETTINGS and the
  // request. Fails only when nghttp2 cannot allocate.
  static ErrorOr<std::unique_ptr<Http2Exchange>> Start(const Http2Request& request);
  ~Http2Exchange();
  Http2Exchange(const Http2Exchange&) = delete;
  Http2Exchange& operator=(const Http2Exchange&) = delete;

  // The bytes nghttp2 wants sent now (frames, acknowledgements, window
  // updates); empty when there are none.
  std::string TakeOutgoing();
  // Hands the server's next bytes to the session. After done() it ignores
  // them.
  void Receive(std::string_view bytes);
  // True iff the exchange is over: the response and its body (up to the
  // cap) came, or it ended without one.
  bool done() const;
  // Ends an exchange that is not done with `reason` as its error (for the
  // stream's end or failure); a response already received is kept.
  void Abandon(std::string_view reason);
  // The outcome so far.
  const Http2Response& response() const;
  // How many alt-svc values were parsed so far. Each distinct value of a
  // header block is parsed once, so a block that repeats one value costs one
  // parse; tests check the work stays bounded with it.
  std::size_t altSvcParses() const;

  struct State;

 private:
  explicit Http2Exchange(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sends one GET over `stream`, which reads what the server sent and writes
// to it, and reads until the end of the response headers plus at most
// kHttp2BodyCap bytes of body. Every read and write is bounded by the
// stream's own deadlines, which the caller sets; `ctx` is checked between
// them, so that a cancelled scan stops at the next one. The stream stays
// open and owned by the caller.
template <class Stream>
Http2Response Http2Get(const Context& ctx, Stream& stream, const Http2Request& request);

// The same over a reader and a writer of one connection.
Http2Response Http2GetOver(const Context& ctx, Reader& in, Writer& out, const Http2Request& request);

template <class Stream>
Http2Response Http2Get(const Context& ctx, Stream& stream, const Http2Request& request) {
  return Http2GetOver(ctx, stream, stream, request);
}

}  // namespace virelle::platform
