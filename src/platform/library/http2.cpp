#include "platform/library/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/text.h"
#include "platform/os/socket.h"

namespace virelle::platform {

namespace {

// nghttp2 1.61 renamed the calls that take and return ssize_t and deprecated
// the old names; Debian 12 has 1.52, Debian 13 1.64.
#if NGHTTP2_VERSION_NUM >= 0x013d00
using SessionSize = nghttp2_ssize;
SessionSize memSend(nghttp2_session* session, const uint8_t** data) { return nghttp2_session_mem_send2(session, data); }
SessionSize memRecv(nghttp2_session* session, const uint8_t* data, size_t size) {
  return nghttp2_session_mem_recv2(session, data, size);
}
int32_t submitGet(nghttp2_session* session, const nghttp2_nv* headers, size_t count) {
  return nghttp2_submit_request2(session, nullptr, headers, count, nullptr, nullptr);
}
#else
using SessionSize = ssize_t;
SessionSize memSend(nghttp2_session* session, const uint8_t** data) { return nghttp2_session_mem_send(session, data); }
SessionSize memRecv(nghttp2_session* session, const uint8_t* data, size_t size) {
  return nghttp2_session_mem_recv(session, data, size);
}
int32_t submitGet(nghttp2_session* session, const nghttp2_nv* headers, size_t count) {
  return nghttp2_submit_request(session, nullptr, headers, count, nullptr, nullptr);
}
#endif

struct SessionDelete {
  void operator()(nghttp2_session* p) const { nghttp2_session_del(p); }
};
struct CallbacksDelete {
  void operator()(nghttp2_session_callbacks* p) const { nghttp2_session_callbacks_del(p); }
};
struct OptionDelete {
  void operator()(nghttp2_option* p) const { nghttp2_option_del(p); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDelete>;
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksDelete>;
using OptionPtr = std::unique_ptr<nghttp2_option, OptionDelete>;

std::string_view asView(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits `s` at each `sep` outside a quoted string.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    else if (s[i] == '\\' && quoted) ++i;
    else if (s[i] == sep && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start <= s.size()) parts.push_back(s.substr(start));
  return parts;
}

// Reading-error texts without the connection's addresses, which an output
// would otherwise repeat for every row.
std::string streamErrorText(const Error& err) {
  if (err.Is(ErrIOTimeout())) return "i/o timeout";
  if (err.Is(ErrEndOfFile())) return "EOF";
  if (err.Is(ErrOperationCanceled())) return "operation was canceled";
  return err.message();
}

}  // namespace

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A protocol-id is a percent-encoded ALPN identifier (RFC 7838, 3); an
// invalid escape stays as it is.
std::string percentDecoded(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '%' && i + 2 < id.size()) {
      int high = hexDigit(id[i + 1]), low = hexDigit(id[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += id[i];
  }
  return out;
}

// The request's origin is "https://" and its authority; a port of the
// origin is not compared, since the authority we send has none.
bool sameOrigin(std::string_view origin, std::string_view authority) {
  constexpr std::string_view kScheme = "https://";
  if (origin.size() < kScheme.size() || ToLowerASCII(origin.substr(0, kScheme.size())) != kScheme) return false;
  std::string_view host = origin.substr(kScheme.size());
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return ToLowerASCII(host) == ToLowerASCII(authority);
}

// Text the server sent, as a response keeps it: made safe for a terminal and
// cut before the first character or escape that would pass the cap.
std::string serverText(std::string_view raw) {
  std::string out;
  for (size_t pos = 0; pos < raw.size();) {
    const size_t size = DecodeRune(raw, pos).size;
    const std::string piece = TerminalSafe(raw.substr(pos, size));
    if (out.size() + piece.size() > kHttp2ServerTextCap) break;
    out += piece;
    pos += size;
  }
  return out;
}

}  // namespace

bool AltSvcAdvertisesH3(std::string_view value) {
  // alt-svc = "clear" / 1#alt-value; alt-value = protocol-id "=" alt-authority *( OWS ";" OWS parameter )
  for (std::string_view entry : splitOutsideQuotes(value, ',')) {
    std::string_view head = trimmed(splitOutsideQuotes(entry, ';').front());
    size_t eq = head.find('=');
    if (eq == std::string_view::npos) continue;
    if (percentDecoded(trimmed(head.substr(0, eq))) == "h3") return true;
  }
  return false;
}

struct Http2Exchange::State {
  SessionPtr session;
  int32_t streamId = -1;
  std::string authority;
  Http2Response response;

  // The header block being received on our stream; a block with a final
  // status (2xx and up) becomes the response, informational ones (1xx) are
  // passed over.
  int blockStatus = 0;
  std::string blockLocation;
  bool blockH3 = false;
  // Decoded bytes of the block so far, and its alt-svc values already
  // parsed: HPACK lets a server repeat one long value at the cost of a byte.
  size_t blockBytes = 0;
  std::unordered_set<std::string> blockAltSvc;
  size_t altSvcParses = 0;
  // An ALTSVC frame for our origin offered h3.
  bool frameH3 = false;
  // The server's first frame while it is arriving: its SETTINGS (RFC 9113,
  // 3.4), read from the wire because nghttp2 hands over a repeated
  // identifier only once.
  std::string firstFrame;
  bool firstFrameRead = false;

  size_t bodyBytes = 0;
  bool finished = false;
  bool resetByPeer = false;
  uint32_t goawayCode = 0;
  bool goaway = false;
  // nghttp2's own words for the last fault it found in what the server sent.
  std::string libraryError;

  void finish(std::string error) {
    if (finished) return;
    finished = true;
    if (response.status == 0) response.error = error.empty() ? "h2 stream closed without a response" : serverText(error);
  }

  // Takes what `bytes` hold of the server's first frame, and once it is
  // whole, its parameters when it is a SETTINGS frame that nghttp2 may
  // accept (a frame it refuses ends the exchange anyway).
  void takeFirstFrame(std::string_view bytes) {
    constexpr size_t kHeader = 9, kEntry = 6;
    // SETTINGS_MAX_FRAME_SIZE's initial value: a longer first frame is an error.
    constexpr size_t kLongest = 16384;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(firstFrame[i]); };
    while (!firstFrameRead && !bytes.empty()) {
      const size_t want = firstFrame.size() < kHeader
                              ? kHeader
                              : kHeader + (size_t{byte(0)} << 16 | size_t{byte(1)} << 8 | byte(2));
      const size_t n = std::min(want - firstFrame.size(), bytes.size());
      firstFrame.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (firstFrame.size() < kHeader) return;
      const size_t length = size_t{byte(0)} << 16 | size_t{byte(1)} << 8 | byte(2);
      const bool settings = byte(3) == NGHTTP2_SETTINGS && (byte(4) & NGHTTP2_FLAG_ACK) == 0 &&
                            (byte(5) & 0x7f) == 0 && byte(6) == 0 && byte(7) == 0 && byte(8) == 0 &&
                            length % kEntry == 0 && length <= kLongest;
      if (!settings) {
        firstFrameRead = true;
      } else if (firstFrame.size() == kHeader + length) {
        for (size_t at = kHeader; at < firstFrame.size(); at += kEntry) {
          response.settings.push_back(
              {uint32_t{byte(at)} << 8 | byte(at + 1),
               uint32_t{byte(at + 2)} << 24 | uint32_t{byte(at + 3)} << 16 | uint32_t{byte(at + 4)} << 8 | byte(at + 5)});
        }
        firstFrameRead = true;
      }
    }
    if (firstFrameRead) std::string().swap(firstFrame);
  }

  std::string goawayText() const { return std::string("h2 goaway: ") + nghttp2_http2_strerror(goawayCode); }

  // Ends the exchange once nghttp2 has given up on the session (after a
  // connection error it queues its GOAWAY, and once that is sent it wants
  // neither to read nor to write): our stream will never complete then.
  void checkSession() {
    if (finished || nghttp2_session_want_read(session.get()) || nghttp2_session_want_write(session.get())) return;
    if (goaway) finish(goawayText());
    else finish("h2 protocol error: " + (libraryError.empty() ? std::string("session closed") : libraryError));
  }

  static int onError(nghttp2_session*, int, const char* message, size_t length, void* user) {
    static_cast<State*>(user)->libraryError.assign(message, length);
    return 0;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<State*>(user);
    if (frame->hd.stream_id == s->streamId) {
      s->blockStatus = 0;
      s->blockLocation.clear();
      s->blockH3 = false;
      s->blockBytes = 0;
      s->blockAltSvc.clear();
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* user) {
    auto* s = static_cast<State*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s->streamId) return 0;
    s->blockBytes += nameLength + valueLength;
    if (s->blockBytes > kHttp2HeaderBlockBudget) return 0;
    std::string_view n = asView(name, nameLength), v = asView(value, valueLength);
    if (n == ":status") {
      // nghttp2 has checked that it is three digits.
      int status = 0;
      for (char c : v) status = status * 10 + (c - '0');
      s->blockStatus = status;
    } else if (n == "location") {
      s->blockLocation.assign(v);
    } else if (n == "alt-svc" && !s->blockH3 && s->blockAltSvc.emplace(v).second) {
      ++s->altSvcParses;
      s->blockH3 = AltSvcAdvertisesH3(v);
    }
    return 0;
  }

  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<State*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (frame->hd.stream_id != s->streamId) break;
        if (s->response.status == 0 && s->blockStatus >= 200) {
          s->response.status = s->blockStatus;
          s->response.location = serverText(s->blockLocation);
          s->response.h3Advertised = s->blockH3 || s->frameH3;
        }
        if (s->response.status != 0 && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) s->finish("");
        break;
      case NGHTTP2_RST_STREAM:
        if (frame->hd.stream_id == s->streamId) s->resetByPeer = true;
        break;
      case NGHTTP2_GOAWAY:
        s->goaway = true;
        s->goawayCode = frame->goaway.error_code;
        break;
      case NGHTTP2_ALTSVC: {
        // On stream 0 it names its origin; on a stream it is that stream's
        // (nghttp2 drops the other combinations).
        const auto* altsvc = static_cast<const nghttp2_ext_altsvc*>(frame->ext.payload);
        const bool ours = frame->hd.stream_id == 0
                              ? sameOrigin(asView(altsvc->origin, altsvc->origin_len), s->authority)
                              : frame->hd.stream_id == s->streamId;
        if (!ours || s->frameH3) break;
        ++s->altSvcParses;
        s->frameH3 = AltSvcAdvertisesH3(asView(altsvc->field_value, altsvc->field_value_len));
        if (s->frameH3 && s->response.status != 0) s->response.h3Advertised = true;
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t*, size_t length, void* user) {
    auto* s = static_cast<State*>(user);
    if (streamId != s->streamId) return 0;
    s->bodyBytes += length;
    if (s->bodyBytes >= kHttp2BodyCap) s->finish("");
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* user) {
    auto* s = static_cast<State*>(user);
    if (streamId != s->streamId) return 0;
    if (s->response.status != 0 || errorCode == NGHTTP2_NO_ERROR) s->finish("");
    else if (s->resetByPeer) s->finish(std::string("h2 stream reset: ") + nghttp2_http2_strerror(errorCode));
    else if (s->goaway) s->finish(s->goawayText());
    // We closed it: nghttp2 found the response malformed.
    else s->finish("h2 protocol error: " + (s->libraryError.empty() ? nghttp2_http2_strerror(errorCode) : s->libraryError));
    return 0;
  }
};

Http2Exchange::Http2Exchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
Http2Exchange::~Http2Exchange() = default;

ErrorOr<std::unique_ptr<Http2Exchange>> Http2Exchange::Start(const Http2Request& request) {
  nghttp2_session_callbacks* rawCallbacks = nullptr;
  if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) return Error::New("h2: out of memory");
  CallbacksPtr callbacks(rawCallbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &State::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &State::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &State::onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &State::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &State::onStreamClose);
  nghttp2_session_callbacks_set_error_callback2(callbacks.get(), &State::onError);

  nghttp2_option* rawOption = nullptr;
  if (nghttp2_option_new(&rawOption) != 0) return Error::New("h2: out of memory");
  OptionPtr option(rawOption);
  // Alternative services may also come as ALTSVC frames, which nghttp2
  // passes over unless asked.
  nghttp2_option_set_builtin_recv_extension_type(rawOption, NGHTTP2_ALTSVC);

  auto state = std::make_unique<State>();
  state->authority = request.authority;
  nghttp2_session* rawSession = nullptr;
  if (nghttp2_session_client_new2(&rawSession, callbacks.get(), state.get(), rawOption) != 0) {
    return Error::New("h2: out of memory");
  }
  state->session.reset(rawSession);

  // No server push: a browser that opens one page has no use for it either.
  std::array<nghttp2_settings_entry, 1> settings{{{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}}};
  if (int rv = nghttp2_submit_settings(rawSession, NGHTTP2_FLAG_NONE, settings.data(), settings.size()); rv != 0)
    return Errorf("h2: %s", nghttp2_strerror(rv));

  auto header = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const std::array<nghttp2_nv, 7> headers{
      header(":method", "GET"),
      header(":scheme", "https"),
      header(":authority", request.authority),
      header(":path", request.path),
      header("user-agent", request.userAgent),
      header("accept", "text/html,*/*;q=0.8"),
      header("accept-encoding", "identity"),
  };
  int32_t streamId = submitGet(rawSession, headers.data(), headers.size());
  if (streamId < 0) return Errorf("h2: %s", nghttp2_strerror(streamId));
  state->streamId = streamId;
  return std::unique_ptr<Http2Exchange>(new Http2Exchange(std::move(state)));
}

std::string Http2Exchange::TakeOutgoing() {
  std::string out;
  State& s = *state_;
  while (true) {
    const uint8_t* data = nullptr;
    SessionSize n = memSend(s.session.get(), &data);
    if (n < 0) {
      s.finish(std::string("h2 protocol error: ") + nghttp2_strerror(static_cast<int>(n)));
      break;
    }
    if (n == 0) break;
    out.append(asView(data, static_cast<size_t>(n)));
  }
  s.checkSession();
  return out;
}

void Http2Exchange::Receive(std::string_view bytes) {
  State& s = *state_;
  if (s.finished) return;
  s.takeFirstFrame(bytes);
  SessionSize n = memRecv(s.session.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (n < 0) {
    s.finish(std::string("h2 protocol error: ") + nghttp2_strerror(static_cast<int>(n)));
    return;
  }
  s.checkSession();
}

bool Http2Exchange::done() const { return state_->finished; }

void Http2Exchange::Abandon(std::string_view reason) {
  // When the server said GOAWAY before dropping the connection, that is why.
  state_->finish(state_->goaway ? state_->goawayText() : std::string(reason));
}

const Http2Response& Http2Exchange::response() const { return state_->response; }

size_t Http2Exchange::altSvcParses() const { return state_->altSvcParses; }

Http2Response Http2GetOver(const Context& ctx, Reader& in, Writer& out, const Http2Request& request) {
  auto exchange = Http2Exchange::Start(request);
  if (!exchange.ok()) {
    Http2Response failed;
    failed.error = exchange.error().message();
    return failed;
  }
  Http2Exchange& x = **exchange;
  std::array<char, 16 * 1024> buffer;
  while (!x.done()) {
    if (Error err = ctx.err(); !err.ok()) {
      x.Abandon(streamErrorText(ContextWaitError(err)));
      break;
    }
    if (std::string pending = x.TakeOutgoing(); !pending.empty()) {
      if (Error err = WriteAll(out, pending); !err.ok()) {
        x.Abandon(streamErrorText(err));
        break;
      }
    }
    if (x.done()) break;
    ReadResult r = in.Read(buffer.data(), buffer.size());
    if (r.n > 0) x.Receive(std::string_view(buffer.data(), r.n));
    if (!r.err.ok()) x.Abandon(streamErrorText(r.err));
  }
  return x.response();
}

}  // namespace virelle::platform
