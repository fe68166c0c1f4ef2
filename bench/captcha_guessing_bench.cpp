// A captcha guessing loop against the real answer store on a simulated
// clock, for bench/captcha_guessing.sh: `clients` clients share one agent's
// token and send `rate` requests a second in all for `hours` hours; each
// client asks for a new image, then tries as many random codes as one image
// allows through the page's check (which leaves the answer in place),
// whether or not it got a new image, and asks again. Prints what the limits allow per
// day, worked out from the alphabet, the length and the limits, and what the
// store did in the run, read from its WRN lines: images drawn, guesses
// answered (each one compared, or at least counted as a wrong answer) and
// refused, and guesses that found the code.
//   bench_captcha_guessing <log-dir> [rate] [clients] [hours]
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/captcha.h"
#include "logs/logs.h"

namespace {

using namespace korvane;

const std::string kAgent = "100001";

int64_t now_ms = 0;
int64_t SimulatedNow() { return now_ms; }

// Guesses need no strong randomness, and tens of millions of them are made.
std::string RandomGuess() {
  static std::mt19937_64 random(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, api::kCaptchaAlphabet.size() - 1);
  std::string guess;
  for (int i = 0; i < api::kCaptchaLength; ++i) guess += api::kCaptchaAlphabet[pick(random)];
  return guess;
}

struct Run {
  int64_t requests = 0;
  int64_t guesses = 0;
  int64_t found = 0;
};

Run Guess(double rate, int clients, double hours) {
  const int64_t end = static_cast<int64_t>(hours * static_cast<double>(api::kCaptchaHourMs));
  std::vector<int> guesses_left(static_cast<std::size_t>(clients), 0);
  Run run;
  // Requests are spread evenly; the clock moves in whole milliseconds.
  for (double at = 0; at < static_cast<double>(end); at += 1000.0 / rate) {
    now_ms = static_cast<int64_t>(at);
    int& left = guesses_left[static_cast<std::size_t>(run.requests++ % clients)];
    if (left == 0) {
      // A refused image leaves the last one in place: guessing goes on.
      api::GenerateCaptchaHandler(kAgent);
      left = api::kCaptchaWrongAnswersPerImage;
      continue;
    }
    --left;
    ++run.guesses;
    if (api::CaptchaCheck(RandomGuess(), kAgent)) {
      ++run.found;
      left = 0;
    }
  }
  // Any store call once the minute is over tells the refusals still untold.
  now_ms = end + api::kCaptchaRefusalLogGapMs;
  api::CaptchaCheck("----", "0");
  return run;
}

// What the WRN lines of the log folder say of the agent.
struct Told {
  int64_t lines = 0;
  int64_t images = 0;
  int64_t wrong = 0;
  int64_t refused_images = 0;
  int64_t refused_answers = 0;
};

Told ReadLog(const std::string& dir) {
  Told told;
  DIR* folder = opendir(dir.c_str());
  if (!folder) return told;
  const std::string image = "GenerateCaptchaHandler:" + kAgent;
  const std::string wrong = "CaptchaVerifyHandle:" + kAgent + "|";
  const std::string refusals = "captcha refusals for " + kAgent + ": ";
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" [WRN] ") == std::string::npos) continue;
      ++told.lines;
      told.images += line.find(image) != std::string::npos;
      told.wrong += line.find(wrong) != std::string::npos;
      if (std::size_t at = line.find(refusals); at != std::string::npos) {
        long long images = 0, answers = 0;
        if (std::sscanf(line.c_str() + at + refusals.size(), "%lld new images, %lld answers", &images,
                        &answers) == 2) {
          told.refused_images += images;
          told.refused_answers += answers;
        }
      }
    }
  }
  closedir(folder);
  return told;
}

double Chance(double codes, double guesses) { return 1 - std::pow(1 - 1 / codes, guesses); }

void PrintLimits(double codes) {
  const int64_t images_a_day = 24 * api::kCaptchaImagesPerHour;
  // An image takes kCaptchaWrongAnswersPerImage guesses at the most, the
  // agent's hour kCaptchaWrongAnswersPerHour; the smaller bound holds.
  const int64_t guesses_a_day = std::min<int64_t>(images_a_day * api::kCaptchaWrongAnswersPerImage,
                                                  24 * api::kCaptchaWrongAnswersPerHour);
  std::printf("captcha: %d characters of %zu: %.0f codes\n", api::kCaptchaLength,
              api::kCaptchaAlphabet.size(), codes);
  std::printf("limits per agent: an image every %.0f s, %d images an hour, %d wrong answers an hour\n",
              static_cast<double>(api::kCaptchaImageGapMs) / 1000, api::kCaptchaImagesPerHour,
              api::kCaptchaWrongAnswersPerHour);
  const double chance = Chance(codes, static_cast<double>(guesses_a_day));
  std::printf(
      "allowed per agent per day: %lld images, %lld guesses; chance to find a captcha in 24 h: %.3g "
      "(%.4f%%)\n",
      static_cast<long long>(images_a_day), static_cast<long long>(guesses_a_day), chance, 100 * chance);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <log-dir> [rate] [clients] [hours]\n", argv[0]);
    return 2;
  }
  const std::string log_dir = argv[1];
  const double rate = argc > 2 ? std::atof(argv[2]) : 500;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 30;
  const double hours = argc > 4 ? std::atof(argv[4]) : 24;
  if (rate <= 0 || clients <= 0 || hours <= 0) {
    std::fprintf(stderr, "rate, clients and hours must be positive\n");
    return 2;
  }
  const double codes = std::pow(static_cast<double>(api::kCaptchaAlphabet.size()), api::kCaptchaLength);
  PrintLimits(codes);

  logs::Init(log_dir, "captcha", logs::kWrn, true);
  api::SetCaptchaClock(SimulatedNow);
  const Run run = Guess(rate, clients, hours);
  logs::detail::Drain();
  const Told told = ReadLog(log_dir);
  const double per_day = 24 / hours;
  const int64_t answered = told.wrong + run.found;
  const double chance = Chance(codes, static_cast<double>(answered) * per_day);
  std::printf("guessing loop, %d clients on one agent, %.0f requests/s for %.4g h of simulated clock:\n",
              clients, rate, hours);
  std::printf("  requests %lld: images drawn %lld, refused %lld\n", static_cast<long long>(run.requests),
              static_cast<long long>(told.images), static_cast<long long>(told.refused_images));
  std::printf("  guesses %lld: answered %lld (%.0f a day), refused %lld; found %lld\n",
              static_cast<long long>(run.guesses), static_cast<long long>(answered),
              static_cast<double>(answered) * per_day, static_cast<long long>(told.refused_answers),
              static_cast<long long>(run.found));
  std::printf("  chance to find a captcha in 24 h at that rate: %.3g (%.4f%%)\n", chance, 100 * chance);
  std::printf("  WRN lines %lld (%.0f a day)\n", static_cast<long long>(told.lines),
              static_cast<double>(told.lines) * per_day);
  return 0;
}
