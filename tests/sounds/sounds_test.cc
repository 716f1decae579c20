#include "sounds/sounds.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

uint32_t u32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
uint16_t u16(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(b[at + i])); };
  return static_cast<uint16_t>(u(0) | u(1) << 8);
}

std::vector<int> samples(std::string_view wav) {
  std::vector<int> s;
  for (size_t at = 44; at + 1 < wav.size(); at += 2)
    s.push_back(static_cast<int16_t>(u16(wav, at)));
  return s;
}

TEST(SoundsTest, NamesInOrder) {
  std::vector<std::string> names(sounds::Names().begin(), sounds::Names().end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"alarm_urgent.wav", "alarm_siren.wav", "alarm_beep.wav"}));
}

struct FileCase {
  std::string name;
  size_t size;
  uint32_t data_size;
  double seconds;
  int max_bend;  // the largest second difference the tones themselves can reach
};

class EmbeddedFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(EmbeddedFileTest, CanonicalPcmHeaderAndLength) {
  const FileCase& c = GetParam();
  auto wav = sounds::Get(c.name);
  ASSERT_TRUE(wav) << wav.error().text();
  std::string_view b = *wav;
  ASSERT_EQ(b.size(), c.size);

  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(b, 4), c.size - 8);
  EXPECT_EQ(b.substr(8, 4), "WAVE");
  EXPECT_EQ(b.substr(12, 4), "fmt ");
  EXPECT_EQ(u32(b, 16), 16u);
  EXPECT_EQ(u16(b, 20), 1) << "format code";
  EXPECT_EQ(u16(b, 22), 1) << "channels";
  EXPECT_EQ(u32(b, 24), 44100u) << "sample rate";
  EXPECT_EQ(u32(b, 28), 88200u) << "byte rate";
  EXPECT_EQ(u16(b, 32), 2) << "block align";
  EXPECT_EQ(u16(b, 34), 16) << "bits per sample";
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32(b, 40), c.data_size);
  EXPECT_EQ(44 + c.data_size, c.size);
  EXPECT_DOUBLE_EQ(c.data_size / 88200.0, c.seconds);
}

// An alarm must be loud without clipping, and must not click: a note that starts or
// stops without a fade bends the waveform far more sharply between two samples than
// the tones themselves ever do.
TEST_P(EmbeddedFileTest, LoudUnclippedAndWithoutClicks) {
  auto wav = sounds::Get(GetParam().name);
  ASSERT_TRUE(wav);
  const std::vector<int> s = samples(*wav);
  ASSERT_GT(s.size(), 2u);

  int peak = 0;
  double sum_sq = 0;
  for (int v : s) {
    peak = std::max(peak, std::abs(v));
    sum_sq += static_cast<double>(v) * v;
  }
  const double peak_db = 20 * std::log10(peak / 32768.0);
  const double rms_db =
      10 * std::log10(sum_sq / static_cast<double>(s.size()) / (32768.0 * 32768.0));
  EXPECT_NEAR(peak_db, -1.0, 0.2);
  EXPECT_GT(rms_db, -10.0);

  // Faded in and out: the first and last millisecond stay well below full level.
  for (size_t i = 0; i < 44; ++i) {
    ASSERT_LT(std::abs(s[i]), 32768 / 8) << "sample " << i;
    ASSERT_LT(std::abs(s[s.size() - 1 - i]), 32768 / 8) << "sample " << s.size() - 1 - i;
  }
  int worst = 0;
  size_t at = 0;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const int d2 = std::abs(s[i + 1] - 2 * s[i] + s[i - 1]);
    if (d2 > worst) worst = d2, at = i;
  }
  EXPECT_LT(worst, GetParam().max_bend) << "at sample " << at;
}

INSTANTIATE_TEST_SUITE_P(All, EmbeddedFileTest,
                         // A pure 1 kHz tone at -1 dBFS bends by at most about 590 per
                         // sample; the buzzier tones, with harmonics up to 5 kHz, by under
                         // 4500. A cut edge steps by a large part of full scale.
                         ::testing::Values(FileCase{"alarm_urgent.wav", 264644, 264600, 3.0, 8192},
                                           FileCase{"alarm_siren.wav", 264644, 264600, 3.0, 8192},
                                           FileCase{"alarm_beep.wav", 176444, 176400, 2.0, 1200}),
                         [](const auto& info) {
                           return info.param.name.substr(6, info.param.name.size() - 10);
                         });

TEST(SoundsTest, GetWantsTheExactName) {
  for (std::string name : {"ALARM_BEEP.WAV", "alarm_beep", "nope.wav", ""}) {
    auto r = sounds::Get(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "open " + name + ": file does not exist");
  }
}

TEST(SoundsTest, TheThreeSoundsDiffer) {
  auto urgent = sounds::Get("alarm_urgent.wav");
  auto siren = sounds::Get("alarm_siren.wav");
  ASSERT_TRUE(urgent && siren);
  EXPECT_NE(urgent->substr(44), siren->substr(44));
}

}  // namespace
