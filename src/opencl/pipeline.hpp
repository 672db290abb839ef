// The per-device pipeline of the per-class pass: stream ring, result buffer,
// events, stream states and the device sieve's launch state.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/number_form.hpp"
#include "common/result_layout.hpp"
#include "common/run_state.hpp"
#include "opencl/cl_cpp.hpp"
#include "opencl/streams.hpp"

class device_session;
class device_sieve;
struct settings;

// What the pass keeps on one device between its launches. The engine makes
// one per device it drives, over that device's context; the device layer
// (opencl/device.hpp) never sees it. Members are released in the reverse of
// their order: the device sieve first, then the events, the buffers and last
// the host memory behind them.
class pipeline {
 public:
  pipeline();
  ~pipeline();
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  // The stream buffers (threads_per_grid candidates each), the result buffer,
  // the host-fed kernel's control block and, with SieveOnGPU=1, the host
  // arrays of the debug sieve's dumps. 1 after the message.
  int make_streams(const device_session& dev, const settings& cfg, uint32_t threads_per_grid);

  // GPUSieve=1: the device-fed factoring kernel on dev and this pipeline's
  // device sieve. False with the reason in *error.
  bool start_fed_sieve(device_session& dev, const settings& cfg, std::string* error);

  int streams = 0;  // stream buffers made by make_streams

  // Host memory first: each block outlives the buffer made over it.
  host_words h_ktab[MAX_STREAMS];
  host_words h_RES;
  host_words h_k_mult, h_savestate;  // the debug sieve's dumps (SieveOnGPU=1 only)
  cl::Buffer d_ktab[MAX_STREAMS];
  cl::Buffer d_RES;
  // The host-fed kernel's control block (four words, zero).
  cl::Buffer factor_ctrl;
  // Per stream: the copy of its candidates and the kernel run after it.
  cl::Event copy_event[MAX_STREAMS];
  cl::Event exec_event[MAX_STREAMS];
  int32_t stream_status[MAX_STREAMS] = {};

  // Where the launches' check slots of d_RES are read to, one row per slot:
  // the reads run behind their kernels without the host waiting, and a pass
  // that ends on an error leaves them in flight, so the rows outlive every
  // pass. check_launches counts the launches given a tag here (the tags tell
  // a slot's fresh record from an earlier launch's).
  uint32_t check_words[RES_CHECK_SLOTS][RES_CHECK_SLOT_WORDS] = {};
  uint32_t check_launches = 0;

  // The device sieve that feeds the "_gs" kernels (GPUSieve=1), else null.
  std::unique_ptr<device_sieve> fed_sieve;
};

// Launches dev's host-fed kernel of form (its build made by
// device_session::build_form) on the block in stream's table of pipe, first
// k k_base, after the table's copy (pipe.copy_event[stream]); its event goes
// to pipe.exec_event[stream]. Blocks are threads_per_grid candidates, no
// entry of the table above n_max (the launch's arithmetic is chosen from
// it); gpu_type decides the work-group limit. A check_tag other than 0 goes into k_base's
// limb 3: the launch then returns one candidate's residue in that tag's check
// slot of RES (common/result_layout.hpp), and the table entry it checks goes
// to *checked_entry when that is given. 1 after the error message.
int run_factor_kernel(device_session& dev, pipeline& pipe, int stream, uint64_t exp, uint64_t k_base, uint32_t n_max,
                      uint32_t threads_per_grid, int32_t gpu_type, const number_form& form = mersenne_form(),
                      uint32_t check_tag = 0, uint32_t* checked_entry = nullptr);
