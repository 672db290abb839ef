// The choice --tune makes from its runs: only candidates measured as often as
// the others compete, and a gain over the current settings counts only beyond
// the spread of the runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/tune.hpp"

namespace {

// One decision and its expected result. decide_tune gets the candidates' rates and the index of
// the current settings, 0 in the table since they stand first; winner is an index into the same
// list, and runs is how many runs of a candidate the decision rests on. Rates are speeds, so the
// higher median wins.
struct decision_case {
  const char* what;
  std::vector<tune_runs> candidates;  // the current settings first
  tune_outcome outcome;
  size_t winner;
  size_t runs;
};

// Builds a candidate whose failed flag is set while its rates stay, so a row can show that good
// rates do not rescue it: {200, 201, 199} loses to a median of 120.
tune_runs failed(std::vector<double> rates) {
  return {std::move(rates), true};
}

// The first row in numbers: the medians of three are 126.00, 126.20 and 125.90, so index 1 leads
// by about 0.2%, far inside a spread of over 3%; the lone 128.26 is left out. In the mid-round
// row, two runs give index 1 a median of 125 against 130.5 for index 2, while its third run would
// have made it 140 and the winner.
const decision_case CASES[] = {
    {"a candidate run once above three measured three times cannot win; the best is within the noise",
     {{{128.90, 126.00, 124.50}}, {{130.10, 125.00, 126.20}}, {{129.50, 124.80, 125.90}}, {{128.26}}},
     tune_outcome::within_noise,
     1,
     3},
    {"far faster than the noise", {{{62, 63, 61}}, {{307, 300, 308}}, {{305, 304, 306}}}, tune_outcome::faster, 1, 3},
    {"the current settings have the best median",
     {{{100, 101, 99}}, {{103, 98, 99}}},
     tune_outcome::current_fastest,
     0,
     3},
    {"a tie keeps the current settings", {{{100, 100, 100}}, {{100, 100, 100}}}, tune_outcome::current_fastest, 0, 3},
    {"steady runs: 3% is beyond the noise floor", {{{100, 100, 100}}, {{103, 103, 103}}}, tune_outcome::faster, 1, 3},
    {"steady runs: half a per cent is not",
     {{{100, 100, 100}}, {{100.5, 100.5, 100.5}}},
     tune_outcome::within_noise,
     1,
     3},
    {"the current runs spread 8%: a 6% gain is noise",
     {{{100, 96, 104}}, {{106, 105, 107}}},
     tune_outcome::within_noise,
     1,
     3},
    {"the winner's runs spread widely: its gain is noise",
     {{{100, 100, 100}}, {{110, 95, 125}}},
     tune_outcome::within_noise,
     1,
     3},
    {"time ran out mid-round: everyone is judged on the first two runs",
     {{{100, 101}}, {{110, 140, 150}}, {{130, 131}}},
     tune_outcome::faster,
     2,
     2},
    {"a finalist cut short cannot win over those measured fully",
     {{{100, 101, 100}}, {{130, 131, 129}}, {{150, 149}}},
     tune_outcome::faster,
     1,
     3},
    {"a candidate with a failed run is never chosen",
     {{{100, 100, 100}}, failed({200, 201, 199}), {{120, 121, 119}}},
     tune_outcome::faster,
     2,
     3},
    {"the current settings failed: the fastest that ran",
     {failed({}), {{90, 91, 92}}, {{100, 101, 99}}},
     tune_outcome::current_failed,
     2,
     3},
    {"one run each: no noise measured", {{{100}}, {{120}}, {{110}}}, tune_outcome::too_few_runs, 1, 1},
    {"only the current settings ran", {{{100, 99, 101}}, failed({})}, tune_outcome::current_fastest, 0, 3},
    {"nothing ran", {failed({}), failed({130})}, tune_outcome::nothing_measured, 0, 0},
};

}  // namespace

TEST(TuneDecision, PicksByTheMedianOfEqualRunsBeyondTheNoise) {
  for (const decision_case& c : CASES) {
    SCOPED_TRACE(c.what);
    const tune_decision d = decide_tune(c.candidates, 0);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.runs, c.runs);
    // With nothing measured there is no winner to compare, so the 0 in that row is not checked.
    if (c.outcome != tune_outcome::nothing_measured) {
      EXPECT_EQ(d.winner, c.winner);
    }
  }
}

// Gain is the ratio of the medians less one, 106 / 100 - 1 = 0.06. Spread is highest less lowest
// over the median: 8 / 100 = 0.08 for the current runs, about 0.019 for the winner's.
TEST(TuneDecision, TheNoiseIsTheLargerSpreadOfTheWinnerAndTheCurrentRuns) {
  const tune_decision d = decide_tune({{{100, 96, 104}}, {{106, 105, 107}}}, 0);
  EXPECT_NEAR(d.gain, 0.06, 1e-9);
  EXPECT_NEAR(d.noise, 0.08, 1e-9);
  // Both spreads are 0 here, so the noise is the floor itself, which keeps perfectly steady runs
  // from turning a tiny gain into a win.
  const tune_decision floor = decide_tune({{{100, 100, 100}}, {{100.5, 100.5, 100.5}}}, 0);
  EXPECT_NEAR(floor.noise, TUNE_MIN_NOISE, 1e-12);
}

TEST(TuneDecision, TheCurrentSettingsNeedNotComeFirst) {
  // The decision is about the current settings wherever they stand; with
  // none given, the fastest that ran wins.
  const std::vector<tune_runs> runs = {{{307, 300, 308}}, {{62, 63, 61}}};
  EXPECT_EQ(decide_tune(runs, 1).outcome, tune_outcome::faster);
  EXPECT_EQ(decide_tune(runs, 0).outcome, tune_outcome::current_fastest);
  // An index one past the end stands for no current settings, and the outcome is the same as when
  // they failed.
  const tune_decision none = decide_tune(runs, runs.size());
  EXPECT_EQ(none.outcome, tune_outcome::current_failed);
  EXPECT_EQ(none.winner, 0u);
}
