#include "tts/viseme_timeline.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "text/json.hpp"

namespace hoshipal::tts {
namespace {

using nlohmann::json;

// What the engine adds to a question's last voiced mora, in seconds before speedScale.
constexpr double kUpspeakLength = 0.15;
// Real queries nest five levels; anything far deeper is not a query.
constexpr std::size_t kMaxDepth = 32;

struct Mora {
  double consonant_length = 0;  // before speedScale, like the vowel's
  double vowel_length = 0;
  std::string vowel;
  double pitch = 0;
};

// A length field: a finite number of at least 0.
std::optional<double> length_of(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// A field that may be absent or null (nullopt inside: absent), or else must be a length.
std::optional<std::optional<double>> optional_length(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<double>{};
  auto v = length_of(*it);
  if (!v) return std::nullopt;
  return v;
}

std::optional<Mora> read_mora(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto vowel = value.find("vowel");
  const auto vowel_length = value.find("vowel_length");
  if (vowel == value.end() || !vowel->is_string() || vowel_length == value.end()) return std::nullopt;
  auto length = length_of(*vowel_length);
  auto consonant_length = optional_length(value, "consonant_length");
  if (!length || !consonant_length) return std::nullopt;
  Mora mora;
  mora.consonant_length = consonant_length->value_or(0);
  mora.vowel_length = *length;
  mora.vowel = vowel->get<std::string>();
  if (const auto pitch = value.find("pitch"); pitch != value.end()) {
    if (!pitch->is_number()) return std::nullopt;
    mora.pitch = pitch->get<double>();
  }
  return mora;
}

class Builder {
 public:
  // `pause_length`: replaces the length of every pause ("pau") vowel when set;
  // `pause_scale` then scales it.
  Builder(double speed, std::optional<double> pause_length, double pause_scale)
      : speed_(speed), pause_length_(pause_length), pause_scale_(pause_scale) {}

  void add(const Mora& mora) {
    double vowel = mora.vowel_length;
    if (mora.vowel == "pau") vowel = pause_length_.value_or(vowel) * pause_scale_;
    add(mora.consonant_length + vowel, viseme_for_vowel(mora.vowel));
  }

  void add(double length_before_speed, Viseme viseme) {
    const double duration = length_before_speed / speed_;
    if (!(duration > 0)) return;
    spans_.push_back(VisemeSpan{end_, duration, viseme});
    end_ += duration;
  }

  [[nodiscard]] bool finite() const { return std::isfinite(end_); }
  std::vector<VisemeSpan> take() { return std::move(spans_); }

 private:
  double speed_;
  std::optional<double> pause_length_;
  double pause_scale_;
  double end_ = 0;
  std::vector<VisemeSpan> spans_;
};

}  // namespace

std::string_view viseme_name(Viseme viseme) noexcept {
  switch (viseme) {
    case Viseme::Aa: return "aa";
    case Viseme::Ih: return "ih";
    case Viseme::Ou: return "ou";
    case Viseme::Ee: return "ee";
    case Viseme::Oh: return "oh";
    case Viseme::Closed: break;
  }
  return "closed";
}

Viseme viseme_for_vowel(std::string_view vowel) noexcept {
  if (vowel.size() != 1) return Viseme::Closed;  // "N", "cl", "pau", or unknown
  switch (vowel[0]) {
    case 'a':
    case 'A': return Viseme::Aa;
    case 'i':
    case 'I': return Viseme::Ih;
    case 'u':
    case 'U': return Viseme::Ou;
    case 'e':
    case 'E': return Viseme::Ee;
    case 'o':
    case 'O': return Viseme::Oh;
    default: return Viseme::Closed;
  }
}

std::optional<std::vector<VisemeSpan>> viseme_timeline(std::string_view audio_query) {
  if (text::json_nested_deeper_than(audio_query, kMaxDepth)) return std::nullopt;
  const json query = json::parse(audio_query, nullptr, /*allow_exceptions=*/false);
  if (!query.is_object()) return std::nullopt;

  const auto phrases = query.find("accent_phrases");
  const auto speed_field = query.find("speedScale");
  const auto pre_field = query.find("prePhonemeLength");
  const auto post_field = query.find("postPhonemeLength");
  if (phrases == query.end() || !phrases->is_array() || speed_field == query.end() ||
      pre_field == query.end() || post_field == query.end()) {
    return std::nullopt;
  }
  const auto speed = length_of(*speed_field);
  const auto pre = length_of(*pre_field);
  const auto post = length_of(*post_field);
  const auto pause_length = optional_length(query, "pauseLength");
  const auto pause_scale = optional_length(query, "pauseLengthScale");
  if (!speed || !(*speed > 0) || !pre || !post || !pause_length || !pause_scale) return std::nullopt;

  Builder timeline(*speed, *pause_length, pause_scale->value_or(1.0));
  timeline.add(*pre, Viseme::Closed);
  for (const json& phrase : *phrases) {
    if (!phrase.is_object()) return std::nullopt;
    const auto moras = phrase.find("moras");
    if (moras == phrase.end() || !moras->is_array()) return std::nullopt;
    std::vector<Mora> read;
    read.reserve(moras->size());
    for (const json& value : *moras) {
      auto mora = read_mora(value);
      if (!mora) return std::nullopt;
      read.push_back(std::move(*mora));
    }
    for (const Mora& mora : read) timeline.add(mora);

    bool interrogative = false;
    if (const auto flag = phrase.find("is_interrogative"); flag != phrase.end() && !flag->is_null()) {
      if (!flag->is_boolean()) return std::nullopt;
      interrogative = flag->get<bool>();
    }
    // The engine raises a question's end with one more mora of the same vowel.
    if (interrogative && !read.empty() && read.back().pitch > 0) {
      timeline.add(kUpspeakLength, viseme_for_vowel(read.back().vowel));
    }

    if (const auto pause = phrase.find("pause_mora"); pause != phrase.end() && !pause->is_null()) {
      auto mora = read_mora(*pause);
      if (!mora) return std::nullopt;
      timeline.add(*mora);
    }
  }
  timeline.add(*post, Viseme::Closed);
  if (!timeline.finite()) return std::nullopt;
  return timeline.take();
}

}  // namespace hoshipal::tts
