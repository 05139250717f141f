// The mouth-shape timeline of a VOICEVOX audio query: timing as the engine times the
// audio (leading and trailing silence, consonant plus vowel, pauses, a question's rise,
// speedScale), vowels to shapes, and queries of another shape.

#include "tts/viseme_timeline.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_paths.hpp"

namespace hoshipal::tts {
namespace {

using nlohmann::json;

// An audio query in the engine's shape for "こんにちは、ミルネルです、いっしょに話そう？"
// (kana "コンニチワ'、ミ'ルネルデ_ス、イ'ッショニ/ハナ'ソウ？"): a moraic nasal, a
// devoiced vowel, a geminate, two pauses and a question.
json fixture() {
  std::ifstream in(hoshipal::testing::source_dir() / "core/tts/testdata/audio_query.json");
  return json::parse(in);
}

struct Expected {
  const char* viseme;
  double duration;  // at speedScale 1
};

// The fixture's spans by hand: consonant + vowel of each mora, the pauses as they are.
const std::vector<Expected> kFixtureSpans = {
    {"closed", 0.1},                                             // prePhonemeLength
    {"oh", 0.1635},     {"closed", 0.0512}, {"ih", 0.1192},      // コ ン ニ
    {"ih", 0.1385},     {"aa", 0.2332},     {"closed", 0.3126},  // チ ワ 、
    {"ih", 0.1379},     {"ou", 0.1048},     {"ee", 0.1259},      // ミ ル ネ
    {"ou", 0.1029},     {"ee", 0.1322},     {"ou", 0.1347},      // ル デ ス (devoiced U)
    {"closed", 0.3418},                                          // 、
    {"ih", 0.0903},     {"closed", 0.0821}, {"oh", 0.1659},      // イ ッ ショ
    {"ih", 0.1167},                                              // ニ
    {"aa", 0.1555},     {"aa", 0.1348},     {"oh", 0.1601},      // ハ ナ ソ
    {"ou", 0.1394},     {"ou", 0.15},                            // ウ, the question's rise
    {"closed", 0.1},                                             // postPhonemeLength
};

std::vector<VisemeSpan> timeline_of(const json& query) {
  auto spans = viseme_timeline(query.dump());
  if (!spans) throw std::runtime_error("no timeline for " + query.dump().substr(0, 200));
  return *spans;
}

// Starts follow from the durations: the spans cover the audio without gaps.
void expect_spans(const std::vector<VisemeSpan>& spans, const std::vector<Expected>& expected, double speed) {
  ASSERT_EQ(spans.size(), expected.size());
  double start = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(viseme_name(spans[i].viseme), expected[i].viseme) << "span " << i;
    EXPECT_NEAR(spans[i].start, start, 1e-9) << "span " << i;
    EXPECT_NEAR(spans[i].duration, expected[i].duration / speed, 1e-9) << "span " << i;
    start += expected[i].duration / speed;
  }
}

TEST(VisemeTimeline, FollowsTheRecordedQueryMoraByMora) {
  const auto spans = timeline_of(fixture());
  expect_spans(spans, kFixtureSpans, 1.0);
  // The second accent phrase's first mora (ミ) starts after the leading silence, five
  // moras and the first pause.
  EXPECT_NEAR(spans[7].start, 0.1 + 0.1635 + 0.0512 + 0.1192 + 0.1385 + 0.2332 + 0.3126, 1e-9);
}

TEST(VisemeTimeline, SpeedScaleShortensEveryLengthSilencesIncluded) {
  json query = fixture();
  query["speedScale"] = 1.5;
  const auto spans = timeline_of(query);
  expect_spans(spans, kFixtureSpans, 1.5);
  EXPECT_NEAR(spans[1].start, 0.1 / 1.5, 1e-9) << "the leading silence is spoken faster too";
}

TEST(VisemeTimeline, PauseLengthAndItsScaleChangeOnlyThePauses) {
  json query = fixture();
  query["pauseLength"] = 0.2;
  query["pauseLengthScale"] = 0.5;
  std::vector<Expected> expected = kFixtureSpans;
  expected[6].duration = 0.1;
  expected[13].duration = 0.1;
  expect_spans(timeline_of(query), expected, 1.0);

  // The scale alone multiplies each pause's own length.
  query["pauseLength"] = nullptr;
  query["pauseLengthScale"] = 2;
  expected[6].duration = 0.6252;
  expected[13].duration = 0.6836;
  expect_spans(timeline_of(query), expected, 1.0);

  // An older engine's query has neither field.
  query.erase("pauseLength");
  query.erase("pauseLengthScale");
  expect_spans(timeline_of(query), kFixtureSpans, 1.0);
}

TEST(VisemeTimeline, AQuestionRisesOnlyWhenItsLastMoraIsVoiced) {
  json query = fixture();
  std::vector<Expected> expected = kFixtureSpans;
  expected.erase(expected.end() - 2);  // no rise

  query["accent_phrases"][3]["moras"][3]["pitch"] = 0.0;
  expect_spans(timeline_of(query), expected, 1.0);

  query = fixture();
  query["accent_phrases"][3]["is_interrogative"] = false;
  expect_spans(timeline_of(query), expected, 1.0);

  // A question whose last vowel is "a" rises on "a".
  query = fixture();
  query["accent_phrases"][3]["moras"][3]["vowel"] = "a";
  const auto spans = timeline_of(query);
  EXPECT_EQ(viseme_name(spans[spans.size() - 2].viseme), "aa");
}

TEST(VisemeTimeline, SpansOfNoLengthAreLeftOut) {
  json query = fixture();
  query["prePhonemeLength"] = 0;
  query["postPhonemeLength"] = 0.0;
  query["accent_phrases"][0]["moras"][1]["vowel_length"] = 0;  // ン
  std::vector<Expected> expected(kFixtureSpans.begin() + 1, kFixtureSpans.end() - 1);
  expected.erase(expected.begin() + 1);
  expect_spans(timeline_of(query), expected, 1.0);

  const json silent = {{"accent_phrases", json::array()},
                       {"speedScale", 1},
                       {"prePhonemeLength", 0.1},
                       {"postPhonemeLength", 0.1}};
  expect_spans(timeline_of(silent), {{"closed", 0.1}, {"closed", 0.1}}, 1.0);
}

TEST(VisemeTimeline, VowelsMapToTheFiveShapesAndEverythingElseShutsTheMouth) {
  const struct {
    const char* vowel;
    const char* viseme;
  } cases[] = {
      {"a", "aa"},     {"i", "ih"},      {"u", "ou"},       {"e", "ee"},       {"o", "oh"},
      {"A", "aa"},     {"I", "ih"},      {"U", "ou"},       {"E", "ee"},       {"O", "oh"},
      {"N", "closed"}, {"cl", "closed"}, {"pau", "closed"}, {"sil", "closed"}, {"", "closed"},
      {"x", "closed"}, {"aa", "closed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viseme_name(viseme_for_vowel(c.vowel)), c.viseme) << c.vowel;
    // And inside a query: an unknown vowel is a shut mouth, not a broken timeline.
    json query = fixture();
    query["accent_phrases"][0]["moras"][0]["vowel"] = c.vowel;
    EXPECT_EQ(viseme_name(timeline_of(query)[1].viseme), c.viseme) << c.vowel;
  }
}

TEST(VisemeTimeline, AQueryOfAnotherShapeHasNoTimeline) {
  const auto with = [](const std::string& pointer, const json& value) {
    json query = fixture();
    query[json::json_pointer(pointer)] = value;
    return query.dump();
  };
  const auto without = [](const std::string& parent, const std::string& key) {
    json query = fixture();
    query[json::json_pointer(parent)].erase(key);
    return query.dump();
  };
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{not json"},
      {"an array", R"(["a", "list", "not", "a", "query"])"},
      {"an empty object", "{}"},
      {"nested beyond any query", std::string(200, '[') + std::string(200, ']')},
      {"no accent phrases", without("", "accent_phrases")},
      {"accent phrases not a list", with("/accent_phrases", "x")},
      {"a phrase not an object", with("/accent_phrases/0", 3)},
      {"a phrase without moras", without("/accent_phrases/0", "moras")},
      {"a mora not an object", with("/accent_phrases/0/moras/0", nullptr)},
      {"a mora without vowel_length", without("/accent_phrases/0/moras/0", "vowel_length")},
      {"a mora without vowel", without("/accent_phrases/0/moras/0", "vowel")},
      {"a vowel_length as text", with("/accent_phrases/0/moras/0/vowel_length", "0.1")},
      {"a negative vowel_length", with("/accent_phrases/0/moras/0/vowel_length", -0.1)},
      {"a consonant_length as text", with("/accent_phrases/0/moras/0/consonant_length", "0.1")},
      {"a pitch as text", with("/accent_phrases/0/moras/0/pitch", "high")},
      {"a broken pause mora", with("/accent_phrases/0/pause_mora", json::object())},
      {"is_interrogative as text", with("/accent_phrases/3/is_interrogative", "yes")},
      {"no speedScale", without("", "speedScale")},
      {"a speedScale of 0", with("/speedScale", 0)},
      {"a negative speedScale", with("/speedScale", -1)},
      {"a speedScale as text", with("/speedScale", "1")},
      {"no prePhonemeLength", without("", "prePhonemeLength")},
      {"a negative postPhonemeLength", with("/postPhonemeLength", -0.1)},
      {"a pauseLength as text", with("/pauseLength", "0.3")},
      {"a negative pauseLengthScale", with("/pauseLengthScale", -1)},
      {"lengths that add up beyond any number",
       [] {
         json query = fixture();
         query["prePhonemeLength"] = 1e308;
         query["postPhonemeLength"] = 1e308;
         return query.dump();
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(viseme_timeline(c.text).has_value()) << c.what;
  }
  // A huge but finite length on its own is still a timeline.
  EXPECT_TRUE(viseme_timeline(with("/prePhonemeLength", 1e300)).has_value());
}

}  // namespace
}  // namespace hoshipal::tts
