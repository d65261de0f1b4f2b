// The line monitor's decoder and the failure naming on arbitrary line bytes:
// each input byte pair chooses a side and a time step, then the bytes follow.
// Nothing may crash, hang or grow beyond its bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostkit/frame_decoder.h"
#include "hostkit/line_diagnosis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  hostkit::DecoderSettings settings;
  settings.crc = (data[0] & 1) != 0;
  settings.replyTimeout = 0.05 + (data[0] >> 1) * 0.01;
  hostkit::LineDecoder decoder(settings);
  std::vector<hostkit::LineEvent> events;
  double time = 0;
  size_t at = 1;
  while (at + 1 < size) {
    const uint8_t control = data[at++];
    const size_t n = std::min<size_t>(1 + (control >> 3), size - at);
    time += (control & 6) * 0.02;
    decoder.Feed((control & 1) ? hostkit::Side::kController : hostkit::Side::kHost, data + at, n, time);
    at += n;
    for (auto& e : decoder.Take()) {
      if (e.wire.size() > hostkit::LineDecoder::kMaxFrame) __builtin_trap();
      (void)hostkit::FormatEvent(e, settings.crc);
      events.push_back(std::move(e));
    }
  }
  decoder.Flush(time + 10);
  for (auto& e : decoder.Take()) events.push_back(std::move(e));
  hostkit::LineContext context;
  context.crc = settings.crc;
  (void)hostkit::DiagnoseLine(events, context);
  return 0;
}
