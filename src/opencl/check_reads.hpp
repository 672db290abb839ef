// The reads of a class's check slots, a few launches at a time.
//
// Each read is a driver command, and on a CPU driver a command costs about
// as much as a short launch's whole check: so launch j of a class writes
// slot j mod RES_CHECK_SLOTS, the slots come in two halves, and one read
// takes a half's records once the half's last launch is enqueued (behind
// the half's kernels; the queue runs out of order). The launches after the
// class's last read are decided from the read of all of RES the class ends
// with. A launch that rewrites a slot waits on the read that took the
// slot's previous record (reuse_wait), so no record is lost to a later
// launch and none is read before its own launch has written it.
#pragma once
#include <cstdint>
#include <functional>

#include "common/result_layout.hpp"
#include "opencl/cl_cpp.hpp"

class check_reads {
 public:
  static constexpr uint32_t GROUP = RES_CHECK_SLOTS / 2;
  // Called once per launch with its slot's words as read; last is true for
  // the class's last launch.
  using decide_fn = std::function<void(uint64_t launch, const uint32_t* words, bool last)>;

  // rows (one per slot) receive the reads and must outlive them: a pass that
  // ends on an error leaves them in flight.
  check_reads(cl_command_queue queue, cl_mem res, uint32_t (*rows)[RES_CHECK_SLOT_WORDS], decide_fn decide);

  static uint32_t slot_of(uint64_t launch) { return static_cast<uint32_t>(launch % RES_CHECK_SLOTS); }
  // A launch is decided before the launch RECORDS after it is enqueued (its
  // read at the latest when the next read into the same rows is enqueued),
  // not always before the next one on its slot: what the caller keeps to
  // decide a launch needs RECORDS places, record_of(launch).
  static constexpr uint32_t RECORDS = 2 * RES_CHECK_SLOTS;
  static uint32_t record_of(uint64_t launch) { return static_cast<uint32_t>(launch % RECORDS); }

  // The event a command that leads to launch's kernel must wait for before
  // the kernel may overwrite its slot, or null.
  cl_event reuse_wait(uint64_t launch) const;

  // Launch `launch` (numbered from 0 in the class, in order) is enqueued and
  // done with `done`; more: another launch of the class follows it.
  cl_int launched(uint64_t launch, cl_event done, bool more);

  // Decides the launches whose read is complete; with wait, waits for the
  // reads in flight first (for the class end, when their kernels are done).
  cl_int poll(bool wait);

  // At the class end, once every kernel is done and all of RES (RES_WORDS)
  // has been read to res_words: decides the launches no read took.
  void decide_rest(const uint32_t* res_words);

  uint64_t reads() const { return reads_; }

 private:
  cl_int finish_read(int half);

  cl_command_queue queue_;
  cl_mem res_;
  uint32_t (*rows_)[RES_CHECK_SLOT_WORDS];
  decide_fn decide_;
  cl::Event done_[GROUP];        // the kernels of the half being filled
  cl::Event read_[2];            // per half: its read in flight, if any
  uint64_t read_first_[2] = {};  // the first launch that read took
  uint32_t read_count_[2] = {};
  uint64_t launches_ = 0;   // launches enqueued
  uint64_t undecided_ = 0;  // launches before it are decided or taken by a read
  uint64_t reads_ = 0;
};
