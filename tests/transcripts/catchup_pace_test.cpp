/*
 * Tests how the catch-up pace values are stored. Each test points the realms root at a fresh
 * TempDir and resets it afterwards. The tests check where the two files lie and that loading reads
 * one finite decimal number, else 0. They check that saving blends a measurement into the stored
 * value and writes it in a fixed format, that non-finite measurements change nothing, and that a
 * missing data root is never created.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "realms/realms.hpp"
#include "support/tmpdir.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::catchup {
namespace {

using ostrel::testing::read_all;
using ostrel::testing::TempDir;
using ostrel::testing::write_all;

// Each test gets a fresh data root.
class PaceTest : public ::testing::Test {
 protected:
  void SetUp() override { realms::testing::override_root(root_.path()); }
  void TearDown() override { realms::testing::override_root(std::nullopt); }

  // Returns names in readdir order, which is unspecified, so callers sort before comparing.
  std::vector<std::string> root_entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(root_.path().c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  TempDir root_;
};

TEST_F(PaceTest, FilesLieInTheDataRoot) {
  EXPECT_EQ(rate_file(), root_.file("backfill-rate"));
  EXPECT_EQ(text_ratio_file(), root_.file("backfill-text-ratio"));
}

TEST_F(PaceTest, LoadReadsOneDecimalNumberElseZero) {
  struct Case {
    const char* content;  // nullptr: no file
    double want;
  };
  // Each content is tried on both files. Blank text, trailing text, hex, invalid UTF-8 and
  // non-finite numbers all must load as 0.
  const Case cases[] = {
      {nullptr, 0.0},
      {"123.5", 123.5},
      {"  42.0\n", 42.0},
      {"1e3", 1000.0},
      {"+2.5E-1", 0.25},
      {"-3", -3.0},
      {".5", 0.5},
      {"7.", 7.0},
      {"", 0.0},
      {" \n\t", 0.0},
      {"fast", 0.0},
      {"12 13", 0.0},
      {"0x10", 0.0},
      {"1.5\xFF", 0.0},  // not UTF-8
      // Not finite: would stay stuck through every blend.
      {"nan", 0.0},
      {"inf", 0.0},
      {"-Infinity", 0.0},
      {"1e999", 0.0},
  };
  for (const Case& c : cases) {
    for (bool ratio : {false, true}) {
      // Unlinking first makes the nullptr case really have no file; a failed unlink of a missing
      // file is harmless.
      const std::string path = ratio ? text_ratio_file() : rate_file();
      ::unlink(path.c_str());
      if (c.content) write_all(path, c.content);
      EXPECT_EQ(ratio ? load_text_ratio() : load_backfill_rate(), c.want)
          << (c.content ? c.content : "(none)") << (ratio ? " ratio" : " rate");
    }
  }
  // A folder in place of the file.
  ::unlink(rate_file().c_str());
  // A directory where the file should be must also load as 0 rather than fail.
  ASSERT_EQ(::mkdir(rate_file().c_str(), 0700), 0);
  EXPECT_EQ(load_backfill_rate(), 0.0);
}

TEST_F(PaceTest, SavesBlendIntoTheStoredValue) {
  struct Case {
    bool ratio;
    const char* stored;  // nullptr: no file
    double measured;
    const char* written;
  };
  // The expected values fit a blend of 0.6 times the stored value plus 0.4 times the measurement:
  // stored 100 and measured 200 give 60 + 80 = 140. Stored 0.9 and measured 1.5 give 1.14, clamped
  // to 1.0. A stored value that is absent, 0 or unparseable is replaced by the measurement. The
  // rate is written with one decimal and the ratio with four.
  const Case cases[] = {
      {false, nullptr, 500, "500.0"},
      {false, "100.0", 200, "140.0"},
      {false, "0.0", 200, "200.0"},         // a stored 0 is no value
      {false, "letters", 321.25, "321.2"},  // %.1f rounds the binary value, half to even
      {false, "1e3", 0, "600.0"},
      {true, nullptr, 0.25, "0.2500"},
      {true, "0.5000", 1.5, "0.9000"},
      {true, "0.9000", 1.5, "1.0000"},  // clamped after the blend
      {true, nullptr, -0.5, "0.0000"},
      {true, "   ", 0.123456, "0.1235"},
      {true, "nan", 0.3, "0.3000"},
  };
  for (const Case& c : cases) {
    const std::string path = c.ratio ? text_ratio_file() : rate_file();
    ::unlink(path.c_str());
    if (c.stored) write_all(path, c.stored);
    if (c.ratio) {
      save_text_ratio(c.measured);
    } else {
      save_backfill_rate(c.measured);
    }
    // read_all compares the exact bytes, so the files must have no trailing newline.
    EXPECT_EQ(read_all(path), c.written) << (c.stored ? c.stored : "(none)") << " + " << c.measured;
  }
  // Only the two files remain: the temporary files were renamed over them.
  std::vector<std::string> names = root_entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"backfill-rate", "backfill-text-ratio"}));
}

TEST_F(PaceTest, NonFiniteMeasurementsAreIgnored) {
  write_all(rate_file(), "100.0");
  write_all(text_ratio_file(), "0.5000");
  // NaN and both infinities go to both saves; the files must keep their earlier bytes exactly.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    save_backfill_rate(bad);
    save_text_ratio(bad);
  }
  EXPECT_EQ(read_all(rate_file()), "100.0");
  EXPECT_EQ(read_all(text_ratio_file()), "0.5000");
}

TEST_F(PaceTest, MissingDataRootIsNotCreated) {
  const std::string gone = root_.file("gone");
  // The root now names a directory that does not exist. Saves must fail quietly, loads must give
  // 0, and the failing stat proves that nothing created the directory.
  realms::testing::override_root(gone);
  save_backfill_rate(10);
  save_text_ratio(0.5);
  EXPECT_EQ(load_backfill_rate(), 0.0);
  EXPECT_EQ(load_text_ratio(), 0.0);
  struct stat st;
  EXPECT_NE(::stat(gone.c_str(), &st), 0);
}

}  // namespace
}  // namespace ostrel::catchup
