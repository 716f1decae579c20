// Synthesises the three embedded alarm sounds and writes them as WAV files, together
// with a C++ source that holds their bytes, into the directory named on the command line.
//
// The output must be the same on every host and compiler, so the synthesis uses only
// additions and multiplications in double precision: the sine is our own polynomial,
// not the C library's, whose last bit may differ between libraries.
//
// All three sounds are 44.1 kHz mono 16-bit PCM, normalised to a peak of -1 dBFS. Every
// note starts and ends with a short raised-cosine fade, so no edge clicks.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kRate = 44100;
// 10^(-1/20): -1 dBFS.
constexpr double kPeak = 0.8912509381337456;
constexpr double kPi = 3.14159265358979323846;

// sin(2*pi*turns) for any turns, to about 1e-7.
double Sine(double turns) {
  double t = turns - static_cast<double>(static_cast<int64_t>(turns));
  if (t < 0) t += 1.0;
  // Fold into [-0.25, 0.25] turn, where the Taylor series converges fast.
  if (t > 0.5) t -= 1.0;
  if (t > 0.25) t = 0.5 - t;
  if (t < -0.25) t = -0.5 - t;
  const double x = 2 * kPi * t;
  const double x2 = x * x;
  double sum = 1.0;
  // x - x^3/3! + ... - x^11/11!, evaluated from the inside out.
  for (int n = 11; n >= 3; n -= 2) sum = 1.0 - sum * x2 / static_cast<double>(n * (n - 1));
  return x * sum;
}

// A raised-cosine ramp: 0 at i = 0, 1 at i = len.
double Ramp(int i, int len) {
  if (i >= len) return 1.0;
  const double s = Sine(0.25 * static_cast<double>(i) / static_cast<double>(len));
  return s * s;
}

// The gain of a note of n samples at sample i, fading in and out over `fade` samples.
double Envelope(int i, int n, int fade) { return std::min(Ramp(i, fade), Ramp(n - 1 - i, fade)); }

int Samples(double seconds) { return static_cast<int>(seconds * kRate + 0.5); }

// Adds a note of `n` samples at `start`, whose waveform is wave(phase in turns).
template <class Wave>
void AddNote(std::vector<double>& out, int start, int n, double hz, int fade, Wave wave) {
  for (int i = 0; i < n; ++i) {
    const double phase = hz * static_cast<double>(i) / kRate;
    out[static_cast<size_t>(start + i)] += Envelope(i, n, fade) * wave(phase);
  }
}

// Fundamental with softened odd harmonics: a hard, penetrating tone that still has no
// energy above 6 kHz.
double Buzzy(double phase) { return Sine(phase) + 0.35 * Sine(3 * phase) + 0.15 * Sine(5 * phase); }

// Two tones alternating eight times a second, like an emergency vehicle's hi-lo horn.
std::vector<double> Urgent() {
  std::vector<double> out(static_cast<size_t>(Samples(3.0)));
  const int notes = 24;  // 125 ms each; 3 s is not a whole number of samples per note
  const int total = static_cast<int>(out.size());
  const int fade = Samples(0.005);
  for (int k = 0; k < notes; ++k) {
    const int start = k * total / notes;
    const int end = (k + 1) * total / notes;
    const double hz = k % 2 == 0 ? 1050.0 : 800.0;
    AddNote(out, start, end - start, hz, fade, Buzzy);
  }
  return out;
}

// A tone sweeping smoothly from 650 Hz up to 1450 Hz and back, twice.
std::vector<double> Siren() {
  const int n = Samples(3.0);
  std::vector<double> out(static_cast<size_t>(n));
  const double lo = 650, hi = 1450, sweep = 1.5;
  const int fade = Samples(0.010);
  double phase = 0;  // integrated frequency, in turns, kept in [0, 1)
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double c = Sine(t / sweep + 0.25);  // cos(2*pi*t/sweep)
    const double hz = lo + (hi - lo) * (0.5 - 0.5 * c);
    const double v = Sine(phase) + 0.3 * Sine(3 * phase);
    out[static_cast<size_t>(i)] = Envelope(i, n, fade) * v;
    phase += hz / kRate;
    if (phase >= 1.0) phase -= 1.0;
  }
  return out;
}

// A plain 1 kHz beep, 200 ms on and 200 ms off.
std::vector<double> Beep() {
  std::vector<double> out(static_cast<size_t>(Samples(2.0)));
  const int period = Samples(0.4);
  const int on = Samples(0.2);
  const int fade = Samples(0.005);
  for (int start = 0; start < static_cast<int>(out.size()); start += period) {
    AddNote(out, start, on, 1000.0, fade, [](double p) { return Sine(p); });
  }
  return out;
}

void Put16(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& b, uint32_t v) {
  Put16(b, v & 0xffff);
  Put16(b, v >> 16);
}

// The samples scaled to the target peak, as a RIFF/WAVE file.
std::string Wav(const std::vector<double>& samples) {
  double peak = 0;
  for (double s : samples) peak = std::max(peak, s < 0 ? -s : s);
  const double gain = peak > 0 ? kPeak * 32767.0 / peak : 0;

  const uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
  std::string b;
  b.reserve(44 + data_size);
  b += "RIFF";
  Put32(b, 36 + data_size);
  b += "WAVE";
  b += "fmt ";
  Put32(b, 16);
  Put16(b, 1);          // PCM
  Put16(b, 1);          // mono
  Put32(b, kRate);      // samples per second
  Put32(b, kRate * 2);  // bytes per second
  Put16(b, 2);          // block alignment
  Put16(b, 16);         // bits per sample
  b += "data";
  Put32(b, data_size);
  for (double s : samples) {
    const double v = s * gain;
    const int32_t q = static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);
    Put16(b, static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(q))));
  }
  return b;
}

// Writes via a temporary name, so an interrupted run never leaves a truncated output
// that the build would take as up to date.
bool WriteOut(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The bytes as a string literal: three-digit octal escapes never run into the next
// character, which hexadecimal ones would.
std::string Literal(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size() * 4 + bytes.size() / 8);
  char esc[5];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 32 == 0) s += i == 0 ? "\n    \"" : "\"\n    \"";
    std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned char>(bytes[i]));
    s += esc;
  }
  s += "\"";
  return s;
}

struct Sound {
  const char* name;
  const char* symbol;
  std::string wav;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // The order here is the order of sounds::Names().
  const Sound sounds[] = {
      {"alarm_urgent.wav", "kAlarmUrgent", Wav(Urgent())},
      {"alarm_siren.wav", "kAlarmSiren", Wav(Siren())},
      {"alarm_beep.wav", "kAlarmBeep", Wav(Beep())},
  };

  std::string cc =
      "// Generated by tools/synth_sounds.cc at build time; do not edit.\n"
      "#include \"sounds/embedded_files.h\"\n\n"
      "namespace sounds::internal {\n"
      "namespace {\n";
  for (const auto& s : sounds) {
    if (!WriteOut(dir + "/" + s.name, s.wav)) {
      std::fprintf(stderr, "synth_sounds: cannot write %s/%s\n", dir.c_str(), s.name);
      return 1;
    }
    cc += std::string("constexpr char ") + s.symbol + "[] =" + Literal(s.wav) + ";\n";
  }
  cc += "}  // namespace\n\nconst std::array<EmbeddedFile, 3> kEmbeddedFiles = {{\n";
  for (const auto& s : sounds) {
    cc += std::string("    {\"") + s.name + "\", std::string_view(" + s.symbol + ", sizeof " +
          s.symbol + " - 1)},\n";
  }
  cc += "}};\n\n}  // namespace sounds::internal\n";
  if (!WriteOut(dir + "/embedded_sounds.cc", cc)) {
    std::fprintf(stderr, "synth_sounds: cannot write %s/embedded_sounds.cc\n", dir.c_str());
    return 1;
  }
  return 0;
}
