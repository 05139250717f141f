// The mouth-shape timeline of a VOICEVOX audio query: any engine reply must give either
// no timeline or spans that cover the audio from 0 without gaps, each of a finite,
// positive length and one of the six shapes.

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.hpp"
#include "tts/viseme_timeline.hpp"

using hoshipal::fuzz::as_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tts = hoshipal::tts;
  const std::string_view query = as_text(data, size);

  const auto spans = tts::viseme_timeline(query);
  if (!spans) return 0;
  // Only a JSON object can be a query.
  FUZZ_CHECK(nlohmann::json::accept(query), std::string(query));
  FUZZ_CHECK(nlohmann::json::parse(query).is_object(), std::string(query));

  double end = 0;
  for (const auto& span : *spans) {
    FUZZ_CHECK(span.start == end, std::to_string(span.start), std::to_string(end));
    FUZZ_CHECK(std::isfinite(span.duration) && span.duration > 0, std::to_string(span.duration));
    const std::string_view name = tts::viseme_name(span.viseme);
    FUZZ_CHECK(
        name == "closed" || name == "aa" || name == "ih" || name == "ou" || name == "ee" || name == "oh",
        std::string(name));
    end = span.start + span.duration;
  }
  FUZZ_CHECK(std::isfinite(end), std::to_string(end));
  return 0;
}
