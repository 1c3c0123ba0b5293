/*
 * Checks the band tables read from parlune's model: that first use from many threads yields one
 * shared table, that the 62 widths form fixed runs summing to 1025 bins, and that the 63 starts
 * are running sums of those widths counted in values at four per bin. A last test checks that a
 * WeightError reports its message both through description() and through std::exception::what().
 */
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parlune/model/bands.h"
#include "parlune/model/records.h"

namespace parlune {
namespace {

// Eight threads each store the address bandWidths() hands back; every stored address must equal
// the one seen after the joins, so concurrent first use builds a single table.
TEST(BandWidths, FirstUseFromManyThreadsSeesOneTable) {
  // Each test runs in a process of its own, so this is the table's first read.
  std::vector<const std::vector<int>*> seen(8, nullptr);
  std::vector<std::thread> readers;
  for (auto& slot : seen) {
    readers.emplace_back([&slot] { slot = &bandWidths(); });
  }
  for (auto& reader : readers) {
    reader.join();
  }
  for (const auto* table : seen) {
    EXPECT_EQ(table, &bandWidths());
  }
  EXPECT_EQ(bandWidths().size(), 62u);
}

// The runs add up as 24·2 + 12·4 + 8·12 + 8·24 + 8·48 + 128 + 129 = 1025, matching the accumulate
// check.
TEST(BandWidths, RunsOfEqualWidthCover1025Bins) {
  const std::vector<int>& widths = bandWidths();
  ASSERT_EQ(widths.size(), 62u);
  EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), 0), 1025);

  struct Run {
    int first, last, width;
  };
  const Run runs[] = {{0, 23, 2},   {24, 35, 4},    {36, 43, 12},   {44, 51, 24},
                      {52, 59, 48}, {60, 60, 128},  {61, 61, 129}};
  for (const Run& run : runs) {
    for (int band = run.first; band <= run.last; ++band) {
      EXPECT_EQ(widths[band], run.width) << "band " << band;
    }
  }
}

// There is one start per band plus a closing entry, so 63 of them; band 24 starts at bin 24·2 =
// 48, value 192, and the entry at 62 closes at bin 896 + 129 = 1025.
TEST(BandWidths, BandsStartWhereThePreviousEnds) {
  const std::vector<int>& starts = bandStarts();  // in values, 4 a bin
  ASSERT_EQ(starts.size(), 63u);
  const std::pair<int, int> bandAndStartBin[] = {{0, 0},     {23, 46},   {24, 48},   {35, 92},
                                                 {36, 96},   {43, 180},  {44, 192},  {51, 360},
                                                 {52, 384},  {59, 720},  {60, 768},  {61, 896},
                                                 {62, 1025}};
  for (const auto& [band, bin] : bandAndStartBin) {
    EXPECT_EQ(starts[band], 4 * bin) << "band " << band;
  }
}

TEST(WeightErrorTest, PrintsAsItsMessageAlone) {
  const std::string message = std::string("Missing weight ") + "final_norm.gamma";
  const WeightError error(message);
  EXPECT_EQ(error.description(), "Missing weight final_norm.gamma");
  const std::exception& asException = error;
  EXPECT_STREQ(asException.what(), "Missing weight final_norm.gamma");
}

}  // namespace
}  // namespace parlune
