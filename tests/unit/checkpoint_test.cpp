/*
 * Checks how a run's progress is saved as one text line and picked up again: the exponent, the bit
 * range, 4620, a version text, the last class and the factor count, closed by a checksum. A write
 * goes through a ".write" name and keeps the former file as ".bu". A read that meets damaged or
 * foreign content deletes it, moves the backup into its place and tries that. signed_line makes
 * rows whose checksum is right, so that a refusal must come from another field, and read_ckp
 * returns the result together with the printed text. The file tests enter a temporary directory
 * first, because checkpoint names are relative.
 */
#include "files/checkpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/test_util.hpp"

using namespace testutil;

namespace {

// Checksums computed independently (bit-reversed zlib CRC-32).
const std::string line17 = "1000003 60 61 4620 korvix 0.12-Win: 17 0 E94D78E0";
// Class 4619 is the highest the reader takes; 4620 is among the refused rows further down.
const std::string line4619 = "1000003 60 61 4620 korvix 0.12-Win: 4619 3 25A0AB09";

// A line with a correct checksum for whatever it claims.
std::string signed_line(const std::string& text) {
  // A space, eight digits and the terminator take 10 of the 16 bytes. %X gives upper case, which
  // matters: the reader refuses e94d78e0 where it takes E94D78E0.
  char sum[16];
  snprintf(sum, sizeof sum, " %08X", checkpoint_checksum(text.data(), text.size()));
  return text + sum;
}

// rc is 1 when a checkpoint was loaded and 0 when none was usable. The -7 lies outside the valid
// classes and factor counts, so a value the reader did not set cannot pass for a loaded one.
struct read_result {
  int rc;
  int32_t cur_class = -7, factors = -7;
  std::string out;
};

// The capture starts just before the read, so out holds the reader's own messages and nothing from
// an earlier write.
read_result read_ckp(uint64_t exp, int32_t lo, int32_t hi) {
  read_result r;
  capture_output cap;
  r.rc = checkpoint_read(test_range(mersenne_form(), exp, lo, hi), &r.cur_class, &r.factors);
  r.out = cap.out();
  return r;
}

}  // namespace

TEST(Checkpoint, Checksum) {
  struct row {
    // A std::string rather than a char pointer, because one row contains a zero byte and needs its
    // explicit length of 4. That literal is split before the "a" so that the letter is not read as
    // a further digit of \x00.
    std::string text;
    uint32_t crc;
  } rows[] = {
      {"", 0},
      {"abc", 0x2C17398C},
      {std::string("\x80\xff\x00"
                   "a",
                   4),
       0xB9AEFF40},  // high bytes and a zero byte count like any other
      {"4294967291 1 95 4620 korvix 0.12-Win: 0 2147483647", 0xA336F1F4},
  };
  for (const row& r : rows) EXPECT_EQ(checkpoint_checksum(r.text.data(), r.text.size()), r.crc) << r.text;
}

TEST(Checkpoint, WriteRotatesAndReadResumes) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  capture_output cap;
  checkpoint_write(test_range(mersenne_form(), 1000003, 60, 61), 17, 0);
  EXPECT_EQ(read_file("M1000003.ckp"), line17 + "\n");
  // The first write has no predecessor and so leaves no backup; the second one moves the line of
  // class 17 there.
  EXPECT_FALSE(file_exists("M1000003.ckp.bu"));
  checkpoint_write(test_range(mersenne_form(), 1000003, 60, 61), 4619, 3);
  EXPECT_EQ(read_file("M1000003.ckp"), line4619 + "\n");
  EXPECT_EQ(read_file("M1000003.ckp.bu"), line17 + "\n");
  EXPECT_FALSE(file_exists("M1000003.ckp.write"));
  EXPECT_EQ(cap.out(), "");

  read_result r = read_ckp(1000003, 60, 61);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.cur_class, 4619);
  EXPECT_EQ(r.factors, 3);
  EXPECT_EQ(r.out, "");

  // Current file and backup both exist at this point, so the delete has to remove the two of them.
  checkpoint_delete(mersenne_form(), 1000003);
  for (const char* f : {"M1000003.ckp", "M1000003.ckp.bu", "M1000003.ckp.write"}) EXPECT_FALSE(file_exists(f));
}

// Exponents of 64 bits: names and contents carry every digit, and nothing
// of a 32-bit exponent with the same low word is taken for them.
TEST(Checkpoint, SixtyFourBitExponentsKeepEveryDigit) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  capture_output cap;
  // 2^64 - 59, whose low 32 bits are 4294967237.
  const uint64_t p = 18446744073709551557ULL;
  checkpoint_write(test_range(mersenne_form(), p, 60, 61), 17, 2);
  EXPECT_EQ(read_file("M18446744073709551557.ckp"),
            signed_line("18446744073709551557 60 61 4620 korvix 0.12-Win: 17 2") + "\n");
  read_result r = read_ckp(p, 60, 61);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.cur_class, 17);
  EXPECT_EQ(r.factors, 2);
  // The cast turns p into 4294967237, a different file name, so the checkpoint of p must not be
  // found.
  EXPECT_EQ(read_ckp(static_cast<uint32_t>(p), 60, 61).rc, 0);
  checkpoint_delete(mersenne_form(), p);
  EXPECT_FALSE(file_exists("M18446744073709551557.ckp"));
}

TEST(Checkpoint, AcceptedContent) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  struct row {
    std::string content;
    // The last row carries a foreign version text and still loads: that text is covered by the
    // checksum but not compared with ours. It also shows that class 0 is valid.
    int32_t cur_class, factors;
  } rows[] = {
      {line17 + "\n", 17, 0},
      {line17 + "\r\n", 17, 0},
      {line17, 17, 0},
      {line17 + "\n" + std::string(200, 'z'), 17, 0},  // only the first 99 bytes count
      {signed_line("1000003 60 61 4620 other 9.9: 0 1") + "\n", 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    write_file("M1000003.ckp", r.content);
    read_result rr = read_ckp(1000003, 60, 61);
    EXPECT_EQ(rr.rc, 1);
    EXPECT_EQ(rr.cur_class, r.cur_class);
    EXPECT_EQ(rr.factors, r.factors);
    EXPECT_EQ(rr.out, "");
  }
}

TEST(Checkpoint, BadContentIsDeleted) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  std::string one_digit = line17;
  one_digit[37] = '8';  // class 18 under the checksum of class 17
  // Rows with a right checksum test one field each: class 4620 is one past the end, -1 lies below
  // the start, a factor count is negative or absent, and 99999999999 does not fit 32 bits. The
  // unsigned rows have a lower-case checksum, no colon, or nothing after the prefix.
  const std::string rows[] = {
      one_digit + "\n",
      signed_line("1000003 60 61 4620 korvix 0.12-Win: 4620 0") + "\n",
      signed_line("1000003 60 61 4620 korvix 0.12-Win: -1 0") + "\n",
      signed_line("1000003 60 61 4620 korvix 0.12-Win: 3 -1") + "\n",
      signed_line("1000003 60 61 4620 korvix 0.12-Win: 3") + "\n",
      signed_line("1000003 60 61 4620 korvix 0.12-Win: 99999999999 0") + "\n",
      "1000003 60 61 4620 korvix 0.12-Win: 17 0 e94d78e0\n",
      "1000003 60 61 4620 korvix 0.12-Win 17 0 E94D78E0\n",
      "1000003 60 61 4620 ",
      signed_line("1000003 60 61 4620 : 5 2") + "\n",  // an empty version text stands for ours
  };
  for (const std::string& content : rows) {
    SCOPED_TRACE(content);
    // Written anew for each row, since the read before it deleted the file. There is no backup
    // here, so the result is 0 instead of an older class.
    write_file("M1000003.ckp", content);
    read_result r = read_ckp(1000003, 60, 61);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Cannot use checkpoint file \"M1000003.ckp\": Bad content \"" + content + "\".\n");
    EXPECT_FALSE(file_exists("M1000003.ckp"));
  }
}

TEST(Checkpoint, BadCurrentFallsBackToTheBackup) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  std::string bad = line4619;
  // Turns 4619 into 4679 and leaves the checksum of 4619 in place.
  bad[38] = '7';
  write_file("M1000003.ckp", bad + "\n");
  write_file("M1000003.ckp.bu", line17 + "\n");
  read_result r = read_ckp(1000003, 60, 61);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.cur_class, 17);
  EXPECT_EQ(r.out, "Cannot use checkpoint file \"M1000003.ckp\": Bad content \"" + bad +
                       "\n\".\n"
                       "Renamed \"M1000003.ckp.bu\" to \"M1000003.ckp\", trying to load it.\n");
  // The backup was renamed, not copied: it is the current file now and no ".bu" remains.
  EXPECT_EQ(read_file("M1000003.ckp"), line17 + "\n");
  EXPECT_FALSE(file_exists("M1000003.ckp.bu"));
}

TEST(Checkpoint, OtherRangeIsRejectedTogetherWithItsBackup) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  capture_output quiet;
  checkpoint_write(test_range(mersenne_form(), 1000003, 60, 64), 10, 0);
  // The second write is there to create a backup, so that both files belong to the range 60 to 64.
  checkpoint_write(test_range(mersenne_form(), 1000003, 60, 64), 20, 0);
  quiet.out();
  // Both texts are kept before the read, which deletes the files but quotes their contents in its
  // messages.
  std::string cur = read_file("M1000003.ckp"), bu = read_file("M1000003.ckp.bu");
  read_result r = read_ckp(1000003, 64, 65);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "Cannot use checkpoint file \"M1000003.ckp\": Content \"" + cur +
                       "\" does not match expected \"1000003 64 65 4620 \".\n"
                       "Renamed \"M1000003.ckp.bu\" to \"M1000003.ckp\", trying to load it.\n"
                       "Cannot use checkpoint file \"M1000003.ckp\": Content \"" +
                       bu + "\" does not match expected \"1000003 64 65 4620 \".\n");
  EXPECT_FALSE(file_exists("M1000003.ckp"));
  EXPECT_FALSE(file_exists("M1000003.ckp.bu"));

  // Another exponent whose decimal text starts the same way.
  write_file("M1000003.ckp", "10000033 60 61 4620 korvix 0.12-Win: 17 0 00000000\n");
  // "10000033" begins with "1000003", so only a comparison that includes the space after the
  // exponent tells them apart. The message must be the one about the expected prefix, not the one
  // about bad content.
  r = read_ckp(1000003, 60, 61);
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("does not match expected \"1000003 60 61 4620 \""), std::string::npos);
}

TEST(Checkpoint, MissingCurrentDoesNotConsultTheBackup) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("M1000003.ckp.bu", line17 + "\n");
  read_result r = read_ckp(1000003, 60, 61);
  // The backup is tried only after a current file was refused. With no current file the run starts
  // afresh, and the backup stays where it is.
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "No checkpoint file \"M1000003.ckp\" found.\n");
  EXPECT_TRUE(file_exists("M1000003.ckp.bu"));
}

TEST(Checkpoint, FailedWriteLeavesTheOlderFiles) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("M1000003.ckp", line17 + "\n");
  write_file("M1000003.ckp.bu", "older\n");

  // A directory under the temporary name makes creating the file fail, whatever rights the user
  // running the test has.
  ASSERT_EQ(mkdir("M1000003.ckp.write", 0700), 0);
  {
    capture_output cap;
    checkpoint_write(test_range(mersenne_form(), 1000003, 60, 61), 4619, 3);
    EXPECT_EQ(cap.out(), "WARNING, could not create checkpoint file \"M1000003.ckp.write\"\n");
  }
  // The name must be free again, or the symlink below could not be created.
  ASSERT_EQ(rmdir("M1000003.ckp.write"), 0);

  ASSERT_EQ(symlink("/dev/full", "M1000003.ckp.write"), 0);  // the data never reaches the disk
  {
    capture_output cap;
    checkpoint_write(test_range(mersenne_form(), 1000003, 60, 61), 4619, 3);
    // The count is the full line, 51 characters and the newline, 52 in all, although nothing was
    // stored. A complete count is therefore no proof of success.
    EXPECT_EQ(cap.out(), "WARNING, could not write checkpoint file \"M1000003.ckp.write\", " +
                             std::to_string(line4619.size() + 1) + " chars written.\n");
  }
  // Neither failure may touch the older pair: the rotation has to wait until the new file is
  // completely written.
  EXPECT_EQ(read_file("M1000003.ckp"), line17 + "\n");
  EXPECT_EQ(read_file("M1000003.ckp.bu"), "older\n");
}

// Classes finished beyond the prefix ride on a second, self-checked line: they
// come back as written, the first line stays what older readers take, and a
// second line that does not check out sends the reader to the backup.
TEST(Checkpoint, ClassesBeyondThePrefixOnTheirOwnLine) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  {
    capture_output cap;
    checkpoint_write(test_range(mersenne_form(), 1000003, 60, 61), 16, 1);
    // Classes up to 17 are done, and so are 20 and 4619, while 18 and 19 are still open. The write
    // of class 16 before it provides the backup.
    checkpoint_write(test_range(mersenne_form(), 1000003, 60, 61), 17, 2, {20, 4619});
  }
  const std::string text = read_file("M1000003.ckp");
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first, signed_line("1000003 60 61 4620 korvix 0.12-Win: 17 2"));
  // The + 1 skips the newline that ends the first line.
  const std::string second = text.substr(first.size() + 1);
  EXPECT_EQ(second.rfind("finished 20 4619 ", 0), 0u) << second;

  int32_t last = -1, factors = -1;
  std::vector<int32_t> beyond;
  {
    capture_output cap;
    ASSERT_EQ(checkpoint_read(test_range(mersenne_form(), 1000003, 60, 61), &last, &factors, &beyond), 1);
  }
  EXPECT_EQ(last, 17);
  EXPECT_EQ(factors, 2);
  EXPECT_EQ(beyond, (std::vector<int32_t>{20, 4619}));

  // The first row keeps the last 9 bytes of the real line, its checksum and newline, but claims
  // class 21 instead of 20. In the second, substr(12) cuts off "finished 17 " and leaves the right
  // checksum, so the class itself must cause the refusal. The third has neither classes nor
  // checksum.
  const std::string bad_lines[] = {
      first + "\nfinished 21 4619 " + second.substr(second.size() - 9),         // another class under the checksum
      first + "\nfinished 17 " + signed_line("finished 17").substr(12) + "\n",  // not beyond the prefix
      first + "\nfinished\n",
  };
  for (const std::string& bad : bad_lines) {
    SCOPED_TRACE(bad);
    write_file("M1000003.ckp", bad);
    write_file("M1000003.ckp.bu", signed_line("1000003 60 61 4620 korvix 0.12-Win: 16 1") + "\n");
    // Filled with junk so that the check for an empty list proves the reader clears it, even when
    // the backup has no second line.
    beyond.assign(3, 99);
    capture_output cap;
    ASSERT_EQ(checkpoint_read(test_range(mersenne_form(), 1000003, 60, 61), &last, &factors, &beyond), 1);
    EXPECT_EQ(last, 16) << "the backup";
    EXPECT_TRUE(beyond.empty());
    EXPECT_NE(cap.out().find("Bad content"), std::string::npos);
  }
}
