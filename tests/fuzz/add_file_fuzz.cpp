// Add-file merge: the first input byte splits the rest into work file and add file.
#include "files/add_file.hpp"
#include "fuzz_dir.hpp"

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_temp_dir();
  if (size == 0) return 0;
  size_t split = data[0] % size;
  const uint8_t* rest = data + 1;
  size_t work_size = split, add_size = size - 1 - split;
  fuzz_write("worktodo.txt", rest, work_size);
  fuzz_write(data[0] & 1 ? "worktodo.add" : "worktodo.add.txt", rest + work_size, add_size);
  add_file_merger merges{locks};
  fuzz_check(merges.merge("worktodo.txt") == outcome::done, "merge succeeds");
  fuzz_check(!fuzz_exists("worktodo.add") && !fuzz_exists("worktodo.add.txt"), "add file removed");
  fuzz_check(
      !fuzz_exists("worktodo.txt.lck") && !fuzz_exists("worktodo.add.lck") && !fuzz_exists("worktodo.add.txt.lck"),
      "locks released");
  // Nothing lost: the old content, a line end where it lacked one, then the add
  // file's bytes after its byte order mark.
  std::string work(reinterpret_cast<const char*>(rest), work_size);
  std::string add(reinterpret_cast<const char*>(rest + work_size), add_size);
  if (add.compare(0, 3, "\xEF\xBB\xBF") == 0) add.erase(0, 3);
  if (!work.empty() && work.back() != '\n' && !add.empty()) work += '\n';
  fuzz_check(fuzz_read("worktodo.txt") == work + add, "merged content");
  return 0;
}
