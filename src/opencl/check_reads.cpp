/*
 * Turns many launches into few buffer reads: launched gathers one event per launch and, when a
 * half of the slots is full, enqueues a single non-blocking read behind those events. The
 * decisions come from poll, or from launched itself before it reuses a half's rows, and
 * decide_rest covers the tail. A half is in flight exactly while its read_ event is non-null;
 * finish_read clears it.
 */
#include "opencl/check_reads.hpp"

#include <utility>

check_reads::check_reads(cl_command_queue queue, cl_mem res, uint32_t (*rows)[RES_CHECK_SLOT_WORDS], decide_fn decide)
    : queue_(queue), res_(res), rows_(rows), decide_(std::move(decide)) {}

cl_event check_reads::reuse_wait(uint64_t launch) const {
  if (launch < RES_CHECK_SLOTS) return nullptr;
  // the read that took launch - RES_CHECK_SLOTS, unless it is decided already
  const int half = static_cast<int>(slot_of(launch) / GROUP);
  return read_[half]();
}

cl_int check_reads::finish_read(int half) {
  const cl_int st = clWaitForEvents(1, &read_[half]());
  // Cleared before the status is looked at, so a failed read is not waited for again.
  read_[half] = cl::Event();
  if (st != CL_SUCCESS) return st;
  for (uint32_t i = 0; i < read_count_[half]; i++) {
    const uint64_t launch = read_first_[half] + i;
    decide_(launch, rows_[slot_of(launch)], false);
  }
  return CL_SUCCESS;
}

cl_int check_reads::launched(uint64_t launch, cl_event done, bool more) {
  launches_ = launch + 1;
  const uint32_t in_group = static_cast<uint32_t>(launch % GROUP);
  done_[in_group] = cl::Event(done, true);
  // A class's last launch gets no read even when it fills the group: decide_rest must still find
  // it, to pass last as true.
  if (in_group != GROUP - 1 || !more) return CL_SUCCESS;

  const int half = static_cast<int>(slot_of(launch) / GROUP);
  // the half's rows still hold the records of a read not yet decided (its
  // kernels are long done: a whole other half was enqueued since)
  if (read_[half]() != nullptr) {
    const cl_int st = finish_read(half);
    if (st != CL_SUCCESS) return st;
  }
  cl_event wait[GROUP];
  for (uint32_t i = 0; i < GROUP; i++) wait[i] = done_[i]();
  const uint32_t first_slot = static_cast<uint32_t>(half) * GROUP;
  const cl_int st = clEnqueueReadBuffer(queue_, res_, CL_FALSE, res_check_slot_word(first_slot) * sizeof(uint32_t),
                                        GROUP * RES_CHECK_SLOT_WORDS * sizeof(uint32_t), rows_[first_slot], GROUP, wait,
                                        &read_[half]());
  if (st != CL_SUCCESS) return st;
  clFlush(queue_);
  reads_++;
  // With a GROUP of 4, launch 7 completes the group that began at 7 + 1 - 4 = 4.
  read_first_[half] = launch + 1 - GROUP;
  read_count_[half] = GROUP;
  undecided_ = launch + 1;
  for (auto& e : done_) e = cl::Event();
  return CL_SUCCESS;
}

cl_int check_reads::poll(bool wait) {
  // the older read first, so launches are decided in order
  int order[2] = {0, 1};
  if (read_[0]() != nullptr && read_[1]() != nullptr && read_first_[1] < read_first_[0]) std::swap(order[0], order[1]);
  for (const int half : order) {
    if (read_[half]() == nullptr) continue;
    if (!wait) {
      cl_int exec = 0;
      const cl_int st = clGetEventInfo(read_[half](), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof exec, &exec, nullptr);
      if (st != CL_SUCCESS) return st;
      if (exec < 0) return exec;
      // Stops here rather than trying the other half, whose launches are later and must not be
      // decided first.
      if (exec != CL_COMPLETE) return CL_SUCCESS;
    }
    const cl_int st = finish_read(half);
    if (st != CL_SUCCESS) return st;
  }
  return CL_SUCCESS;
}

void check_reads::decide_rest(const uint32_t* res_words) {
  for (uint64_t launch = undecided_; launch < launches_; launch++)
    decide_(launch, res_words + res_check_slot_word(slot_of(launch)), launch + 1 == launches_);
  undecided_ = launches_;
  for (auto& e : done_) e = cl::Event();
}
