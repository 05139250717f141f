#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace hoshipal::tts {

// The mouth shapes the avatar knows (VRM's vowel expressions), and a shut mouth.
enum class Viseme : std::uint8_t { Closed, Aa, Ih, Ou, Ee, Oh };

// "closed", "aa", "ih", "ou", "ee" or "oh".
[[nodiscard]] std::string_view viseme_name(Viseme viseme) noexcept;

// The shape for a VOICEVOX vowel: a/i/u/e/o and their unvoiced forms A/I/U/E/O give the
// five vowel shapes; "N", "cl", "pau" and anything unknown a shut mouth.
[[nodiscard]] Viseme viseme_for_vowel(std::string_view vowel) noexcept;

// One stretch of the audio, in seconds from its first sample.
struct VisemeSpan {
  double start = 0;
  double duration = 0;
  Viseme viseme = Viseme::Closed;
};

// When which mouth shape is heard in the audio the engine synthesizes from
// `audio_query` (its JSON text), timed the way the engine times it: the leading
// silence (prePhonemeLength), then every mora of every accent phrase (consonant_length
// plus vowel_length), the phrase's pause mora after it ("pau", with pauseLength and
// pauseLengthScale applied), the rise the engine adds to a question's last voiced mora
// (0.15 s of the same vowel), and the trailing silence (postPhonemeLength); every
// length divided by speedScale. The spans follow each other without gaps; spans of
// no length are left out.
// nullopt when the query does not have the engine's shape (a missing or mistyped field,
// a negative or non-finite length, a speedScale that is not positive): the audio is
// then played without a timeline.
[[nodiscard]] std::optional<std::vector<VisemeSpan>> viseme_timeline(std::string_view audio_query);

}  // namespace hoshipal::tts
