// The handshake recorder over arbitrary callbacks, as a hostile server could
// shape them. The input is a series of callbacks, each a flags byte (bit 0:
// sent by us; bits 1 to 3: the content type, from the table below), a length
// byte and that many bytes. The recorder must read only what it was shown,
// never count a record longer than its 16-bit length field allows, stop
// counting after the server's Finished, and keep the first early alert;
// session tickets count only after the Finished and only up to the cap, and
// the Certificate message's length never changes after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "platform/library/internal/handshake_recorder.h"

namespace {

namespace internal = virelle::platform::internal;

constexpr int kContentTypes[] = {internal::kContentRecordHeader, internal::kContentHandshake,
                                 internal::kContentAlert,        internal::kContentChangeCipherSpec,
                                 internal::kContentInnerType,    23,
                                 0,                              -1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  internal::HandshakeRecorder recorder;
  size_t pos = 0;
  size_t records = 0;
  bool finished = false;
  int firstAlert = -1;
  while (size - pos >= 2) {
    const uint8_t flags = data[pos];
    const size_t length = std::min<size_t>(data[pos + 1], size - pos - 2);
    const bool sent = (flags & 1) != 0;
    const int contentType = kContentTypes[(flags >> 1) & 7];
    const std::span<const uint8_t> bytes(data + pos + 2, length);
    pos += 2 + length;

    const size_t flightBefore = recorder.serverFlightBytes();
    const int alertBefore = recorder.alertBeforeServerHello();
    const auto certificateBefore = recorder.certificateBytes();
    recorder.Observe(sent, contentType, bytes);

    FUZZ_CHECK(finished || recorder.tickets().empty(), "a ticket before the Finished");
    FUZZ_CHECK(recorder.tickets().size() <= internal::HandshakeRecorder::kMaxTickets, "tickets past the cap");
    if (finished) FUZZ_CHECK(recorder.certificateBytes() == certificateBefore, "certificate after Finished");
    if (recorder.certificateBytes()) FUZZ_CHECK(*recorder.certificateBytes() <= 0xFFFFFF, "certificate length");

    if (sent || finished) {
      FUZZ_CHECK(recorder.serverFlightBytes() == flightBefore, "counted after Finished or our own record");
      FUZZ_CHECK(recorder.alertBeforeServerHello() == alertBefore, "alert changed after Finished or by us");
    }
    if (alertBefore >= 0) FUZZ_CHECK(recorder.alertBeforeServerHello() == alertBefore, "first alert replaced");
    if (!sent && !finished && contentType == internal::kContentRecordHeader && bytes.size() >= 5) ++records;
    if (!sent && contentType == internal::kContentHandshake && !bytes.empty() && bytes[0] == 20) finished = true;
    if (firstAlert < 0) firstAlert = recorder.alertBeforeServerHello();
  }
  FUZZ_CHECK(recorder.largestRecord() <= 0xFFFF, std::to_string(recorder.largestRecord()));
  FUZZ_CHECK(recorder.serverFlightBytes() <= records * (5 + 0xFFFF), std::to_string(recorder.serverFlightBytes()));
  FUZZ_CHECK(records == 0 || recorder.serverFlightBytes() >= recorder.largestRecord() + 5, "flight below its largest record");
  FUZZ_CHECK(recorder.alertBeforeServerHello() == firstAlert, "alert");
  return 0;
}
